// The test USB function driver (see usb_fn_driver.h): plain WDM code on the stand-in kernel.
#include "usb_fn_driver.h"

#include <cstring>

#include "support/irp_helpers.h"
#include "uac2.h"
#include "usbioctl.h"

namespace usbfn {

namespace device = ruvo::device;

namespace {

constexpr ULONG kTag = RUVO_POOL_TAG('U', 'F', 'n', 'T');
constexpr ULONG kFrameBytes = device::kFrameBytes;
constexpr ULONG kMicroframesPerSecond = device::kMicroframesPerSecond;

NTSTATUS DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp) {
  FunctionDevice* dev = DeviceOf(fdo);
  const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  if (minor == IRP_MN_SURPRISE_REMOVAL) {
    dev->removed = TRUE;
  }
  if (minor != IRP_MN_REMOVE_DEVICE) {
    return testsupport::PassDown(dev->lower, irp);
  }
  PDEVICE_OBJECT lower = dev->lower;
  if (dev->config != nullptr) {
    ExFreePoolWithTag(dev->config, kTag);
    dev->config = nullptr;
  }
  const NTSTATUS status = testsupport::PassDown(lower, irp);
  IoDetachDevice(lower);
  IoDeleteDevice(fdo);
  return status;
}

NTSTATUS DispatchPower(PDEVICE_OBJECT fdo, PIRP irp) { return testsupport::PowerPassDown(DeviceOf(fdo)->lower, irp); }

NTSTATUS IsoComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* transfer = static_cast<IsoTransfer*>(context);
  transfer->irpStatus = irp->IoStatus.Status;
  transfer->urbStatus = transfer->urb->UrbHeader.Status;
  transfer->completionIrql = KeGetCurrentIrql();
  transfer->completionTime100ns = KeQueryPerformanceCounter(nullptr).QuadPart;
  InterlockedIncrement(&transfer->completions);
  if (transfer->onDone != nullptr) {
    transfer->onDone(transfer);
  }
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

FunctionDevice* DeviceOf(PDEVICE_OBJECT fdo) { return static_cast<FunctionDevice*>(fdo->DeviceExtension); }

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  driver->DriverExtension->AddDevice = AddDevice;
  return STATUS_SUCCESS;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(FunctionDevice), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  FunctionDevice* dev = DeviceOf(fdo);
  RtlZeroMemory(dev, sizeof(*dev));
  dev->fdo = fdo;
  dev->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

NTSTATUS SubmitUrbSync(FunctionDevice* dev, PURB urb) {
  KEVENT event;
  IO_STATUS_BLOCK iosb;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, dev->lower, nullptr, 0, nullptr, 0, TRUE,
                                           &event, &iosb);
  if (irp == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
  NTSTATUS status = IoCallDriver(dev->lower, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = iosb.Status;
  }
  return status;
}

static NTSTATUS GetDescriptor(FunctionDevice* dev, UCHAR type, PVOID buffer, ULONG length, ULONG* got) {
  URB urb;
  RtlZeroMemory(&urb, sizeof(urb));
  UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, 0, 0, buffer, nullptr,
                               length, nullptr);
  const NTSTATUS status = SubmitUrbSync(dev, &urb);
  *got = urb.UrbControlDescriptorRequest.TransferBufferLength;
  return status;
}

static VOID ClassifyPipes(FunctionDevice* dev, PUSBD_INTERFACE_INFORMATION info) {
  for (ULONG i = 0; i < info->NumberOfPipes; ++i) {
    USBD_PIPE_INFORMATION& pipe = info->Pipes[i];
    if (pipe.PipeType != UsbdPipeTypeIsochronous) {
      continue;
    }
    if (USB_ENDPOINT_DIRECTION_IN(pipe.EndpointAddress)) {
      (pipe.MaximumPacketSize == device::kFeedbackMaxPacket ? dev->feedbackPipe : dev->capturePipe) = pipe;
    } else {
      dev->playbackPipe = pipe;
    }
  }
}

NTSTATUS Configure(FunctionDevice* dev) {
  ULONG got = 0;
  NTSTATUS status =
      GetDescriptor(dev, USB_DEVICE_DESCRIPTOR_TYPE, &dev->deviceDescriptor, sizeof dev->deviceDescriptor, &got);
  if (!NT_SUCCESS(status) || got != sizeof dev->deviceDescriptor) {
    return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
  }
  USB_CONFIGURATION_DESCRIPTOR head;
  status = GetDescriptor(dev, USB_CONFIGURATION_DESCRIPTOR_TYPE, &head, sizeof(head), &got);
  if (!NT_SUCCESS(status) || got != sizeof(head)) {
    return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
  }
  dev->config =
      static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(ExAllocatePoolWithTag(NonPagedPoolNx, head.wTotalLength, kTag));
  if (dev->config == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  status = GetDescriptor(dev, USB_CONFIGURATION_DESCRIPTOR_TYPE, dev->config, head.wTotalLength, &got);
  if (!NT_SUCCESS(status)) {
    return status;
  }

  USBD_INTERFACE_LIST_ENTRY list[8];
  RtlZeroMemory(list, sizeof(list));
  ULONG found = 0;
  for (LONG number = 0; found < dev->config->bNumInterfaces && found < 7 && number < 256; ++number) {
    PUSB_INTERFACE_DESCRIPTOR interface =
        USBD_ParseConfigurationDescriptorEx(dev->config, dev->config, number, 0, -1, -1, -1);
    if (interface != nullptr) {
      list[found++].InterfaceDescriptor = interface;
    }
  }
  PURB urb = USBD_CreateConfigurationRequestEx(dev->config, list);
  if (urb == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  status = SubmitUrbSync(dev, urb);
  if (NT_SUCCESS(status)) {
    dev->configHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
    for (ULONG i = 0; i < found; ++i) {
      ClassifyPipes(dev, list[i].Interface);
    }
  }
  ExFreePool(urb);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  status = SelectAlternate(dev, device::kCaptureInterface, 1);
  return NT_SUCCESS(status) ? SelectAlternate(dev, device::kPlaybackInterface, 1) : status;
}

NTSTATUS SelectAlternate(FunctionDevice* dev, UCHAR interfaceNumber, UCHAR alternate) {
  PUSB_INTERFACE_DESCRIPTOR interface =
      USBD_ParseConfigurationDescriptorEx(dev->config, dev->config, interfaceNumber, alternate, -1, -1, -1);
  if (interface == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  const USHORT size = static_cast<USHORT>(GET_SELECT_INTERFACE_REQUEST_SIZE(interface->bNumEndpoints));
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kTag));
  if (urb == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(urb, size);
  UsbBuildSelectInterfaceRequest(urb, size, dev->configHandle, interfaceNumber, alternate);
  const NTSTATUS status = SubmitUrbSync(dev, urb);
  if (NT_SUCCESS(status)) {
    ClassifyPipes(dev, &urb->UrbSelectInterface.Interface);
  }
  ExFreePoolWithTag(urb, kTag);
  return status;
}

NTSTATUS Deconfigure(FunctionDevice* dev) {
  URB urb;
  RtlZeroMemory(&urb, sizeof(urb));
  UsbBuildSelectConfigurationRequest(&urb, sizeof(struct _URB_SELECT_CONFIGURATION), nullptr);
  return SubmitUrbSync(dev, &urb);
}

NTSTATUS ClassRequest(FunctionDevice* dev, BOOLEAN in, UCHAR request, USHORT value, USHORT index, PVOID buffer,
                      ULONG length, USBD_STATUS* usbdStatus) {
  URB urb;
  RtlZeroMemory(&urb, sizeof(urb));
  UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : USBD_TRANSFER_DIRECTION_OUT, 0,
                        request, value, index, buffer, nullptr, length, nullptr);
  const NTSTATUS status = SubmitUrbSync(dev, &urb);
  if (usbdStatus != nullptr) {
    *usbdStatus = urb.UrbHeader.Status;
  }
  return status;
}

NTSTATUS SetSampleRate(FunctionDevice* dev, ULONG rate, USBD_STATUS* usbdStatus) {
  UCHAR bytes[4] = {static_cast<UCHAR>(rate), static_cast<UCHAR>(rate >> 8), static_cast<UCHAR>(rate >> 16),
                    static_cast<UCHAR>(rate >> 24)};
  return ClassRequest(dev, FALSE, device::uac2::kRequestCur, device::ControlValue(device::uac2::kCsSamFreq),
                      device::EntityIndex(device::kClockSourceId), bytes, sizeof(bytes), usbdStatus);
}

IsoTransfer* AllocateIso(FunctionDevice* dev, ULONG packets, ULONG bufferBytes) {
  auto* transfer = static_cast<IsoTransfer*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(IsoTransfer), kTag));
  if (transfer == nullptr) {
    return nullptr;
  }
  RtlZeroMemory(transfer, sizeof(*transfer));
  transfer->irp = IoAllocateIrp(dev->lower->StackSize, FALSE);
  transfer->urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, GET_ISO_URB_SIZE(packets), kTag));
  transfer->buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, bufferBytes, kTag));
  transfer->bufferBytes = bufferBytes;
  transfer->packets = packets;
  RtlZeroMemory(transfer->buffer, bufferBytes);
  return transfer;
}

VOID FreeIso(IsoTransfer* transfer) {
  IoFreeIrp(transfer->irp);
  ExFreePoolWithTag(transfer->urb, kTag);
  ExFreePoolWithTag(transfer->buffer, kTag);
  ExFreePoolWithTag(transfer, kTag);
}

VOID BuildIso(IsoTransfer* transfer, USBD_PIPE_INFORMATION* pipe, BOOLEAN in, const ULONG* packetBytes,
              ULONG startFrame, BOOLEAN asap) {
  const ULONG size = static_cast<ULONG>(GET_ISO_URB_SIZE(transfer->packets));
  PURB urb = transfer->urb;
  RtlZeroMemory(urb, size);
  auto& iso = urb->UrbIsochronousTransfer;
  iso.Hdr.Length = static_cast<USHORT>(size);
  iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  iso.PipeHandle = pipe->PipeHandle;
  iso.TransferFlags = (in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : USBD_TRANSFER_DIRECTION_OUT) |
                      (asap ? USBD_START_ISO_TRANSFER_ASAP : 0);
  iso.TransferBuffer = transfer->buffer;
  iso.NumberOfPackets = transfer->packets;
  iso.StartFrame = startFrame;
  ULONG offset = 0;
  for (ULONG i = 0; i < transfer->packets; ++i) {
    iso.IsoPacket[i].Offset = offset;
    offset += packetBytes[i];
  }
  iso.TransferBufferLength = offset;
  transfer->pipe = pipe->PipeHandle;
}

NTSTATUS SubmitIso(FunctionDevice* dev, IsoTransfer* transfer) {
  IoReuseIrp(transfer->irp, STATUS_SUCCESS);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(transfer->irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = transfer->urb;
  IoSetCompletionRoutineEx(dev->lower, transfer->irp, IsoComplete, transfer, TRUE, TRUE, TRUE);
  return IoCallDriver(dev->lower, transfer->irp);
}

// --- the streaming loop ---

constexpr ULONG kMaxInFlight = 8;

struct Streamer {
  FunctionDevice* dev;
  KSPIN_LOCK lock;
  volatile LONG stopping;
  LONG inFlight;
  ULONG packets;
  ULONG requests;
  ULONG baseFrames;
  ULONG remainderHz;
  ULONG accumulator;
  ULONG lastFeedback;
  ULONGLONG framesSent;
  IsoTransfer* feedback[2];
  IsoTransfer* capture[kMaxInFlight];
  IsoTransfer* playback[kMaxInFlight];
};

namespace {

// Whole frames for the next playback packet: the schedule's base plus one frame whenever the
// accumulator of the remainder passes 8000.
ULONG NextPacketFrames(Streamer* s) {
  const ULONG a = s->accumulator;
  if (a < kMicroframesPerSecond) {
    s->accumulator = a + s->remainderHz;
    return s->baseFrames;
  }
  s->accumulator = a + s->remainderHz - kMicroframesPerSecond;
  return s->baseFrames + 1;
}

BOOLEAN Resubmittable(IsoTransfer* t) {
  return NT_SUCCESS(t->irpStatus) ||
         (t->urbStatus == USBD_STATUS_ISOCH_REQUEST_FAILED || t->urbStatus == USBD_STATUS_CANCELED
              ? t->irp->Cancel == FALSE && t->irpStatus != STATUS_CANCELLED &&
                    t->irpStatus != STATUS_DEVICE_NOT_CONNECTED
              : FALSE);
}

VOID Drop(Streamer* s) { InterlockedDecrement(&s->inFlight); }

VOID BuildPlayback(Streamer* s, IsoTransfer* t) {
  ULONG sizes[16];
  ULONG frames = 0;
  for (ULONG i = 0; i < s->packets; ++i) {
    const ULONG n = NextPacketFrames(s);
    sizes[i] = n * kFrameBytes;
    frames += n;
  }
  s->framesSent += frames;
  BuildIso(t, &s->dev->playbackPipe, FALSE, sizes, 0, TRUE);
}

VOID FeedbackDone(IsoTransfer* t) {
  auto* s = static_cast<Streamer*>(t->context);
  if (s->stopping || !Resubmittable(t)) {
    Drop(s);
    return;
  }
  KeAcquireSpinLockAtDpcLevel(&s->lock);
  ULONG v;
  std::memcpy(&v, t->buffer, sizeof(v));
  if (t->urb->UrbIsochronousTransfer.IsoPacket[0].Length == device::kFeedbackMaxPacket && v != 0 &&
      v != s->lastFeedback) {
    const ULONG hz = static_cast<ULONG>((static_cast<ULONGLONG>(v) * kMicroframesPerSecond) >> 16);
    s->baseFrames = hz / kMicroframesPerSecond;
    s->remainderHz = hz % kMicroframesPerSecond;
    s->lastFeedback = v;
  }
  KeReleaseSpinLockFromDpcLevel(&s->lock);
  const ULONG size = device::kFeedbackMaxPacket;
  BuildIso(t, &s->dev->feedbackPipe, TRUE, &size, 0, TRUE);
  SubmitIso(s->dev, t);
}

VOID CaptureDone(IsoTransfer* t) {
  auto* s = static_cast<Streamer*>(t->context);
  if (s->stopping || !Resubmittable(t)) {
    Drop(s);
    return;
  }
  ULONG sizes[16];
  for (ULONG i = 0; i < s->packets; ++i) {
    sizes[i] = device::kDataMaxPacket;
  }
  BuildIso(t, &s->dev->capturePipe, TRUE, sizes, 0, TRUE);
  SubmitIso(s->dev, t);
}

VOID PlaybackDone(IsoTransfer* t) {
  auto* s = static_cast<Streamer*>(t->context);
  if (s->stopping || !Resubmittable(t)) {
    Drop(s);
    return;
  }
  KeAcquireSpinLockAtDpcLevel(&s->lock);
  BuildPlayback(s, t);
  KeReleaseSpinLockFromDpcLevel(&s->lock);
  SubmitIso(s->dev, t);
}

}  // namespace

Streamer* StartStreaming(FunctionDevice* dev, ULONG rate, ULONG packetsPerRequest, ULONG requestsInFlight) {
  if (packetsPerRequest > 16 || requestsInFlight > kMaxInFlight) {
    return nullptr;
  }
  auto* s = static_cast<Streamer*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Streamer), kTag));
  RtlZeroMemory(s, sizeof(*s));
  s->dev = dev;
  KeInitializeSpinLock(&s->lock);
  s->packets = packetsPerRequest;
  s->requests = requestsInFlight;
  s->baseFrames = rate / kMicroframesPerSecond;
  s->remainderHz = rate % kMicroframesPerSecond;
  const ULONG feedbackBytes = device::kFeedbackMaxPacket;
  for (IsoTransfer*& t : s->feedback) {
    t = AllocateIso(dev, 1, feedbackBytes);
    t->onDone = FeedbackDone;
    t->context = s;
    BuildIso(t, &dev->feedbackPipe, TRUE, &feedbackBytes, 0, TRUE);
  }
  for (ULONG i = 0; i < requestsInFlight; ++i) {
    s->capture[i] = AllocateIso(dev, packetsPerRequest, packetsPerRequest * device::kDataMaxPacket);
    s->capture[i]->onDone = CaptureDone;
    s->capture[i]->context = s;
    s->playback[i] = AllocateIso(dev, packetsPerRequest, packetsPerRequest * device::kDataMaxPacket);
    s->playback[i]->onDone = PlaybackDone;
    s->playback[i]->context = s;
    CaptureDone(s->capture[i]);  // builds and submits
    InterlockedIncrement(&s->inFlight);
    KIRQL irql;
    KeAcquireSpinLock(&s->lock, &irql);
    BuildPlayback(s, s->playback[i]);
    KeReleaseSpinLock(&s->lock, irql);
    InterlockedIncrement(&s->inFlight);
    SubmitIso(dev, s->playback[i]);
  }
  for (IsoTransfer* t : s->feedback) {
    InterlockedIncrement(&s->inFlight);
    SubmitIso(dev, t);
  }
  return s;
}

VOID StopStreaming(Streamer* s) {
  InterlockedExchange(&s->stopping, 1);
  for (IsoTransfer* t : s->feedback) {
    IoCancelIrp(t->irp);
  }
  for (ULONG i = 0; i < s->requests; ++i) {
    IoCancelIrp(s->capture[i]->irp);
    IoCancelIrp(s->playback[i]->irp);
  }
}

VOID FreeStreamer(Streamer* s) {
  for (IsoTransfer* t : s->feedback) {
    FreeIso(t);
  }
  for (ULONG i = 0; i < s->requests; ++i) {
    FreeIso(s->capture[i]);
    FreeIso(s->playback[i]);
  }
  ExFreePoolWithTag(s, kTag);
}

ULONG StreamerScheduleHz(Streamer* s) { return s->baseFrames * kMicroframesPerSecond + s->remainderHz; }
LONG StreamerInFlight(Streamer* s) { return s->inFlight; }
ULONGLONG StreamerFramesSent(Streamer* s) { return s->framesSent; }

}  // namespace usbfn
