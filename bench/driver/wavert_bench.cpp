// Machine time against real time for audio through the WaveRT driver: the emulated host boots on a
// manual clock with both drivers loaded by Plug and Play, the emulated audio engine opens polled
// 48 kHz streams on one speaker endpoint or on all six endpoints, and every iteration moves the
// clock by one second, a millisecond at a time, servicing every stream after each step as the
// engine's thread does (a position query each, which is where a polled stream advances).
//
// "machine_s_per_s" is seconds of machine time streamed per second of real time. A run where a
// stream moved less than 99 % of what the streamed time asks for ends with an error.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "audioengine/engine.h"
#include "machine.h"
#include "support/temp_folder.h"

namespace {

using namespace std::chrono_literals;

constexpr ULONG kRate = 48000;

WAVEFORMATEXTENSIBLE Stereo(WORD bits) {
  WAVEFORMATEXTENSIBLE format{};
  const auto align = static_cast<WORD>(2 * bits / 8);
  format.Format = {WAVE_FORMAT_EXTENSIBLE, 2, kRate, kRate * align, align, bits, 22};
  format.Samples.wValidBitsPerSample = bits == 16 ? 16 : 24;
  format.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
  format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  return format;
}

void WaveRtStreams(benchmark::State& state) {
  testsupport::TempFolder folder("ruvo-wavert-bench");
  ruvo::machine::MachineOptions options;
  options.clock = ntemu::ClockMode::Manual;
  options.stateFolder = folder.Path();
  std::string error;
  auto machine = ruvo::machine::Machine::Boot(options, &error);
  if (machine == nullptr || !machine->Plug(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  auto engine = std::make_unique<audioengine::AudioEngine>(machine->Kernel());
  const bool all = state.range(0) == 6;
  std::vector<std::unique_ptr<audioengine::Stream>> streams;
  for (const auto& endpoint : engine->Endpoints()) {
    if (!all && !endpoint.waveFilter.ends_with(u"\\WaveSpeaker2")) {
      continue;
    }
    const WORD bits = endpoint.capture ? 32 : 16;
    std::unique_ptr<audioengine::Stream> stream;
    if (!NT_SUCCESS(engine->OpenStream(endpoint, {Stereo(bits), kRate / 10 * 2 * bits / 8, 0}, &stream)) ||
        !NT_SUCCESS(stream->Run())) {
      state.SkipWithError("a stream did not open and run");
      return;
    }
    streams.push_back(std::move(stream));
  }
  int seconds = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int ms = 0; ms < 1000; ++ms) {
      machine->Clock().Advance(1ms);
      for (auto& stream : streams) {
        stream->Service();
      }
    }
    ++seconds;
  }
  const std::chrono::duration<double> real = std::chrono::steady_clock::now() - start;
  for (const auto& stream : streams) {
    const uint64_t frames = stream->BytesMoved() / stream->FrameBytes();
    if (frames < static_cast<uint64_t>(seconds) * kRate * 99 / 100) {
      state.SkipWithError("a stream moved less than the streamed time asks for");
      return;
    }
  }
  state.counters["machine_s_per_s"] = seconds / real.count();
  state.counters["streams"] = static_cast<double>(streams.size());
  streams.clear();
  engine.reset();
}

BENCHMARK(WaveRtStreams)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
