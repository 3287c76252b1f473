// ruvokel-asio as a new user runs it: on a state folder of its own (the product installs itself at
// the machine's first boot), what list and info print, and the exit codes of what goes wrong.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "glitch_detector.h"
#include "output_sink.h"
#include "signal_source.h"
#include "support/run_program.h"
#include "support/temp_folder.h"

namespace asiotest {
namespace {

using HostRun = testsupport::ProgramRun;
using testsupport::RunProgram;

HostRun RunHost(const std::string& arguments) { return RunProgram(RUVOKEL_ASIO, arguments); }

TEST(HostProgram, ListsAndDescribesTheInstalledDriverAndSaysWhatIsWrong) {
  testsupport::TempFolder state("ruvo-asio-host");
  const std::string stateOption = "--state " + state.Path().string();
  struct Case {
    const char* arguments;
    int exitCode;
    std::vector<const char*> shows;
  };
  const Case cases[] = {
      {"--help", 0, {"list", "info", "play", "record"}},
      {"", 106, {"A subcommand is required"}},
      {"list", 0, {"Ruvo ASIO DRIVER", "{A45B5745-3C9D-4FFD-BCDE-10F29A329021}", "RuvoKelMAsio.so"}},
      {"info",
       0,
       {"Ruvo ASIO DRIVER, version 2", "inputs: 6", "In Ruvo 1/2:L", "Out Ruvo 5/6:R", "latencies: input 448 frames",
        "buffer sizes: 32 to 2048 frames, powers of two, preferred 256", "sample rate: 48000 Hz",
        "sample rates: 44100 48000 88200 96000 176400 192000", "0  Ruvo Clock (current)"}},
      {"info --unplugged", 2, {"no hardware!?", "no device: is the machine running and the interface plugged in?"}},
      {"info --driver Nobody", 3, {"no ASIO driver \"Nobody\" is installed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const std::string arguments = std::string(c.arguments).rfind("--help", 0) == 0 || *c.arguments == 0
                                      ? c.arguments
                                      : stateOption + " " + c.arguments;
    const HostRun run = RunHost(arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    for (const char* text : c.shows)
      EXPECT_NE(run.output.find(text), std::string::npos) << "missing \"" << text << "\" in:\n" << run.output;
  }
}

// With a machine running on the state folder, list and info are served by it (the interface
// unplugged there is seen as gone); play and record boot a machine of their own.
TEST(HostProgram, ListAndInfoUseTheRunningMachine) {
  testsupport::TempFolder state("ruvo-asio-shared");
  const std::string stateOption = "--state " + state.Path().string() + " ";
  const HostRun started = RunProgram(RUVOKEL_MACHINE, stateOption + "start");
  ASSERT_EQ(started.exitCode, 0) << started.output;
  // Stopped however the test ends, so no machine outlives it.
  const std::unique_ptr<const std::string, void (*)(const std::string*)> stopper(
      &stateOption, [](const std::string* option) { RunProgram(RUVOKEL_MACHINE, *option + "stop"); });
  const HostRun info = RunHost(stateOption + "info");
  EXPECT_EQ(info.exitCode, 0) << info.output;
  EXPECT_NE(info.output.find("on the running machine at"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("inputs: 6"), std::string::npos) << info.output;
  ASSERT_EQ(RunProgram(RUVOKEL_MACHINE, stateOption + "unplug").exitCode, 0);
  const HostRun gone = RunHost(stateOption + "info");
  EXPECT_EQ(gone.exitCode, 2) << gone.output;
}

// latency plays a click on output 1 and finds it on input 5, where the interface loops outputs 1/2
// back: the row holds the measured and the reported round trip, and the exit code says whether the
// first exceeded the second. A buffer size the driver refuses is said so.
TEST(HostProgram, LatencyFindsTheClickOnTheLoopbackAndComparesItWithTheReportedLatency) {
  testsupport::TempFolder state("ruvo-asio-latency");
  const std::string stateOption = "--state " + state.Path().string() + " ";
  const HostRun run = RunHost(stateOption + "latency --buffers 256 --rates 48000");
  long rate = 0;
  long bufferSize = 0;
  long measured = -1;
  long reported = -1;
  const size_t row = run.output.find("   48000    256");
  ASSERT_NE(row, std::string::npos) << run.output;
  ASSERT_EQ(std::sscanf(run.output.c_str() + row, "%ld %ld %ld (%*f ms) %ld", &rate, &bufferSize, &measured, &reported),
            4)
      << run.output;
  EXPECT_EQ(reported, 1984) << "448 in, 1536 out at 48 kHz";
  EXPECT_GE(measured, bufferSize) << "a click cannot come back within the period it was handed out in";
  EXPECT_EQ(run.exitCode, measured <= reported ? 0 : 4) << run.output;

  const HostRun refused = RunHost(stateOption + "latency --buffers 100 --rates 48000");
  EXPECT_EQ(refused.exitCode, 1) << refused.output;
  EXPECT_NE(refused.output.find("refused the buffer size"), std::string::npos) << refused.output;
}

// Channel `channel` of a WAV file, whole (empty when unreadable).
std::vector<int32_t> Samples(const std::string& path, unsigned channel) {
  std::string error;
  auto file = ruvo::device::WavFileSource::Open(path, channel, &error);
  std::vector<int32_t> samples;
  for (size_t n = 0; file != nullptr && n < file->frames(); ++n)
    samples.push_back(file->Next(48000));
  return samples;
}

// The loudest sample of a WAV file's first channel, as a fraction of full scale (-1 when unreadable).
double Peak(const std::string& path, size_t* frames) {
  const std::vector<int32_t> samples = Samples(path, 0);
  if (samples.empty())
    return -1.0;
  *frames = samples.size();
  double peak = 0.0;
  for (int32_t sample : samples)
    peak = std::max(peak, std::abs(static_cast<double>(sample)) / 2147483648.0);
  return peak;
}

TEST(HostProgram, PlaysAToneAndASoundFileThroughTheDriverToTheDevicesOutputs) {
  testsupport::TempFolder state("ruvo-asio-play");
  const std::string stateOption = "--state " + (state.Path() / "state").string();
  const std::string tone = (state.Path() / "tone.wav").string();
  const HostRun played = RunHost(stateOption + " play --seconds 1 --frequency 1000 --device-out " + tone);
  ASSERT_EQ(played.exitCode, 0) << played.output;
  EXPECT_NE(played.output.find("playing: "), std::string::npos) << played.output;
  EXPECT_NE(played.output.find("played "), std::string::npos) << played.output;
  size_t frames = 0;
  const double tonePeak = Peak(tone, &frames);
  EXPECT_GT(frames, 24000u) << "half a second at least reached the outputs";
  EXPECT_NEAR(tonePeak, 0.5, 0.02) << "the tone at half scale";

  // The recording played back as a file.
  const std::string again = (state.Path() / "again.wav").string();
  const HostRun file = RunHost(stateOption + " play " + tone + " --seconds 1 --device-out " + again);
  ASSERT_EQ(file.exitCode, 0) << file.output;
  EXPECT_NEAR(Peak(again, &frames), tonePeak, 0.02);

  const HostRun missing = RunHost(stateOption + " play " + (state.Path() / "none.wav").string());
  EXPECT_EQ(missing.exitCode, 1) << missing.output;
  const HostRun badSize = RunHost(stateOption + " play --seconds 0.2 --buffer 100");
  EXPECT_EQ(badSize.exitCode, 1) << badSize.output;
  EXPECT_NE(badSize.output.find("createBuffers refused 100 frames"), std::string::npos) << badSize.output;
}

// A file of noise (every sample distinct from silence) played through the driver comes out of
// the device's outputs unchanged, at 24 bits: from its second period (the stream's first may
// meet an output ring the USB driver already found empty) to the last sample played, each one is
// the file's, in order, the file looping. Periods of 1024 frames, so that a busy build host does
// not make the stream glitch.
TEST(HostProgram, AFilePlayedReachesTheOutputsSampleForSample) {
  constexpr int kBuffer = 1024;
  constexpr size_t kFileFrames = 48000;
  testsupport::TempFolder state("ruvo-asio-exact");
  const std::string noise = (state.Path() / "noise.wav").string();
  std::vector<int32_t> played(kFileFrames);
  {
    std::mt19937 random(20261214);
    std::uniform_int_distribution<int32_t> value(1, (1 << 23) - 1);
    ruvo::device::WavFileSink file(noise);
    for (int32_t& sample : played) {
      sample = static_cast<int32_t>(static_cast<uint32_t>(random() % 2 == 0 ? value(random) : -value(random)) << 8);
      file.Write(ruvo::device::Frame{sample}, 48000);
    }
    file.Close();
    ASSERT_FALSE(file.failed()) << file.error();
  }
  const std::string outputs = (state.Path() / "outputs.wav").string();
  const HostRun run = RunHost("--state " + (state.Path() / "state").string() + " play " + noise +
                              " --seconds 1.5 --buffer " + std::to_string(kBuffer) + " --device-out " + outputs);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  for (unsigned channel : {0u, 1u}) {
    SCOPED_TRACE(channel);
    const std::vector<int32_t> out = Samples(outputs, channel);
    const auto second = std::search(out.begin(), out.end(), played.begin() + kBuffer, played.begin() + kBuffer + 32);
    ASSERT_NE(second, out.end()) << "the file's second period never reached the outputs";
    const auto lastPlayed = std::find_if(out.rbegin(), out.rend(), [](int32_t s) { return s != 0; }).base();
    ASSERT_GT(lastPlayed - second, static_cast<ptrdiff_t>(kFileFrames)) << "a whole pass of the file";
    size_t differ = 0;
    size_t firstDiffer = 0;
    for (auto at = second; at != lastPlayed; ++at) {
      const size_t n = static_cast<size_t>(at - second);
      if (*at != played[(kBuffer + n) % kFileFrames] && differ++ == 0)
        firstDiffer = n;
    }
    EXPECT_EQ(differ, 0u) << "first at " << firstDiffer << " frames after the file's second period";
  }
}

TEST(HostProgram, RecordsTheDevicesInputThroughTheDriver) {
  testsupport::TempFolder state("ruvo-asio-record");
  const std::string stateOption = "--state " + (state.Path() / "state").string();
  struct Case {
    const char* input;
    double peak;
  };
  for (const Case& c : {Case{"sine:1000:0.25", 0.25}, Case{"silence", 0.0}}) {
    SCOPED_TRACE(c.input);
    const std::string file = (state.Path() / "in.wav").string();
    const HostRun run = RunHost(stateOption + " record " + file + " --seconds 1 --input " + c.input);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("recorded 48000 frames"), std::string::npos) << run.output;
    size_t frames = 0;
    EXPECT_NEAR(Peak(file, &frames), c.peak, 0.01);
    EXPECT_EQ(frames, 48000u);
  }
  EXPECT_EQ(RunHost(stateOption + " record " + (state.Path() / "x.wav").string() + " --input nothing").exitCode, 1);

  // A recording of the device's tone has no discontinuity (a lost, repeated or stale period).
  const std::string tone = (state.Path() / "tone.wav").string();
  const HostRun run = RunHost(stateOption + " record " + tone + " --seconds 2 --buffer 1024 --input sine:997:0.5");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::vector<int32_t> recorded = Samples(tone, 0);
  ASSERT_EQ(recorded.size(), 96000u);
  ruvo::hosts::GlitchDetector check(997.0, 0.5, 48000.0);
  check.Feed(recorded.data(), recorded.size());
  EXPECT_TRUE(check.Locked());
  EXPECT_EQ(check.Glitches(), 0u) << "first at frame " << (check.GlitchFrames().empty() ? 0 : check.GlitchFrames()[0]);
}

// duplex --check plays a 997 Hz tone on outputs 1/2 and checks it where the interface loops it back
// (inputs 5/6) while recording them: a clean run finds no glitch, and a period of the tone skipped
// on purpose at 1 s is found on the checked input one round trip later. Periods of 1024 frames, so
// that a busy build host does not make the stream itself glitch.
TEST(HostProgram, DuplexCheckFindsNoGlitchOnACleanStreamAndThePeriodSkipped) {
  testsupport::TempFolder state("ruvo-asio-duplex");
  const std::string stateOption = "--state " + (state.Path() / "state").string();
  const std::string recording = (state.Path() / "loop.wav").string();
  const HostRun clean = RunHost(stateOption + " duplex " + recording + " --check --seconds 2 --buffer 1024");
  EXPECT_EQ(clean.exitCode, 0) << clean.output;
  EXPECT_NE(clean.output.find("duplex: 2."), std::string::npos) << "progress:\n" << clean.output;
  EXPECT_NE(clean.output.find("check: 0 glitches (input 5: 0, input 6: 0)"), std::string::npos) << clean.output;
  EXPECT_NE(clean.output.find("round trip: "), std::string::npos) << clean.output;
  EXPECT_NE(clean.output.find(" missed wake-ups"), std::string::npos) << clean.output;
  size_t frames = 0;
  EXPECT_NEAR(Peak(recording, &frames), 0.5, 0.01) << "the tone came back at the level played";
  EXPECT_GE(frames, 96000u);

  const HostRun skipped = RunHost(stateOption + " duplex --check --seconds 2 --buffer 1024 --inputs 5 --drop-at 1");
  EXPECT_EQ(skipped.exitCode, 5) << skipped.output;
  long trip = -1;
  const size_t tripLine = skipped.output.find("round trip: ");
  ASSERT_NE(tripLine, std::string::npos) << skipped.output;
  ASSERT_EQ(std::sscanf(skipped.output.c_str() + tripLine, "round trip: %ld", &trip), 1);
  const long skippedAt = 46 * 1024 + trip;  // the period of 1 s at 48 kHz (46 x 1024 frames), after its round trip
  bool found = false;
  for (size_t line = skipped.output.find("glitch on input 5 at "); line != std::string::npos;
       line = skipped.output.find("glitch on input 5 at ", line + 1)) {
    long frame = -1;
    ASSERT_EQ(std::sscanf(skipped.output.c_str() + line, "glitch on input 5 at %*f s (frame %ld)", &frame), 1);
    found = found || std::labs(frame - skippedAt) <= 1;
  }
  EXPECT_TRUE(found) << "no glitch at frame " << skippedAt << " in:\n" << skipped.output;

  const HostRun wrong = RunHost(stateOption + " duplex --check --outputs 3,4 --seconds 0.2");
  EXPECT_EQ(wrong.exitCode, 1) << wrong.output;
  EXPECT_NE(wrong.output.find("--check plays its own tone on outputs 1 and 2"), std::string::npos) << wrong.output;
}
}  // namespace
}  // namespace asiotest
