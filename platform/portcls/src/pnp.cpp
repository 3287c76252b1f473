// Plug and Play and power for an adapter device. START runs the adapter's StartDevice once the
// stack below has started; STOP, SURPRISE_REMOVAL and REMOVE take the subdevices down (their
// interfaces first, so that clients hear of it); a stop or removal is refused while a filter or a
// pin is open. Power: the port class is the device's power policy owner, as on Windows: a system
// power request brings a device power request with it, and the adapter's power management hears
// each device state before the stack goes down to it and after the stack came up from it.
#include "internal.h"

namespace pcemu {

namespace {

NTSTATUS PassDown(Device& device, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(device.lower, irp);
}

NTSTATUS SucceedAndPassDown(Device& device, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  return PassDown(device, irp);
}

class EmptyResourceList final : public IResourceList {
 public:
  virtual ~EmptyResourceList() = default;
  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* object) override {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IResourceList)) {
      *object = this;
      AddRef();
      return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = --refs_;
    if (left == 0)
      delete this;
    return left;
  }
  STDMETHODIMP_(ULONG) NumberOfEntries() override { return 0; }
  STDMETHODIMP_(ULONG) NumberOfEntriesOfType(CM_RESOURCE_TYPE) override { return 0; }
  STDMETHODIMP_(PCM_PARTIAL_RESOURCE_DESCRIPTOR) FindTranslatedEntry(CM_RESOURCE_TYPE, ULONG) override {
    return nullptr;
  }
  STDMETHODIMP_(PCM_PARTIAL_RESOURCE_DESCRIPTOR) FindUntranslatedEntry(CM_RESOURCE_TYPE, ULONG) override {
    return nullptr;
  }
  STDMETHODIMP_(NTSTATUS) AddEntry(PCM_PARTIAL_RESOURCE_DESCRIPTOR, PCM_PARTIAL_RESOURCE_DESCRIPTOR) override {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  STDMETHODIMP_(NTSTATUS) AddEntryFromParent(IResourceList*, CM_RESOURCE_TYPE, ULONG) override {
    return STATUS_INVALID_PARAMETER;
  }
  STDMETHODIMP_(PCM_RESOURCE_LIST) TranslatedList() override { return nullptr; }
  STDMETHODIMP_(PCM_RESOURCE_LIST) UntranslatedList() override { return nullptr; }

 private:
  std::atomic<ULONG> refs_{1};
};

// The stack below starts first and the adapter's start routine runs only if it succeeded; the
// device counts as Started only when that routine succeeds too, and the request completes with
// whatever Information the lower stack left in it.
NTSTATUS StartDevice(Device& device, PIRP irp) {
  NTSTATUS status = ForwardAndWait(device.lower, irp);
  if (NT_SUCCESS(status)) {
    // The buses of this machine give their devices no hardware resources.
    auto* resources = new EmptyResourceList;
    status = device.startDevice(device.fdo, irp, resources);
    // Drops the reference the list was created with, so the list is freed here unless the
    // adapter's start routine took a reference of its own.
    resources->Release();
    if (NT_SUCCESS(status))
      device.state = DeviceState::Started;
    Log("start device: 0x%08X", static_cast<unsigned>(status));
  }
  return CompleteIrp(irp, status, irp->IoStatus.Information);
}

bool FilesOpen(Device& device) {
  std::lock_guard<std::mutex> guard(device.lock);
  return device.openFiles > 0;
}

// The interface is taken and cleared under the lock but released outside it, so adapter code in
// Release never runs while device.lock is held, and a second call finds null and does nothing.
void ReleasePower(Device& device) {
  PADAPTERPOWERMANAGEMENT power = nullptr;
  {
    std::lock_guard<std::mutex> guard(device.lock);
    power = device.power;
    device.power = nullptr;
  }
  if (power != nullptr)
    power->Release();
}

// Subdevices and the power interface go before the request passes down. The FDO is copied out
// first because ForgetDevice frees `device`, so nothing may read `device` after that call.
NTSTATUS RemoveDevice(Device& device, PIRP irp) {
  UnregisterAllSubdevices(device);
  ReleasePower(device);
  const NTSTATUS status = SucceedAndPassDown(device, irp);
  PDEVICE_OBJECT fdo = device.fdo;
  IoDetachDevice(device.lower);
  ForgetDevice(fdo);
  IoDeleteDevice(fdo);
  Log("remove device");
  return status;
}

// ---- power ---------------------------------------------------------------------------------------
PADAPTERPOWERMANAGEMENT ReferencePower(Device& device) {
  // Adds a reference under the lock so a concurrent ReleasePower cannot free the interface between
  // reading and using it; the caller releases it, and null means the adapter registered none.
  std::lock_guard<std::mutex> guard(device.lock);
  if (device.power != nullptr)
    device.power->AddRef();
  return device.power;
}

void TellAdapter(Device& device, DEVICE_POWER_STATE state) {
  PADAPTERPOWERMANAGEMENT power = ReferencePower(device);
  if (power != nullptr) {
    POWER_STATE newState;
    newState.DeviceState = state;
    power->PowerChangeState(newState);
    power->Release();
  }
  // The new state is recorded and reported to the power manager even when the adapter has no power
  // management interface.
  device.devicePower = state;
  POWER_STATE recorded;
  recorded.DeviceState = state;
  PoSetPowerState(device.fdo, DevicePowerState, recorded);
}

NTSTATUS AskAdapter(Device& device, DEVICE_POWER_STATE state) {
  PADAPTERPOWERMANAGEMENT power = ReferencePower(device);
  // Without an adapter interface a query is never vetoed; otherwise the adapter's answer decides
  // it.
  if (power == nullptr)
    return STATUS_SUCCESS;
  POWER_STATE query;
  query.DeviceState = state;
  const NTSTATUS status = power->QueryPowerChangeState(query);
  power->Release();
  return status;
}

DEVICE_POWER_STATE DeviceStateFor(SYSTEM_POWER_STATE system) {
  // Only the working state keeps the device on: PowerSystemSleeping1 through PowerSystemShutdown
  // all map to D3.
  return system == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
}

NTSTATUS PowerPassDown(Device& device, PIRP irp) {
  // Lets the next power request be dispatched before this one goes down, where the lower driver
  // completes it.
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(device.lower, irp);
}

NTSTATUS CompletePower(PIRP irp, NTSTATUS status) {
  PoStartNextPowerIrp(irp);
  return CompleteIrp(irp, status);
}

NTSTATUS SetDevicePower(Device& device, PIRP irp, DEVICE_POWER_STATE state) {
  // DEVICE_POWER_STATE values grow as power drops (D0 is 1, D3 is 4), so D0 to D3 gives 4 > 1 and
  // takes this path. The same state again, such as D0 to D0, takes the power-up path below, where
  // the adapter hears of it only after the stack succeeds.
  if (state > device.devicePower) {  // going down: the adapter first, then the stack
    TellAdapter(device, state);
    return PowerPassDown(device, irp);
  }
  const NTSTATUS status = ForwardAndWait(device.lower, irp);
  if (NT_SUCCESS(status))
    TellAdapter(device, state);
  return CompletePower(irp, status);
}

void DeviceRequestDone(PDEVICE_OBJECT deviceObject, UCHAR minor, POWER_STATE state, PVOID context,
                       PIO_STATUS_BLOCK ioStatus) {
  UNREFERENCED_PARAMETER(deviceObject);
  UNREFERENCED_PARAMETER(minor);
  UNREFERENCED_PARAMETER(state);
  // The system request was held by SystemRequestBack returning STATUS_MORE_PROCESSING_REQUIRED; it
  // completes now with the device request's status.
  auto* systemIrp = static_cast<PIRP>(context);
  CompletePower(systemIrp, ioStatus->Status);
}

// A system request came back from below: the device request that goes with it follows, and the
// system request ends when it has.
NTSTATUS SystemRequestBack(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
  UNREFERENCED_PARAMETER(context);
  // When the stack below failed the system request, no device request is made and the failure
  // completes as it stands.
  if (!NT_SUCCESS(irp->IoStatus.Status)) {
    PoStartNextPowerIrp(irp);
    return STATUS_CONTINUE_COMPLETION;
  }
  Device* device = DeviceOf(deviceObject);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  POWER_STATE wanted;
  wanted.DeviceState = DeviceStateFor(stack->Parameters.Power.State.SystemState);
  // The device request goes to the PDO's stack, so it comes back down through DispatchPower and
  // SetDevicePower with the same minor, query or set, as the system request.
  const NTSTATUS status = PoRequestPowerIrp(device->pdo, stack->MinorFunction, wanted, DeviceRequestDone, irp, nullptr);
  // Any status other than STATUS_PENDING means no device request will call back, so the system
  // request ends here with that status.
  if (status != STATUS_PENDING) {
    irp->IoStatus.Status = status;
    PoStartNextPowerIrp(irp);
    return STATUS_CONTINUE_COMPLETION;
  }
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS SystemPower(Device& device, PIRP irp, PIO_STACK_LOCATION stack) {
  const DEVICE_POWER_STATE target = DeviceStateFor(stack->Parameters.Power.State.SystemState);
  // A query is first put to the adapter as the device state it implies; a refusal completes the
  // request here without sending it down.
  if (stack->MinorFunction == IRP_MN_QUERY_POWER) {
    const NTSTATUS status = AskAdapter(device, target);
    if (!NT_SUCCESS(status))
      return CompletePower(irp, status);
  }
  // Minors other than set and query go down with no device request following them.
  if (stack->MinorFunction != IRP_MN_SET_POWER && stack->MinorFunction != IRP_MN_QUERY_POWER)
    return PowerPassDown(device, irp);
  IoMarkIrpPending(irp);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SystemRequestBack, nullptr, TRUE, TRUE, TRUE);
  // The return value is not used: the request was marked pending, and its end comes through
  // SystemRequestBack.
  PoCallDriver(device.lower, irp);
  return STATUS_PENDING;
}

}  // namespace

NTSTATUS DispatchPnp(Device& device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      return StartDevice(device, irp);
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
      // A query to stop or remove is refused while any filter or pin file is open.
      if (FilesOpen(device))
        return CompleteIrp(irp, STATUS_DEVICE_BUSY);
      return SucceedAndPassDown(device, irp);
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      return SucceedAndPassDown(device, irp);
    case IRP_MN_STOP_DEVICE:
      // Stop unregisters every subdevice and drops the power interface before the lower stack sees
      // the request.
      UnregisterAllSubdevices(device);
      ReleasePower(device);
      device.state = DeviceState::Stopped;
      return SucceedAndPassDown(device, irp);
    case IRP_MN_SURPRISE_REMOVAL:
      // Surprise removal only disables the subdevices' interfaces; they stay registered until
      // REMOVE_DEVICE unregisters them.
      DisableSubdevices(device);
      device.state = DeviceState::SurpriseRemoved;
      return SucceedAndPassDown(device, irp);
    case IRP_MN_REMOVE_DEVICE:
      return RemoveDevice(device, irp);
    default:
      return PassDown(device, irp);
  }
}

NTSTATUS DispatchPower(Device& device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.Power.Type == SystemPowerState)
    return SystemPower(device, irp, stack);
  const DEVICE_POWER_STATE state = stack->Parameters.Power.State.DeviceState;
  if (stack->MinorFunction == IRP_MN_SET_POWER)
    return SetDevicePower(device, irp, state);
  // A device query is put to the adapter first; only a query it accepts goes down the stack.
  if (stack->MinorFunction == IRP_MN_QUERY_POWER) {
    const NTSTATUS status = AskAdapter(device, state);
    if (!NT_SUCCESS(status))
      return CompletePower(irp, status);
  }
  return PowerPassDown(device, irp);
}

}  // namespace pcemu
