#include "pdo_driver.h"

#include <algorithm>
#include <cstring>

#include "support/irp_helpers.h"

namespace pdotest {

namespace {

NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
  auto* extension = static_cast<PdoExtension*>(device->DeviceExtension);
  const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const UNICODE_STRING& name = stack->FileObject->FileName;
  const size_t chars = std::min<size_t>(name.Length / sizeof(WCHAR), 63);
  RtlZeroMemory(extension->lastFileName, sizeof(extension->lastFileName));
  if (chars != 0) {
    RtlCopyMemory(extension->lastFileName, name.Buffer, chars * sizeof(WCHAR));
  }
  InterlockedIncrement(&extension->creates);
  return testsupport::Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchSuccess(PDEVICE_OBJECT, PIRP irp) { return testsupport::Complete(irp, STATUS_SUCCESS, 0); }

VOID DriverUnload(PDRIVER_OBJECT) {}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->DriverUnload = DriverUnload;
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchSuccess;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchSuccess;
  return STATUS_SUCCESS;
}

}  // namespace

Machine::Machine(const std::string& registryFile, const std::u16string& instancePath) : kernel_(ntemu::Kernel::Boot()) {
  ntemu::AttachRegistry(registryFile.empty() ? ruvo::registry::Store::InMemory()
                                             : ruvo::registry::Store::OpenFile(registryFile));
  driver_ = kernel_->LoadDriver(u"PdoTest", DriverEntry);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, kDeviceName);
  IoCreateDevice(driver_, sizeof(PdoExtension), &name, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, &pdo_);
  pdo_->Flags &= ~DO_DEVICE_INITIALIZING;
  ntemu::SetDeviceInstance(pdo_, instancePath, kDeviceName);
}

Machine::~Machine() {
  ntemu::ForgetDeviceInstance(pdo_);
  IoDeleteDevice(pdo_);
  kernel_->UnloadDriver(driver_);
  kernel_.reset();
}

}  // namespace pdotest
