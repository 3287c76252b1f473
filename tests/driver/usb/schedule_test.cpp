// The playback packet schedule on its own: nominal packets per rate and what a feedback value does.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "transport/schedule.h"
#include "uac2.h"

namespace qentest {
namespace {

using ruvo::device::kDataMaxPacket;
using ruvo::device::kFrameBytes;

// Builds a zeroed engine, fills in the 18-byte frame size and the packets per request, then resets
// the playback schedule for the rate. Each test therefore starts from the nominal schedule with
// nothing carried over.
std::unique_ptr<StreamEngine> EngineAt(ULONG rate, ULONG packetsPerUrb = 8) {
  auto engine = std::make_unique<StreamEngine>();
  *engine = StreamEngine{};
  engine->playbackFrameBytes = kFrameBytes;
  engine->packetsPerUrb = packetsPerUrb;
  QenResetPlaybackSchedule(engine.get(), rate);
  return engine;
}

// One rate's expected nominal schedule: whole frames per microframe, the hertz left over, and
// every distinct packet size in bytes over a second. For 44100 Hz that is 44100 = 5 × 8000 + 4100,
// so packets of 5 × 18 = 90 and 6 × 18 = 108 bytes.
struct RateCase {
  ULONG rate;
  ULONG baseFrames;
  ULONG remainderHz;
  std::set<ULONG> packetBytes;
};

class NominalPackets : public ::testing::TestWithParam<RateCase> {};

TEST_P(NominalPackets, BaseRemainderAndPacketSizesOverOneSecond) {
  const RateCase expected = GetParam();
  auto engine = EngineAt(expected.rate);
  EXPECT_EQ(engine->baseFrames, expected.baseFrames);
  EXPECT_EQ(engine->remainderHz, expected.remainderHz);
  std::set<ULONG> sizes;
  ULONG frames = 0;
  // One packet per microframe for one second; sizes collects the distinct byte sizes and frames
  // the running total.
  for (ULONG packet = 0; packet < QEN_MICROFRAMES_PER_SECOND; ++packet) {
    const ULONG f = nextPacketFrames(engine.get());
    sizes.insert(f * kFrameBytes);
    frames += f;
  }
  EXPECT_EQ(sizes, expected.packetBytes);
  // A second of packets carries the rate, less the one frame still in the accumulator.
  EXPECT_LE(expected.rate - frames, 1u);
}

// Rates that divide evenly by 8000 give a zero remainder and a single packet size. The 44.1 kHz
// family leaves a remainder, so its packets alternate between base and base + 1 frames.
INSTANTIATE_TEST_SUITE_P(Rates, NominalPackets,
                         ::testing::Values(RateCase{44100, 5, 4100, {90, 108}}, RateCase{48000, 6, 0, {108}},
                                           RateCase{88200, 11, 200, {198, 216}}, RateCase{96000, 12, 0, {216}},
                                           RateCase{176400, 22, 400, {396, 414}}, RateCase{192000, 24, 0, {432}}));

TEST(Schedule, ARequestSumsItsPacketsAndTheNextOneContinuesTheAccumulator) {
  // 44100 Hz is chosen because its remainder makes the sixteen packets differ, so the sum is not
  // just sixteen equal sizes.
  auto engine = EngineAt(44100, 16);
  ULONG sum = 0;
  for (ULONG i = 0; i < 16; ++i)
    sum += engine->nextPacketFrames[i];
  EXPECT_EQ(engine->nextUrbFrames, sum);
  const ULONG accumulator = engine->scheduleAccumulator;
  // Scheduling the following request has to move the accumulator on from where these sixteen
  // packets left it.
  QenScheduleNextUrb(engine.get());
  EXPECT_NE(engine->scheduleAccumulator, accumulator);
}

// Feedback is frames per microframe in 16.16 fixed point: 0x58333 × 8000 >> 16 gives 44099 Hz,
// which is 5 frames and 4099 Hz left over.
TEST(Schedule, Feedback0x58333Gives44099HzWithoutResettingTheAccumulator) {
  auto engine = EngineAt(44100);
  // Three packets move the accumulator off its reset value, so the equality check below shows that
  // the feedback did not touch it.
  for (int i = 0; i < 3; ++i)
    nextPacketFrames(engine.get());
  const ULONG accumulator = engine->scheduleAccumulator;
  QenAdoptFeedback(engine.get(), 0x58333, kDataMaxPacket);
  EXPECT_EQ(engine->baseFrames, 5u);
  EXPECT_EQ(engine->remainderHz, 4099u);
  EXPECT_EQ(engine->lastFeedback, 0x58333u);
  EXPECT_EQ(engine->scheduleAccumulator, accumulator);
}

TEST(Schedule, AFeedbackValueBeyondWhatAPacketCanCarryIsNotBelieved) {
  auto engine = EngineAt(48000);
  QenAdoptFeedback(engine.get(), 0xFFFFFFFFu, kDataMaxPacket);  // about 65536 frames per microframe
  // A refused value leaves the 48000 Hz schedule of 6 frames and no remainder in place and records
  // no feedback.
  EXPECT_EQ(engine->baseFrames, 6u);
  EXPECT_EQ(engine->remainderHz, 0u);
  EXPECT_EQ(engine->lastFeedback, 0u);
  QenAdoptFeedback(engine.get(), 55u << 16, kDataMaxPacket);  // 56 frames of 18 bytes still fit 1024
  EXPECT_EQ(engine->baseFrames, 55u);
}

// The largest packet a feedback value asks for is base + 1 frames of 18 bytes; at 55 frames a
// microframe that is 56 frames, 1008 bytes.
enum FeedbackOutcome : ULONG { kRefused, kAdopted };

struct FeedbackLimitCase {
  ULONG value;
  ULONG maxPacketBytes;
  FeedbackOutcome outcome;
};

class FeedbackAtThePacketLimit : public ::testing::TestWithParam<FeedbackLimitCase> {};

TEST_P(FeedbackAtThePacketLimit, IsAdoptedWhenItsPacketsFitExactlyAndRefusedOneStepBeyond) {
  const FeedbackLimitCase c = GetParam();
  auto engine = EngineAt(48000);
  QenAdoptFeedback(engine.get(), c.value, c.maxPacketBytes);
  // The same 16.16 to hertz conversion, done in 64 bits so that a large value times 8000 cannot
  // wrap before the shift.
  const ULONG hz = static_cast<ULONG>((static_cast<ULONG64>(c.value) * QEN_MICROFRAMES_PER_SECOND) >> 16);
  const bool adopted = c.outcome == kAdopted;
  EXPECT_EQ(engine->lastFeedback, adopted ? c.value : 0u);
  // A refused value must leave the 48000 Hz schedule from EngineAt: 6 base frames and a remainder
  // of 0.
  EXPECT_EQ(engine->baseFrames, adopted ? hz / QEN_MICROFRAMES_PER_SECOND : 6u);
  EXPECT_EQ(engine->remainderHz, adopted ? hz % QEN_MICROFRAMES_PER_SECOND : 0u);
}

// 56 << 16 is 448000 Hz, or 56 base frames, so the largest packet is 57 × 18 = 1026 bytes against
// a 1008-byte limit.
INSTANTIATE_TEST_SUITE_P(
    Boundary, FeedbackAtThePacketLimit,
    ::testing::Values(FeedbackLimitCase{55u << 16, 56 * kFrameBytes, kAdopted},        // 56 frames fill the limit
                      FeedbackLimitCase{(56u << 16) - 1, 56 * kFrameBytes, kAdopted},  // 447999 Hz: still 55 + 1 frames
                      FeedbackLimitCase{56u << 16, 56 * kFrameBytes, kRefused},        // 57 frames: one frame over
                      FeedbackLimitCase{55u << 16, 56 * kFrameBytes - 1, kRefused}));  // the limit one byte short

}  // namespace
}  // namespace qentest
