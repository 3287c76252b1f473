// Obtaining the link: a QUERY_INTERFACE request sent to the top of this driver's own stack, which
// the port class passes down to the USB driver's child device.
#include "link/wave_link.h"

NTSTATUS QenQueryWaveLink(PDEVICE_OBJECT functionalDevice, WaveLinkInterface* link) {
  PAGED_CODE();
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK ioStatus{};
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, functionalDevice, nullptr, 0, nullptr, &done, &ioStatus);
  if (irp == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  irp->IoStatus.Information = 0;
  irp->RequestorMode = KernelMode;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
  stack->Parameters.QueryInterface.InterfaceType = &GUID_WAVE_LINK;
  stack->Parameters.QueryInterface.Size = sizeof(WaveLinkInterface);
  stack->Parameters.QueryInterface.Version = 1;
  stack->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(link);
  stack->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
  NTSTATUS status = IofCallDriver(functionalDevice, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    status = ioStatus.Status;
  }
  return status;
}
