#include "support/irp_helpers.h"

namespace testsupport {

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Information = information;
  return CompleteWithStatus(irp, status);
}

NTSTATUS CompleteWithStatus(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(lower, irp);
}

NTSTATUS SucceedAndPassDown(PDEVICE_OBJECT lower, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  return PassDown(lower, irp);
}

NTSTATUS PowerPassDown(PDEVICE_OBJECT lower, PIRP irp) {
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(lower, irp);
}

NTSTATUS SignalEvent(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  UNREFERENCED_PARAMETER(device);
  UNREFERENCED_PARAMETER(irp);
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalEvent, &event, TRUE, TRUE, TRUE);
  if (IoCallDriver(lower, irp) == STATUS_PENDING)
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}

NTSTATUS CompleteChildPnp(PIRP irp) {
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      return CompleteWithStatus(irp, STATUS_SUCCESS);
    default:
      return CompleteWithStatus(irp, irp->IoStatus.Status);
  }
}

NTSTATUS CompleteChildPower(PDEVICE_OBJECT child, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  PoStartNextPowerIrp(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
      if (stack->Parameters.Power.Type == DevicePowerState)
        PoSetPowerState(child, DevicePowerState, stack->Parameters.Power.State);
      return CompleteWithStatus(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_POWER:
      return CompleteWithStatus(irp, STATUS_SUCCESS);
    default:
      return CompleteWithStatus(irp, irp->IoStatus.Status);
  }
}

void SetRemovableCapabilities(PDEVICE_CAPABILITIES capabilities) {
  capabilities->Removable = 1;
  capabilities->DeviceState[PowerSystemWorking] = PowerDeviceD0;
  for (int state = PowerSystemSleeping1; state < PowerSystemMaximum; ++state)
    capabilities->DeviceState[state] = PowerDeviceD3;
}

}  // namespace testsupport
