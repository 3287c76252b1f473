// IRP_MJ_DEVICE_CONTROL on the function device: the state rule, then the class dispatcher.
#include "control/control.h"
#include "frame/extension.h"
#include "shared/shared.h"
#include "transport/device_context.h"

BOOLEAN QenAcceptedAfterSurpriseRemoval(ULONG requestClass, ULONG command) {
  return (requestClass == REQ_CLASS_ASIO && (command == ASIO_ALLOC_BUFFER || command == ASIO_SET_CHANNEL_BUFFER)) ||
         (requestClass == REQ_CLASS_DEVICE && command == DEVICE_MAP_STATUS);
}

NTSTATUS QenCommandNop(DeviceContext* context, ControlRequest* request) {
  UNREFERENCED_PARAMETER(context);
  UNREFERENCED_PARAMETER(request);
  return STATUS_SUCCESS;
}

static const CommandTable* TableOf(ULONG requestClass) {
  switch (requestClass) {
    case REQ_CLASS_INFO:
      return &QenInfoCommands;
    case REQ_CLASS_ASIO:
      return &QenAsioCommands;
    case REQ_CLASS_DEVICE:
      return &QenDeviceCommands;
    default:
      return nullptr;
  }
}

NTSTATUS QenDispatchClass(DeviceContext* context, ControlRequest* request) {
  const CommandTable* table = TableOf(request->requestClass);
  if (context == nullptr || table == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  for (ULONG i = 0; i < table->count; ++i) {
    if (table->entries[i].command == request->command) {
      return table->entries[i].handler(context, request);
    }
  }
  return STATUS_INVALID_PARAMETER;
}

static NTSTATUS ControlCommand(FunctionExtension* fx, PIRP irp, ULONG outputLength) {
  auto* request = static_cast<ControlRequest*>(irp->AssociatedIrp.SystemBuffer);
  const ULONG state = fx->pnpState;
  const BOOLEAN accepted =
      state == PNP_NOT_STARTED || state == PNP_STARTED ||
      (state == PNP_SURPRISE_REMOVED && QenAcceptedAfterSurpriseRemoval(request->requestClass, request->command));
  if (!accepted) {
    return QenCompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  // One command at a time per device: commands start, stop and reconfigure streams and change the
  // mappings, and two clients must never interleave those.
  DeviceContext* context = fx->device;
  if (context != nullptr) {
    QenLockEngine(context);
  }
  const NTSTATUS status = QenDispatchClass(context, request);
  if (context != nullptr) {
    QenUnlockEngine(context);
  }
  // The client sees whatever fields were written, also on failure.
  return QenCompleteRequest(irp, status, outputLength);
}

// The answer goes back as `outputLength` bytes of the system buffer, which past the caller's input
// holds whatever the pool held: cleared, so no kernel memory leaves with it.
static VOID ClearPastInput(PIRP irp, ULONG inputLength, ULONG outputLength) {
  if (outputLength > inputLength) {
    RtlZeroMemory(static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer) + inputLength, outputLength - inputLength);
  }
}

NTSTATUS QenDispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
  if (QenIsChild(device)) {
    return QenCompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  FunctionExtension* fx = QenFunction(device);
  NTSTATUS status = IoAcquireRemoveLock(&fx->removeLock, irp);
  if (!NT_SUCCESS(status)) {
    return QenCompleteRequest(irp, status, 0);
  }
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
  if (code != IOCTL_RUVO_CONTROL && code != IOCTL_RUVO_NOTIFY) {
    status = QenCompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  } else if (inputLength < QEN_CONTROL_RECORD_BYTES || outputLength < QEN_CONTROL_RECORD_BYTES ||
             irp->AssociatedIrp.SystemBuffer == nullptr) {
    // The record is read and written in place: a shorter buffer is refused before either.
    status = QenCompleteRequest(irp, STATUS_BUFFER_TOO_SMALL, 0);
  } else if (code == IOCTL_RUVO_NOTIFY) {
    ClearPastInput(irp, inputLength, outputLength);
    return QenDispatchNotify(fx, irp);  // releases the lock
  } else {
    ClearPastInput(irp, inputLength, outputLength);
    status = ControlCommand(fx, irp, outputLength);
  }
  IoReleaseRemoveLock(&fx->removeLock, irp);
  return status;
}
