// Driver entry, unload and the simple dispatch routines shared by both device objects.
#include "frame/extension.h"
#include "shared/shared.h"

EXTERN_C RUVO_DRIVER_EXPORT NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  UNREFERENCED_PARAMETER(registryPath);
  QenPrint("RuvoKelMDRV USB audio function driver, built " __DATE__ " " __TIME__ "\n");
  if (!IoIsWdmVersionAvailable(6, 0)) {
    return STATUS_UNSUCCESSFUL;
  }
  QenInitializeSharedBuffer();
  driver->DriverUnload = QenDriverUnload;
  driver->DriverExtension->AddDevice = QenAddDevice;
  driver->MajorFunction[IRP_MJ_CREATE] = QenDispatchCreate;
  driver->MajorFunction[IRP_MJ_CLOSE] = QenDispatchClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = QenDispatchCleanup;
  driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = QenDispatchPassDown;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = QenDispatchDeviceControl;
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = QenDispatchInternalControl;
  driver->MajorFunction[IRP_MJ_POWER] = QenDispatchPower;
  driver->MajorFunction[IRP_MJ_PNP] = QenDispatchPnp;
  return STATUS_SUCCESS;
}

VOID QenDriverUnload(PDRIVER_OBJECT driver) {
  UNREFERENCED_PARAMETER(driver);
  QenPrint("DRV DriverUnload >>>>>>\n");
}

NTSTATUS QenDispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
  if (QenIsChild(device))
    return QenCompleteRequest(irp, STATUS_SUCCESS, 0);
  InterlockedIncrement(&QenFunction(device)->openCount);
  return QenCompleteRequest(irp, STATUS_SUCCESS, 0);
}

NTSTATUS QenDispatchClose(PDEVICE_OBJECT device, PIRP irp) {
  if (QenIsChild(device))
    return QenCompleteRequest(irp, STATUS_SUCCESS, 0);
  InterlockedDecrement(&QenFunction(device)->openCount);
  return QenCompleteRequest(irp, STATUS_SUCCESS, 0);
}

NTSTATUS QenDispatchPassDown(PDEVICE_OBJECT device, PIRP irp) {
  if (QenIsChild(device)) {
    // The child is the bottom of its own stack: nothing below to pass to.
    return QenCompleteRequest(irp, irp->IoStatus.Status, irp->IoStatus.Information);
  }
  return QenPassDown(QenFunction(device)->lowerDevice, irp);
}

NTSTATUS QenDispatchInternalControl(PDEVICE_OBJECT device, PIRP irp) {
  UNREFERENCED_PARAMETER(device);
  return QenCompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

NTSTATUS QenDispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  if (QenIsChild(device)) {
    return QenChildPnp(QenChild(device), irp);
  }
  return QenFunctionPnp(QenFunction(device), irp);
}

NTSTATUS QenDispatchPower(PDEVICE_OBJECT device, PIRP irp) {
  if (QenIsChild(device)) {
    return QenChildPower(QenChild(device), irp);
  }
  return QenFunctionPower(QenFunction(device), irp);
}
