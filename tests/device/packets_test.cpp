// Isochronous packets at the edges: inactive endpoints, oversized and ragged packets, a host
// that stops reading capture, and a rate change in the middle of a stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "device_host.h"

namespace ruvo::device {
namespace {

using testing::Host;
using testing::kEndpointIn;
using testing::kEndpointOut;
using testing::StreamingHost;

class PacketTest : public ::testing::Test {
 protected:
  void SetUp() override { host.Enumerate(); }
  RuvoDevice device;
  Host host{device};
};

TEST_F(PacketTest, EndpointsAnswerOnlyInTheirAlternateSetting) {
  std::vector<uint8_t> out(108);
  std::array<uint8_t, kDataMaxPacket> in{};
  struct Case {
    uint8_t playbackAlt, captureAlt;
    IsoStatus out, feedback, capture;
  };
  for (const Case& c : {Case{0, 0, IsoStatus::NotActive, IsoStatus::NotActive, IsoStatus::NotActive},
                        Case{1, 0, IsoStatus::Ok, IsoStatus::Ok, IsoStatus::NotActive},
                        Case{0, 1, IsoStatus::NotActive, IsoStatus::NotActive, IsoStatus::Ok}}) {
    SCOPED_TRACE(std::to_string(c.playbackAlt) + "/" + std::to_string(c.captureAlt));
    host.SelectAlternate(kPlaybackInterface, c.playbackAlt);
    host.SelectAlternate(kCaptureInterface, c.captureAlt);
    EXPECT_EQ(device.DeliverOut(kPlaybackEndpoint, out).status, c.out);
    EXPECT_EQ(device.ProduceIn(kFeedbackEndpoint, in).status, c.feedback);
    EXPECT_EQ(device.ProduceIn(kCaptureEndpoint, in).status, c.capture);
  }
  // Wrong directions are not endpoints of this device.
  EXPECT_EQ(device.DeliverOut(kCaptureEndpoint, out).status, IsoStatus::NotActive);
  EXPECT_EQ(device.ProduceIn(kPlaybackEndpoint, in).status, IsoStatus::NotActive);
}

TEST_F(PacketTest, OversizedAndRaggedPacketsAreCounted) {
  host.SelectAlternate(kPlaybackInterface, 1);
  std::vector<uint8_t> big(kDataMaxPacket + 1);
  EXPECT_EQ(device.DeliverOut(kPlaybackEndpoint, big).status, IsoStatus::Babble);
  std::vector<uint8_t> ragged(5 * kFrameBytes + 7);
  EXPECT_EQ(device.DeliverOut(kPlaybackEndpoint, ragged).status, IsoStatus::Ok);
  const DeviceCounters c = device.Counters();
  EXPECT_EQ(c.framesIn, 5u);
  EXPECT_EQ(c.partialFrames, 1u);
  EXPECT_EQ(c.outPackets, 1u);
  EXPECT_EQ(c.rejectedPackets, 1u);
  EXPECT_EQ(c.bufferLevel, 5u);
}

TEST_F(PacketTest, CaptureThatIsNotReadLosesItsOldestFrames) {
  host.SelectAlternate(kCaptureInterface, 1);
  device.Advance(20'000'000);  // 20 ms unread at 48 kHz: 960 frames into an 8 ms queue
  const DeviceCounters c = device.Counters();
  EXPECT_EQ(c.captureOverruns, 960u - 384u);
  // A packet carries at most what fits in 1024 bytes.
  std::array<uint8_t, kDataMaxPacket> in{};
  EXPECT_EQ(device.ProduceIn(kCaptureEndpoint, in).bytes, 56u * kFrameBytes);
}

TEST_F(PacketTest, RateChangeMidStreamRestartsTheBuffersAtTheNewRate) {
  host.SelectAlternate(kPlaybackInterface, 1);
  host.SelectAlternate(kCaptureInterface, 1);
  StreamingHost at48{device, 48000, true};
  at48.Run(8000);
  ASSERT_TRUE(host.SetRate(96000).completed());
  DeviceCounters c = device.Counters();
  EXPECT_EQ(c.bufferLevel, 0u);
  EXPECT_EQ(c.bufferCapacity, 768u);
  EXPECT_EQ(c.rateChanges, 1u);

  StreamingHost at96{device, 96000, true};
  at96.Run(8000);  // carries on from the device's time at the new rate
  c = device.Counters();
  EXPECT_EQ(c.rateFeedbackValue, 12u << 16);  // 12 samples per microframe
  EXPECT_NEAR(static_cast<double>(c.feedbackValue), 12 << 16, 16);
  EXPECT_EQ(c.underruns, 0u);
  EXPECT_EQ(c.overruns, 0u);
}

// Silence counts as underrun frames only between running dry and refilling: not while the
// buffer first fills, not while the interface is idle, and every starved period exactly once.
TEST_F(PacketTest, UnderrunFramesCountEachSilentPeriodFromRunningDryToRefilling) {
  ASSERT_TRUE(host.SetRate(48000).completed());
  host.SelectAlternate(kPlaybackInterface, 1);
  const uint32_t startLevel = device.Counters().bufferCapacity / 2;
  uint64_t now = device.Counters().nowNs;
  const auto advance = [&](uint64_t ns) {
    const uint64_t ticks = device.Counters().sampleTicks;
    now += ns;
    device.Advance(now);
    return device.Counters().sampleTicks - ticks;
  };
  const auto fill = [&] {
    std::vector<uint8_t> packet(6 * kFrameBytes);
    for (uint32_t frames = 0; frames < startLevel; frames += 6)
      device.DeliverOut(kPlaybackEndpoint, packet);
  };

  advance(1'000'000);  // filling: silence, but nothing has run dry
  EXPECT_EQ(device.Counters().underrunFrames, 0u);

  fill();
  uint64_t ticks = advance(5'000'000);  // 240 periods: half a buffer plays, then the rest is silence
  DeviceCounters c = device.Counters();
  ASSERT_GT(ticks, startLevel);
  EXPECT_EQ(c.framesPlayed, startLevel);
  EXPECT_EQ(c.underruns, 1u);
  EXPECT_EQ(c.underrunFrames, ticks - startLevel);
  const uint64_t firstStarvation = c.underrunFrames;

  fill();
  ticks = advance(2'000'000);  // 96 periods, all from the refilled buffer
  ASSERT_LT(ticks, startLevel);
  EXPECT_EQ(device.Counters().underrunFrames, firstStarvation);

  ticks += advance(3'000'000);  // runs dry a second time
  c = device.Counters();
  EXPECT_EQ(c.underruns, 2u);
  EXPECT_EQ(c.underrunFrames, firstStarvation + ticks - startLevel);

  host.SelectAlternate(kPlaybackInterface, 0);  // idle: silence is not starvation
  advance(2'000'000);
  EXPECT_EQ(device.Counters().underrunFrames, c.underrunFrames);
}

TEST(PlaybacklessDeviceTest, CaptureStreamsWhileThePlaybackEndpointsAreRefused) {
  RuvoDevice device(DeviceOptions{.playbackEndpoint = false});
  device.SetInputSource(0, std::make_shared<SineSource>(1000.0, 0.5));
  ASSERT_TRUE(StreamingHost::StartStreaming(device, 48000));  // includes interface 1, alternate 1
  EXPECT_EQ(device.Usb().alternate[kPlaybackInterface], 1);

  StreamingHost host{device, 48000, true};
  host.keepCaptured = true;
  host.Run(8000);  // one second: 8000 playback packets and 1000 feedback tokens, all refused

  const DeviceCounters c = device.Counters();
  EXPECT_EQ(c.outPackets, 0u);
  EXPECT_EQ(c.framesIn, 0u);
  EXPECT_EQ(c.feedbackPackets, 0u);
  EXPECT_EQ(c.rejectedPackets, 8000u + 1000u);
  EXPECT_EQ(c.underruns, 0u);  // nothing plays, so nothing runs dry
  EXPECT_EQ(c.inPackets, 8000u);
  EXPECT_EQ(c.captureOverruns, 0u);
  EXPECT_EQ(host.framesCaptured(), 48000u);
  int32_t peak = 0;
  for (const Frame& f : host.captured())
    peak = std::max(peak, std::abs(f[0]));
  EXPECT_GT(peak, 1 << 21);  // the sine on input 1 reaches capture channel 1

  // The missing endpoints are not there for endpoint requests either.
  Host control{device};
  for (const uint8_t endpoint : {kPlaybackEndpoint, kFeedbackEndpoint}) {
    control.In(kEndpointIn, usb::kGetStatus, 0, endpoint, 2);
    EXPECT_FALSE(control.last.completed()) << "GET_STATUS " << int{endpoint};
    control.Out(kEndpointOut, usb::kSetFeature, usb::kFeatureEndpointHalt, endpoint, {});
    EXPECT_FALSE(control.last.completed()) << "SET_FEATURE " << int{endpoint};
  }
  control.In(kEndpointIn, usb::kGetStatus, 0, kCaptureEndpoint, 2);
  EXPECT_TRUE(control.last.completed());
}

}  // namespace
}  // namespace ruvo::device
