// The tone client: a kernel driver on the USB driver's child device that uses the direct-call
// link as the WaveRT driver will (see tone_client.h).
#include "tone_client.h"

#include <atomic>
#include <cmath>
#include <numbers>

#include "link/wave_link.h"
#include "link_ring.h"
#include "ntemu/pnp.h"
#include "ruvokelm.h"
#include "wdm.h"

namespace ruvo::machine {
namespace {

constexpr const char* kModule = "RuvoLinkToneClient";
constexpr const char16_t* kService = u"RuvoLinkToneClient";
constexpr const char16_t* kChildHardwareId = u"QEN\\RUVOKELM_01";
constexpr ULONG kTag = RUVO_POOL_TAG('T', 'o', 'n', 'e');
constexpr ULONG kRingFrames = 8192;
constexpr ULONG kRingChannels = 2;
constexpr ULONG kFrameBytes = kRingChannels * sizeof(LONG);

ToneOptions g_options;

struct SharedStatus {
  std::atomic<bool> linked{false};
  std::atomic<uint32_t> rate{0};
  std::atomic<uint64_t> framesQueued{0};
  std::atomic<uint64_t> framesCaptured{0};
  std::atomic<uint32_t> capturePeak{0};
  std::atomic<uint64_t> periods{0};
};
SharedStatus g_status;

// Everything the period callback touches lives here, in the device extension (non-paged).
struct ToneExtension {
  PDEVICE_OBJECT lower;
  WaveLinkInterface link;
  BOOLEAN holding;
  BOOLEAN streaming;
  LinkRing render;
  LinkRing capture;
  LONG* renderData;
  LONG* captureData;
  LONG* tone;  // one second of the tone at `rate`, so it repeats without arithmetic at DISPATCH
  ULONG rate;
  ULONG64 next;  // index of the next tone frame
};

ToneExtension* Ext(PDEVICE_OBJECT device) { return static_cast<ToneExtension*>(device->DeviceExtension); }

NTSTATUS Call(ToneExtension* ext, ULONG command, LinkRequest* request) {
  return ext->link.WaveLinkCall(ext->link.linkContext, command, request);
}

VOID QueueTone(ToneExtension* ext) {
  const RingView ring = RingViewOf(&ext->render);
  RingRegions regions;
  const ULONG granted = RingViewGrantWrite(ring, kRingFrames, &regions);
  LONG* runs[2] = {reinterpret_cast<LONG*>(regions.first), reinterpret_cast<LONG*>(regions.second)};
  const ULONG counts[2] = {regions.firstCount, regions.secondCount};
  for (ULONG r = 0; r < 2; ++r) {
    for (ULONG i = 0; i < counts[r]; ++i, ++ext->next) {
      const LONG sample = ext->tone[ext->next % ext->rate];
      runs[r][i * kRingChannels] = sample;
      runs[r][i * kRingChannels + 1] = sample;
    }
  }
  RingViewAdvanceWrite(ring, granted);
  g_status.framesQueued.fetch_add(granted, std::memory_order_relaxed);
}

VOID TakeCapture(ToneExtension* ext) {
  const RingView ring = RingViewOf(&ext->capture);
  RingRegions regions;
  const ULONG granted = RingViewGrantRead(ring, kRingFrames, &regions);
  ULONG peak = 0;
  const LONG* runs[2] = {reinterpret_cast<const LONG*>(regions.first), reinterpret_cast<const LONG*>(regions.second)};
  const ULONG counts[2] = {regions.firstCount, regions.secondCount};
  for (ULONG r = 0; r < 2; ++r) {
    for (ULONG i = 0; i < counts[r] * kRingChannels; ++i) {
      const LONG value = runs[r][i] >> 8;
      const ULONG magnitude = static_cast<ULONG>(value < 0 ? -value : value);
      peak = magnitude > peak ? magnitude : peak;
    }
  }
  RingViewAdvanceRead(ring, granted);
  if (granted != 0) {  // a period may end before the next capture block arrives
    g_status.framesCaptured.fetch_add(granted, std::memory_order_relaxed);
    g_status.capturePeak.store(peak, std::memory_order_relaxed);
  }
}

// The link's period callback: DISPATCH_LEVEL, inside the USB driver's playback completion.
VOID OnPeriod(PVOID reserved, PVOID context) {
  UNREFERENCED_PARAMETER(reserved);
  auto* ext = static_cast<ToneExtension*>(context);
  QueueTone(ext);
  TakeCapture(ext);
  g_status.periods.fetch_add(1, std::memory_order_relaxed);
}

NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalEvent, &event, TRUE, TRUE, TRUE);
  if (IoCallDriver(lower, irp) == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  }
  return irp->IoStatus.Status;
}

NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(lower, irp);
}

NTSTATUS QueryLink(PDEVICE_OBJECT device, ToneExtension* ext) {
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK ioStatus{};
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &event, &ioStatus);
  if (irp != nullptr) {
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
    stack->Parameters.QueryInterface.InterfaceType = &GUID_RUVOKELM_INTERFACE;
    stack->Parameters.QueryInterface.Size = sizeof(WaveLinkInterface);
    stack->Parameters.QueryInterface.Version = 1;
    stack->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&ext->link);
    status = IoCallDriver(top, irp);
    if (status == STATUS_PENDING) {
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      status = ioStatus.Status;
    }
  }
  ObDereferenceObject(top);
  ext->holding = NT_SUCCESS(status) ? TRUE : FALSE;
  return status;
}

VOID FreeBuffers(ToneExtension* ext) {
  for (LONG** buffer : {&ext->renderData, &ext->captureData, &ext->tone}) {
    if (*buffer != nullptr) {
      ExFreePoolWithTag(*buffer, kTag);
      *buffer = nullptr;
    }
  }
}

NTSTATUS BuildTone(ToneExtension* ext, ULONG rate) {
  ext->tone = static_cast<LONG*>(ExAllocatePoolWithTag(NonPagedPoolNx, rate * sizeof(LONG), kTag));
  ext->renderData = static_cast<LONG*>(ExAllocatePoolWithTag(NonPagedPoolNx, kRingFrames * kFrameBytes, kTag));
  ext->captureData = static_cast<LONG*>(ExAllocatePoolWithTag(NonPagedPoolNx, kRingFrames * kFrameBytes, kTag));
  if (ext->tone == nullptr || ext->renderData == nullptr || ext->captureData == nullptr) {
    FreeBuffers(ext);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  for (ULONG n = 0; n < rate; ++n) {
    ext->tone[n] = ToneSample(g_options, rate, n);
  }
  ext->rate = rate;
  ext->next = 0;
  LinkRingInit(&ext->render, kFrameBytes, kRingFrames, ext->renderData, kRingChannels, sizeof(LONG), true);
  LinkRingInit(&ext->capture, kFrameBytes, kRingFrames, ext->captureData, kRingChannels, sizeof(LONG), true);
  return STATUS_SUCCESS;
}

VOID SetEndpoint(ToneExtension* ext, ULONG command, ULONG direction, ULONG endpoint, LinkRing* ring) {
  LinkRequest request{};
  request.endpoint.direction = direction;
  request.endpoint.endpoint = endpoint;
  request.endpoint.count = kRingChannels;
  request.endpoint.ring = reinterpret_cast<ULONG_PTR>(ring);
  Call(ext, command, &request);
}

VOID SetNotify(ToneExtension* ext, ULONG periodFrames, BOOLEAN on) {
  LinkRequest request{};
  request.notify.direction = 0;
  request.notify.endpoint = 0;
  request.notify.periodFrames = periodFrames;
  request.notify.callback = on ? reinterpret_cast<ULONG_PTR>(&OnPeriod) : 0;
  request.notify.callbackContext = on ? reinterpret_cast<ULONG_PTR>(ext) : 0;
  Call(ext, LINK_SET_NOTIFY, &request);
}

NTSTATUS StartTone(PDEVICE_OBJECT device) {
  ToneExtension* ext = Ext(device);
  NTSTATUS status = QueryLink(device, ext);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  LinkRequest state{};
  Call(ext, LINK_GET_STATE, &state);
  LinkRequest period{};
  Call(ext, LINK_GET_PERIOD, &period);
  if (state.state.rate == 0 || period.single.value == 0) {
    return STATUS_DEVICE_NOT_READY;
  }
  status = BuildTone(ext, state.state.rate);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  QueueTone(ext);
  SetEndpoint(ext, LINK_SET_RING, 0, g_options.endpoint, &ext->render);
  SetEndpoint(ext, LINK_SET_RING, 1, 0, &ext->capture);
  SetNotify(ext, period.single.value, TRUE);
  SetEndpoint(ext, LINK_START_CHANNELS, 0, g_options.endpoint, nullptr);
  SetEndpoint(ext, LINK_START_CHANNELS, 1, 0, nullptr);
  ext->streaming = TRUE;
  g_status.rate.store(ext->rate);
  g_status.linked.store(true);
  return STATUS_SUCCESS;
}

// Channels off first, so the engine stops reading the rings, then the rings and the callback
// are withdrawn and the link is let go.
VOID StopTone(ToneExtension* ext) {
  if (ext->streaming) {
    SetEndpoint(ext, LINK_STOP_CHANNELS, 0, g_options.endpoint, nullptr);
    SetEndpoint(ext, LINK_STOP_CHANNELS, 1, 0, nullptr);
    SetNotify(ext, 0, FALSE);
    SetEndpoint(ext, LINK_SET_RING, 0, g_options.endpoint, nullptr);
    SetEndpoint(ext, LINK_SET_RING, 1, 0, nullptr);
    ext->streaming = FALSE;
  }
  if (ext->holding) {
    ext->link.InterfaceDereference(ext->link.Context);
    ext->holding = FALSE;
  }
  FreeBuffers(ext);
  g_status.linked.store(false);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  ToneExtension* ext = Ext(device);
  const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  if (minor == IRP_MN_START_DEVICE) {
    NTSTATUS status = ForwardAndWait(ext->lower, irp);
    if (NT_SUCCESS(status)) {
      // A client that cannot play still lets the device start: the demo reports it.
      if (!NT_SUCCESS(StartTone(device))) {
        StopTone(ext);
      }
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }
  if (minor == IRP_MN_SURPRISE_REMOVAL || minor == IRP_MN_STOP_DEVICE) {
    StopTone(ext);
    irp->IoStatus.Status = STATUS_SUCCESS;
  }
  if (minor == IRP_MN_QUERY_REMOVE_DEVICE || minor == IRP_MN_CANCEL_REMOVE_DEVICE ||
      minor == IRP_MN_QUERY_STOP_DEVICE || minor == IRP_MN_CANCEL_STOP_DEVICE) {
    irp->IoStatus.Status = STATUS_SUCCESS;
  }
  if (minor == IRP_MN_REMOVE_DEVICE) {
    StopTone(ext);
    irp->IoStatus.Status = STATUS_SUCCESS;
    PDEVICE_OBJECT lower = ext->lower;
    const NTSTATUS status = PassDown(lower, irp);
    IoDetachDevice(lower);
    IoDeleteDevice(device);
    return status;
  }
  return PassDown(ext->lower, irp);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(Ext(device)->lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(ToneExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  RtlZeroMemory(device->DeviceExtension, sizeof(ToneExtension));
  Ext(device)->lower = IoAttachDeviceToDeviceStack(device, pdo);
  if (Ext(device)->lower == nullptr) {
    IoDeleteDevice(device);
    return STATUS_NO_SUCH_DEVICE;
  }
  device->Flags |= DO_POWER_PAGABLE;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

VOID Unload(PDRIVER_OBJECT) {}

NTSTATUS ToneDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->DriverExtension->AddDevice = AddDevice;
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  driver->DriverUnload = Unload;
  return STATUS_SUCCESS;
}

}  // namespace

int32_t ToneSample(const ToneOptions& options, uint32_t rate, uint64_t n) {
  if (rate == 0) {
    return 0;
  }
  // A cosine, so the first sample is not silence and a listener can tell where the tone starts.
  const double phase = 2.0 * std::numbers::pi * options.frequencyHz * static_cast<double>(n % rate) / rate;
  const double value = options.amplitude * 8388607.0 * std::cos(phase);
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(std::lround(value))) << 8);
}

void ToneCheckSink::Write(const device::Frame& frame, uint32_t rateHz) {
  const unsigned left = 2 * options_.endpoint;
  const int32_t a = frame[left];
  const int32_t b = frame[left + 1];
  const bool silent = a == 0 && b == 0;
  if (!started_) {
    if (silent) {
      return;
    }
    started_ = true;
  }
  const int32_t expected = ToneSample(options_, rateHz, n_);
  if (a == expected && b == expected) {
    exact_.fetch_add(1, std::memory_order_relaxed);
    ++n_;
  } else if (silent) {
    // The interface had nothing to play (an underrun): the tone resumes where it stopped.
    gaps_.fetch_add(1, std::memory_order_relaxed);
  } else {
    faults_.fetch_add(1, std::memory_order_relaxed);
    ++n_;
  }
}

bool InstallToneClient(const ToneOptions& options, std::string* error) {
  g_options = options;
  g_status.framesQueued = 0;
  g_status.framesCaptured = 0;
  g_status.periods = 0;
  ntemu::pnp::RegisterBuiltinDriver(kModule, ToneDriverEntry);
  const NTSTATUS status = ntemu::pnp::InstallDriverPackage({kService, kModule, {kChildHardwareId}, GUID{}});
  if (!NT_SUCCESS(status)) {
    *error = "the tone client's driver package was not installed (status " + std::to_string(status) + ")";
    return false;
  }
  return true;
}

ToneStatus ReadToneStatus() {
  ToneStatus status;
  status.linked = g_status.linked.load();
  status.rate = g_status.rate.load();
  status.framesQueued = g_status.framesQueued.load();
  status.framesCaptured = g_status.framesCaptured.load();
  status.capturePeak = g_status.capturePeak.load();
  status.periods = g_status.periods.load();
  return status;
}

}  // namespace ruvo::machine
