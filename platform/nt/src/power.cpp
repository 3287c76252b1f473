// The power manager: device power requests that drivers ask for, and system sleep and resume
// sent down every started stack (leaves first on the way down, parents first on the way up).
#include "pnp_internal.h"
#include "trace_internal.h"

namespace ntemu::detail {
namespace {

const char* SystemStateName(SYSTEM_POWER_STATE state) {
  static const char* const names[] = {"S?", "S0", "S1", "S2", "S3", "S4", "S5"};
  // Indexes follow the SYSTEM_POWER_STATE values, so PowerSystemUnspecified gives "S?" and
  // PowerSystemWorking gives "S0"; PowerSystemSleeping3 gives "S3", and any value at or past
  // PowerSystemMaximum falls back to "S?" instead of reading past the table.
  return state < PowerSystemMaximum ? names[state] : "S?";
}

const char* DeviceStateName(DEVICE_POWER_STATE state) {
  static const char* const names[] = {"D?", "D0", "D1", "D2", "D3"};
  // Same scheme for device states: PowerDeviceD0 gives "D0" and PowerDeviceD3 gives "D3"; anything
  // at or past PowerDeviceMaximum gives "D?".
  return state < PowerDeviceMaximum ? names[state] : "D?";
}

// Sends a device power request the caller asked for and reports its end to the caller's
// completion function, in the caller's driver.
void SendDevicePowerIrp(PDEVICE_OBJECT target, PDEVICE_OBJECT named, PIRP irp) {
  // Runs as the system process in kernel mode, whether it is called at once at PASSIVE_LEVEL or
  // later from the power queue.
  ContextScope context(SystemProcessObject(), KernelMode);
  IoCallDriver(target, irp);
  // Drops the two references PoRequestPowerIrp took, on the top of the stack and on the named
  // device, which keep both alive while the request waits in the queue; they go once dispatch
  // returns, not when the request completes.
  ObDereferenceObject(target);
  ObDereferenceObject(named);
}

// Sends one system power request, query or set, to a node's stack and logs it, and logs again on
// failure; the answer comes back unchanged, so the caller decides what a failure means.
StackAnswer SendSystemPower(DeviceNode& node, UCHAR minor, SYSTEM_POWER_STATE state, POWER_ACTION action) {
  PnpLog("POWER: %s %s %s", SystemStateName(state), minor == IRP_MN_QUERY_POWER ? "query" : "set",
         Narrow(node.instancePath).c_str());
  // The request names the target system state and, in ShutdownType, the action, so a driver can
  // tell sleep from hibernation.
  const StackAnswer answer = SendToStack(node.pdo, IRP_MJ_POWER, minor, [&](IO_STACK_LOCATION& s) {
    s.Parameters.Power.Type = SystemPowerState;
    s.Parameters.Power.State.SystemState = state;
    s.Parameters.Power.ShutdownType = action;
  });
  if (!NT_SUCCESS(answer.status)) {
    PnpLog("POWER: %s %s of %s failed (0x%08X)", SystemStateName(state), minor == IRP_MN_QUERY_POWER ? "query" : "set",
           Narrow(node.instancePath).c_str(), static_cast<unsigned>(answer.status));
  }
  return answer;
}

// Postorder puts each child before its parent, so the list runs leaves first; the root and nodes
// that are not Started are skipped. With root → A → B and both started, the result is [B, A], and
// walking it backwards gives parents first.
std::vector<DeviceNode*> StartedLeavesFirst() {
  std::vector<DeviceNode*> order;
  for (DeviceNode* node : SubtreePostorder(*RootNode())) {
    if (node != RootNode() && node->state == pnp::DeviceState::Started)
      order.push_back(node);
  }
  return order;
}

// PowerSystemWorking while awake; any other value is the state the system sleeps in, which
// SystemSleep checks to refuse a second sleep and SystemResume reads to pick the action.
SYSTEM_POWER_STATE g_sleepState = PowerSystemWorking;

// What drivers told PoSetPowerState, per device object.
struct RecordedPower {
  // Unspecified until a driver records that kind of state, so the first PoSetPowerState of each
  // type for a device reports Unspecified as the previous value.
  SYSTEM_POWER_STATE system = PowerSystemUnspecified;
  DEVICE_POWER_STATE device = PowerDeviceUnspecified;
};
std::mutex g_recordedLock;
std::map<PDEVICE_OBJECT, RecordedPower> g_recorded;

std::mutex g_listenersLock;
// Keyed by subscription id; ids come from g_nextListener and are not reused, even after
// ResetPowerState.
std::map<uint64_t, pnp::SystemPowerListener> g_listeners;
uint64_t g_nextListener = 1;

// Copies the listeners under the lock and calls them after releasing it, so a listener may
// subscribe or unsubscribe without deadlocking on the mutex; one removed after the copy still
// hears this event.
void Announce(pnp::SystemPowerEvent event) {
  std::vector<pnp::SystemPowerListener> listeners;
  {
    std::lock_guard<std::mutex> guard(g_listenersLock);
    for (const auto& [id, listener] : g_listeners)
      listeners.push_back(listener);
  }
  for (const auto& listener : listeners)
    listener(event);
}

}  // namespace

// Two passes over the started stacks, leaves first: every stack is queried, and only when none
// refuses does each get the set. Any state other than PowerSystemHibernate is sent with
// PowerActionSleep.
NTSTATUS SystemSleep(SYSTEM_POWER_STATE state) {
  if (g_sleepState != PowerSystemWorking)
    return STATUS_INVALID_DEVICE_STATE;
  const POWER_ACTION action = state == PowerSystemHibernate ? PowerActionHibernate : PowerActionSleep;
  // Taken once, so the query pass and the set pass see the same devices.
  const auto order = StartedLeavesFirst();
  PnpLog("POWER: system going to %s", SystemStateName(state));
  // Listeners hear Suspending before any driver is queried.
  Announce(pnp::SystemPowerEvent::Suspending);
  std::vector<DeviceNode*> asked;
  for (DeviceNode* node : order) {
    const StackAnswer answer = SendSystemPower(*node, IRP_MN_QUERY_POWER, state, action);
    // The refusing node is recorded too, so it also hears the set back to working.
    asked.push_back(node);
    // With order [B, A] and A refusing, the backward walk sends the set to working to A, then B.
    if (!NT_SUCCESS(answer.status)) {
      // The transition is off: every stack asked hears that the system stays working.
      for (auto it = asked.rbegin(); it != asked.rend(); ++it)
        SendSystemPower(**it, IRP_MN_SET_POWER, PowerSystemWorking, action);
      Announce(pnp::SystemPowerEvent::SleepFailed);
      return answer.status;
    }
  }
  // Set results are not checked, and g_sleepState changes only after every stack has been told.
  for (DeviceNode* node : order)
    SendSystemPower(*node, IRP_MN_SET_POWER, state, action);
  g_sleepState = state;
  PnpLog("POWER: system in %s", SystemStateName(state));
  return STATUS_SUCCESS;
}

// Valid only while asleep. Every started stack gets a set to PowerSystemWorking, parents first,
// and all are told even when one fails; the first failing status is returned, yet the system
// counts as working afterwards either way.
NTSTATUS SystemResume() {
  if (g_sleepState == PowerSystemWorking)
    return STATUS_INVALID_DEVICE_STATE;
  // The action matches the one sent at sleep, because g_sleepState still holds the sleep state
  // here.
  const POWER_ACTION action = g_sleepState == PowerSystemHibernate ? PowerActionHibernate : PowerActionSleep;
  auto order = StartedLeavesFirst();
  PnpLog("POWER: system waking from %s", SystemStateName(g_sleepState));
  NTSTATUS result = STATUS_SUCCESS;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const StackAnswer answer = SendSystemPower(**it, IRP_MN_SET_POWER, PowerSystemWorking, action);
    // Only the first failure is kept; later ones are just logged by SendSystemPower.
    if (!NT_SUCCESS(answer.status) && NT_SUCCESS(result))
      result = answer.status;
  }
  g_sleepState = PowerSystemWorking;
  PnpLog("POWER: system in S0");
  // Announced after g_sleepState is back to working, so a listener sees the system awake.
  Announce(pnp::SystemPowerEvent::Resumed);
  return result;
}

// Returns to the starting state: awake, no listeners, nothing recorded. The two locks are taken
// one after the other, never together, and g_nextListener keeps counting.
void ResetPowerState() {
  g_sleepState = PowerSystemWorking;
  {
    std::lock_guard<std::mutex> guard(g_listenersLock);
    g_listeners.clear();
  }
  std::lock_guard<std::mutex> guard(g_recordedLock);
  g_recorded.clear();
}

}  // namespace ntemu::detail

using namespace ntemu::detail;

extern "C" {

// Power requests travel like any other request since Windows Vista; the verifier holds drivers to
// sending only power requests this way.
NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  // The next stack location is the one the target driver reads, so that is where the major
  // function is checked.
  if (IoGetNextIrpStackLocation(Irp)->MajorFunction != IRP_MJ_POWER) {
    VerifierFail("PoCallDriver with a request that is not IRP_MJ_POWER",
                 "IRP " + AddressText(Irp) + " to device " + AddressText(DeviceObject));
  }
  return IofCallDriver(DeviceObject, Irp);
}

// Nothing waits for it any more (power requests are not serialised per device since Windows
// Vista); kept for drivers that call it, as they must.
VOID PoStartNextPowerIrp(PIRP Irp) { UNREFERENCED_PARAMETER(Irp); }

// Records the new state for the device and returns the old one of the same type.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
  POWER_STATE previous{};
  {
    std::lock_guard<std::mutex> guard(g_recordedLock);
    // operator[] makes the entry, with Unspecified defaults, on the first call for a device.
    RecordedPower& recorded = g_recorded[DeviceObject];
    if (Type == SystemPowerState) {
      previous.SystemState = recorded.system;
      recorded.system = State.SystemState;
    } else {
      previous.DeviceState = recorded.device;
      recorded.device = State.DeviceState;
    }
  }
  // Only device state changes are logged; system state is recorded silently.
  if (Type == DevicePowerState)
    PnpLog("POWER: %s now %s", DeviceText(DeviceObject).c_str(), DeviceStateName(State.DeviceState));
  return previous;
}

// Builds a device power request, sends it down the whole stack above DeviceObject and, past the
// minor check, returns STATUS_PENDING; the outcome reaches the caller only through
// CompletionFunction.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp) {
  // Only set and query are accepted; MinorFunction is the second parameter, hence
  // STATUS_INVALID_PARAMETER_2.
  if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER)
    return STATUS_INVALID_PARAMETER_2;
  if (Thread().irql > DISPATCH_LEVEL)
    VerifierFail("PoRequestPowerIrp above DISPATCH_LEVEL", AddressText(DeviceObject));
  PDEVICE_OBJECT target = IoGetAttachedDeviceReference(DeviceObject);
  ObReferenceObject(DeviceObject);
  PDRIVER_OBJECT requester = RUVO_CALLING_DRIVER();  // whose completion function runs
  ThreadIrpInfo info;
  // Captures by value, since it runs at completion, which may come after this call has returned.
  info.done = [=](NTSTATUS status, ULONG_PTR information) {
    PnpLog("POWER: %s %s %s done (0x%08X)", MinorFunction == IRP_MN_SET_POWER ? "set" : "query",
           DeviceStateName(PowerState.DeviceState), DeviceText(DeviceObject).c_str(), static_cast<unsigned>(status));
    if (ntemu::TraceOn(ntemu::TraceChannel::Power)) [[unlikely]] {
      ntemu::TracePrint(ntemu::TraceChannel::Power, "result %s %s %s %s",
                        ntemu::TraceMinorName(IRP_MJ_POWER, MinorFunction).c_str(),
                        DeviceStateName(PowerState.DeviceState), DeviceText(DeviceObject).c_str(),
                        ntemu::TraceStatusName(status).c_str());
    }
    if (CompletionFunction == nullptr)
      return;
    IO_STATUS_BLOCK ioStatus{};
    ioStatus.Status = status;
    ioStatus.Information = information;
    // The completion function runs in the requesting driver's scope, not that of the driver that
    // completed the request.
    DriverScope scope(requester);
    CompletionFunction(DeviceObject, MinorFunction, PowerState, Context, &ioStatus);
  };
  // Sized for the top device's stack, so every driver below it gets a location.
  PIRP irp = AllocateThreadIrp(target->StackSize, KernelMode, std::move(info));
  // If no driver in the stack sets a status, the request completes with STATUS_NOT_SUPPORTED.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = MinorFunction;
  next->Parameters.Power.Type = DevicePowerState;
  next->Parameters.Power.State = PowerState;
  // Filled in before sending, since at PASSIVE_LEVEL the request is dispatched, and may finish,
  // before this call returns.
  if (Irp != nullptr)
    *Irp = irp;
  PnpLog("POWER: %s %s %s requested", MinorFunction == IRP_MN_SET_POWER ? "set" : "query",
         DeviceStateName(PowerState.DeviceState), DeviceText(DeviceObject).c_str());
  if (ntemu::TraceOn(ntemu::TraceChannel::Power)) [[unlikely]] {
    ntemu::TracePrint(ntemu::TraceChannel::Power, "request %s %s IRP %p", TraceRequestText(*next).c_str(),
                      DeviceText(DeviceObject).c_str(), static_cast<void*>(irp));
  }
  // Power requests reach drivers at PASSIVE_LEVEL; asked for above it, the request waits for the
  // power worker.
  if (Thread().irql == PASSIVE_LEVEL) {
    SendDevicePowerIrp(target, DeviceObject, irp);
  } else {
    // The lambda copies the pointers; the references taken above keep both devices alive until the
    // worker runs it.
    PowerQueue().Post([target, DeviceObject, irp] { SendDevicePowerIrp(target, DeviceObject, irp); });
  }
  return STATUS_PENDING;
}

}  // extern "C"

namespace ntemu::pnp {

uint64_t SubscribeSystemPower(SystemPowerListener listener) {
  std::lock_guard<std::mutex> guard(g_listenersLock);
  // Ids start at 1 and grow by one per subscription.
  const uint64_t id = g_nextListener++;
  g_listeners.emplace(id, std::move(listener));
  return id;
}

void UnsubscribeSystemPower(uint64_t subscription) {
  std::lock_guard<std::mutex> guard(g_listenersLock);
  // An unknown or already removed id is ignored; an Announce already running may still call the
  // listener from its copy.
  g_listeners.erase(subscription);
}

}  // namespace ntemu::pnp
