// A host loop made of URBs: the test function driver keeps feedback, capture and playback
// requests in flight for a minute of machine time, sizing its playback packets from the device's
// feedback; the device's playback buffer must stay near its centre with a +500 ppm crystal.
#include "bus_fixture.h"

using namespace busfix;
using namespace std::chrono_literals;

namespace {

struct LoopCase {
    ULONG rate;
    double ppm;
    ULONG packetsPerRequest;
};

void PrintTo(const LoopCase& c, std::ostream* os)
{
    *os << c.rate << " Hz " << c.ppm << " ppm, " << c.packetsPerRequest << " packets";
}

class StreamingLoop : public BusTest, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(StreamingLoop, FeedbackDrivenUrbLoopKeepsTheDeviceBufferBoundedForAMinute)
{
    const LoopCase c = GetParam();
    device_.SetDriftPpm(c.ppm);
    ASSERT_EQ(usbfn::Configure(dev_), STATUS_SUCCESS);
    USBD_STATUS usbd = 0;
    ASSERT_EQ(usbfn::SetSampleRate(dev_, c.rate, &usbd), STATUS_SUCCESS);
    usbfn::Streamer* streamer = usbfn::StartStreaming(dev_, c.rate, c.packetsPerRequest, 4);
    ASSERT_NE(streamer, nullptr);

    Advance(1s);  // the buffer fills to its centre
    uint32_t minLevel = UINT32_MAX;
    uint32_t maxLevel = 0;
    for (int step = 0; step < 59 * 10; ++step) {
        Advance(100ms);
        const uint32_t level = device_.Counters().bufferLevel;
        minLevel = std::min(minLevel, level);
        maxLevel = std::max(maxLevel, level);
    }
    const auto counters = device_.Counters();
    EXPECT_EQ(counters.underruns, 0u);
    EXPECT_EQ(counters.overruns, 0u);
    const uint32_t centre = counters.bufferCapacity / 2;
    EXPECT_GT(minLevel, centre / 2) << "max " << maxLevel;
    EXPECT_LT(maxLevel, centre + centre / 2) << "min " << minLevel;
    const double deviceRate = c.rate * (1.0 + c.ppm / 1e6);
    EXPECT_NEAR(usbfn::StreamerScheduleHz(streamer), deviceRate, 3.0);
    EXPECT_EQ(usbfn::StreamerInFlight(streamer), 2 + 2 * 4) << "no request was dropped";
    EXPECT_GT(counters.framesOut, static_cast<uint64_t>(deviceRate * 59)) << "capture kept up";

    usbfn::StopStreaming(streamer);
    EXPECT_EQ(usbfn::StreamerInFlight(streamer), 0);
    usbfn::FreeStreamer(streamer);
}

INSTANTIATE_TEST_SUITE_P(Rates, StreamingLoop,
                         ::testing::Values(LoopCase{48000, 500, 8}, LoopCase{44100, 500, 16},
                                           LoopCase{192000, 500, 8}));

}  // namespace
