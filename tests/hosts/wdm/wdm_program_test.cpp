// ruvokel-wdm as a user runs it, each run a process of its own with its own machine on a fresh
// state folder: `list` shows the six endpoints with their friendly names; a tone played on speaker
// endpoint 2 leaves the interface on outputs 3 and 4, sample for sample; a recording from
// microphone endpoint 1 holds what the interface's inputs 1 and 2 hear, one from microphone
// endpoint 3 the tone speaker endpoint 1 plays meanwhile (the interface's loopback); a wrong
// command line ends with exit code 2 and a message that says what to do. The streams poll their
// position, so that a busy test machine delays them (silence) but never has them skip or repeat a
// sample.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "signal_source.h"
#include "support/run_program.h"
#include "support/temp_folder.h"

namespace {

using Outcome = testsupport::ProgramRun;

class WdmProgram : public ::testing::Test {
 protected:
  Outcome Start(const std::string& arguments) {
    return testsupport::RunProgram(RUVOKEL_WDM, "--state " + state_.Path().string() + " " + arguments);
  }
  std::string File(const std::string& name) const { return (files_.Path() / name).string(); }

  testsupport::TempFolder state_{"ruvo-wdm-state"};
  testsupport::TempFolder files_{"ruvo-wdm-files"};
};

struct Sound {
  int channels = 0;
  int rate = 0;
  std::vector<int32_t> samples;  // interleaved, left-justified
};

Sound ReadWav(const std::string& path) {
  Sound sound;
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    ADD_FAILURE() << "cannot read " << path;
    return sound;
  }
  sound.channels = info.channels;
  sound.rate = info.samplerate;
  sound.samples.resize(static_cast<size_t>(info.frames * info.channels));
  sf_readf_int(file, sound.samples.data(), info.frames);
  sf_close(file);
  return sound;
}

TEST_F(WdmProgram, ListShowsTheSixEndpointsWithTheirFriendlyNames) {
  const Outcome run = Start("list");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const char* lines[] = {
      "WaveSpeaker1  render   Speakers 1/2 (Ruvo Kel)\n", "WaveSpeaker2  render   Line 3/4 (Ruvo Kel)\n",
      "WaveSpeaker3  render   Line 5/6 (Ruvo Kel)\n",     "WaveMic1      capture  Line In 1/2 (Ruvo Kel)\n",
      "WaveMic2      capture  Line 3/4 (Ruvo Kel)\n",     "WaveMic3      capture  Line 5/6 (Ruvo Kel)\n"};
  size_t at = 0;
  for (const char* line : lines) {
    const size_t found = run.output.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: '" << line << "' in:\n" << run.output;
    at = found;
  }
  for (const char* jack : {"    jack: Speakers 1/2, speaker\n", "    jack: Line In 1/2, line connector\n"}) {
    EXPECT_NE(run.output.find(jack), std::string::npos) << "missing '" << jack << "' in:\n" << run.output;
  }
  EXPECT_NE(run.output.find("    formats now: 48000 Hz, 2 ch, 16-bit; 48000 Hz, 2 ch, 24-bit in 32\n"),
            std::string::npos)
      << run.output;
}

// How many frames of `sound` carry the program's tone (997 Hz, -6 dBFS) on `channel` and the next,
// in sequence, while every other channel is silent. Tone sample 0 is silence: the first sound is
// sample 1. Frames of silence in between are the interface waiting for audio (a busy test
// machine); after them the tone goes on where it stopped. 0 after the first wrong frame.
uint64_t ToneFrames(const Sound& sound, int channel) {
  const double amplitude = std::pow(10.0, -6.0 / 20.0);
  auto tone = [&](uint64_t n) { return ruvo::device::SineSource::Expected(997.0, amplitude, n, 48000); };
  uint64_t next = 1;
  uint64_t heard = 0;
  const size_t frames = sound.samples.size() / static_cast<size_t>(sound.channels);
  for (size_t f = 0; f < frames; ++f) {
    const int32_t* frame = &sound.samples[f * static_cast<size_t>(sound.channels)];
    for (int other = 0; other < sound.channels; ++other) {
      if (other != channel && other != channel + 1 && frame[other] != 0) {
        ADD_FAILURE() << "channel " << other + 1 << " is not silent at frame " << f;
        return 0;
      }
    }
    if (frame[channel] == 0 && frame[channel + 1] == 0) {
      next += heard > 0 && tone(next) == 0 ? 1 : 0;  // the tone's own zero crossing on a sample
      continue;
    }
    if (frame[channel] != tone(next) || frame[channel + 1] != tone(next)) {
      ADD_FAILURE() << "frame " << f << " is not tone sample " << next;
      return 0;
    }
    ++next;
    ++heard;
  }
  return heard;
}

TEST_F(WdmProgram, ToneOnSpeaker2LeavesOnOutputs3And4) {
  const Outcome run =
      Start("play speaker2 --tone 997 --level -6 --seconds 1.5 --polled --device-out " + File("out.wav"));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("playing to WaveSpeaker2 (Line 3/4 (Ruvo Kel))"), std::string::npos) << run.output;
  const Sound out = ReadWav(File("out.wav"));
  ASSERT_EQ(out.channels, 6);
  ASSERT_EQ(out.rate, 48000);
  EXPECT_GE(ToneFrames(out, 2), 48000u) << "at least a second of the tone on outputs 3/4";
}

// The interface loops outputs 1/2 back into its capture channels 5/6, microphone endpoint 3.
TEST_F(WdmProgram, RecordingFromMic3HoldsTheToneSpeaker1Plays) {
  const Outcome run = Start("record mic3 " + File("loop.wav") + " --play speaker1 --tone 997 --seconds 1.5 --polled");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const Sound loop = ReadWav(File("loop.wav"));
  ASSERT_EQ(loop.channels, 2);
  EXPECT_GE(ToneFrames(loop, 0), 48000u) << "at least a second of the tone";
}

// A stereo file of distinct, never silent samples, which the interface's inputs play in a loop.
std::vector<int32_t> WriteInputFile(const std::string& path, int frames) {
  std::vector<int32_t> samples;
  for (int f = 0; f < frames; ++f) {
    samples.push_back(static_cast<int32_t>(static_cast<uint32_t>(0x100000 + 7 * f) << 8));
    samples.push_back(static_cast<int32_t>(static_cast<uint32_t>(-0x200000 - 5 * f) << 8));
  }
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(file, nullptr);
  if (file != nullptr) {
    sf_writef_int(file, samples.data(), frames);
    sf_close(file);
  }
  return samples;
}

TEST_F(WdmProgram, RecordingFromMic1HoldsWhatInputs1And2Hear) {
  constexpr int kInputFrames = 4800;
  const std::vector<int32_t> input = WriteInputFile(File("in.wav"), kInputFrames);
  const Outcome run =
      Start("record mic1 " + File("take.wav") + " --seconds 1.5 --polled --bits 24 --input1 wav:" + File("in.wav") +
            ":0 --input2 wav:" + File("in.wav") + ":1");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const Sound take = ReadWav(File("take.wav"));
  ASSERT_EQ(take.channels, 2);
  size_t f = 0;
  while (f < take.samples.size() / 2 && take.samples[2 * f] == 0) {
    ++f;  // what the ring held before the first captured block
  }
  ASSERT_GE(take.samples.size() / 2 - f, 48000u) << "at least a second recorded";
  int position = -1;
  for (int k = 0; k < kInputFrames && position < 0; ++k) {
    position = input[2 * static_cast<size_t>(k)] == take.samples[2 * f] ? k : -1;
  }
  ASSERT_GE(position, 0) << "the recording does not start with a sample of input 1";
  for (; f < take.samples.size() / 2; ++f, position = (position + 1) % kInputFrames) {
    ASSERT_EQ(take.samples[2 * f], input[2 * static_cast<size_t>(position)]) << "input 1, recorded frame " << f;
    ASSERT_EQ(take.samples[2 * f + 1], input[2 * static_cast<size_t>(position) + 1]) << "input 2, recorded frame " << f;
  }
}

struct BadCase {
  const char* name;
  const char* arguments;
  const char* says;
};

class BadArguments : public WdmProgram, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadArguments, EndWithExitCode2AndSayWhatToDo) {
  const BadCase c = GetParam();
  const Outcome run = Start(c.arguments);
  EXPECT_EQ(run.exitCode, 2) << run.output;
  EXPECT_NE(run.output.find(c.says), std::string::npos) << "missing '" << c.says << "' in:\n" << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadArguments,
    ::testing::Values(
        BadCase{"NoCommand", "", "A subcommand is required"},
        BadCase{"UnknownCommand", "dance", "unknown command 'dance': the commands are list, play and record"},
        BadCase{"NoEndpoint", "play --tone 440", "endpoint is required"},
        BadCase{"UnknownEndpoint", "play speaker9 --seconds 0.1",
                "no endpoint 'speaker9'; the endpoints are WaveSpeaker1 WaveSpeaker2 WaveSpeaker3 WaveMic1"},
        BadCase{"PlayToAMicrophone", "play mic2 --seconds 0.1", "WaveMic2 is a recording endpoint: use 'record'"},
        BadCase{"RecordFromASpeaker", "record speaker1 x.wav --seconds 0.1",
                "WaveSpeaker1 is a playback endpoint: use 'play'"},
        BadCase{"RecordWithoutFile", "record mic1", "file is required"},
        BadCase{"ToneAndFile", "play speaker1 --tone 440 --file /etc/hostname", "excludes"},
        BadCase{"MissingFile", "play speaker1 --file /nonexistent.wav", "File does not exist"},
        BadCase{"WidthTheDeviceHasNot", "play speaker1 --bits 20", "--bits"},
        BadCase{"ToneAboveHearing", "play speaker1 --tone 30000", "--tone"},
        BadCase{"UnknownInputSource", "record mic1 x.wav --input1 noise", "input 1: unknown source 'noise'"}),
    [](const ::testing::TestParamInfo<BadCase>& param) { return param.param.name; });

TEST_F(WdmProgram, HelpOfEveryCommandExitsZero) {
  for (const char* arguments : {"--help", "list --help", "play --help", "record --help"}) {
    const Outcome run = Start(arguments);
    EXPECT_EQ(run.exitCode, 0) << arguments << ":\n" << run.output;
    EXPECT_NE(run.output.find("Usage:"), std::string::npos) << arguments << ":\n" << run.output;
  }
}

}  // namespace
