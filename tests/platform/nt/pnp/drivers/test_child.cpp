// Test driver of the child device, shaped like the product's audio driver: at START it asks its
// own stack for the parent's direct-call interface (QUERY_INTERFACE) and calls it, then enables
// its device interface.
#include "test_common.h"

namespace {

struct ChildDriverExtension {
  PDEVICE_OBJECT self;
  PDEVICE_OBJECT pdo;
  PDEVICE_OBJECT lower;
  UNICODE_STRING interfaceName;
};

ChildDriverExtension* Ext(PDEVICE_OBJECT device) { return static_cast<ChildDriverExtension*>(device->DeviceExtension); }

// QUERY_INTERFACE to the top of this device's own stack, as a driver builds it.
NTSTATUS QueryOwnStack(PDEVICE_OBJECT self, const GUID& type, PINTERFACE out, USHORT size) {
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(self);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK ioStatus{};
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &event, &ioStatus);
  if (irp == nullptr) {
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
  stack->Parameters.QueryInterface.InterfaceType = &type;
  stack->Parameters.QueryInterface.Size = size;
  stack->Parameters.QueryInterface.Version = 1;
  stack->Parameters.QueryInterface.Interface = out;
  NTSTATUS status = IoCallDriver(top, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = ioStatus.Status;
  }
  ObDereferenceObject(top);
  return status;
}

void UseParentLink(ChildDriverExtension* ext) {
  RUVO_TEST_LINK_INTERFACE link{};
  NTSTATUS status = QueryOwnStack(ext->self, GUID_RUVO_TEST_LINK, &link.Header, sizeof link);
  if (NT_SUCCESS(status)) {
    TEST_LOG("TESTCHILD: link interface answered %lu\n",
             static_cast<unsigned long>(link.Call(link.Header.Context, 41)));
  } else {
    TEST_LOG("TESTCHILD: link interface failed 0x%08X\n", static_cast<unsigned>(status));
  }
  INTERFACE other{};
  status = QueryOwnStack(ext->self, GUID_RUVO_TEST_NOBODY, &other, sizeof other);
  TEST_LOG("TESTCHILD: unanswered interface 0x%08X\n", static_cast<unsigned>(status));
}

// The device's hardware key may ask this driver to fail its START ("FailStart", a DWORD).
bool StartShouldFail(PDEVICE_OBJECT pdo) {
  HANDLE key = nullptr;
  if (!NT_SUCCESS(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key)))
    return false;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, RUVO_WSTR("FailStart"));
  UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)] = {};
  auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
  ULONG length = 0;
  const NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, sizeof buffer, &length);
  ZwClose(key);
  ULONG value = 0;
  if (NT_SUCCESS(status) && info->Type == REG_DWORD && info->DataLength == sizeof value)
    RtlCopyMemory(&value, info->Data, sizeof value);
  return value != 0;
}

void DisableInterface(ChildDriverExtension* ext) { IoSetDeviceInterfaceState(&ext->interfaceName, FALSE); }

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ChildDriverExtension* ext = Ext(device);
  TEST_LOG("TESTCHILD: FDO %s\n", TestPnpMinorName(stack->MinorFunction));
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      NTSTATUS status = testsupport::ForwardAndWait(ext->lower, irp);
      if (NT_SUCCESS(status) && StartShouldFail(ext->pdo)) {
        IoSetDeviceInterfaceState(&ext->interfaceName, TRUE);  // enabled, but the START fails after all
        status = STATUS_DEVICE_NOT_READY;
      } else if (NT_SUCCESS(status)) {
        UseParentLink(ext);
        IoSetDeviceInterfaceState(&ext->interfaceName, TRUE);
      }
      return testsupport::CompleteWithStatus(irp, status);
    }
    case IRP_MN_REMOVE_DEVICE: {
      DisableInterface(ext);
      const NTSTATUS status = testsupport::SucceedAndPassDown(ext->lower, irp);
      RtlFreeUnicodeString(&ext->interfaceName);
      IoDetachDevice(ext->lower);
      IoDeleteDevice(ext->self);
      return status;
    }
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      DisableInterface(ext);
      return testsupport::SucceedAndPassDown(ext->lower, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
      return testsupport::SucceedAndPassDown(ext->lower, irp);
    default:
      return testsupport::PassDown(ext->lower, irp);
  }
}

NTSTATUS DispatchCreateClose(PDEVICE_OBJECT device, PIRP irp) {
  UNREFERENCED_PARAMETER(device);
  irp->IoStatus.Information = 0;
  return testsupport::CompleteWithStatus(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  TEST_LOG("TESTCHILD: power minor %u type %d\n", stack->MinorFunction, static_cast<int>(stack->Parameters.Power.Type));
  return testsupport::PowerPassDown(Ext(device)->lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(ChildDriverExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                   FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
  if (!NT_SUCCESS(status))
    return status;
  ChildDriverExtension* ext = Ext(fdo);
  RtlZeroMemory(ext, sizeof(*ext));
  ext->self = fdo;
  ext->pdo = pdo;
  status = RegisterAndAttach(fdo, pdo, GUID_DEVINTERFACE_RUVO_TEST_CHILD, &ext->interfaceName, &ext->lower);
  if (NT_SUCCESS(status))
    TEST_LOG("TESTCHILD: AddDevice\n");
  return status;
}

void Unload(PDRIVER_OBJECT driver) {
  UNREFERENCED_PARAMETER(driver);
  TEST_LOG("TESTCHILD: DriverUnload\n");
}

}  // namespace

RUVO_TEST_EXPORT NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  UNREFERENCED_PARAMETER(registryPath);
  driver->DriverExtension->AddDevice = AddDevice;
  driver->DriverUnload = Unload;
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCreateClose;
  TEST_LOG("TESTCHILD: DriverEntry\n");
  return STATUS_SUCCESS;
}
