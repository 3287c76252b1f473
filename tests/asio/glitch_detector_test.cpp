// The check that duplex --check runs on the tone coming back: a table of streams, each a 997 Hz
// tone after some silence, clean or with one edit (periods lost, repeated, silent, one frame
// lost), fed in periods as the host receives them; the glitches it must find and where.
#include "glitch_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "signal_source.h"

namespace asiotest {
namespace {

using ruvo::device::SineSource;
using ruvo::hosts::GlitchDetector;

constexpr double kTone = 997.0;
constexpr double kPlayed = 0.5;

enum class Edit { None, Drop, Repeat, Silence };

struct Case {
  const char* name;
  uint32_t rate;
  double heard;  // the amplitude that comes back
  Edit edit;
  size_t at;      // frame of the received stream where the edit starts
  size_t length;  // frames the edit covers
  std::vector<size_t> glitchesAt;
};

// `silence` frames of nothing, then the tone as played, with the edit applied at `at`.
std::vector<int32_t> Received(const Case& c, size_t silence, size_t frames) {
  std::vector<int32_t> out(frames, 0);
  uint64_t played = 0;  // the tone's sample index
  for (size_t n = silence; n < frames; ++n) {
    if (n == c.at && c.edit == Edit::Drop)
      played += c.length;
    if (n == c.at && c.edit == Edit::Repeat)
      played -= c.length;
    const bool silent = c.edit == Edit::Silence && n >= c.at && n < c.at + c.length;
    out[n] = silent ? 0 : SineSource::Expected(kTone, c.heard, played, c.rate);
    if (!silent)
      ++played;
  }
  return out;
}

TEST(GlitchDetector, FindsEachDiscontinuityOfTheToneAndNothingElse) {
  const Case cases[] = {
      {"clean at 48 kHz", 48000, 0.5, Edit::None, 0, 0, {}},
      {"clean at 192 kHz", 192000, 0.5, Edit::None, 0, 0, {}},
      {"clean at 44.1 kHz, quieter than played", 44100, 0.2, Edit::None, 0, 0, {}},
      {"a period of 64 lost", 48000, 0.5, Edit::Drop, 20000, 64, {20000}},
      {"a period of 32 lost at 192 kHz", 192000, 0.5, Edit::Drop, 30001, 32, {30001}},
      {"one frame lost at 192 kHz", 192000, 0.5, Edit::Drop, 25000, 1, {25000}},
      {"a period of 256 played twice", 48000, 0.5, Edit::Repeat, 12800, 256, {12800}},
      {"a silent period of 128", 48000, 0.5, Edit::Silence, 16384, 128, {16384, 16512}},
      {"lost before the check has locked on", 48000, 0.5, Edit::Drop, 620, 64, {}},
  };
  constexpr size_t kSilence = 600;  // the round trip before the tone arrives
  constexpr size_t kFrames = 40000;
  constexpr size_t kPeriod = 64;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int32_t> stream = Received(c, kSilence, kFrames);
    GlitchDetector detector(kTone, kPlayed, c.rate);
    for (size_t n = 0; n < stream.size(); n += kPeriod)
      detector.Feed(stream.data() + n, std::min(kPeriod, stream.size() - n));
    EXPECT_TRUE(detector.Locked());
    EXPECT_EQ(detector.Frames(), kFrames);
    ASSERT_EQ(detector.Glitches(), c.glitchesAt.size());
    for (size_t k = 0; k < c.glitchesAt.size(); ++k) {
      // The jump shows in the sample where it is, or (at a phase where both sides meet) the next.
      EXPECT_GE(detector.GlitchFrames()[k], c.glitchesAt[k]);
      EXPECT_LE(detector.GlitchFrames()[k], c.glitchesAt[k] + 1);
    }
  }
}

// The smallest jump: one frame lost at 192 kHz, where consecutive samples differ least. Where the
// loss falls in the tone's cycle decides how large the jump looks; every place in one cycle.
TEST(GlitchDetector, OneFrameLostAt192kHzIsFoundWhereverItFallsInTheCycle) {
  constexpr uint32_t kRate = 192000;
  const auto cycle = static_cast<size_t>(kRate / kTone) + 1;
  for (size_t offset = 0; offset < cycle; ++offset) {
    SCOPED_TRACE(offset);
    const size_t at = 2000 + offset;
    const std::vector<int32_t> stream = Received({"", kRate, 0.5, Edit::Drop, at, 1, {}}, 600, 4000);
    GlitchDetector detector(kTone, kPlayed, kRate);
    detector.Feed(stream.data(), stream.size());
    ASSERT_EQ(detector.Glitches(), 1u);
    EXPECT_LE(detector.GlitchFrames()[0] - at, 1u);
  }
}

TEST(GlitchDetector, NeverLocksWithoutTheTone) {
  GlitchDetector detector(kTone, kPlayed, 48000);
  std::vector<int32_t> silence(48000, 0);
  detector.Feed(silence.data(), silence.size());
  std::vector<int32_t> otherTone(4800);
  for (size_t n = 0; n < otherTone.size(); ++n)
    otherTone[n] = SineSource::Expected(440.0, kPlayed, n, 48000);
  detector.Feed(otherTone.data(), otherTone.size());
  EXPECT_FALSE(detector.Locked());
  EXPECT_EQ(detector.Glitches(), 0u);
}

}  // namespace
}  // namespace asiotest
