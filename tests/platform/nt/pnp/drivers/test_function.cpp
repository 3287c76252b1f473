// Test function driver, shaped like the product's USB driver: a function device with a remove
// lock and a device interface, a child device created at START and reported in its bus
// relations, the child's PnP and power answers (a direct-call interface through QUERY_INTERFACE,
// other queries forwarded to the parent's stack), and a system power handler that asks for the
// device power request that goes with every system power request.
#include "test_common.h"

namespace {

constexpr ULONG kTag = RUVO_POOL_TAG('T', 'f', 'n', '3');
constexpr ULONG kLeakTag = RUVO_POOL_TAG('T', 'l', 'e', 'k');

// The FDO's extension. The kind field must stay first and be 0, because KindOf reads the first
// ULONG of any extension to tell the FDO from the child.
struct FunctionExtension {
  ULONG kind;  // 0
  PDEVICE_OBJECT self;
  PDEVICE_OBJECT pdo;
  PDEVICE_OBJECT lower;
  IO_REMOVE_LOCK removeLock;
  UNICODE_STRING interfaceName;
  // The number of link interfaces handed out and not yet dereferenced. While it is not zero,
  // QUERY_REMOVE and QUERY_STOP are refused.
  volatile LONG interfaceRefs;
  PDEVICE_OBJECT child;
  // Filled in from the stack below by QUERY_CAPABILITIES. DeviceStateFor reads its
  // system-to-device map.
  DEVICE_CAPABILITIES capabilities;
  DEVICE_POWER_STATE devicePower;
};

// The child's extension has no remove lock and no lower device. parent points into the FDO's
// extension, which the FDO's REMOVE frees after it has deleted the child.
struct ChildExtension {
  ULONG kind;  // 1
  PDEVICE_OBJECT self;
  FunctionExtension* parent;
};

BOOLEAN g_leakOnRemove = FALSE;
BOOLEAN g_refuseSleep = FALSE;
BOOLEAN g_deleteChildEarly = FALSE;

// Example: the FDO's extension is zeroed in AddDevice, so it reads 0; the child's kind is set to 1
// in Start, so it reads 1.
ULONG KindOf(PDEVICE_OBJECT device) { return *static_cast<ULONG*>(device->DeviceExtension); }

// ---- the child device --------------------------------------------------------------------

ULONG LinkCall(PVOID context, ULONG value) {
  UNREFERENCED_PARAMETER(context);
  return value + 1;
}

// Header.Context is the parent's extension, so references taken through the interface count on the
// FDO that refuses removal, not on the child.
void LinkReference(PVOID context) { InterlockedIncrement(&static_cast<FunctionExtension*>(context)->interfaceRefs); }
void LinkDereference(PVOID context) { InterlockedDecrement(&static_cast<FunctionExtension*>(context)->interfaceRefs); }

NTSTATUS ParentDone(PDEVICE_OBJECT device, PIRP forwarded, PVOID context) {
  UNREFERENCED_PARAMETER(device);
  auto* original = static_cast<PIRP>(context);
  // Copies the whole status block back, so the original request gets both the parent stack's
  // status and its Information.
  original->IoStatus = forwarded->IoStatus;
  IoFreeIrp(forwarded);
  IoCompleteRequest(original, IO_NO_INCREMENT);
  // The forwarded request has just been freed, so the I/O manager must not go on completing it.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// A request the child cannot answer goes to the top of the parent's stack in a new request.
NTSTATUS ForwardToParent(ChildExtension* ext, PIRP irp) {
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(ext->parent->self);
  // One location more than the top device needs. The extra one becomes this driver's own current
  // location, which holds a copy of the original parameters, and the next location is the one the
  // top device uses.
  PIRP forwarded = IoAllocateIrp(static_cast<CCHAR>(top->StackSize + 1), FALSE);
  if (forwarded == nullptr) {
    ObDereferenceObject(top);
    // When no request can be allocated, the original is completed with whatever status it already
    // carried.
    return testsupport::CompleteWithStatus(irp, irp->IoStatus.Status);
  }
  // Seeds the status block from the original, so a request nobody below answers still ends with
  // the status the child received.
  forwarded->IoStatus = irp->IoStatus;
  IoSetNextIrpStackLocation(forwarded);
  *IoGetCurrentIrpStackLocation(forwarded) = *IoGetCurrentIrpStackLocation(irp);
  IoCopyCurrentIrpStackLocationToNext(forwarded);
  IoSetCompletionRoutine(forwarded, ParentDone, irp, TRUE, TRUE, TRUE);
  // The original must be marked pending before the forwarded request is sent, because ParentDone
  // may complete it before IoCallDriver returns.
  IoMarkIrpPending(irp);
  IoCallDriver(top, forwarded);
  // The reference from IoGetAttachedDeviceReference is only needed for the call. The forwarded
  // request's completion does not use top.
  ObDereferenceObject(top);
  return STATUS_PENDING;
}

NTSTATUS ChildQueryInterface(ChildExtension* ext, PIRP irp, PIO_STACK_LOCATION stack) {
  if (!IsEqualGUID(*stack->Parameters.QueryInterface.InterfaceType, GUID_RUVO_TEST_LINK)) {
    TEST_LOG("TESTFUNC: child QUERY_INTERFACE other, to the parent\n");
    return ForwardToParent(ext, irp);
  }
  // A caller buffer smaller than the whole interface is refused rather than filled in part.
  if (stack->Parameters.QueryInterface.Size < sizeof(RUVO_TEST_LINK_INTERFACE))
    return testsupport::CompleteWithStatus(irp, STATUS_INVALID_PARAMETER);
  auto* link = reinterpret_cast<PRUVO_TEST_LINK_INTERFACE>(stack->Parameters.QueryInterface.Interface);
  link->Header.Size = sizeof(RUVO_TEST_LINK_INTERFACE);
  link->Header.Version = 1;
  link->Header.Context = ext->parent;
  link->Header.InterfaceReference = LinkReference;
  link->Header.InterfaceDereference = LinkDereference;
  link->Call = LinkCall;
  // The interface handed out already carries one reference, so the caller dereferences it once
  // when done. Without this, interfaceRefs could reach zero while the caller still holds the
  // interface.
  InterlockedIncrement(&ext->parent->interfaceRefs);
  TEST_LOG("TESTFUNC: child QUERY_INTERFACE link\n");
  return testsupport::CompleteWithStatus(irp, STATUS_SUCCESS);
}

NTSTATUS ChildPnp(ChildExtension* ext, PIRP irp, PIO_STACK_LOCATION stack) {
  switch (stack->MinorFunction) {
    case IRP_MN_QUERY_ID:
      return AnswerQueryId(irp, stack, RUVO_WSTR("RUVOTEST\\CHILD_01"), RUVO_WSTR("0001"), kTag);
    case IRP_MN_QUERY_INTERFACE:
      return ChildQueryInterface(ext, irp, stack);
    case IRP_MN_QUERY_CAPABILITIES:
      return ForwardToParent(ext, irp);
    case IRP_MN_REMOVE_DEVICE:
      // Drops at most one reference when the child is removed, and only if the count is positive,
      // so it never goes below zero.
      if (ext->parent->interfaceRefs > 0)
        InterlockedDecrement(&ext->parent->interfaceRefs);
      return testsupport::CompleteWithStatus(irp, STATUS_SUCCESS);
    default:
      // Every other child request is completed by the shared child helper, not forwarded.
      return testsupport::CompleteChildPnp(irp);
  }
}

// The child cannot wake the system: a wait-wake request is refused outright.
NTSTATUS ChildPower(PDEVICE_OBJECT device, PIRP irp, PIO_STACK_LOCATION stack) {
  if (stack->MinorFunction == IRP_MN_WAIT_WAKE) {
    // Lets the next power request through before completing this one.
    PoStartNextPowerIrp(irp);
    return testsupport::CompleteWithStatus(irp, STATUS_NOT_SUPPORTED);
  }
  return testsupport::CompleteChildPower(device, irp);
}

void DeleteChild(FunctionExtension* ext) {
  if (ext->child == nullptr)
    return;
  // Deletes the child only. The child was never attached to a stack, so there is nothing to
  // detach.
  IoDeleteDevice(ext->child);
  ext->child = nullptr;
}

// ---- the function device -----------------------------------------------------------------

void DisableInterface(FunctionExtension* ext) {
  // A null Buffer means no interface name was ever registered, and then there is nothing to
  // disable.
  if (ext->interfaceName.Buffer != nullptr)
    IoSetDeviceInterfaceState(&ext->interfaceName, FALSE);
}

NTSTATUS Start(FunctionExtension* ext, PIRP irp) {
  // START goes down the stack first; the FDO only starts once every device below has succeeded.
  NTSTATUS status = testsupport::ForwardAndWait(ext->lower, irp);
  if (!NT_SUCCESS(status))
    return testsupport::CompleteWithStatus(irp, status);
  IoSetDeviceInterfaceState(&ext->interfaceName, TRUE);
  // The child is created only on the first START. A START after STOP finds it and keeps it.
  if (ext->child == nullptr) {
    PDEVICE_OBJECT child = nullptr;
    // The child is created but not attached to any stack. It reaches PnP only by being reported in
    // the BusRelations answer below.
    status = IoCreateDevice(ext->self->DriverObject, sizeof(ChildExtension), nullptr, FILE_DEVICE_BUS_EXTENDER,
                            FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &child);
    if (!NT_SUCCESS(status))
      return testsupport::CompleteWithStatus(irp, status);
    auto* childExt = static_cast<ChildExtension*>(child->DeviceExtension);
    childExt->kind = 1;
    childExt->self = child;
    childExt->parent = ext;
    // Clears the initializing flag so the child can take requests once PnP picks it up from the
    // relations list.
    child->Flags &= ~DO_DEVICE_INITIALIZING;
    ext->child = child;
  }
  return testsupport::CompleteWithStatus(irp, STATUS_SUCCESS);
}

NTSTATUS Remove(FunctionExtension* ext, PIRP irp) {
  DisableInterface(ext);
  // FunctionPnp acquired the lock for this REMOVE. This call releases that hold and waits until
  // every other holder, including a system power request in flight, has released.
  IoReleaseRemoveLockAndWait(&ext->removeLock, irp);
  const NTSTATUS status = testsupport::SucceedAndPassDown(ext->lower, irp);
  // The child is deleted only after the REMOVE has gone down the stack, and the interface name is
  // freed only after the interface was disabled above.
  DeleteChild(ext);
  RtlFreeUnicodeString(&ext->interfaceName);
  if (g_leakOnRemove)
    ExAllocatePoolWithTag(NonPagedPoolNx, 32, kLeakTag);
  IoDetachDevice(ext->lower);
  IoDeleteDevice(ext->self);
  return status;
}

NTSTATUS Relations(FunctionExtension* ext, PIRP irp, PIO_STACK_LOCATION stack) {
  if (stack->Parameters.QueryDeviceRelations.Type != BusRelations)
    return testsupport::PassDown(ext->lower, irp);
  // Adds the child to whatever BusRelations the drivers above built; with no child yet, only the
  // copy of their list goes down.
  return AnswerBusRelations(irp, ext->child, ext->lower, kTag);
}

NTSTATUS FunctionPnpLocked(FunctionExtension* ext, PIRP irp, PIO_STACK_LOCATION stack) {
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      return Start(ext, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
      // Refuses while any link interface is still referenced, for example one handed out by the
      // child's QUERY_INTERFACE and not yet dereferenced.
      if (ext->interfaceRefs != 0) {
        TEST_LOG("TESTFUNC: FDO refuses %s, link interface in use\n", TestPnpMinorName(stack->MinorFunction));
        return testsupport::CompleteWithStatus(irp, STATUS_UNSUCCESSFUL);
      }
      return testsupport::SucceedAndPassDown(ext->lower, irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
      return testsupport::SucceedAndPassDown(ext->lower, irp);
    case IRP_MN_STOP_DEVICE:
      DisableInterface(ext);
      return testsupport::SucceedAndPassDown(ext->lower, irp);
    case IRP_MN_SURPRISE_REMOVAL:
      // The child stays until its own REMOVE has come (then the parent's REMOVE deletes it).
      if (g_deleteChildEarly)
        DeleteChild(ext);
      DisableInterface(ext);
      return testsupport::SucceedAndPassDown(ext->lower, irp);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      return Relations(ext, irp, stack);
    case IRP_MN_QUERY_CAPABILITIES: {
      // The capabilities are copied only after the bus has filled them in on the way back up, and
      // only when that succeeded.
      const NTSTATUS status = testsupport::ForwardAndWait(ext->lower, irp);
      if (NT_SUCCESS(status))
        ext->capabilities = *stack->Parameters.DeviceCapabilities.Capabilities;
      return testsupport::CompleteWithStatus(irp, status);
    }
    default:
      return testsupport::PassDown(ext->lower, irp);
  }
}

NTSTATUS FunctionPnp(FunctionExtension* ext, PIRP irp, PIO_STACK_LOCATION stack) {
  // Every PnP request holds the remove lock while it is handled. A request arriving after REMOVE
  // has started fails here with the lock's status.
  NTSTATUS status = IoAcquireRemoveLock(&ext->removeLock, irp);
  if (!NT_SUCCESS(status))
    return testsupport::CompleteWithStatus(irp, status);
  if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE)
    return Remove(ext, irp);
  status = FunctionPnpLocked(ext, irp, stack);
  IoReleaseRemoveLock(&ext->removeLock, irp);
  return status;
}

// ---- power -------------------------------------------------------------------------------

DEVICE_POWER_STATE DeviceStateFor(const FunctionExtension* ext, SYSTEM_POWER_STATE system) {
  // Working always maps to D0.
  if (system == PowerSystemWorking)
    return PowerDeviceD0;
  // Example: a sleep state that the capabilities map to D2 gives D3, the same as one they map to
  // D3. Every system state other than Working yields D3.
  const DEVICE_POWER_STATE mapped = ext->capabilities.DeviceState[system];
  return mapped == PowerDeviceD3 ? mapped : PowerDeviceD3;
}

void DeviceIrpDone(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PVOID context, PIO_STATUS_BLOCK ioStatus) {
  UNREFERENCED_PARAMETER(device);
  auto* systemIrp = static_cast<PIRP>(context);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(systemIrp);
  // The system request's current location is the FDO's, so its DeviceObject leads back to the
  // FDO's extension.
  auto* ext = static_cast<FunctionExtension*>(stack->DeviceObject->DeviceExtension);
  // Device power states start at PowerDeviceD0 = 1, so subtracting 1 prints D0 for 1 and D3 for 4.
  TEST_LOG("TESTFUNC: device power %s D%d completed 0x%08X\n", minor == IRP_MN_SET_POWER ? "set" : "query",
           static_cast<int>(state.DeviceState) - 1, static_cast<unsigned>(ioStatus->Status));
  const bool up = stack->Parameters.Power.State.SystemState == PowerSystemWorking;
  // The system request ends here on power-up, and on any failure. On a successful power-down it
  // goes on down the stack and is completed below.
  if (up || !NT_SUCCESS(ioStatus->Status)) {
    // Power-up: the system request came back from below first; it ends now.
    PoStartNextPowerIrp(systemIrp);
    systemIrp->IoStatus.Status = ioStatus->Status;
    IoCompleteRequest(systemIrp, IO_NO_INCREMENT);
  } else {
    // Marked pending at this location: the request goes on in a copy of it, not a skip.
    PoStartNextPowerIrp(systemIrp);
    IoCopyCurrentIrpStackLocationToNext(systemIrp);
    PoCallDriver(ext->lower, systemIrp);
  }
  // This release matches the acquire in FunctionPower, which happened before the device request
  // was asked for.
  IoReleaseRemoveLock(&ext->removeLock, systemIrp);
}

void RequestDeviceIrp(FunctionExtension* ext, PIRP systemIrp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(systemIrp);
  POWER_STATE wanted;
  wanted.DeviceState = DeviceStateFor(ext, stack->Parameters.Power.State.SystemState);
  // The device request goes to the top of the PDO's stack with the same minor as the system
  // request, SET or QUERY. DeviceIrpDone gets the system request as its context.
  const NTSTATUS status = PoRequestPowerIrp(ext->pdo, stack->MinorFunction, wanted, DeviceIrpDone, systemIrp, nullptr);
  // Any status other than pending means DeviceIrpDone will not run, so the system request must be
  // finished, and the remove lock released, here.
  if (status != STATUS_PENDING) {
    PoStartNextPowerIrp(systemIrp);
    systemIrp->IoStatus.Status = status;
    IoCompleteRequest(systemIrp, IO_NO_INCREMENT);
    IoReleaseRemoveLock(&ext->removeLock, systemIrp);
  }
}

NTSTATUS SystemUpCameBack(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  UNREFERENCED_PARAMETER(context);
  auto* ext = static_cast<FunctionExtension*>(device->DeviceExtension);
  // If the stack below failed the power-up, no device request is asked for. Completion goes on
  // with the lower error after the lock is released.
  if (!NT_SUCCESS(irp->IoStatus.Status)) {
    PoStartNextPowerIrp(irp);
    IoReleaseRemoveLock(&ext->removeLock, irp);
    return STATUS_CONTINUE_COMPLETION;
  }
  RequestDeviceIrp(ext, irp);
  // The system request stays held until DeviceIrpDone completes it after the device has reached
  // D0.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS FunctionPower(FunctionExtension* ext, PIRP irp, PIO_STACK_LOCATION stack) {
  const bool systemRequest = stack->Parameters.Power.Type == SystemPowerState;
  // Only device SET_POWER changes the recorded devicePower. The request is then passed down like
  // any other non-system request.
  if (stack->MinorFunction == IRP_MN_SET_POWER && !systemRequest) {
    TEST_LOG("TESTFUNC: FDO device power D%d at IRQL %u\n",
             static_cast<int>(stack->Parameters.Power.State.DeviceState) - 1,
             static_cast<unsigned>(KeGetCurrentIrql()));
    ext->devicePower = stack->Parameters.Power.State.DeviceState;
  }
  if (!systemRequest || (stack->MinorFunction != IRP_MN_SET_POWER && stack->MinorFunction != IRP_MN_QUERY_POWER)) {
    return testsupport::PowerPassDown(ext->lower, irp);
  }
  // The lock is held from here until the system request finishes: in DeviceIrpDone, in
  // SystemUpCameBack on failure, or in RequestDeviceIrp when no device request could be asked for.
  const NTSTATUS status = IoAcquireRemoveLock(&ext->removeLock, irp);
  if (!NT_SUCCESS(status)) {
    PoStartNextPowerIrp(irp);
    return testsupport::CompleteWithStatus(irp, status);
  }
  if (g_refuseSleep && stack->MinorFunction == IRP_MN_QUERY_POWER) {
    TEST_LOG("TESTFUNC: FDO refuses QUERY_POWER\n");
    PoStartNextPowerIrp(irp);
    IoReleaseRemoveLock(&ext->removeLock, irp);
    return testsupport::CompleteWithStatus(irp, STATUS_UNSUCCESSFUL);
  }
  // Marked pending before either path, because both may complete the request before this routine
  // returns STATUS_PENDING.
  IoMarkIrpPending(irp);
  // Power-up goes down the stack first, and the device request follows in SystemUpCameBack.
  // Power-down asks for the device request first, and DeviceIrpDone sends the system request on.
  if (stack->Parameters.Power.State.SystemState == PowerSystemWorking) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SystemUpCameBack, nullptr, TRUE, TRUE, TRUE);
    PoCallDriver(ext->lower, irp);
  } else {
    RequestDeviceIrp(ext, irp);
  }
  return STATUS_PENDING;
}

// ---- entry points ------------------------------------------------------------------------

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // The FDO and the child share these dispatch routines, so each request is routed by the kind
  // stored in the device's extension.
  const bool child = KindOf(device) == 1;
  TEST_LOG("TESTFUNC: %s %s\n", child ? "child" : "FDO", TestPnpMinorName(stack->MinorFunction));
  if (child)
    return ChildPnp(static_cast<ChildExtension*>(device->DeviceExtension), irp, stack);
  return FunctionPnp(static_cast<FunctionExtension*>(device->DeviceExtension), irp, stack);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (KindOf(device) == 1)
    return ChildPower(device, irp, stack);
  return FunctionPower(static_cast<FunctionExtension*>(device->DeviceExtension), irp, stack);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(FunctionExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                   FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
  if (!NT_SUCCESS(status))
    return status;
  auto* ext = static_cast<FunctionExtension*>(fdo->DeviceExtension);
  // Zeroing sets kind to 0 for the FDO, and leaves the interface name and child empty until
  // registration and START fill them.
  RtlZeroMemory(ext, sizeof(*ext));
  ext->self = fdo;
  ext->pdo = pdo;
  ext->devicePower = PowerDeviceD0;
  IoInitializeRemoveLock(&ext->removeLock, 0, 0, 0);
  // On failure RegisterAndAttach has already deleted fdo, so only its status is returned here.
  status = RegisterAndAttach(fdo, pdo, GUID_DEVINTERFACE_RUVO_TEST_FUNCTION, &ext->interfaceName, &ext->lower);
  if (NT_SUCCESS(status))
    TEST_LOG("TESTFUNC: AddDevice\n");
  return status;
}

void Unload(PDRIVER_OBJECT driver) {
  UNREFERENCED_PARAMETER(driver);
  TEST_LOG("TESTFUNC: DriverUnload\n");
}

}  // namespace

// Makes the next REMOVE leave an allocation behind, for the verifier to find at unload.
RUVO_TEST_EXPORT void RuvoTestFunctionLeakOnRemove(BOOLEAN leak) { g_leakOnRemove = leak; }

// Makes the function device refuse system QUERY_POWER requests.
RUVO_TEST_EXPORT void RuvoTestFunctionRefuseSleep(BOOLEAN refuse) { g_refuseSleep = refuse; }

// Makes surprise removal delete the child before its REMOVE, as a bus driver must not.
RUVO_TEST_EXPORT void RuvoTestFunctionDeleteChildEarly(BOOLEAN early) { g_deleteChildEarly = early; }

RUVO_TEST_EXPORT NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  UNREFERENCED_PARAMETER(registryPath);
  // Each DriverEntry starts with all three test switches off, whatever an earlier test set through
  // the exports below.
  g_leakOnRemove = FALSE;
  g_refuseSleep = FALSE;
  g_deleteChildEarly = FALSE;
  driver->DriverExtension->AddDevice = AddDevice;
  driver->DriverUnload = Unload;
  // Only PnP and power have handlers. No other major function is set here.
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  TEST_LOG("TESTFUNC: DriverEntry\n");
  return STATUS_SUCCESS;
}
