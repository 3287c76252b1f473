// The driver's hooks over the port class's dispatch table: opening the private interface, its
// rate-change messages, and letting go of the adapter at stop and removal. Everything else, and
// these requests too when they are not the driver's, goes to PcDispatchIrp.
#include "adapter/adapter.h"
#include "control_request.h"

// What a rate-change message must hold: ControlRequest up to and including `command`.
constexpr ULONG QEN_RATE_MESSAGE_BYTES = offsetof(ControlRequest, command) + sizeof(uint32_t);

static BOOLEAN NamesControlInterface(PFILE_OBJECT file) {
  if (file == nullptr) {
    return FALSE;
  }
  UNICODE_STRING expected;
  RtlInitUnicodeString(&expected, RUVO_WSTR("\\") QEN_CONTROL_REFERENCE);
  return RtlEqualUnicodeString(&file->FileName, &expected, TRUE);
}

static NTSTATUS CompleteHere(PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

static VOID NoticeFormatChange(PDEVICE_OBJECT device) {
  PADAPTERCOMMON adapter = QenReferenceAdapter(QenExtension(device));
  if (adapter != nullptr) {
    adapter->FormatChangeNotice();
    adapter->Release();
  }
}

// A buffered ControlRequest of class 1 with RateChangeBegin or RateChangeEnd; anything shorter
// than the record's head, or anything else, is no message.
static BOOLEAN IsRateChangeMessage(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.DeviceIoControl.InputBufferLength < QEN_RATE_MESSAGE_BYTES ||
      irp->AssociatedIrp.SystemBuffer == nullptr) {
    return FALSE;
  }
  const auto* message = static_cast<const ControlRequest*>(irp->AssociatedIrp.SystemBuffer);
  return message->requestClass == REQ_CLASS_INFO &&
         (message->command == RateChangeBegin || message->command == RateChangeEnd);
}

NTSTATUS QenDispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
  if (NamesControlInterface(IoGetCurrentIrpStackLocation(irp)->FileObject)) {
    return CompleteHere(irp);  // no kernel-streaming filter behind it
  }
  return PcDispatchIrp(device, irp);
}

NTSTATUS QenDispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
  if (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode != IOCTL_RUVO_NOTIFY) {
    return PcDispatchIrp(device, irp);
  }
  if (IsRateChangeMessage(irp)) {
    NoticeFormatChange(device);
  }
  return CompleteHere(irp);
}

NTSTATUS QenDispatchInternalControl(PDEVICE_OBJECT device, PIRP irp) {
  NoticeFormatChange(device);
  return PcDispatchIrp(device, irp);
}

NTSTATUS QenDispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  if (minor == IRP_MN_REMOVE_DEVICE || minor == IRP_MN_STOP_DEVICE || minor == IRP_MN_SURPRISE_REMOVAL) {
    PADAPTERCOMMON adapter = QenTakeAdapter(QenExtension(device));
    if (adapter != nullptr) {
      adapter->ReleaseSubdevices();
      adapter->Release();
    }
  }
  return PcDispatchIrp(device, irp);
}
