// Device time against real time: one minute of streaming per iteration (feedback, playback and
// capture packets every microframe through the reference host, sines on both inputs, direct
// monitoring on), at the usual rates and the highest. "device_s_per_s" is seconds of device
// time per second of real time: 600 means a device minute in a tenth of a second.
#include <benchmark/benchmark.h>

#include <memory>

#include "reference_host.h"
#include "ruvo_device.h"

namespace {

using namespace ruvo::device;

void BM_OneMinuteOfDeviceTime(benchmark::State& state) {
  const auto rate = static_cast<uint32_t>(state.range(0));
  RuvoDevice device;
  if (!ReferenceHost::StartStreaming(device, rate)) {
    state.SkipWithError("the device refused to start streaming");
    return;
  }
  device.SetDriftPpm(500);
  device.SetInputSource(0, std::make_shared<SineSource>(1000.0, 0.5));
  device.SetInputSource(1, std::make_shared<SineSource>(440.0, 0.5));
  ReferenceHost host(device, rate, /*followFeedback=*/true);
  for (auto _ : state)
    host.Run(60ULL * kMicroframesPerSecond);
  const DeviceCounters c = device.Counters();
  state.counters["underruns"] = static_cast<double>(c.underruns);
  state.counters["device_s_per_s"] =
      benchmark::Counter(60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_OneMinuteOfDeviceTime)->Arg(44100)->Arg(48000)->Arg(192000)->Unit(benchmark::kMillisecond);

}  // namespace
