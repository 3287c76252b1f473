// A test driver for the USB driver's child device, standing where the WaveRT driver will: at
// START it asks its own stack for the direct-call link and holds it until REMOVE, so that the
// parent sees a link reference as long as the child runs. Through the link it reads the rate and
// the period and registers a period callback for playback endpoint 0, which it withdraws before
// it gives the link back.
#include "link_holder.h"
#include "ruvokelm.h"
#include "support/irp_helpers.h"

namespace {

using qentest::LinkHolderExtension;

LinkHolderExtension* Ext(PDEVICE_OBJECT device) { return static_cast<LinkHolderExtension*>(device->DeviceExtension); }

NTSTATUS CallLink(LinkHolderExtension* ext, ULONG command, LinkRequest* request) {
  return ext->link.WaveLinkCall(ext->link.linkContext, command, request);
}

VOID OnPeriod(PVOID, PVOID context) { InterlockedIncrement(&static_cast<LinkHolderExtension*>(context)->periodCalls); }

// Registers (or, with a zero period, withdraws) the period callback of playback endpoint 0.
VOID SetNotify(LinkHolderExtension* ext, ULONG periodFrames) {
  LinkRequest request{};
  request.notify.direction = 0;
  request.notify.endpoint = 0;
  request.notify.periodFrames = periodFrames;
  if (periodFrames != 0) {
    request.notify.callback = reinterpret_cast<uint64_t>(&OnPeriod);
    request.notify.callbackContext = reinterpret_cast<uint64_t>(ext);
  }
  CallLink(ext, LINK_SET_NOTIFY, &request);
}

VOID UseLink(LinkHolderExtension* ext) {
  LinkRequest state{};
  CallLink(ext, LINK_GET_STATE, &state);
  ext->rate = state.state.rate;
  LinkRequest period{};
  CallLink(ext, LINK_GET_PERIOD, &period);
  ext->period = period.single.value;
  SetNotify(ext, qentest::kHolderPeriodFrames);
}

void TakeLink(PDEVICE_OBJECT device) {
  LinkHolderExtension* ext = Ext(device);
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK ioStatus{};
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &event, &ioStatus);
  if (irp != nullptr) {
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
    stack->Parameters.QueryInterface.InterfaceType = &GUID_RUVOKELM_INTERFACE;
    stack->Parameters.QueryInterface.Size = sizeof(WaveLinkInterface);
    stack->Parameters.QueryInterface.Version = 1;
    stack->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&ext->link);
    NTSTATUS status = IoCallDriver(top, irp);
    if (status == STATUS_PENDING) {
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      status = ioStatus.Status;
    }
    ext->holding = NT_SUCCESS(status) ? TRUE : FALSE;
  }
  ObDereferenceObject(top);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  LinkHolderExtension* ext = Ext(device);
  const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  if (minor == IRP_MN_START_DEVICE) {
    const NTSTATUS status = testsupport::ForwardAndWait(ext->lower, irp);
    if (NT_SUCCESS(status))
      TakeLink(device);
    if (ext->holding)
      UseLink(ext);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }
  if (minor == IRP_MN_REMOVE_DEVICE) {
    if (ext->holding) {
      SetNotify(ext, 0);  // the USB driver may not call into this driver once it is gone
      ext->link.InterfaceDereference(ext->link.Context);
    }
    ext->holding = FALSE;
    irp->IoStatus.Status = STATUS_SUCCESS;
    const NTSTATUS status = testsupport::PassDown(ext->lower, irp);
    IoDetachDevice(ext->lower);
    IoDeleteDevice(device);
    return status;
  }
  if (minor == IRP_MN_SURPRISE_REMOVAL || minor == IRP_MN_QUERY_REMOVE_DEVICE || minor == IRP_MN_CANCEL_REMOVE_DEVICE) {
    irp->IoStatus.Status = STATUS_SUCCESS;
  }
  return testsupport::PassDown(ext->lower, irp);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) { return testsupport::PowerPassDown(Ext(device)->lower, irp); }

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status =
      IoCreateDevice(driver, sizeof(LinkHolderExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  if (!NT_SUCCESS(status))
    return status;
  Ext(device)->lower = IoAttachDeviceToDeviceStack(device, pdo);
  if (Ext(device)->lower == nullptr) {
    IoDeleteDevice(device);
    return STATUS_NO_SUCH_DEVICE;
  }
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

VOID Unload(PDRIVER_OBJECT) {}

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  driver->DriverExtension->AddDevice = AddDevice;
  driver->DriverUnload = Unload;
  return STATUS_SUCCESS;
}
