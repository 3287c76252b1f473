// Events, waits on machine time, the clock's callbacks, spin locks and IRQL, DPCs.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>
#include <algorithm>

#include "kernel_fixture.h"

namespace {

using SyncTest = KernelTest;
using namespace std::chrono_literals;

TEST_F(SyncTest, SynchronizationEventResetsWhenAWaitSucceeds) {
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, TRUE);
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  KEVENT notification;
  KeInitializeEvent(&notification, NotificationEvent, FALSE);
  EXPECT_EQ(KeSetEvent(&notification, IO_NO_INCREMENT, FALSE), 0);
  EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeResetEvent(&notification), 1);
}

TEST_F(SyncTest, WaitTimeOutFollowsMachineTime) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  std::atomic<NTSTATUS> result{STATUS_PENDING};
  std::thread waiter([&] {
    LARGE_INTEGER deadline;
    deadline.QuadPart = 100000;  // absolute: 10 ms of machine time
    result = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &deadline);
  });
  kernel_->Clock().Advance(5ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(result.load(), STATUS_PENDING);  // real time passing does not end it
  kernel_->Clock().Advance(5ms);
  waiter.join();
  EXPECT_EQ(result.load(), STATUS_TIMEOUT);
}

TEST_F(SyncTest, SignalEndsAWaitBeforeItsTimeOut) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  std::atomic<NTSTATUS> result{STATUS_PENDING};
  std::thread waiter([&] {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -10000000;  // 1 s relative
    result = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
  });
  KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  waiter.join();
  EXPECT_EQ(result.load(), STATUS_SUCCESS);
}

TEST_F(SyncTest, ClockRunsDueCallbacksInOrderAtDispatchLevel) {
  struct Seen {
    int id;
    KIRQL irql;
    long long atUs;
  };
  std::vector<Seen> seen;
  ntemu::MachineClock& clock = kernel_->Clock();
  auto record = [&](int id) {
    return [&, id] {
      seen.push_back(
          {id, KeGetCurrentIrql(), std::chrono::duration_cast<std::chrono::microseconds>(clock.Now()).count()});
    };
  };
  clock.ScheduleAt(3ms, record(3));
  clock.ScheduleAt(1ms, record(1));
  const auto cancelled = clock.ScheduleAt(2ms, record(99));
  clock.ScheduleAt(2ms, record(2));
  EXPECT_TRUE(clock.Cancel(cancelled));
  clock.Advance(2500us);
  ASSERT_EQ(seen.size(), 2u);
  clock.Advance(1ms);
  ASSERT_EQ(seen.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].id, i + 1);
    EXPECT_EQ(seen[i].irql, DISPATCH_LEVEL);
    EXPECT_EQ(seen[i].atUs, (i + 1) * 1000);
  }
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  LARGE_INTEGER frequency;
  EXPECT_EQ(KeQueryPerformanceCounter(&frequency).QuadPart, 35000);
  EXPECT_EQ(frequency.QuadPart, 10000000);
}

TEST_F(SyncTest, PeriodicCallbackRunsEveryPeriodUntilCancelled) {
  int runs = 0;
  ntemu::MachineClock& clock = kernel_->Clock();
  const auto id = clock.SchedulePeriodic(125us, [&] { ++runs; });
  clock.Advance(1ms);
  EXPECT_EQ(runs, 8);
  EXPECT_TRUE(clock.Cancel(id));
  clock.Advance(1ms);
  EXPECT_EQ(runs, 8);
}

// A clock thread the host held up: what fell due meanwhile runs late, in order, and each callback
// still sees its own due time (the performance counter too), while the rest of the machine sees
// the clock as it is.
TEST_F(SyncTest, CallbacksRunLateAfterAStallSeeTheirDueTime) {
  ntemu::MachineClock& clock = kernel_->Clock();
  std::vector<long long> seenUs;
  std::vector<LONGLONG> counters;
  clock.SchedulePeriodic(125us, [&] {
    seenUs.push_back(std::chrono::duration_cast<std::chrono::microseconds>(clock.Now()).count());
    counters.push_back(KeQueryPerformanceCounter(nullptr).QuadPart);
  });
  // A DPC queued by a late callback runs at the time that callback sees, before later callbacks.
  KDPC dpc;
  KeInitializeDpc(
      &dpc, [](PKDPC, PVOID context, PVOID, PVOID) { static_cast<std::vector<long long>*>(context)->push_back(-1); },
      &seenUs);
  clock.ScheduleAt(300us, [&] { KeInsertQueueDpc(&dpc, nullptr, nullptr); });
  clock.Stall(1ms);
  EXPECT_TRUE(seenUs.empty()) << "nothing runs while the clock's thread is held up";
  EXPECT_EQ(KeQueryPerformanceCounter(nullptr).QuadPart, 10000) << "the time itself moved on";
  clock.Advance(0ms);
  const std::vector<long long> expected{125, 250, -1, 375, 500, 625, 750, 875, 1000};
  EXPECT_EQ(seenUs, expected);
  ASSERT_EQ(counters.size(), 8u);
  EXPECT_EQ(counters.front(), 1250);
  EXPECT_EQ(counters.back(), 10000);
  EXPECT_EQ(clock.Now(), 1ms);
}

TEST_F(SyncTest, SpinLockRaisesToDispatchAndRestores) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  EXPECT_EQ(old, PASSIVE_LEVEL);
  EXPECT_FALSE(KeTestSpinLock(&lock));
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  const KIRQL raised = KeAcquireSpinLockRaiseToDpc(&lock);
  KeReleaseSpinLockFromDpcLevel(&lock);
  KeLowerIrql(raised);
  EXPECT_TRUE(KeTestSpinLock(&lock));
}

TEST_F(SyncTest, SpinLockExcludesOtherThreads) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  long counter = 0;
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      KIRQL old;
      KeAcquireSpinLock(&lock, &old);
      counter = counter + 1;
      KeReleaseSpinLock(&lock, old);
    }
  };
  std::thread other(work);
  work();
  other.join();
  EXPECT_EQ(counter, 40000);
}

void CountDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2) {
  UNREFERENCED_PARAMETER(Dpc);
  UNREFERENCED_PARAMETER(SystemArgument2);
  auto* seen = static_cast<std::vector<KIRQL>*>(DeferredContext);
  seen->push_back(KeGetCurrentIrql());
  EXPECT_EQ(SystemArgument1, reinterpret_cast<PVOID>(0x42));
}

TEST_F(SyncTest, QueuedDpcRunsOnceAtDispatchLevel) {
  std::vector<KIRQL> seen;
  KDPC dpc;
  KeInitializeDpc(&dpc, CountDpc, &seen);
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, reinterpret_cast<PVOID>(0x42), nullptr));
  EXPECT_FALSE(KeInsertQueueDpc(&dpc, reinterpret_cast<PVOID>(0x42), nullptr));  // already queued
  EXPECT_TRUE(seen.empty());
  KeFlushQueuedDpcs();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], DISPATCH_LEVEL);
  kernel_->Clock().Advance(0ms);
  EXPECT_EQ(seen.size(), 1u);
}

TEST(KernelLifecycle, BootsAgainAfterShutdownAndRunsInRealTime) {
  for (int i = 0; i < 2; ++i) {
    ntemu::KernelOptions options;
    options.clock = ntemu::ClockMode::RealTime;
    auto kernel = ntemu::Kernel::Boot(options);
    std::atomic<int> fired{0};
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    kernel->Clock().ScheduleAfter(1ms, [&] {
      fired = KeGetCurrentIrql();
      KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    });
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(fired.load(), DISPATCH_LEVEL);
    EXPECT_EQ(ntemu::Kernel::Current(), kernel.get());
  }
  EXPECT_EQ(ntemu::Kernel::Current(), nullptr);
}

// On a clock that runs by itself, a clock thread held up by the host (here by a callback that
// sleeps 20 ms) pauses the machine: what fell due meanwhile does not run in a burst when the thread
// is back, but a period apart as before, while machine time, read from any thread, never goes back.
TEST(RealTimeClock, AHeldUpClockThreadPausesTheMachineInsteadOfCatchingUpInABurst) {
  ntemu::KernelOptions options;
  options.clock = ntemu::ClockMode::RealTime;
  auto kernel = ntemu::Kernel::Boot(options);
  ntemu::MachineClock& clock = kernel->Clock();
  using Host = std::chrono::steady_clock;
  std::mutex lock;
  std::vector<Host::time_point> ticks;
  std::atomic<Host::time_point> stallEnded{Host::time_point{}};
  const auto periodic = clock.SchedulePeriodic(1ms, [&] {
    std::lock_guard<std::mutex> guard(lock);
    ticks.push_back(Host::now());
  });
  clock.ScheduleAfter(5ms, [&] {
    std::this_thread::sleep_for(20ms);
    stallEnded = Host::now();
  });
  std::atomic<bool> reading{true};
  std::atomic<int> wentBack{0};
  std::thread reader([&] {
    ntemu::MachineTime last = clock.Now();
    while (reading) {
      const ntemu::MachineTime now = clock.Now();
      wentBack += now < last ? 1 : 0;
      last = now;
    }
  });
  std::this_thread::sleep_for(60ms);
  clock.Cancel(periodic);
  reading = false;
  reader.join();
  ASSERT_NE(stallEnded.load(), Host::time_point{}) << "the holding callback never ran";
  std::lock_guard<std::mutex> guard(lock);
  const auto burst = std::count_if(ticks.begin(), ticks.end(), [&](Host::time_point t) {
    return t >= stallEnded.load() && t < stallEnded.load() + 2ms;
  });
  EXPECT_LE(burst, 3) << "callbacks within 2 ms after the stall";
  EXPECT_GT(ticks.end() - std::upper_bound(ticks.begin(), ticks.end(), stallEnded.load()), 10)
      << "the periodic callback went on after the stall";
  EXPECT_EQ(wentBack.load(), 0);
}

// System time counts 100 ns units from 1601-01-01 (UTC), as the host's clock gives it, and moves
// with machine time.
TEST_F(SyncTest, SystemTimeCountsFrom1601AndMovesWithTheMachineClock) {
  constexpr LONGLONG kUnitsPerSecond = 10000000;
  constexpr LONGLONG kSeconds1601To1970 = 11644473600LL;
  const auto hostSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  const LONGLONG seconds = now.QuadPart / kUnitsPerSecond - kSeconds1601To1970;
  EXPECT_LT(std::llabs(seconds - hostSeconds), 600) << "within ten minutes of the host's time";

  kernel_->Clock().Advance(std::chrono::seconds(5));
  LARGE_INTEGER later;
  KeQuerySystemTime(&later);
  EXPECT_EQ(later.QuadPart - now.QuadPart, 5 * kUnitsPerSecond);
}

TEST_F(SyncTest, MutexIsRecursiveForItsOwnerAndExcludesOthers) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  EXPECT_EQ(KeReadStateMutex(&mutex), 1);
  ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  std::atomic<NTSTATUS> other{STATUS_PENDING};
  std::thread contender([&] {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    other = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &zero);
  });
  contender.join();
  EXPECT_EQ(other.load(), STATUS_TIMEOUT);
  KeReleaseMutex(&mutex, FALSE);
  EXPECT_EQ(KeReadStateMutex(&mutex), 0);  // still held once
  KeReleaseMutex(&mutex, FALSE);
  EXPECT_EQ(KeReadStateMutex(&mutex), 1);
  std::thread taker([&] {
    other = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
    KeReleaseMutex(&mutex, FALSE);
  });
  taker.join();
  EXPECT_EQ(other.load(), STATUS_SUCCESS);
}

TEST_F(SyncTest, MutexReleasedByAThreadThatDoesNotOwnItStops) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_DEATH(std::thread([&] { KeReleaseMutex(&mutex, FALSE); }).join(),
               "RUVO VERIFIER: mutex released by a thread that does not own it");
  KeReleaseMutex(&mutex, FALSE);
}

}  // namespace
