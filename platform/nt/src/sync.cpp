// IRQL, spin locks, events, waits, DPCs and the kernel's view of time.
#include <sched.h>

#include <chrono>
#include <deque>
#include <thread>

#include <unordered_map>

#include "internal.h"

namespace ntemu::detail {

namespace {
thread_local ThreadContext t_context;
thread_local std::vector<std::function<void()>> t_deferred;

void RunDeferred() {
  while (!t_deferred.empty()) {
    std::vector<std::function<void()>> batch;
    batch.swap(t_deferred);
    for (auto& work : batch)
      work();
  }
}
// Identifies the owning thread in a spin lock word.
thread_local char t_lockOwnerMarker;

std::mutex g_dispatcher;
// How often each event was set since its initialisation: tests read it where a driver must signal
// an event a given number of times (a waiter cannot tell six signals from one).
std::unordered_map<const KEVENT*, uint64_t> g_eventSetCounts;
std::condition_variable g_dispatcherChanged;

constexpr UCHAR kNotificationEvent = 0;
constexpr UCHAR kSynchronizationEvent = 1;
constexpr UCHAR kMutant = 2;
constexpr UCHAR kEventSignature = 0xE5;
constexpr UCHAR kMutexSignature = 0xE6;
constexpr NTSTATUS kProcessIsTerminating = RUVO_NTSTATUS(0xC000010A);  // STATUS_PROCESS_IS_TERMINATING

ULONG_PTR OwnerWord() { return reinterpret_cast<ULONG_PTR>(&t_lockOwnerMarker); }

std::string IrqlText(KIRQL irql) { return "IRQL " + std::to_string(irql); }

void AcquireWord(PKSPIN_LOCK lock) {
  if (__atomic_load_n(lock, __ATOMIC_RELAXED) == OwnerWord()) {
    VerifierFail("spin lock acquired recursively", "lock " + AddressText(lock));
  }
  for (;;) {
    ULONG_PTR expected = 0;
    if (__atomic_compare_exchange_n(lock, &expected, OwnerWord(), false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      return;
    sched_yield();
  }
}

void ReleaseWord(PKSPIN_LOCK lock) {
  if (__atomic_load_n(lock, __ATOMIC_RELAXED) != OwnerWord()) {
    VerifierFail("spin lock released by a thread that does not hold it", "lock " + AddressText(lock));
  }
  __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

bool IsEvent(PVOID object) {
  auto* header = static_cast<DISPATCHER_HEADER*>(object);
  return header->Reserved1 == kEventSignature &&
         (header->Type == kNotificationEvent || header->Type == kSynchronizationEvent);
}

bool IsMutex(PVOID object) {
  auto* header = static_cast<DISPATCHER_HEADER*>(object);
  return header->Reserved1 == kMutexSignature && header->Type == kMutant;
}

// The thread a mutex records as its owner.
PVOID CurrentThreadMarker() { return &t_lockOwnerMarker; }

// Converts a kernel time-out into an absolute machine time in 100 ns, or -1 for none.
LONGLONG DeadlineOf(PLARGE_INTEGER timeout) {
  if (timeout == nullptr)
    return -1;
  const LONGLONG now = Now100ns();
  if (timeout->QuadPart <= 0)
    return now - timeout->QuadPart;
  return timeout->QuadPart;  // absolute: machine time since boot
}

// Waits on the dispatcher until `ready` holds or the machine deadline passes.
template <typename Ready>
bool WaitUntil(std::unique_lock<std::mutex>& guard, LONGLONG deadline, Ready ready) {
  for (;;) {
    if (ready())
      return true;
    if (deadline >= 0 && Now100ns() >= deadline)
      return false;
    MachineClock* clock = Clock();
    if (deadline >= 0 && clock != nullptr && clock->Mode() == ClockMode::RealTime) {
      g_dispatcherChanged.wait_for(guard, std::chrono::nanoseconds((deadline - Now100ns()) * 100));
    } else {
      g_dispatcherChanged.wait(guard);
    }
  }
}

struct DpcQueue {
  std::mutex lock;
  std::condition_variable idle;
  std::deque<PKDPC> queued;
  int running = 0;
};
DpcQueue g_dpcs;

void RunQueuedDpcs() {
  std::unique_lock<std::mutex> guard(g_dpcs.lock);
  while (!g_dpcs.queued.empty()) {
    PKDPC dpc = g_dpcs.queued.front();
    g_dpcs.queued.pop_front();
    dpc->DpcData = nullptr;
    ++g_dpcs.running;
    guard.unlock();
    RunAtDispatchLevel(
        [&] { dpc->DeferredRoutine(dpc, dpc->DeferredContext, dpc->SystemArgument1, dpc->SystemArgument2); });
    guard.lock();
    --g_dpcs.running;
  }
  g_dpcs.idle.notify_all();
}
}  // namespace

ThreadContext& Thread() { return t_context; }

void RunAtPassive(std::function<void()> work) {
  if (t_context.irql == PASSIVE_LEVEL && t_context.driverDepth == 0) {
    work();
    return;
  }
  t_deferred.push_back(std::move(work));
}

ContextScope::ContextScope(PEPROCESS process, KPROCESSOR_MODE mode)
    : process_(t_context.process), mode_(t_context.previousMode) {
  t_context.process = process;
  t_context.previousMode = mode;
}
ContextScope::~ContextScope() {
  t_context.process = process_;
  t_context.previousMode = mode_;
}

DriverScope::DriverScope(PDRIVER_OBJECT driver) : previous_(t_context.driver) {
  if (driver != nullptr)
    t_context.driver = driver;
  ++t_context.driverDepth;
}
DriverScope::~DriverScope() {
  t_context.driver = previous_;
  if (--t_context.driverDepth == 0 && t_context.mutexesHeld != 0) {
    // Windows bugchecks when a thread leaves the kernel owning a mutex.
    VerifierFail("driver code returned to its caller with a mutex held",
                 std::to_string(t_context.mutexesHeld) + " mutex(es)");
  }
  if (t_context.driverDepth == 0 && t_context.attached != nullptr) {
    VerifierFail("driver code returned to its caller still attached to another process",
                 "APC state " + AddressText(t_context.attached));
  }
  if (t_context.driverDepth == 0 && t_context.irql == PASSIVE_LEVEL)
    RunDeferred();
}

std::mutex& DispatcherLock() { return g_dispatcher; }

NTSTATUS WaitForEvents(PKEVENT* events, ULONG count, bool waitAll, PLARGE_INTEGER timeout, PKEVENT alert,
                       const std::atomic<bool>* ended) {
  if (Thread().irql > APC_LEVEL)
    VerifierFail("wait above APC_LEVEL", std::to_string(count) + " events at " + IrqlText(Thread().irql));
  for (ULONG i = 0; i < count; ++i) {
    if (!IsEvent(events[i]))
      VerifierFail("wait on an object that is not an initialised event", "object " + AddressText(events[i]));
  }
  if (alert != nullptr && !IsEvent(alert))
    VerifierFail("wait alerted by an object that is not an initialised event", "object " + AddressText(alert));
  std::unique_lock<std::mutex> guard(g_dispatcher);
  ULONG satisfied = 0;
  bool alerted = false;
  bool terminated = false;
  const bool done = WaitUntil(guard, DeadlineOf(timeout), [&] {
    terminated = ended != nullptr && ended->load();
    alerted = alert != nullptr && alert->Header.SignalState != 0;
    if (terminated || alerted)
      return true;
    if (count == 0)
      return false;
    for (ULONG i = 0; i < count; ++i) {
      const bool signalled = events[i]->Header.SignalState != 0;
      if (!waitAll && signalled) {
        satisfied = i;
        return true;
      }
      if (waitAll && !signalled)
        return false;
    }
    return waitAll;
  });
  if (!done)
    return STATUS_TIMEOUT;
  if (terminated)
    return kProcessIsTerminating;
  if (alerted)
    return STATUS_ALERTED;
  // Only the objects that end the wait are acquired: one for a wait on any, all of them otherwise.
  for (ULONG i = waitAll ? 0 : satisfied; i < (waitAll ? count : satisfied + 1); ++i) {
    if (events[i]->Header.Type == kSynchronizationEvent)
      events[i]->Header.SignalState = 0;
  }
  return waitAll ? STATUS_WAIT_0 : static_cast<NTSTATUS>(STATUS_WAIT_0 + satisfied);
}

void DispatcherNotifyAll() {
  std::lock_guard<std::mutex> guard(g_dispatcher);
  g_dispatcherChanged.notify_all();
}

namespace {
// System time at machine time zero, in 100 ns units since 1601-01-01 (UTC), taken from the host.
std::atomic<LONGLONG> g_systemTimeAtZero{0};
constexpr LONGLONG kSeconds1601To1970 = 11644473600LL;
}  // namespace

void SystemTimeInit() {
  const auto sinceUnixEpoch = std::chrono::system_clock::now().time_since_epoch();
  const LONGLONG host = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceUnixEpoch).count() / 100 +
                        kSeconds1601To1970 * 10000000LL;
  g_systemTimeAtZero.store(host - Now100ns());
}

LONGLONG Now100ns() {
  MachineClock* clock = Clock();
  if (clock == nullptr)
    return 0;
  return clock->Now().count() / 100;
}

}  // namespace ntemu::detail

using namespace ntemu::detail;

extern "C" {

KIRQL KeGetCurrentIrql(VOID) { return Thread().irql; }

VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
  if (NewIrql < Thread().irql) {
    VerifierFail("KeRaiseIrql to a lower IRQL", IrqlText(Thread().irql) + " -> " + IrqlText(NewIrql));
  }
  *OldIrql = Thread().irql;
  Thread().irql = NewIrql;
}

VOID KeLowerIrql(KIRQL NewIrql) {
  if (NewIrql > Thread().irql) {
    VerifierFail("KeLowerIrql to a higher IRQL", IrqlText(Thread().irql) + " -> " + IrqlText(NewIrql));
  }
  Thread().irql = NewIrql;
  if (NewIrql == PASSIVE_LEVEL && Thread().driverDepth == 0)
    RunDeferred();
}

KIRQL KeRaiseIrqlToDpcLevel(VOID) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { *SpinLock = 0; }

VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) { *OldIrql = KeAcquireSpinLockRaiseToDpc(SpinLock); }

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
  if (Thread().irql > DISPATCH_LEVEL) {
    VerifierFail("spin lock acquired above DISPATCH_LEVEL",
                 "lock " + AddressText(SpinLock) + " at " + IrqlText(Thread().irql));
  }
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  AcquireWord(SpinLock);
  return old;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
  if (Thread().irql != DISPATCH_LEVEL) {
    VerifierFail("spin lock released at the wrong IRQL",
                 "lock " + AddressText(SpinLock) + " at " + IrqlText(Thread().irql));
  }
  ReleaseWord(SpinLock);
  KeLowerIrql(NewIrql);
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
  if (Thread().irql < DISPATCH_LEVEL) {
    VerifierFail("KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL",
                 "lock " + AddressText(SpinLock) + " at " + IrqlText(Thread().irql));
  }
  AcquireWord(SpinLock);
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
  if (Thread().irql < DISPATCH_LEVEL) {
    VerifierFail("spin lock released at the wrong IRQL",
                 "lock " + AddressText(SpinLock) + " at " + IrqlText(Thread().irql));
  }
  ReleaseWord(SpinLock);
}

VOID KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle) {
  LockHandle->Lock = SpinLock;
  LockHandle->OldIrql = KeAcquireSpinLockRaiseToDpc(SpinLock);
}

VOID KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle) {
  KeReleaseSpinLock(LockHandle->Lock, LockHandle->OldIrql);
}

BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock) { return __atomic_load_n(SpinLock, __ATOMIC_RELAXED) == 0; }

VOID RuvoCheckPagedCode(const char* Function) {
  if (Thread().irql > APC_LEVEL) {
    VerifierFail("paged code run above APC_LEVEL", std::string(Function) + " at " + IrqlText(Thread().irql));
  }
}

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  std::lock_guard<std::mutex> guard(g_dispatcher);
  g_eventSetCounts[Event] = 0;
  Event->Header.Type = Type == NotificationEvent ? kNotificationEvent : kSynchronizationEvent;
  Event->Header.Signalling = 0;
  Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
  Event->Header.Reserved1 = kEventSignature;
  Event->Header.SignalState = State ? 1 : 0;
  InitializeListHead(&Event->Header.WaitListHead);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
  UNREFERENCED_PARAMETER(Increment);
  UNREFERENCED_PARAMETER(Wait);
  if (Thread().irql > DISPATCH_LEVEL)
    VerifierFail("KeSetEvent above DISPATCH_LEVEL", "event " + AddressText(Event));
  if (!IsEvent(Event))
    VerifierFail("KeSetEvent on an object that is not an initialised event", "object " + AddressText(Event));
  std::lock_guard<std::mutex> guard(g_dispatcher);
  ++g_eventSetCounts[Event];
  const LONG previous = Event->Header.SignalState;
  Event->Header.SignalState = 1;
  g_dispatcherChanged.notify_all();
  return previous;
}

VOID KeClearEvent(PRKEVENT Event) {
  std::lock_guard<std::mutex> guard(g_dispatcher);
  Event->Header.SignalState = 0;
}

LONG KeResetEvent(PRKEVENT Event) {
  std::lock_guard<std::mutex> guard(g_dispatcher);
  const LONG previous = Event->Header.SignalState;
  Event->Header.SignalState = 0;
  return previous;
}

LONG KeReadStateEvent(PRKEVENT Event) {
  std::lock_guard<std::mutex> guard(g_dispatcher);
  return Event->Header.SignalState;
}

VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level) {
  UNREFERENCED_PARAMETER(Level);
  memset(Mutex, 0, sizeof(*Mutex));
  Mutex->Header.Type = kMutant;
  Mutex->Header.Reserved1 = kMutexSignature;
  Mutex->Header.Size = static_cast<UCHAR>(sizeof(KMUTEX) / sizeof(LONG));
  Mutex->Header.SignalState = 1;
  InitializeListHead(&Mutex->Header.WaitListHead);
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait) {
  UNREFERENCED_PARAMETER(Wait);
  if (!IsMutex(Mutex))
    VerifierFail("KeReleaseMutex on an object that is not an initialised mutex", "object " + AddressText(Mutex));
  if (Thread().irql > DISPATCH_LEVEL)
    VerifierFail("KeReleaseMutex above DISPATCH_LEVEL", "mutex " + AddressText(Mutex));
  std::lock_guard<std::mutex> guard(g_dispatcher);
  if (Mutex->OwnerThread != CurrentThreadMarker()) {
    VerifierFail("mutex released by a thread that does not own it", "mutex " + AddressText(Mutex));
  }
  const LONG previous = Mutex->Header.SignalState;
  if (++Mutex->Header.SignalState == 1) {
    Mutex->OwnerThread = nullptr;
    Thread().mutexesHeld -= 1;
    g_dispatcherChanged.notify_all();
  }
  return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex) {
  std::lock_guard<std::mutex> guard(g_dispatcher);
  return Mutex->Header.SignalState;
}

// Acquires a mutex for the current thread: free, or already its own (a recursive acquisition).
static NTSTATUS WaitForMutex(PRKMUTEX mutex, PLARGE_INTEGER timeout) {
  std::unique_lock<std::mutex> guard(g_dispatcher);
  PVOID self = CurrentThreadMarker();
  const bool acquired = WaitUntil(guard, DeadlineOf(timeout),
                                  [&] { return mutex->Header.SignalState > 0 || mutex->OwnerThread == self; });
  if (!acquired)
    return STATUS_TIMEOUT;
  if (mutex->Header.SignalState == 1)
    Thread().mutexesHeld += 1;
  mutex->Header.SignalState -= 1;
  mutex->OwnerThread = self;
  return STATUS_SUCCESS;
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout) {
  UNREFERENCED_PARAMETER(WaitReason);
  UNREFERENCED_PARAMETER(WaitMode);
  UNREFERENCED_PARAMETER(Alertable);
  const bool zeroTimeout = Timeout != nullptr && Timeout->QuadPart == 0;
  if (Thread().irql > APC_LEVEL && !(zeroTimeout && Thread().irql == DISPATCH_LEVEL)) {
    VerifierFail("wait above APC_LEVEL", "object " + AddressText(Object) + " at " + IrqlText(Thread().irql));
  }
  if (IsMutex(Object))
    return WaitForMutex(static_cast<PRKMUTEX>(Object), Timeout);
  if (!IsEvent(Object))
    VerifierFail("wait on an object that is not an initialised event", "object " + AddressText(Object));
  auto* event = static_cast<PKEVENT>(Object);
  std::unique_lock<std::mutex> guard(g_dispatcher);
  const bool signalled = WaitUntil(guard, DeadlineOf(Timeout), [&] { return event->Header.SignalState != 0; });
  if (!signalled)
    return STATUS_TIMEOUT;
  if (event->Header.Type == kSynchronizationEvent)
    event->Header.SignalState = 0;
  return STATUS_SUCCESS;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval) {
  UNREFERENCED_PARAMETER(WaitMode);
  UNREFERENCED_PARAMETER(Alertable);
  if (Thread().irql > APC_LEVEL)
    VerifierFail("wait above APC_LEVEL", "KeDelayExecutionThread at " + IrqlText(Thread().irql));
  std::unique_lock<std::mutex> guard(g_dispatcher);
  WaitUntil(guard, DeadlineOf(Interval), [] { return false; });
  return STATUS_SUCCESS;
}

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
  memset(Dpc, 0, sizeof(*Dpc));
  Dpc->Type = 0x13;
  Dpc->DeferredRoutine = DeferredRoutine;
  Dpc->DeferredContext = DeferredContext;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
  {
    std::lock_guard<std::mutex> guard(g_dpcs.lock);
    if (Dpc->DpcData != nullptr)
      return FALSE;
    Dpc->DpcData = Dpc;  // marks "queued"
    Dpc->SystemArgument1 = SystemArgument1;
    Dpc->SystemArgument2 = SystemArgument2;
    g_dpcs.queued.push_back(Dpc);
  }
  // Queued DPCs run in the clock's context: at once on the scheduler in real time, at the next
  // Advance (or KeFlushQueuedDpcs) in manual mode.
  if (ntemu::MachineClock* clock = Clock())
    clock->ScheduleAfter(ntemu::Duration(0), [] { RunQueuedDpcs(); });
  return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
  std::lock_guard<std::mutex> guard(g_dpcs.lock);
  for (auto it = g_dpcs.queued.begin(); it != g_dpcs.queued.end(); ++it) {
    if (*it == Dpc) {
      g_dpcs.queued.erase(it);
      Dpc->DpcData = nullptr;
      return TRUE;
    }
  }
  return FALSE;
}

VOID KeFlushQueuedDpcs(VOID) {
  if (Thread().irql > PASSIVE_LEVEL)
    VerifierFail("KeFlushQueuedDpcs above PASSIVE_LEVEL", IrqlText(Thread().irql));
  RunQueuedDpcs();
  std::unique_lock<std::mutex> guard(g_dpcs.lock);
  g_dpcs.idle.wait(guard, [] { return g_dpcs.queued.empty() && g_dpcs.running == 0; });
}

VOID KeStallExecutionProcessor(ULONG MicroSeconds) {
  // A busy wait in real time; in manual mode machine time only moves by Advance, so it returns.
  ntemu::MachineClock* clock = Clock();
  if (clock == nullptr || clock->Mode() == ntemu::ClockMode::Manual)
    return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(MicroSeconds);
  while (std::chrono::steady_clock::now() < end) {
  }
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
  if (PerformanceFrequency != nullptr)
    PerformanceFrequency->QuadPart = 10000000;
  LARGE_INTEGER counter;
  counter.QuadPart = Now100ns();
  return counter;
}

ULONGLONG KeQueryInterruptTime(VOID) { return static_cast<ULONGLONG>(Now100ns()); }

// Wall-clock time as Windows counts it (100 ns units since 1601-01-01 UTC), moving with the
// machine clock from the host's time at boot.
VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) { CurrentTime->QuadPart = g_systemTimeAtZero.load() + Now100ns(); }

ULONG KeQueryTimeIncrement(VOID) { return 156250; }

VOID KeQueryTickCount(PLARGE_INTEGER CurrentCount) { CurrentCount->QuadPart = Now100ns() / 156250; }

}  // extern "C"

namespace ntemu {

uint64_t EventSetCount(const KEVENT* event) {
  std::lock_guard<std::mutex> guard(g_dispatcher);
  auto it = g_eventSetCounts.find(event);
  return it == g_eventSetCounts.end() ? 0 : it->second;
}

}  // namespace ntemu
