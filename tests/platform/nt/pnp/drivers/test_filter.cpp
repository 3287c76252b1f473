// Test upper filter: attaches above whatever the stack holds at its AddDevice and passes every
// request down, logging the PnP requests with its service's driver name. One module serves as
// several filter services, so the log shows in which order the requests pass them.
#include "test_common.h"

namespace {

// The filter device's extension: self lets REMOVE delete the device, and lower is where each
// request goes next.
struct FilterExtension {
  PDEVICE_OBJECT self;
  PDEVICE_OBJECT lower;
};

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<FilterExtension*>(device->DeviceExtension);
  const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  TEST_LOG("TESTFILTER %wZ: %s\n", &device->DriverObject->DriverName, TestPnpMinorName(minor));
  // Every request but REMOVE goes down untouched, and the filter keeps no state for it.
  if (minor != IRP_MN_REMOVE_DEVICE)
    return testsupport::PassDown(ext->lower, irp);
  // On REMOVE the request goes down first, and only then does the filter detach and delete itself.
  // The status is saved before the delete because ext is part of the device and goes with it.
  const NTSTATUS status = testsupport::SucceedAndPassDown(ext->lower, irp);
  IoDetachDevice(ext->lower);
  IoDeleteDevice(ext->self);
  return status;
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
  return testsupport::PowerPassDown(static_cast<FilterExtension*>(device->DeviceExtension)->lower, irp);
}

NTSTATUS DispatchOther(PDEVICE_OBJECT device, PIRP irp) {
  return testsupport::PassDown(static_cast<FilterExtension*>(device->DeviceExtension)->lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT filter = nullptr;
  const NTSTATUS status =
      IoCreateDevice(driver, sizeof(FilterExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &filter);
  if (!NT_SUCCESS(status))
    return status;
  auto* ext = static_cast<FilterExtension*>(filter->DeviceExtension);
  ext->self = filter;
  // Attaches above whatever is on top of pdo's stack right now, so a filter whose AddDevice runs
  // later sits above this one.
  ext->lower = IoAttachDeviceToDeviceStack(filter, pdo);
  if (ext->lower == nullptr) {
    IoDeleteDevice(filter);
    return STATUS_NO_SUCH_DEVICE;
  }
  // Copies only the buffering and pageable flags from the device below, so requests through the
  // filter are set up the way that device expects.
  filter->Flags |= ext->lower->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO | DO_POWER_PAGABLE);
  filter->Flags &= ~DO_DEVICE_INITIALIZING;
  TEST_LOG("TESTFILTER %wZ: AddDevice\n", &driver->DriverName);
  return STATUS_SUCCESS;
}

void Unload(PDRIVER_OBJECT driver) { TEST_LOG("TESTFILTER %wZ: DriverUnload\n", &driver->DriverName); }

}  // namespace

RUVO_TEST_EXPORT NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  UNREFERENCED_PARAMETER(registryPath);
  driver->DriverExtension->AddDevice = AddDevice;
  driver->DriverUnload = Unload;
  // Every major function first gets the pass-down handler, and PnP and power are then overridden.
  // With the loop after those two lines, it would overwrite them.
  for (UCHAR major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major)
    driver->MajorFunction[major] = DispatchOther;
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  return STATUS_SUCCESS;
}
