// IRP_MJ_POWER on the child and on the function device.
#include "frame/extension.h"

NTSTATUS QenChildPower(ChildExtension* cx, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  PoStartNextPowerIrp(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
      return QenCompleteRequest(irp, STATUS_NOT_SUPPORTED, 0);
    case IRP_MN_SET_POWER:
      if (stack->Parameters.Power.Type == DevicePowerState) {
        PoSetPowerState(cx->self, DevicePowerState, stack->Parameters.Power.State);
      }
      return QenCompleteRequest(irp, STATUS_SUCCESS, 0);
    case IRP_MN_QUERY_POWER:
      return QenCompleteRequest(irp, STATUS_SUCCESS, 0);
    default:
      return QenCompleteRequest(irp, irp->IoStatus.Status, irp->IoStatus.Information);
  }
}

NTSTATUS QenFunctionPower(FunctionExtension* fx, PIRP irp) {
  NTSTATUS status = IoAcquireRemoveLock(&fx->removeLock, irp);
  if (!NT_SUCCESS(status)) {
    PoStartNextPowerIrp(irp);
    return QenCompleteRequest(irp, status, 0);
  }
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER) {
    // A SET_POWER to D0 restarts the engine once the lower drivers have powered the device up
    // (the machine's restart step).
    status = QenPowerMachineStart(fx, irp);  // holds its own lock reference until it ends
  } else {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    status = PoCallDriver(fx->lowerDevice, irp);
  }
  IoReleaseRemoveLock(&fx->removeLock, irp);
  return status;
}
