// Machine time against real time for the whole USB stack as the machine runs it: the emulated host
// boots on a manual clock, the interface is plugged in and Plug and Play loads and starts
// RuvoKelMDRV, a user process sets the rate through the control interface, and then every
// iteration moves the clock by ten seconds while the driver keeps its feedback, capture and
// playback requests going from their completion routines, the bus schedules every microframe and
// the device model clocks its samples.
//
// "machine_s_per_s" is seconds of machine time streamed per second of real time. A run where the
// device did not receive the playback frames that the streamed time asks for is reported as an
// error, not as a number.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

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

constexpr auto kStepPerIteration = 10s;
constexpr double kDriftPpm = 300.0;

std::unique_ptr<Machine> BootAndPlug(const std::filesystem::path& state, std::string* error) {
  MachineOptions options;
  options.clock = ntemu::ClockMode::Manual;
  options.stateFolder = state;
  options.driftPpm = kDriftPpm;
  auto machine = Machine::Boot(options, error);
  if (machine == nullptr || !machine->Plug(error)) {
    return nullptr;
  }
  return machine;
}

// Sets the rate as an ASIO host does: a user process opens the driver's interface and sends the
// rate request. The device model must then run at that rate.
bool SetRateAsAUserProcess(Machine& machine, ULONG rate, std::string* error) {
  const auto links = ntemu::EnabledDeviceInterfaces(GUID_RUVOKELM_INTERFACE);
  if (links.empty()) {
    *error = "the driver registered no device interface";
    return false;
  }
  ntemu::Process& client = machine.Kernel().CreateProcess("transport-bench");
  HANDLE handle = nullptr;
  NTSTATUS status = client.OpenDevice(links[0], &handle);
  if (NT_SUCCESS(status)) {
    ControlRequest request{};
    request.requestClass = REQ_CLASS_ASIO;
    request.command = ASIO_SET_SAMPLE_RATE;
    request.value = rate;
    ULONG_PTR information = 0;
    status = client.DeviceIoControl(handle, IOCTL_RUVO_CONTROL, &request, sizeof request, &request, sizeof request,
                                    &information);
    client.Close(handle);
  }
  machine.Kernel().DestroyProcess(client);
  if (!NT_SUCCESS(status)) {
    *error = "the rate request failed with status " + std::to_string(static_cast<uint32_t>(status));
    return false;
  }
  const uint32_t running = machine.Device().Counters().currentRate;
  if (running != rate) {
    *error = "the device runs at " + std::to_string(running) + " Hz after the request";
    return false;
  }
  return true;
}

void BM_DriverStreamingOnTheMachine(benchmark::State& state) {
  const auto rate = static_cast<ULONG>(state.range(0));
  // A state folder of its own, so the benchmark neither reads nor changes the build's machine state.
  testsupport::TempFolder folder{"ruvo-transport-bench"};
  std::string error;
  auto machine = BootAndPlug(folder.Path(), &error);
  if (machine == nullptr || !SetRateAsAUserProcess(*machine, rate, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  // Let the streams settle after the rate change before measuring.
  machine->Clock().Advance(100ms);
  const auto before = machine->Device().Counters();
  const auto machineStart = machine->Clock().Now();

  for (auto _ : state) {
    machine->Clock().Advance(kStepPerIteration);
  }

  const auto after = machine->Device().Counters();
  const double streamedSeconds = std::chrono::duration<double>(machine->Clock().Now() - machineStart).count();
  const double framesIn = static_cast<double>(after.framesIn - before.framesIn);
  const double framesOut = static_cast<double>(after.framesOut - before.framesOut);
  // The driver sends what the device's feedback asks for; anything well short of the nominal
  // rate means the streams stalled somewhere in the stack.
  const double expected = static_cast<double>(rate) * streamedSeconds;
  if (framesIn < 0.99 * expected || framesOut < 0.99 * expected) {
    error = "streaming stalled: " + std::to_string(after.framesIn - before.framesIn) + " playback and " +
            std::to_string(after.framesOut - before.framesOut) + " capture frames for " +
            std::to_string(static_cast<uint64_t>(expected)) + " expected";
    state.SkipWithError(error.c_str());
    return;
  }
  state.counters["machine_s_per_s"] = benchmark::Counter(
      std::chrono::duration<double>(kStepPerIteration).count() * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  state.counters["frames_in_per_machine_s"] = framesIn / streamedSeconds;
  state.counters["frames_out_per_machine_s"] = framesOut / streamedSeconds;
  state.counters["underruns"] = static_cast<double>(after.underruns - before.underruns);
  state.counters["overruns"] = static_cast<double>(after.overruns - before.overruns);
}

// Real time, not the main thread's CPU time: the rate counter divides by it.
BENCHMARK(BM_DriverStreamingOnTheMachine)->Arg(48000)->Arg(192000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
