// ruvokel-demo run for one second of real time: it exits 0 and its output shows a progress line
// and the teardown report; a rate and period given to it are set through the USB driver, which
// stores them in the state folder, so the next run on that folder starts with them.
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "machine.h"
#include "registry_store.h"
#include "support/run_program.h"
#include "support/temp_folder.h"

namespace {

using RunResult = testsupport::ProgramRun;

// Runs the program named by RUVOKEL_DEMO with the whole argument string; each test reads only
// exitCode and output from the result.
RunResult RunDemo(const std::string& arguments) { return testsupport::RunProgram(RUVOKEL_DEMO, arguments); }

TEST(Demo, OneSecondRunShowsProgressAndACleanTeardown) {
  testsupport::TempFolder state{"ruvo-machine"};
  const RunResult run = RunDemo("--seconds 1 --state " + state.Path().string());
  EXPECT_EQ(run.exitCode, 0) << run.output;
  // Each string is looked for anywhere in the output, not as a whole line. The doubled backslash
  // matches one literal backslash after the hardware id, and the strings ending in "\n" must end a
  // line.
  for (const char* line : {"started it on USB\\VID_1209&PID_4B52\\", "[  1 s] rate ", " packets/request | frames out ",
                           "teardown: driver module unloaded\n", "teardown: isochronous requests outstanding: 0\n",
                           "totals: playback 0x01", "clean teardown"}) {
    EXPECT_NE(run.output.find(line), std::string::npos) << "missing '" << line << "' in:\n" << run.output;
  }
  // With --seconds 1 the progress lines must stop at the first second, so a "[  2 s]" line means
  // the run went on past the time it was given.
  EXPECT_EQ(run.output.find("[  2 s]"), std::string::npos) << run.output;
}

TEST(Demo, WaveRtRunPlaysTheToneThroughTheAudioEngineAndTheWaveRtDriver) {
  testsupport::TempFolder state{"ruvo-machine"};
  const RunResult run = RunDemo("--wavert --seconds 1 --state " + state.Path().string());
  EXPECT_EQ(run.exitCode, 0) << run.output;
  // The " differed" fragment comes from the same tone report that ToneReport parses. "WaveRT
  // driver module unloaded" is checked in place of the USB driver's teardown line.
  for (const char* line : {"the Windows audio engine plays 1000 Hz on \"Line 3/4 (Ruvo Kel)\"", "| tone via WaveRT: ",
                           "teardown: WaveRT driver module unloaded\n", " differed", "clean teardown"}) {
    EXPECT_NE(run.output.find(line), std::string::npos) << "missing '" << line << "' in:\n" << run.output;
  }
}

TEST(Demo, BadOptionFailsWithAMessage) {
  struct Case {
    const char* arguments;
    const char* message;
  };
  // Each case pairs an option value outside what the demo accepts with the message it must print.
  // The quoted bounds are the six rates and the 32 to 2048 frame range.
  const Case cases[] = {
      {"--input1 noise", "error: input 1: unknown source 'noise'"},
      {"--rate 22050", "--rate: 22050 not in {44100,48000,88200,96000,176400,192000}"},
      {"--buffer 16", "--buffer: Value 16 not in range 32 to 2048"},
  };
  for (const Case& c : cases) {
    const RunResult run = RunDemo(std::string("--seconds 1 ") + c.arguments);
    // A rejected option must make the exit code nonzero and put its message somewhere in the
    // output.
    EXPECT_NE(run.exitCode, 0) << c.arguments;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
  }
}

// The value named `name` in `key` or below it.
std::optional<ruvo::registry::Value> FindValue(const ruvo::registry::Store& store, const std::string& key,
                                               const std::string& name) {
  // Searches depth first: the key's own values come before any subkey, and subkeys are taken in
  // the order SubKeys lists them. Names are compared without regard to case, so "mixerruvokelm213"
  // would match too. The first match found is returned, even if the same name appears deeper or in
  // a later subkey.
  for (const auto& value : store.Values(key)) {
    if (strcasecmp(value.name.c_str(), name.c_str()) == 0) {
      return value;
    }
  }
  for (const std::string& subkey : store.SubKeys(key)) {
    // Builds the child's path by joining with a backslash, the separator every registry path in
    // these tests uses.
    if (auto value = FindValue(store, key + "\\" + subkey, name)) {
      return value;
    }
  }
  return std::nullopt;
}

// Reads four bytes at `offset` in host byte order. memcpy avoids an unaligned load. The caller
// must ensure offset + 4 <= size; the caller checks the size is 860 before any read.
uint32_t U32At(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// The demo's last word on the tone: frames played exactly as sent, and frames that differed.
std::optional<std::pair<unsigned long long, unsigned long long>> ToneReport(const std::string& output) {
  // Searching for "\ntone: " anchors the match at the start of a line. sscanf must fill both
  // numbers, or the report counts as absent. For example, "\ntone: 4000 frames played exactly as
  // the client sent them, 12 differed" gives {4000, 12}.
  const size_t at = output.find("\ntone: ");
  unsigned long long exact = 0;
  unsigned long long differed = 0;
  if (at == std::string::npos ||
      std::sscanf(output.c_str() + at, "\ntone: %llu frames played exactly as the client sent them, %llu differed",
                  &exact, &differed) != 2) {
    return std::nullopt;
  }
  return std::make_pair(exact, differed);
}

TEST(Demo, RateAndPeriodSetThroughTheDriverAreStoredAndComeBackOnTheNextRun) {
  testsupport::TempFolder state{"ruvo-machine"};
  const std::string stateOption = " --state " + state.Path().string();
  // Sets 96000 Hz and 64 frames, both inside the ranges the bad-option test quotes, so they differ
  // from whatever the demo starts with.
  const RunResult set = RunDemo("--seconds 1 --rate 96000 --buffer 64" + stateOption);
  ASSERT_EQ(set.exitCode, 0) << set.output;
  EXPECT_NE(set.output.find("[  1 s] rate 96000 Hz | B 64 frames | "), std::string::npos) << set.output;
  const auto tone = ToneReport(set.output);
  ASSERT_TRUE(tone.has_value()) << set.output;
  // At least one frame must have come through exactly, or the tone comparison below says nothing.
  EXPECT_GT(tone->first, 0u) << set.output;
  // A tone built at another rate than the device's would match in one frame of 96 at best.
  EXPECT_LT(tone->second, tone->first) << set.output;

  {
    // The store is opened from the file only after the demo has exited, and the block ends its
    // life before the second run starts.
    const auto store = ruvo::registry::Store::OpenFile(state.Path() / ruvo::machine::Machine::kRegistryFile);
    const auto stored =
        FindValue(*store, "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class", "MixerRUVOKELM213");
    ASSERT_TRUE(stored.has_value()) << "no settings record in " << store->File();
    EXPECT_EQ(stored->type, ruvo::registry::kBinary);
    // The record must be exactly 860 bytes. The rate sits as a 32-bit value at offset 0 and the
    // buffer frame count at offset 4.
    ASSERT_EQ(stored->data.size(), 860u);
    EXPECT_EQ(U32At(stored->data, 0), 96000u) << "rate";
    EXPECT_EQ(U32At(stored->data, 4), 64u) << "bufferFrames";
  }

  // No --rate or --buffer is given here, so 96000 Hz and 64 frames can only come from the record
  // stored by the first run.
  const RunResult again = RunDemo("--seconds 1" + stateOption);
  ASSERT_EQ(again.exitCode, 0) << again.output;
  EXPECT_NE(again.output.find("[  1 s] rate 96000 Hz | B 64 frames | "), std::string::npos) << again.output;
  // The stored settings must be in effect from the start; a message about plugging the interface
  // in again fails the test.
  EXPECT_EQ(again.output.find("plugging the interface in again"), std::string::npos) << again.output;
}

}  // namespace
