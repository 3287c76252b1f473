// Test keeper driver: the function driver of a root-enumerated device that hands out a
// direct-call interface (QUERY_INTERFACE, GUID_RUVO_TEST_KEEPER). Each call allocates, in this
// module's code, one block of the kind the caller names and keeps it until the test says
// RuvoTestKeeperRelease; what it still keeps at unload is its own leak.
#include "test_common.h"

namespace {

constexpr ULONG kPoolWithTagTag = RUVO_POOL_TAG('T', 'k', 'p', '1');
constexpr ULONG kPool2Tag = RUVO_POOL_TAG('T', 'k', 'p', '2');

struct KeeperExtension {
  PDEVICE_OBJECT self;
  PDEVICE_OBJECT lower;
};

PDEVICE_OBJECT g_fdo = nullptr;
// One slot per kind. A non-null slot makes Keep refuse that kind until RuvoTestKeeperRelease
// clears it.
PVOID g_kept[kKeepKinds] = {};  // per kind: what the last Keep allocated
// A static buffer, so a kept MDL has memory to describe. IoAllocateMdl only builds the MDL and
// does not lock the pages.
UCHAR g_described[64];          // what a kept MDL describes

KeeperExtension* Ext(PDEVICE_OBJECT device) { return static_cast<KeeperExtension*>(device->DeviceExtension); }

NTSTATUS KeepRequest(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  UNREFERENCED_PARAMETER(device);
  UNREFERENCED_PARAMETER(irp);
  UNREFERENCED_PARAMETER(context);
  // Stops the I/O manager from finishing or freeing the request when DispatchSucceed completes it,
  // so SendAndFree can free it after IoCallDriver returns.
  return STATUS_MORE_PROCESSING_REQUIRED;  // the request is the keeper's to free
}

// A request of the keeper's own with an IoSetCompletionRoutineEx record on it, not sent yet.
PIRP RequestWithCompletionRecord() {
  PIRP irp = IoAllocateIrp(g_fdo->StackSize, FALSE);
  if (irp == nullptr)
    return nullptr;
  // If the completion record cannot be set up, the request is freed so that nothing is kept for
  // this kind.
  if (!NT_SUCCESS(IoSetCompletionRoutineEx(g_fdo, irp, KeepRequest, nullptr, TRUE, TRUE, TRUE))) {
    IoFreeIrp(irp);
    return nullptr;
  }
  return irp;
}

PVOID GuidText() {
  UNICODE_STRING text{};
  // The string buffer comes from RtlStringFromGUID. Only the buffer is kept, and a failure gives
  // null, which Keep reports as STATUS_INSUFFICIENT_RESOURCES.
  return NT_SUCCESS(RtlStringFromGUID(GUID_RUVO_TEST_KEEPER, &text)) ? text.Buffer : nullptr;
}

PVOID Allocate(ULONG kind) {
  switch (kind) {
    case kKeepPool:
      // The three pool kinds each allocate 24 bytes of nonpaged memory. Only the tag and the
      // routine differ.
      return ExAllocatePool(NonPagedPoolNx, 24);
    case kKeepPoolWithTag:
      return ExAllocatePoolWithTag(NonPagedPoolNx, 24, kPoolWithTagTag);
    case kKeepPool2:
      return ExAllocatePool2(POOL_FLAG_NON_PAGED, 24, kPool2Tag);
    case kKeepMdl:
      return IoAllocateMdl(g_described, sizeof g_described, FALSE, FALSE, nullptr);
    case kKeepIrp:
      // Sized for the keeper's own stack, like the request built for the completion record.
      return IoAllocateIrp(g_fdo->StackSize, FALSE);
    case kKeepWorkItem:
      return IoAllocateWorkItem(g_fdo);
    case kKeepCompletionRecord:
      return RequestWithCompletionRecord();
    case kKeepGuidText:
      return GuidText();
    default:
      return nullptr;
  }
}

NTSTATUS Keep(PVOID context, ULONG kind) {
  UNREFERENCED_PARAMETER(context);
  // Example: a second Keep(kKeepMdl) before a release returns STATUS_INVALID_PARAMETER. So does
  // kind 8 (kKeepKinds), and so does any call after REMOVE has cleared g_fdo.
  if (kind >= kKeepKinds || g_kept[kind] != nullptr || g_fdo == nullptr)
    return STATUS_INVALID_PARAMETER;
  PVOID block = Allocate(kind);
  if (block == nullptr)
    return STATUS_INSUFFICIENT_RESOURCES;
  g_kept[kind] = block;
  return STATUS_SUCCESS;
}

// The record goes when the request has been round: the keeper sends it to its own device.
void SendAndFree(PIRP irp) {
  // Sets the major function the keeper's own device answers with DispatchSucceed. PnP and power
  // are the only other handlers installed.
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  // DispatchSucceed completes the request right away, KeepRequest then runs, and the request is
  // back in the keeper's hands when IoFreeIrp runs.
  IoCallDriver(g_fdo, irp);
  IoFreeIrp(irp);
}

void Release(ULONG kind, PVOID block) {
  switch (kind) {
    case kKeepMdl:
      IoFreeMdl(static_cast<PMDL>(block));
      break;
    case kKeepIrp:
      IoFreeIrp(static_cast<PIRP>(block));
      break;
    case kKeepWorkItem:
      IoFreeWorkItem(static_cast<PIO_WORKITEM>(block));
      break;
    case kKeepCompletionRecord:
      SendAndFree(static_cast<PIRP>(block));
      break;
    // The three pool kinds and the GUID text all come back through ExFreePool.
    default:
      ExFreePool(block);
      break;
  }
}

// Holders of the keeper interface are not counted, so referencing and dereferencing do nothing.
void InterfaceNoop(PVOID context) { UNREFERENCED_PARAMETER(context); }

NTSTATUS QueryInterface(KeeperExtension* ext, PIRP irp, PIO_STACK_LOCATION stack) {
  // Any other interface type goes on down the stack, where a lower device may answer it.
  if (!IsEqualGUID(*stack->Parameters.QueryInterface.InterfaceType, GUID_RUVO_TEST_KEEPER))
    return testsupport::PassDown(ext->lower, irp);
  if (stack->Parameters.QueryInterface.Size < sizeof(RUVO_TEST_KEEPER_INTERFACE))
    return testsupport::CompleteWithStatus(irp, STATUS_INVALID_PARAMETER);
  auto* keeper = reinterpret_cast<PRUVO_TEST_KEEPER_INTERFACE>(stack->Parameters.QueryInterface.Interface);
  keeper->Header.Size = sizeof(RUVO_TEST_KEEPER_INTERFACE);
  keeper->Header.Version = 1;
  keeper->Header.Context = ext;
  keeper->Header.InterfaceReference = InterfaceNoop;
  keeper->Header.InterfaceDereference = InterfaceNoop;
  keeper->Keep = Keep;
  return testsupport::CompleteWithStatus(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  KeeperExtension* ext = Ext(device);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      // START goes down first and is then completed with the status the stack below returned.
      return testsupport::CompleteWithStatus(irp, testsupport::ForwardAndWait(ext->lower, irp));
    case IRP_MN_QUERY_INTERFACE:
      return QueryInterface(ext, irp, stack);
    case IRP_MN_REMOVE_DEVICE: {
      const NTSTATUS status = testsupport::SucceedAndPassDown(ext->lower, irp);
      IoDetachDevice(ext->lower);
      IoDeleteDevice(ext->self);
      // Clearing g_fdo makes every later Keep fail. Blocks already kept stay in g_kept, and
      // removing the device does not free them.
      g_fdo = nullptr;
      return status;
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      return testsupport::SucceedAndPassDown(ext->lower, irp);
    default:
      return testsupport::PassDown(ext->lower, irp);
  }
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) { return testsupport::PowerPassDown(Ext(device)->lower, irp); }

// The keeper's own requests.
NTSTATUS DispatchSucceed(PDEVICE_OBJECT device, PIRP irp) {
  UNREFERENCED_PARAMETER(device);
  // Answers the keeper's own completion-record request, the only one it sends to itself.
  return testsupport::Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo = nullptr;
  const NTSTATUS status = IoCreateDevice(driver, sizeof(KeeperExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                         FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
  if (!NT_SUCCESS(status))
    return status;
  Ext(fdo)->self = fdo;
  Ext(fdo)->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  fdo->Flags |= DO_POWER_PAGABLE;
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  // g_fdo holds the most recently added device. Keep allocates requests and work items for it.
  g_fdo = fdo;
  return STATUS_SUCCESS;
}

void Unload(PDRIVER_OBJECT driver) { UNREFERENCED_PARAMETER(driver); }

}  // namespace

// The test lets the keeper give back everything it keeps.
RUVO_TEST_EXPORT void RuvoTestKeeperRelease() {
  for (ULONG kind = 0; kind < kKeepKinds; ++kind) {
    // Releases each kept block by its kind and clears every slot, so each kind can be kept again
    // afterwards.
    if (g_kept[kind] != nullptr)
      Release(kind, g_kept[kind]);
    g_kept[kind] = nullptr;
  }
}

RUVO_TEST_EXPORT NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  UNREFERENCED_PARAMETER(registryPath);
  // A new load starts with no device and nothing kept.
  g_fdo = nullptr;
  for (PVOID& kept : g_kept)
    kept = nullptr;
  driver->DriverExtension->AddDevice = AddDevice;
  driver->DriverUnload = Unload;
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  // Only the keeper's own request uses this major function. It arrives through SendAndFree.
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchSucceed;
  return STATUS_SUCCESS;
}
