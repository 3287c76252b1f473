// A host loop made of URBs: the test function driver keeps feedback, capture and playback
// requests in flight for a minute of machine time, sizing its playback packets from the device's
// feedback; the device's playback buffer must stay near its centre with a +500 ppm crystal.
#include "bus_fixture.h"

using namespace busfix;
using namespace std::chrono_literals;

namespace {

namespace device = ruvo::device;

struct LoopCase {
  ULONG rate;
  double ppm;
  ULONG packetsPerRequest;
};

void PrintTo(const LoopCase& c, std::ostream* os) {
  *os << c.rate << " Hz " << c.ppm << " ppm, " << c.packetsPerRequest << " packets";
}

class StreamingLoop : public BusTest, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(StreamingLoop, FeedbackDrivenUrbLoopKeepsTheDeviceBufferBoundedForAMinute) {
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

  // The bus's endpoint counters agree with what the device saw, request by request.
  constexpr uint64_t kFrameBytes = device::kFrameBytes;
  const auto playback = bus_->Endpoint(pdo_, device::kPlaybackEndpoint);
  const auto capture = bus_->Endpoint(pdo_, device::kCaptureEndpoint);
  const auto feedback = bus_->Endpoint(pdo_, device::kFeedbackEndpoint);
  EXPECT_EQ(playback.packets, counters.outPackets);
  EXPECT_EQ(playback.bytes, counters.framesIn * kFrameBytes);
  EXPECT_EQ(capture.packets, counters.inPackets);
  EXPECT_EQ(capture.bytes, counters.framesOut * kFrameBytes);
  EXPECT_EQ(feedback.packets, counters.feedbackPackets);
  EXPECT_EQ(feedback.bytes, counters.feedbackPackets * device::kFeedbackMaxPacket);
  EXPECT_EQ(playback.lastRequestPackets, c.packetsPerRequest);
  EXPECT_EQ(feedback.lastRequestPackets, 1u);
  EXPECT_EQ(playback.Outstanding(), 4u);
  EXPECT_EQ(capture.Outstanding(), 4u);
  EXPECT_EQ(feedback.Outstanding(), 2u);
  EXPECT_EQ(bus_->Counters().isoOutstanding, 10u);
  EXPECT_EQ(bus_->Endpoint(pdo_, 0x02).requests, 0u) << "no such endpoint";

  usbfn::StopStreaming(streamer);
  EXPECT_EQ(usbfn::StreamerInFlight(streamer), 0);
  usbfn::FreeStreamer(streamer);
  const auto stopped = bus_->Endpoint(pdo_, device::kPlaybackEndpoint);
  EXPECT_EQ(stopped.Outstanding(), 0u);
  EXPECT_EQ(stopped.endedEarly, 4u) << "cancelled by the stop";
  EXPECT_EQ(bus_->Counters().isoOutstanding, 0u);

  // Choosing the playback alternate again makes a new pipe; the endpoint's counts carry on.
  ASSERT_EQ(usbfn::SelectAlternate(dev_, device::kPlaybackInterface, 0), STATUS_SUCCESS);
  ASSERT_EQ(usbfn::SelectAlternate(dev_, device::kPlaybackInterface, 1), STATUS_SUCCESS);
  const auto reselected = bus_->Endpoint(pdo_, device::kPlaybackEndpoint);
  EXPECT_EQ(reselected.requests, stopped.requests);
  EXPECT_EQ(reselected.bytes, stopped.bytes);
  usbfn::IsoTransfer* more = NewIso(24, 24 * device::kDataMaxPacket);
  std::vector<ULONG> sizes(24, 6 * kFrameBytes);
  usbfn::BuildIso(more, &dev_->playbackPipe, FALSE, sizes.data(), 0, TRUE);
  ASSERT_EQ(usbfn::SubmitIso(dev_, more), STATUS_PENDING);
  Advance(4ms);
  ASSERT_EQ(more->completions, 1);
  const auto after = bus_->Endpoint(pdo_, device::kPlaybackEndpoint);
  EXPECT_EQ(after.requests, stopped.requests + 1);
  EXPECT_EQ(after.completed, stopped.completed + 1);
  EXPECT_EQ(after.packets, stopped.packets + 24);
  EXPECT_EQ(after.bytes, stopped.bytes + 24 * 6 * kFrameBytes);
  EXPECT_EQ(after.lastRequestPackets, 24u);
}

INSTANTIATE_TEST_SUITE_P(Rates, StreamingLoop,
                         ::testing::Values(LoopCase{48000, 500, 8}, LoopCase{44100, 500, 16},
                                           LoopCase{192000, 500, 8}));

}  // namespace
