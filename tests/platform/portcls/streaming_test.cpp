// Streaming on the stepped machine clock: a tone goes through the cyclic buffer to the device
// sample for sample, positions are exact, state changes keep them so, a stalled device shows as
// glitches (also one that moves its position in packets, which alone are none), and removing the device mid-stream leaves nothing behind.
#include <cmath>

#include "render_device.h"

namespace {

constexpr ULONG kBufferBytes = 3840;                               // 20 ms
constexpr ULONG kBytesPerMs = kTestRate / 1000 * kTestFrameBytes;  // 192

// A 1 kHz tone, left and right alike, frame after frame.
class Tone {
 public:
  void operator()(UCHAR* bytes, ULONG frames) {
    auto* samples = reinterpret_cast<INT16*>(bytes);
    for (ULONG f = 0; f < frames; ++f, ++frame_) {
      const INT16 value = Sample(frame_);
      samples[2 * f] = value;
      samples[2 * f + 1] = value;
    }
  }
  static INT16 Sample(ULONGLONG frame) {
    return static_cast<INT16>(
        std::lround(12000.0 * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(frame) / 48000.0)));
  }

 private:
  ULONGLONG frame_ = 0;
};

class Streaming : public RenderDevice, public ::testing::WithParamInterface<ULONG> {
 protected:
  std::unique_ptr<audioengine::Stream> Open() {
    std::unique_ptr<audioengine::Stream> stream;
    EXPECT_EQ(engine_->OpenStream(TheEndpoint(),
                                  {Format(kTestRate, kTestChannels, kTestBits), kBufferBytes, GetParam()}, &stream),
              STATUS_SUCCESS);
    if (stream != nullptr)
      stream->SetSource(Tone());
    return stream;
  }

  static ULONGLONG PlayOffset(audioengine::Stream& stream) {
    KSAUDIO_POSITION position{};
    EXPECT_EQ(stream.Position(&position), STATUS_SUCCESS);
    return position.PlayOffset;
  }
};

TEST_P(Streaming, ToneReachesTheDeviceWithExactPositions) {
  auto stream = Open();
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->Notifying(), GetParam() > 0);
  ASSERT_EQ(stream->Run(), STATUS_SUCCESS);
  for (int ms = 1; ms <= 1000; ++ms) {
    Step(std::chrono::milliseconds(1), *stream);
    if (ms % 7 == 0) {
      ASSERT_EQ(PlayOffset(*stream), (ms * kBytesPerMs) % kBufferBytes) << "at " << ms << " ms";
    }
  }
  const auto played = Played();
  ASSERT_EQ(played.size(), 48000u * kTestChannels);
  for (size_t k = 0; k < played.size(); ++k)
    ASSERT_EQ(played[k], Tone::Sample(k / 2)) << "sample " << k;
  EXPECT_TRUE(stream->Glitches().empty());
  EXPECT_EQ(stream->BytesMoved(), 1000u * kBytesPerMs);
}

TEST_P(Streaming, SurvivesPauseRunAndStopCycles) {
  auto stream = Open();
  ASSERT_NE(stream, nullptr);
  for (int cycle = 0; cycle < 3; ++cycle) {
    ASSERT_EQ(stream->Run(), STATUS_SUCCESS);
    Step(std::chrono::milliseconds(30), *stream);
    ASSERT_EQ(stream->Pause(), STATUS_SUCCESS);
    const ULONGLONG paused = PlayOffset(*stream);
    Step(std::chrono::milliseconds(15), *stream);
    EXPECT_EQ(PlayOffset(*stream), paused) << "a paused stream stands still";
    ASSERT_EQ(stream->Run(), STATUS_SUCCESS);
    Step(std::chrono::milliseconds(5), *stream);
    EXPECT_EQ(PlayOffset(*stream), (paused + 5 * kBytesPerMs) % kBufferBytes);
    ASSERT_EQ(stream->Stop(), STATUS_SUCCESS);
    EXPECT_EQ(PlayOffset(*stream), 0u) << "STOP rewinds";
  }
  KSSTATE state = KSSTATE_RUN;
  EXPECT_EQ(stream->State(&state), STATUS_SUCCESS);
  EXPECT_EQ(state, KSSTATE_STOP);
  EXPECT_TRUE(stream->Glitches().empty());
  EXPECT_EQ(Played().size(), 3u * 35 * kBytesPerMs / sizeof(INT16));
}

TEST_P(Streaming, StalledPositionIsReportedAsGlitches) {
  auto stream = Open();
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(stream->Run(), STATUS_SUCCESS);
  Step(std::chrono::milliseconds(50), *stream);
  EXPECT_TRUE(stream->Glitches().empty());
  Misbehave(kStallPosition);
  Step(std::chrono::milliseconds(50), *stream);
  const auto glitches = stream->Glitches();
  ASSERT_FALSE(glitches.empty());
  EXPECT_EQ(glitches.front().kind, audioengine::Glitch::Kind::Stall);
  EXPECT_LT(glitches.front().movedBytes, glitches.front().expectedBytes);
}

// A device that moves its position in whole packets (10 ms here, as the Ruvo Kel's WaveRT driver
// moves it) is judged against its packet: steady packets are no glitch, a device that stops is.
TEST_P(Streaming, PacketisedPositionIsNoGlitchButItsStallIs) {
  PositionStep(10 * kBytesPerMs);
  auto stream = Open();
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(stream->Run(), STATUS_SUCCESS);
  for (int ms = 1; ms <= 1000; ++ms) {
    Step(std::chrono::milliseconds(1), *stream);
    if (ms % 7 == 0) {
      ASSERT_EQ(PlayOffset(*stream), (ms / 10 * 10 * kBytesPerMs) % kBufferBytes) << "at " << ms << " ms";
    }
  }
  EXPECT_TRUE(stream->Glitches().empty());
  Misbehave(kStallPosition);
  Step(std::chrono::milliseconds(100), *stream);
  const auto glitches = stream->Glitches();
  ASSERT_FALSE(glitches.empty());
  EXPECT_EQ(glitches.front().kind, audioengine::Glitch::Kind::Stall);
}

TEST_P(Streaming, RemovalMidStreamLeavesNothingBehind) {
  auto stream = Open();
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(stream->Run(), STATUS_SUCCESS);
  Step(std::chrono::milliseconds(20), *stream);
  ntemu::pnp::UnplugRootDevice(kDevice);
  ntemu::pnp::WaitUntilSettled();
  EXPECT_EQ(stream->Service(), STATUS_DEVICE_REMOVED);  // the engine lets go of the pin and filter
  EXPECT_FALSE(stream->Open());
  ntemu::pnp::WaitUntilSettled();
  EXPECT_FALSE(ntemu::pnp::DriverLoaded(u"RuvoTestWaveRt"));  // its unload checks found no pool, no port
  EXPECT_TRUE(engine_->Endpoints().empty());
  for (ULONG tag :
       {RUVO_POOL_TAG('P', 'c', 'W', 'r'), RUVO_POOL_TAG('P', 'c', 'P', 'r'), RUVO_POOL_TAG('T', 'w', 'r', '1')})
    EXPECT_EQ(ntemu::PoolOutstanding(tag).blocks, 0u);
}

INSTANTIATE_TEST_SUITE_P(PolledAndNotified, Streaming, ::testing::Values(0u, 2u),
                         [](const ::testing::TestParamInfo<ULONG>& param) {
                           return param.param == 0 ? std::string("Polled")
                                                   : "Notifications" + std::to_string(param.param);
                         });

}  // namespace
