// ruvo-device-run: runs the emulated interface on its own with the reference host streaming to
// and from it, for a given span of device time, and prints its counters. Handy to look at what
// the device does with drift, sources and commands without any driver.
#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>

#include "reference_host.h"
#include "ruvo_device.h"

namespace {

using namespace ruvo::device;

// "silence", "sine:FREQ[:AMPLITUDE]" or "wav:PATH[:CHANNEL]".
std::shared_ptr<SignalSource> MakeSource(const std::string& sourceText, std::string& error) {
  if (sourceText == "silence")
    return std::make_shared<SilenceSource>();
  if (sourceText.rfind("sine:", 0) == 0) {
    const std::string args = sourceText.substr(5);
    const size_t colon = args.find(':');
    const double frequency = std::stod(args.substr(0, colon));
    const double amplitude = colon == std::string::npos ? 0.5 : std::stod(args.substr(colon + 1));
    return std::make_shared<SineSource>(frequency, amplitude);
  }
  if (sourceText.rfind("wav:", 0) == 0) {
    std::string path = sourceText.substr(4);
    unsigned channel = 0;
    const size_t colon = path.rfind(':');
    if (colon != std::string::npos && path.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
      channel = static_cast<unsigned>(std::stoul(path.substr(colon + 1)));
      path.resize(colon);
    }
    return WavFileSource::Open(path, channel, &error);
  }
  error = "unknown source '" + sourceText + "' (silence, sine:FREQ[:AMP], wav:PATH[:CHANNEL])";
  return nullptr;
}

void PrintProgress(uint64_t second, const DeviceCounters& c) {
  std::printf("[%4llu s] level %4u/%u  underruns %llu  overruns %llu  feedback 0x%08X (%.3f Hz)  in %llu out %llu\n",
              static_cast<unsigned long long>(second), c.bufferLevel, c.bufferCapacity,
              static_cast<unsigned long long>(c.underruns), static_cast<unsigned long long>(c.overruns),
              c.feedbackValue, c.feedbackValue / 65536.0 * 8000.0, static_cast<unsigned long long>(c.framesIn),
              static_cast<unsigned long long>(c.framesOut));
  std::fflush(stdout);
}

void PrintSummary(const DeviceCounters& c, size_t commands) {
  std::printf("device time        %.3f s\n", static_cast<double>(c.nowNs) / 1e9);
  std::printf("rate               %u Hz selected, %.3f Hz real\n", c.currentRate, c.deviceRateHz);
  std::printf("feedback           0x%08X (clock alone 0x%08X)\n", c.feedbackValue, c.rateFeedbackValue);
  std::printf("control requests   %llu (%llu stalled, %llu class)\n",
              static_cast<unsigned long long>(c.controlRequests), static_cast<unsigned long long>(c.controlStalls),
              static_cast<unsigned long long>(c.classRequests));
  std::printf("packets            out %llu, in %llu, feedback %llu, rejected %llu\n",
              static_cast<unsigned long long>(c.outPackets), static_cast<unsigned long long>(c.inPackets),
              static_cast<unsigned long long>(c.feedbackPackets), static_cast<unsigned long long>(c.rejectedPackets));
  std::printf("frames             received %llu, played %llu, captured %llu\n",
              static_cast<unsigned long long>(c.framesIn), static_cast<unsigned long long>(c.framesPlayed),
              static_cast<unsigned long long>(c.framesOut));
  std::printf("playback buffer    %u of %u frames; underruns %llu (%llu frames), overruns %llu (%llu frames)\n",
              c.bufferLevel, c.bufferCapacity, static_cast<unsigned long long>(c.underruns),
              static_cast<unsigned long long>(c.underrunFrames), static_cast<unsigned long long>(c.overruns),
              static_cast<unsigned long long>(c.overrunFrames));
  std::printf("capture overruns   %llu\n", static_cast<unsigned long long>(c.captureOverruns));
  std::printf("device commands    %zu\n", commands);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Runs the emulated Ruvo Kel interface with a reference host streaming playback and capture, "
      "for a span of device time, and prints its counters."};
  uint32_t rate = 48000;
  double drift = 0.0;
  double seconds = 10.0;
  std::string input1 = "silence";
  std::string input2 = "silence";
  std::string outputWav;
  std::string captureWav;
  double playbackSine = 0.0;
  bool ignoreFeedback = false;
  std::string loopback = "hardware";
  int monitorDb = -1;
  bool monitorOff = false;
  bool monitorRecord = false;
  app.add_option("--rate", rate, "sampling frequency, Hz")
      ->check(CLI::IsMember({44100, 48000, 88200, 96000, 176400, 192000}));
  app.add_option("--drift", drift, "crystal error of the device clock, ppm");
  app.add_option("--seconds", seconds, "device time to run, s")->check(CLI::PositiveNumber);
  app.add_option("--input1", input1, "input 1 source: silence, sine:FREQ[:AMP], wav:PATH[:CHANNEL]");
  app.add_option("--input2", input2, "input 2 source, as --input1");
  app.add_option("--output-wav", outputWav, "record the six line outputs into this WAV file");
  app.add_option("--capture-wav", captureWav, "record the six capture channels the host receives");
  app.add_option("--playback-sine", playbackSine, "the host plays a sine of this frequency on all outputs (Hz)");
  app.add_flag("--ignore-feedback", ignoreFeedback, "the host sends at the nominal rate");
  app.add_option("--loopback", loopback, "capture 5/6 source")->check(CLI::IsMember({"hardware", "virtual"}));
  app.add_option("--monitor-db", monitorDb, "direct monitoring attenuation, dB")->check(CLI::Range(0, 110));
  app.add_flag("--monitor-off", monitorOff, "no direct monitoring on outputs 1/2");
  app.add_flag("--monitor-record", monitorRecord, "the monitoring mix on capture 3/4");
  CLI11_PARSE(app, argc, argv);

  RuvoDevice device;
  std::string error;
  for (auto [index, sourceText] : {std::pair<unsigned, std::string>{0, input1}, {1, input2}}) {
    std::shared_ptr<SignalSource> source;
    try {
      source = MakeSource(sourceText, error);
    } catch (const std::exception&) {
      error = "cannot read the numbers in '" + sourceText + "'";
    }
    if (!source) {
      std::fprintf(stderr, "ruvo-device-run: input %u: %s\n", index + 1, error.c_str());
      return 2;
    }
    device.SetInputSource(index, source);
  }
  std::shared_ptr<WavFileSink> outputSink;
  if (!outputWav.empty()) {
    outputSink = std::make_shared<WavFileSink>(outputWav);
    device.SetOutputSink(outputSink);
  }
  device.SetDriftPpm(drift);
  if (!ReferenceHost::StartStreaming(device, rate)) {
    std::fprintf(stderr, "ruvo-device-run: the device refused to start streaming\n");
    return 1;
  }
  ReferenceHost::SendCommand(device, monitorRecord ? kCmdMonitorRecordOn : kCmdMonitorRecordOff);
  ReferenceHost::SendCommand(device, monitorOff ? kCmdMonitorOutputOff : kCmdMonitorOutputOn);
  ReferenceHost::SendCommand(device, static_cast<uint8_t>(monitorDb < 0 ? 0 : monitorDb));
  ReferenceHost::SendCommand(device, loopback == "virtual" ? kCmdLoopbackVirtual : kCmdLoopbackHardware);

  ReferenceHost host(device, rate, !ignoreFeedback);
  if (playbackSine > 0.0) {
    host.playback = [&](uint64_t n) {
      Frame frame;
      frame.fill(SineSource::Expected(playbackSine, 0.5, n, rate));
      return frame;
    };
  }
  std::unique_ptr<WavFileSink> captureSink;
  if (!captureWav.empty()) {
    captureSink = std::make_unique<WavFileSink>(captureWav);
    host.onCapture = [&](const Frame& frame) { captureSink->Write(frame, rate); };
  }

  const auto total = static_cast<uint64_t>(std::llround(seconds * kMicroframesPerSecond));
  for (uint64_t done = 0; done < total;) {
    const uint64_t step = std::min<uint64_t>(kMicroframesPerSecond, total - done);
    host.Run(step);
    done += step;
    PrintProgress(done / kMicroframesPerSecond, device.Counters());
  }
  if (outputSink)
    outputSink->Close();
  if (captureSink)
    captureSink->Close();
  for (const WavFileSink* sink : {outputSink.get(), captureSink.get()}) {
    if (sink != nullptr && sink->failed())
      std::fprintf(stderr, "ruvo-device-run: WAV file: %s\n", sink->error().c_str());
  }
  PrintSummary(device.Counters(), device.Commands().size());
  return 0;
}
