#include "test_bus.h"

#include "support/irp_helpers.h"
#include "usb.h"

namespace qentest {
namespace {

using testsupport::Complete;

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  auto* extension = static_cast<BusPdoExtension*>(device->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      InterlockedIncrement(&extension->startCount);
      return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MN_REMOVE_DEVICE:
      InterlockedIncrement(&extension->removeCount);
      return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MN_QUERY_CAPABILITIES:
      testsupport::SetRemovableCapabilities(stack->Parameters.DeviceCapabilities.Capabilities);
      return Complete(irp, STATUS_SUCCESS, 0);
    default:
      return testsupport::CompleteChildPnp(irp);
  }
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
  auto* extension = static_cast<BusPdoExtension*>(device->DeviceExtension);
  InterlockedIncrement(&extension->powerCount);
  PoStartNextPowerIrp(irp);
  const bool devicePower = IoGetCurrentIrpStackLocation(irp)->Parameters.Power.Type == DevicePowerState;
  return Complete(irp, devicePower ? extension->devicePowerStatus : STATUS_SUCCESS, 0);
}

NTSTATUS DispatchSuccess(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS, 0); }

bool IsIsochronous(PIRP irp) {
  auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
  return urb != nullptr && urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER;
}

NTSTATUS DispatchUsb(PDEVICE_OBJECT device, PIRP irp) {
  auto* extension = static_cast<BusPdoExtension*>(device->DeviceExtension);
  if (ReadAcquire(&extension->holdIsochronous) != 0 && IsIsochronous(irp)) {
    KIRQL irql;
    KeAcquireSpinLock(&extension->heldLock, &irql);
    const bool kept = extension->heldCount < sizeof(extension->held) / sizeof(extension->held[0]);
    if (kept) {
      IoMarkIrpPending(irp);
      extension->held[extension->heldCount++] = irp;
    }
    KeReleaseSpinLock(&extension->heldLock, irql);
    if (kept)
      return STATUS_PENDING;
  }
  return testsupport::PassDown(extension->usbPdo, irp);
}

VOID Unload(PDRIVER_OBJECT) {}

}  // namespace

ULONG CompleteHeldRequests(PDEVICE_OBJECT pdo, NTSTATUS status) {
  auto* extension = static_cast<BusPdoExtension*>(pdo->DeviceExtension);
  PIRP held[sizeof(extension->held) / sizeof(extension->held[0])];
  KIRQL irql;
  KeAcquireSpinLock(&extension->heldLock, &irql);
  const ULONG count = extension->heldCount;
  for (ULONG i = 0; i < count; ++i)
    held[i] = extension->held[i];
  extension->heldCount = 0;
  KeReleaseSpinLock(&extension->heldLock, irql);
  // Completed with no lock held: the completion routines may send requests straight back.
  for (ULONG i = 0; i < count; ++i) {
    held[i]->IoStatus.Status = status;
    held[i]->IoStatus.Information = 0;
    IoCompleteRequest(held[i], IO_NO_INCREMENT);
  }
  return count;
}

NTSTATUS BusDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->DriverUnload = Unload;
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchSuccess;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchSuccess;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchSuccess;
  driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSuccess;
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchUsb;
  return STATUS_SUCCESS;
}

PDEVICE_OBJECT CreateBusPdo(PDRIVER_OBJECT bus, const WCHAR* name, PDEVICE_OBJECT usbPdo) {
  UNICODE_STRING text;
  RtlInitUnicodeString(&text, name);
  PDEVICE_OBJECT pdo = nullptr;
  if (!NT_SUCCESS(IoCreateDevice(bus, sizeof(BusPdoExtension), &text, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN,
                                 FALSE, &pdo))) {
    return nullptr;
  }
  RtlZeroMemory(pdo->DeviceExtension, sizeof(BusPdoExtension));
  KeInitializeSpinLock(&static_cast<BusPdoExtension*>(pdo->DeviceExtension)->heldLock);
  static_cast<BusPdoExtension*>(pdo->DeviceExtension)->usbPdo = usbPdo;
  pdo->StackSize = static_cast<CCHAR>(usbPdo->StackSize + 1);
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return pdo;
}

}  // namespace qentest
