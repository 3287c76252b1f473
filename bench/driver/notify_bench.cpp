// How late the ASIO client wakes after a capture request completes, on the real-time machine: the
// emulated host boots on the real-time clock, Plug and Play loads and starts RuvoKelMDRV, and a
// user process plays the ASIO driver's waiting thread: it starts an ASIO capture channel, keeps
// a hundred NOTIFY_WAIT requests queued, sleeps on an event that the completion of any of them
// sets (as an overlapped request's event is set), and at each wake-up takes every completed wait
// and queues it again.
//
// Two delays per completed wait, median and 99th percentile in microseconds:
// - "wake": from the moment the I/O manager reports the request complete (its completion call,
//   right after the driver completed it from the capture completion) to the client's thread
//   running again, in host time;
// - "due": from the reply's timestamp (the performance counter the driver reads as it completes
//   the wait, which in a clock callback is the machine time the capture request's completion was
//   due at) to the client's thread running again, in machine time. This adds how late the clock's
//   thread ran the bus schedule, and the capture completion's own work, to "wake".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control_request.h"
#include "machine.h"
#include "ntemu/process.h"
#include "ntemu/registry.h"
#include "ruvokelm.h"
#include "support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using ruvo::machine::Machine;
using ruvo::machine::MachineOptions;
using HostClock = std::chrono::steady_clock;

constexpr auto kStreamPerIteration = 5s;
constexpr uint32_t kWaits = 100;

// The ASIO driver's waits: slots re-queued by the client's thread after each wake-up.
class Waiter {
 public:
  Waiter(ntemu::Process& process, HANDLE device, HANDLE event) : process_(process), device_(device), event_(event) {}

  void Queue(uint32_t slot) {
    Slot& wait = slots_[slot];
    wait.request = ControlRequest{};
    wait.request.command = NOTIFY_WAIT;
    process_.DeviceIoControlAsync(device_, IOCTL_RUVO_NOTIFY, &wait.request, sizeof wait.request, &wait.request,
                                  sizeof wait.request, [this, slot](NTSTATUS status, ULONG_PTR) {
                                    {
                                      std::lock_guard<std::mutex> guard(lock_);
                                      slots_[slot].status = status;
                                      slots_[slot].completed = HostClock::now();
                                      done_.push_back(slot);
                                    }
                                    process_.SetEvent(event_);
                                  });
  }
  void QueueAll() {
    slots_.resize(kWaits);
    for (uint32_t slot = 0; slot < kWaits; ++slot) {
      Queue(slot);
    }
  }
  std::vector<uint32_t> TakeCompleted() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<uint32_t> done;
    done.swap(done_);
    return done;
  }
  struct Slot {
    ControlRequest request{};
    NTSTATUS status = STATUS_PENDING;
    HostClock::time_point completed;
  };
  const Slot& At(uint32_t slot) const { return slots_[slot]; }

 private:
  ntemu::Process& process_;
  HANDLE device_;
  HANDLE event_;
  std::deque<Slot> slots_;
  std::mutex lock_;
  std::vector<uint32_t> done_;
};

NTSTATUS SendAsio(ntemu::Process& process, HANDLE device, ULONG command, ControlRequest& request) {
  request.requestClass = REQ_CLASS_ASIO;
  request.command = command;
  return process.DeviceIoControl(device, IOCTL_RUVO_CONTROL, &request, sizeof request, &request, sizeof request,
                                 nullptr);
}

double Percentile(std::vector<double>& samples, double fraction) {
  if (samples.empty()) {
    return 0.0;
  }
  const auto index = static_cast<size_t>(fraction * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(index), samples.end());
  return samples[index];
}

void BM_NotifyWakeUp(benchmark::State& state) {
  testsupport::TempFolder folder{"ruvo-notify-bench"};
  MachineOptions options;
  options.clock = ntemu::ClockMode::RealTime;
  options.stateFolder = folder.Path();
  std::string error;
  auto machine = Machine::Boot(options, &error);
  if (machine == nullptr || !machine->Plug(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const auto links = ntemu::EnabledDeviceInterfaces(GUID_RUVOKELM_INTERFACE);
  if (links.empty()) {
    state.SkipWithError("the driver registered no device interface");
    return;
  }
  ntemu::Process& client = machine->Kernel().CreateProcess("asio-notify-bench");
  HANDLE device = nullptr;
  HANDLE event = nullptr;
  ControlRequest start{};
  start.maskIn = 1;  // one ASIO capture channel: the capture completions now wake the client
  start.enable = 1;
  if (!NT_SUCCESS(client.OpenDevice(links[0], &device)) || !NT_SUCCESS(client.CreateEvent(false, false, &event)) ||
      !NT_SUCCESS(SendAsio(client, device, ASIO_START_CHANNELS, start))) {
    state.SkipWithError("the client could not open the device and start its channel");
    machine->Kernel().DestroyProcess(client);
    return;
  }
  Waiter waiter(client, device, event);
  waiter.QueueAll();

  std::vector<double> wakeUs;
  std::vector<double> dueUs;
  uint64_t missed = 0;
  uint64_t failed = 0;
  for (auto _ : state) {
    const auto end = HostClock::now() + kStreamPerIteration;
    while (HostClock::now() < end) {
      client.WaitForEvent(event, std::chrono::milliseconds(100));
      const auto wokeHost = HostClock::now();
      const auto wokeMachine = machine->Clock().Now();
      for (uint32_t slot : waiter.TakeCompleted()) {
        const Waiter::Slot& wait = waiter.At(slot);
        if (wait.status != STATUS_SUCCESS) {
          ++failed;
          continue;
        }
        wakeUs.push_back(std::chrono::duration<double, std::micro>(wokeHost - wait.completed).count());
        const auto due = std::chrono::nanoseconds(static_cast<int64_t>(wait.request.timestamp) * 100);
        dueUs.push_back(std::chrono::duration<double, std::micro>(wokeMachine - due).count());
        missed += wait.request.missedCount;
        waiter.Queue(slot);
      }
    }
  }
  client.CancelIo(device);
  client.Close(device);
  client.Close(event);
  machine->Kernel().DestroyProcess(client);
  if (wakeUs.empty() || failed != 0) {
    state.SkipWithError("no wait completed, or one failed");
    return;
  }
  state.counters["wakeups"] = static_cast<double>(wakeUs.size());
  state.counters["missed_periods"] = static_cast<double>(missed);
  state.counters["wake_p50_us"] = Percentile(wakeUs, 0.5);
  state.counters["wake_p99_us"] = Percentile(wakeUs, 0.99);
  state.counters["due_p50_us"] = Percentile(dueUs, 0.5);
  state.counters["due_p99_us"] = Percentile(dueUs, 0.99);
}

BENCHMARK(BM_NotifyWakeUp)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
