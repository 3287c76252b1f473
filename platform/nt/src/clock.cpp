#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "internal.h"

namespace ntemu {

namespace {

// The clock's thread is the machine's hardware: its timers are the bus schedule and the
// interrupts, and the DPCs run on it. Windows runs those above every thread, real-time ones
// included, so on the host the thread runs SCHED_FIFO above the level that programs' time-critical
// threads get (10), where the host permits it, and in the default policy where it does not.
constexpr int kHardwarePriority = 20;

// How late a callback may run before the excess counts as a host stall (see TakeOutHostStall).
constexpr std::int64_t kToleratedLateNs = 200'000;

void RunAsHardware() {
  sched_param param{};
  param.sched_priority = kHardwarePriority;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);  // refused: stays as it is, quietly
}

// The clock whose callback this thread is running, and the machine time the callback runs at.
struct CallbackContext {
  const MachineClock::Impl* clock = nullptr;
  MachineTime now{0};
};
thread_local CallbackContext t_callback;
}  // namespace

struct MachineClock::Impl {
  struct Timer {
    Callback callback;
    Duration period{0};
  };
  using Key = std::pair<MachineTime, TimerId>;

  ClockMode mode;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> manualNow{0};
  mutable std::mutex lock;
  std::condition_variable changed;
  std::map<Key, Timer> timers;
  std::map<TimerId, Key> keys;
  TimerId nextId = 1;
  bool stopping = false;
  std::thread scheduler;
  MachineTime lastRun{0};             // the time the latest callback ran at; callbacks never see time go back
  std::atomic<std::int64_t> slip{0};  // host stalls taken out of machine time (real time)
  mutable std::atomic<std::int64_t> highWater{0};  // the latest machine time handed out (real time)

  MachineTime Now() const {
    if (t_callback.clock == this)
      return t_callback.now;
    if (mode == ClockMode::Manual)
      return MachineTime(manualNow.load());
    // Never back, even while a slip just taken is caught up with.
    const std::int64_t raw = SchedulerNow().count();
    std::int64_t seen = highWater.load();
    while (raw > seen && !highWater.compare_exchange_weak(seen, raw)) {
    }
    return MachineTime(std::max(raw, seen));
  }

  // The time the scheduler takes due timers at: host time less the stalls taken out, which may lie
  // behind what other threads were last told while the scheduler catches up with a stall.
  MachineTime SchedulerNow() const {
    if (mode == ClockMode::Manual)
      return MachineTime(manualNow.load());
    return MachineTime(HostElapsed() - slip.load());
  }

  std::int64_t HostElapsed() const {
    return std::chrono::duration_cast<MachineTime>(std::chrono::steady_clock::now() - start).count();
  }

  // A callback that the host let run later than the hardware would have (the clock's thread was
  // not scheduled) takes the excess out of machine time: the machine pauses through the host's
  // stall instead of running what fell due in a burst, which the machine's own hardware never
  // does. Up to 0.2 ms of lateness stays, as the host's ordinary jitter; what is due still runs in
  // order, each callback at its own machine time, and nothing the machine counts is lost.
  void TakeOutHostStall(MachineTime due) {
    if (mode == ClockMode::Manual)
      return;
    const std::int64_t late = SchedulerNow().count() - due.count();
    if (late > kToleratedLateNs)
      slip.fetch_add(late - kToleratedLateNs);
  }

  // `delay` from now: from a callback's own time inside one, else from the scheduler's time.
  MachineTime Relative(Duration delay) const {
    return (t_callback.clock == this ? t_callback.now : SchedulerNow()) + delay;
  }

  TimerId Add(MachineTime due, Callback callback, Duration period) {
    std::lock_guard<std::mutex> guard(lock);
    const TimerId id = nextId++;
    timers.emplace(Key{due, id}, Timer{std::move(callback), period});
    keys.emplace(id, Key{due, id});
    changed.notify_all();
    return id;
  }

  // Takes the earliest timer due at or before `limit`; re-arms a periodic one. `*runAt` is the
  // time the callback runs at: its due time, or the latest one run when it was added late.
  bool TakeDue(MachineTime limit, MachineTime* runAt, Callback* callback) {
    if (timers.empty() || timers.begin()->first.first > limit)
      return false;
    auto it = timers.begin();
    const MachineTime due = it->first.first;
    const TimerId id = it->first.second;
    Timer timer = std::move(it->second);
    timers.erase(it);
    keys.erase(id);
    if (timer.period.count() > 0) {
      const Key next{due + timer.period, id};
      timers.emplace(next, Timer{timer.callback, timer.period});
      keys.emplace(id, next);
    }
    *callback = std::move(timer.callback);
    lastRun = std::max(lastRun, due);
    *runAt = lastRun;
    return true;
  }

  void RunCallback(MachineTime runAt, const Callback& callback) const {
    const CallbackContext outer = t_callback;
    t_callback = {this, runAt};
    RunAtDispatchLevel([&] { callback(); });
    t_callback = outer;
  }

  void SchedulerLoop() {
    std::unique_lock<std::mutex> guard(lock);
    while (!stopping) {
      MachineTime runAt;
      Callback callback;
      if (TakeDue(SchedulerNow(), &runAt, &callback)) {
        TakeOutHostStall(runAt);
        guard.unlock();
        RunCallback(runAt, callback);
        guard.lock();
        continue;
      }
      if (timers.empty()) {
        changed.wait(guard);
      } else {
        const auto wait = timers.begin()->first.first - SchedulerNow();
        changed.wait_for(guard, wait);
      }
    }
  }
};

MachineClock::MachineClock(ClockMode mode) : impl_(std::make_unique<Impl>()) {
  impl_->mode = mode;
  if (mode == ClockMode::RealTime)
    impl_->scheduler = std::thread([this] {
      RunAsHardware();
      impl_->SchedulerLoop();
    });
}

MachineClock::~MachineClock() {
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->stopping = true;
    impl_->changed.notify_all();
  }
  if (impl_->scheduler.joinable())
    impl_->scheduler.join();
}

ClockMode MachineClock::Mode() const { return impl_->mode; }
MachineTime MachineClock::Now() const { return impl_->Now(); }

void MachineClock::Advance(Duration step) {
  if (impl_->mode != ClockMode::Manual)
    detail::VerifierFail("Advance on a real-time clock", "machine clock");
  const MachineTime target = impl_->Now() + step;
  for (;;) {
    MachineTime runAt;
    Callback callback;
    {
      std::lock_guard<std::mutex> guard(impl_->lock);
      if (!impl_->TakeDue(target, &runAt, &callback))
        break;
      if (runAt > impl_->Now())
        impl_->manualNow.store(runAt.count());
    }
    detail::DispatcherNotifyAll();
    impl_->RunCallback(runAt, callback);
  }
  impl_->manualNow.store(target.count());
  detail::DispatcherNotifyAll();
}

void MachineClock::Stall(Duration step) {
  if (impl_->mode != ClockMode::Manual)
    detail::VerifierFail("Stall on a real-time clock", "machine clock");
  impl_->manualNow.store((impl_->Now() + step).count());
  detail::DispatcherNotifyAll();
}

MachineClock::TimerId MachineClock::ScheduleAt(MachineTime due, Callback callback) {
  return impl_->Add(due, std::move(callback), Duration(0));
}

// Relative timers count from the scheduler's time, so that one asked for while the scheduler
// catches up with a host stall (a DPC queued by another thread, say) is not held back behind the
// stall's length.
MachineClock::TimerId MachineClock::ScheduleAfter(Duration delay, Callback callback) {
  return impl_->Add(impl_->Relative(delay), std::move(callback), Duration(0));
}

MachineClock::TimerId MachineClock::SchedulePeriodic(Duration period, Callback callback) {
  if (period.count() <= 0)
    detail::VerifierFail("periodic timer without a period", "machine clock");
  return impl_->Add(impl_->Relative(period), std::move(callback), period);
}

bool MachineClock::Cancel(TimerId id) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  auto it = impl_->keys.find(id);
  if (it == impl_->keys.end())
    return false;
  impl_->timers.erase(it->second);
  impl_->keys.erase(it);
  return true;
}

}  // namespace ntemu
