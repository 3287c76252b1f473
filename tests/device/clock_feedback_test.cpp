// The device clock with drift, the explicit feedback it reports, and what happens to the
// playback buffer when a host follows that feedback or ignores it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "device_host.h"
#include "sample_clock.h"

namespace ruvo::device {
namespace {

using testing::Host;
using testing::StreamingHost;

TEST(SampleClockTest, CountsSamplePeriodsAtTheDriftedRate) {
  struct Case {
    uint32_t rate;
    double ppm;
  };
  for (const Case& c : {Case{48000, 0}, Case{48000, 500}, Case{44100, 500}, Case{192000, -500}, Case{88200, 12.5}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz " + std::to_string(c.ppm) + " ppm");
    SampleClock clock(c.rate);
    clock.SetDriftPpm(c.ppm);
    uint64_t ticks = 0;
    // 10 s in uneven steps, including one longer than a second.
    const std::array<uint64_t, 4> steps = {125'000, 7'000'001, 1'500'000'000, 333'333};
    uint64_t now = 0;
    while (now < 10'000'000'000ULL) {
      for (uint64_t step : steps) {
        now = std::min<uint64_t>(now + step, 10'000'000'000ULL);
        ticks += clock.AdvanceTo(now);
      }
    }
    const double expected = 10.0 * c.rate * (1.0 + c.ppm / 1e6);
    EXPECT_NEAR(static_cast<double>(ticks), expected, 1.0);
    EXPECT_EQ(clock.AdvanceTo(now - 1), 0u);  // time never runs backwards
  }
}

class FeedbackTest : public ::testing::Test {
 protected:
  void Start(uint32_t rate, double ppm) {
    host.Enumerate();
    ASSERT_TRUE(host.SetRate(rate).completed());
    device.SetDriftPpm(ppm);
    ASSERT_TRUE(host.SelectAlternate(kPlaybackInterface, 1).completed());
    ASSERT_TRUE(host.SelectAlternate(kCaptureInterface, 1).completed());
  }
  uint32_t ReadFeedback() {
    std::array<uint8_t, 4> fb{};
    EXPECT_EQ(device.ProduceIn(kFeedbackEndpoint, fb).bytes, 4u);
    return uint32_t{fb[0]} | uint32_t{fb[1]} << 8 | uint32_t{fb[2]} << 16 | uint32_t{fb[3]} << 24;
  }

  RuvoDevice device;
  Host host{device};
};

TEST_F(FeedbackTest, FeedbackIsTheDeviceRateInSamplesPerMicroframe) {
  Start(48000, 0);
  for (uint32_t rate : kSupportedRates) {
    for (double ppm : {0.0, 500.0, -500.0}) {
      SCOPED_TRACE(std::to_string(rate) + " Hz " + std::to_string(ppm) + " ppm");
      ASSERT_TRUE(host.SetRate(rate).completed());
      device.SetDriftPpm(ppm);
      const double deviceRate = rate * (1.0 + ppm / 1e6);
      const uint32_t v = ReadFeedback();
      // 16.16 samples per microframe, to within half a step (8000 / 65536 / 2 Hz).
      EXPECT_NEAR(v / 65536.0 * 8000.0, deviceRate, 8000.0 / 65536.0 / 2.0);
      EXPECT_EQ(device.Counters().feedbackValue, v);
    }
  }
  // 48 kHz + 500 ppm is 48024 Hz: exactly 6.003 samples per microframe.
  device.SetDriftPpm(500);
  host.SetRate(48000);
  EXPECT_EQ(ReadFeedback(), static_cast<uint32_t>(std::lround(6.003 * 65536)));
}

TEST_F(FeedbackTest, FeedbackEndpointAnswersOnlyWhilePlaybackStreams) {
  host.Enumerate();
  std::array<uint8_t, 4> fb{};
  EXPECT_EQ(device.ProduceIn(kFeedbackEndpoint, fb).status, IsoStatus::NotActive);
  host.SelectAlternate(kPlaybackInterface, 1);
  EXPECT_EQ(device.ProduceIn(kFeedbackEndpoint, fb).status, IsoStatus::Ok);
  host.SelectAlternate(kPlaybackInterface, 0);
  EXPECT_EQ(device.ProduceIn(kFeedbackEndpoint, fb).status, IsoStatus::NotActive);
  EXPECT_EQ(device.Counters().rejectedPackets, 2u);
}

struct LoopCase {
  uint32_t rate;
  double ppm;
};

void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.rate << " Hz " << c.ppm << " ppm"; }

// The buffer level watched once per second of device time once playback has started.
struct LevelWatch {
  uint32_t min = UINT32_MAX;
  uint32_t max = 0;
};

LevelWatch RunHost(RuvoDevice& device, StreamingHost& streaming, uint64_t seconds) {
  LevelWatch watch;
  streaming.Run(8000);  // the first second fills the buffer
  for (uint64_t s = 1; s < seconds; ++s) {
    streaming.Run(8000);
    const uint32_t level = device.Counters().bufferLevel;
    watch.min = std::min(watch.min, level);
    watch.max = std::max(watch.max, level);
  }
  return watch;
}

class HostLoopTest : public FeedbackTest, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(HostLoopTest, HostFollowingTheFeedbackKeepsTheBufferBoundedForThreeMinutes) {
  const LoopCase c = GetParam();
  Start(c.rate, c.ppm);
  StreamingHost streaming(device, c.rate, /*followFeedback=*/true);
  const LevelWatch watch = RunHost(device, streaming, 180);

  const DeviceCounters counters = device.Counters();
  EXPECT_EQ(counters.underruns, 0u);
  EXPECT_EQ(counters.overruns, 0u);
  const uint32_t centre = counters.bufferCapacity / 2;
  EXPECT_GT(watch.min, centre / 2) << "max " << watch.max;
  EXPECT_LT(watch.max, centre + centre / 2) << "min " << watch.min;
  // The host ends up sending at the device's rate, give or take the feedback's nudge.
  const double deviceRate = c.rate * (1.0 + c.ppm / 1e6);
  EXPECT_NEAR(streaming.scheduleHz(), deviceRate, 3.0);
  EXPECT_NEAR(static_cast<double>(counters.framesIn), static_cast<double>(counters.framesPlayed),
              counters.bufferCapacity);
  // Capture ran alongside at the device rate.
  EXPECT_NEAR(static_cast<double>(counters.framesOut), deviceRate * 180.0, counters.bufferCapacity);
}

INSTANTIATE_TEST_SUITE_P(Rates, HostLoopTest,
                         ::testing::Values(LoopCase{48000, 500}, LoopCase{44100, 500}, LoopCase{44100, -500},
                                           LoopCase{48000, 19.5},  // the host rounds 48000.94 Hz down
                                           LoopCase{192000, -500}));

TEST_F(FeedbackTest, HostIgnoringTheFeedbackUnderrunsAFastDevice) {
  Start(48000, 500);
  StreamingHost streaming(device, 48000, /*followFeedback=*/false);
  RunHost(device, streaming, 60);
  const DeviceCounters counters = device.Counters();
  EXPECT_GT(counters.underruns, 0u);
  EXPECT_GT(counters.underrunFrames, 0u);
  EXPECT_EQ(counters.overruns, 0u);
}

TEST_F(FeedbackTest, HostIgnoringTheFeedbackOverrunsASlowDevice) {
  Start(48000, -500);
  StreamingHost streaming(device, 48000, /*followFeedback=*/false);
  RunHost(device, streaming, 60);
  const DeviceCounters counters = device.Counters();
  EXPECT_GT(counters.overruns, 0u);
  EXPECT_GT(counters.overrunFrames, 0u);
  EXPECT_EQ(counters.underruns, 0u);
}

}  // namespace
}  // namespace ruvo::device
