// The machine clock: the one time base of the emulated machine. It runs in real time for programs
// or is stepped by hand in tests. Components register timed callbacks on it; each runs at
// DISPATCH_LEVEL in the clock's context (the scheduler thread in real time, the thread that calls
// Advance in manual mode). Kernel waits with a time-out and the performance counter read it.
//
// A callback sees Now() at its due time, however late its thread gets to run it: when the host
// holds the scheduler thread up, the callbacks that fell due meanwhile run in order as soon as it
// runs again, each at its own time, so the emulated machine's timeline does not depend on how the
// host scheduled it (the time a callback sees never goes back). Other threads see the clock as it
// is.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace ntemu {

using Duration = std::chrono::nanoseconds;
// Machine time: nanoseconds since the kernel booted.
using MachineTime = std::chrono::nanoseconds;

enum class ClockMode { RealTime, Manual };

class MachineClock {
 public:
  using TimerId = std::uint64_t;
  using Callback = std::function<void()>;

  explicit MachineClock(ClockMode mode);
  ~MachineClock();
  MachineClock(const MachineClock&) = delete;
  MachineClock& operator=(const MachineClock&) = delete;

  ClockMode Mode() const;
  MachineTime Now() const;

  // Manual mode only: moves time forward by `step`, running every callback that falls due on the
  // way, in time order (ties in order of scheduling), each with Now() at its due time.
  void Advance(Duration step);
  // Manual mode only: moves time forward by `step` without running any callback, as a real-time
  // clock's thread finds it after the host did not schedule it for that long. What fell due runs,
  // late and in order, at the next Advance.
  void Stall(Duration step);

  // Runs `callback` once at machine time `due` (at once, on the next opportunity, if past).
  TimerId ScheduleAt(MachineTime due, Callback callback);
  TimerId ScheduleAfter(Duration delay, Callback callback);
  // Runs `callback` every `period`, first at Now() + period, until cancelled.
  TimerId SchedulePeriodic(Duration period, Callback callback);
  // False when the callback already ran (one-shot) or was never scheduled.
  bool Cancel(TimerId id);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ntemu
