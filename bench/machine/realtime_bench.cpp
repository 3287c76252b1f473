// What the real-time machine costs its host while the USB driver streams: the emulated host boots
// on the real-time clock (as ruvokel-demo and the machine service run it) with a 300 ppm crystal,
// Plug and Play loads and starts RuvoKelMDRV, and each iteration lets it stream for ten seconds of
// real time while the process's own resource usage is read before and after.
//
// Counters: "cpu_percent" (user and system time of all the process's threads per real time, in
// percent of one core), "wakeups_per_s" (voluntary context switches per second: the times a
// thread went to sleep and was woken again), "bus_wakeups_per_s" (times the bus schedule woke on
// the clock), and the device's underruns during the iteration. The argument is the bus's pacing:
// 0 a wake-up at every microframe, 1 only where requests complete (the default in real time).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "machine.h"
#include "support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using ruvo::machine::Machine;
using ruvo::machine::MachineOptions;
using Pacing = ruvo::usb::UsbBus::Pacing;

constexpr auto kStreamPerIteration = 10s;

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

void BM_RealTimeStreaming(benchmark::State& state) {
  testsupport::TempFolder folder{"ruvo-realtime-bench"};
  MachineOptions options;
  options.clock = ntemu::ClockMode::RealTime;
  options.stateFolder = folder.Path();
  options.driftPpm = 300.0;
  std::string error;
  auto machine = Machine::Boot(options, &error);
  if (machine == nullptr || !machine->Plug(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  machine->Bus().SetPacing(state.range(0) == 0 ? Pacing::EveryMicroframe : Pacing::AtCompletions);
  std::this_thread::sleep_for(1s);  // the streams run and the device's buffer has filled

  double cpuSeconds = 0.0;
  double realSeconds = 0.0;
  long switches = 0;
  uint64_t busWakeups = 0;
  uint64_t underruns = 0;
  for (auto _ : state) {
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto bus = machine->Bus().Counters();
    const auto device = machine->Device().Counters();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kStreamPerIteration);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    realSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpuSeconds +=
        Seconds(after.ru_utime) - Seconds(before.ru_utime) + Seconds(after.ru_stime) - Seconds(before.ru_stime);
    switches += after.ru_nvcsw - before.ru_nvcsw;
    busWakeups += machine->Bus().Counters().wakeups - bus.wakeups;
    underruns += machine->Device().Counters().underruns - device.underruns;
  }
  if (machine->Device().Counters().framesIn == 0) {
    state.SkipWithError("the driver did not stream");
    return;
  }
  state.counters["cpu_percent"] = 100.0 * cpuSeconds / realSeconds;
  state.counters["wakeups_per_s"] = static_cast<double>(switches) / realSeconds;
  state.counters["bus_wakeups_per_s"] = static_cast<double>(busWakeups) / realSeconds;
  state.counters["underruns"] = static_cast<double>(underruns);
}

BENCHMARK(BM_RealTimeStreaming)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
