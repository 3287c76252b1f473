// IRP_MJ_CLEANUP: the last handle of a file object on the device is closing, in the context of the
// process that held it. Views that the driver mapped into that process go now, while its address
// space is still there; once the process has ended there is nothing left to unmap them from.
// Notification requests queued through the closing handle are completed as cancelled: the I/O
// manager leaves that to the driver, and nobody could cancel them any more.
#include "shared/shared.h"

static VOID UnmapIfOwnedBy(StatusMapping* slot, PEPROCESS process) {
  if (slot->mdl != nullptr && slot->process == process) {
    QenUnmapStatus(slot);
  }
}

NTSTATUS QenDispatchCleanup(PDEVICE_OBJECT device, PIRP irp) {
  PAGED_CODE();
  if (QenIsChild(device)) {
    return QenCompleteRequest(irp, STATUS_SUCCESS, 0);
  }
  FunctionExtension* fx = QenFunction(device);
  if (!NT_SUCCESS(IoAcquireRemoveLock(&fx->removeLock, irp))) {
    // Removed: REMOVE already took every view down.
    return QenCompleteRequest(irp, STATUS_SUCCESS, 0);
  }
  PEPROCESS process = IoGetCurrentProcess();
  DeviceContext* context = fx->device;
  if (context != nullptr) {
    QenLockEngine(context);
    UnmapIfOwnedBy(&context->panelMapping, process);
    UnmapIfOwnedBy(&context->asioMapping, process);
    QenUnlockEngine(context);
  }
  QenReleaseSharedBufferOf(process);
  QenCancelNotificationsOf(fx, IoGetCurrentIrpStackLocation(irp)->FileObject);
  const NTSTATUS status = QenPassDown(fx->lowerDevice, irp);
  IoReleaseRemoveLock(&fx->removeLock, irp);
  return status;
}
