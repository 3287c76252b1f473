// The ASIO driver streaming on the real-time machine, as a host meets it: the module loaded by
// class id through COM in a program attached to the machine, outputs 1/2 and inputs 5/6 prepared,
// and the host's buffer switch doing no work of its own. Per buffer size at 48 kHz, 5 s of audio:
// - wake-up delay, median and 99th percentile in microseconds: from the performance counter at
//   which the USB driver completed the notification request of the capture completion (the
//   reply's timestamp, which the driver's statistics selector hands over) to the host's buffer
//   switch that this wake-up called. Machine time: it includes how late the clock's thread ran the
//   capture completion;
// - the stream thread's CPU time per second of audio, in milliseconds, read in the buffer switch
//   (which runs on the stream thread) with the thread's own CPU clock.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "iasiodrv.h"
#include "machine.h"
#include "objbase.h"
#include "stream_statistics.h"
#include "support/temp_folder.h"
#include "win32emu/in_process_link.h"
#include "win32emu/program.h"

namespace {

// {A45B5745-3C9D-4FFD-BCDE-10F29A329021}, as the installer registers it.
DEFINE_GUID(kRuvoAsio, 0xA45B5745, 0x3C9D, 0x4FFD, 0xBC, 0xDE, 0x10, 0xF2, 0x9A, 0x32, 0x90, 0x21);

constexpr double kRate = 48000.0;
constexpr auto kAudio = std::chrono::seconds(5);

struct Probe {
  IASIO* driver = nullptr;
  LONGLONG frequency = 1;
  std::vector<double> delays;  // microseconds, room made before streaming
  std::atomic<uint64_t> periods{0};
  double cpuFirst = -1.0;  // seconds of the stream thread's CPU at the first and the last switch
  double cpuLast = 0.0;
  uint64_t periodsAtFirst = 0;
  uint64_t periodsAtLast = 0;
};
Probe* g_probe = nullptr;

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void OnSwitch(LONG, ASIOBool) {
  Probe& probe = *g_probe;
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  ruvo::asio::StreamStatistics counts{};
  if (probe.driver->future(ruvo::asio::kFutureStreamStatistics, &counts) == ASE_SUCCESS &&
      probe.delays.size() < probe.delays.capacity() && counts.lastCompletion != 0) {
    probe.delays.push_back(1e6 * static_cast<double>(now.QuadPart - static_cast<LONGLONG>(counts.lastCompletion)) /
                           static_cast<double>(probe.frequency));
  }
  const uint64_t periods = ++probe.periods;
  const double cpu = ThreadCpuSeconds();
  if (probe.cpuFirst < 0) {
    probe.cpuFirst = cpu;
    probe.periodsAtFirst = periods;
  }
  probe.cpuLast = cpu;
  probe.periodsAtLast = periods;
}
ASIOTime* OnSwitchTimeInfo(ASIOTime* time, LONG half, ASIOBool direct) {
  OnSwitch(half, direct);
  return time;
}
void OnRate(ASIOSampleRate) {}
LONG OnMessage(LONG, LONG, void*, double*) { return 0; }
ASIOCallbacks g_callbacks = {OnSwitch, OnRate, OnMessage, OnSwitchTimeInfo};

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty())
    return 0.0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())))];
}

void BM_AsioStream(benchmark::State& state) {
  const auto frames = static_cast<LONG>(state.range(0));
  testsupport::TempFolder folder("ruvo-asio-bench");
  ruvo::machine::MachineOptions options;
  options.wavert = false;
  options.stateFolder = folder.Path();
  std::string error;
  auto machine = ruvo::machine::Machine::Boot(options, &error);
  if (machine == nullptr || !machine->Plug(&error)) {
    state.SkipWithError(("the machine did not boot or plug: " + error).c_str());
    return;
  }
  win32emu::Attach(win32emu::ConnectInProcess(machine->Kernel(), "asio-bench", "bench"));
  CoInitialize(nullptr);
  void* object = nullptr;
  CoCreateInstance(kRuvoAsio, nullptr, CLSCTX_INPROC_SERVER, kRuvoAsio, &object);
  auto* driver = static_cast<IASIO*>(object);
  if (driver == nullptr || driver->init(nullptr) != ASIOTrue || driver->setSampleRate(kRate) != ASE_OK) {
    state.SkipWithError("the ASIO driver did not load or start");
  } else {
    std::vector<double> delays;
    double cpuPerSecond = 0.0;
    for (auto _ : state) {
      Probe probe;
      probe.driver = driver;
      LARGE_INTEGER frequency{};
      QueryPerformanceFrequency(&frequency);
      probe.frequency = frequency.QuadPart;
      probe.delays.reserve(static_cast<size_t>(10 * kRate / frames));
      g_probe = &probe;
      ASIOBufferInfo infos[4] = {{ASIOFalse, 0, {nullptr, nullptr}},
                                 {ASIOFalse, 1, {nullptr, nullptr}},
                                 {ASIOTrue, 4, {nullptr, nullptr}},
                                 {ASIOTrue, 5, {nullptr, nullptr}}};
      if (driver->createBuffers(infos, 4, frames, &g_callbacks) != ASE_OK) {
        state.SkipWithError("createBuffers refused");
        break;
      }
      driver->start();
      std::this_thread::sleep_for(kAudio);
      driver->stop();
      driver->disposeBuffers();
      g_probe = nullptr;
      delays.insert(delays.end(), probe.delays.begin(), probe.delays.end());
      const double audio = static_cast<double>(probe.periodsAtLast - probe.periodsAtFirst) * frames / kRate;
      cpuPerSecond = audio > 0 ? 1000.0 * (probe.cpuLast - probe.cpuFirst) / audio : 0.0;
    }
    state.counters["wake_median_us"] = Percentile(delays, 0.5);
    state.counters["wake_p99_us"] = Percentile(delays, 0.99);
    state.counters["periods"] = static_cast<double>(delays.size());
    state.counters["cpu_ms_per_audio_s"] = cpuPerSecond;
  }
  if (driver != nullptr)
    driver->Release();
  CoUninitialize();
  win32emu::Detach();
  machine.reset();
}

BENCHMARK(BM_AsioStream)->Arg(64)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
