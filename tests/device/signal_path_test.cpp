// What comes out of the device: capture from the input sources, loopback, direct monitoring,
// and the feature units acting on both streams.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>

#include "device_host.h"

namespace ruvo::device {
namespace {

using testing::Host;
using testing::StreamingHost;

// Returns the same sample on every call and ignores the argument. The constructor converts the
// 24-bit value once, so expected outputs in the tests are exact arithmetic on that value.
class ConstantSource final : public SignalSource {
 public:
  explicit ConstantSource(int32_t value24) : value_(FromValue24(value24)) {}
  int32_t Next(uint32_t) override { return value_; }

 private:
  int32_t value_;
};

// Converts a stored sample back to its 24-bit value so that comparisons read in plain numbers.
int32_t V24(int32_t sample) { return ToValue24(sample); }
// Applies a gain in dB as the amplitude factor 10^(db/20), rounded to nearest. For example,
// 4,000,000 at -6 dB gives 4,000,000 × 0.501187 = 2,004,748.9, which rounds to 2,004,749. At -1000
// dB the factor is 1e-50, so any sample rounds to 0; the muted and silenced cases rely on this.
int32_t Scaled(int32_t value24, double db) {
  return static_cast<int32_t>(std::lround(value24 * std::pow(10.0, db / 20.0)));
}

// Playback frame i carries (i + 1) * 16 + channel on every channel: each value names its frame.
Frame Numbered(uint64_t i) {
  Frame f;
  // Example: frame 0 channel 2 holds 18 and frame 1 channel 0 holds 32. Because c < 16, value / 16
  // - 1 recovers i on any channel, and no value is ever 0.
  for (uint32_t c = 0; c < kChannels; ++c)
    f[c] = FromValue24(static_cast<int32_t>((i + 1) * 16 + c));
  return f;
}

// SetUp enumerates the device and attaches a MemorySink, so every output frame is kept for
// LastOutput.
class SignalPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.Enumerate();
    device.SetOutputSink(sink);
  }
  // Playback alternate 1 is selected before capture when requested. keepCaptured makes captured()
  // accumulate frames for LastCapture.
  void StartStreams(bool playback) {
    if (playback) {
      ASSERT_TRUE(host.SelectAlternate(kPlaybackInterface, 1).completed());
    }
    ASSERT_TRUE(host.SelectAlternate(kCaptureInterface, 1).completed());
    streaming.keepCaptured = true;
  }
  // The last output frame and the last captured frame after `ms` of streaming.
  void Run(uint64_t ms) { streaming.Run(ms * 8); }
  // Both accessors take back(), so a test must have run streams that produced frames first.
  Frame LastOutput() const { return sink->frames().back(); }
  Frame LastCapture() const { return streaming.captured().back(); }

  RuvoDevice device;
  Host host{device};
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  StreamingHost streaming{device, 48000, true};
};

// Frame n is compared with each sine at time n/48000 within 1 LSB. This holds only if capture
// starts at phase zero and no frame is dropped or repeated.
TEST_F(SignalPathTest, SineSourcesAppearOnCaptureChannelsOneAndTwo) {
  device.SetInputSource(0, std::make_shared<SineSource>(1000.0, 0.5));
  device.SetInputSource(1, std::make_shared<SineSource>(440.0, 0.25));
  StartStreams(false);
  Run(50);
  const auto& captured = streaming.captured();
  // 50 ms at 48 kHz is 2400 frames, and 2300 leaves room for stream startup.
  ASSERT_GE(captured.size(), 2300u);
  EXPECT_EQ(device.Counters().captureOverruns, 0u);
  for (size_t n = 0; n < captured.size(); ++n) {
    const double t = static_cast<double>(n) / 48000.0;
    const double one = 0.5 * kMax24 * std::sin(2 * std::numbers::pi * 1000.0 * t);
    const double two = 0.25 * kMax24 * std::sin(2 * std::numbers::pi * 440.0 * t);
    ASSERT_NEAR(V24(captured[n][0]), one, 1.0) << "frame " << n;
    ASSERT_NEAR(V24(captured[n][1]), two, 1.0) << "frame " << n;
    for (uint32_t c = 2; c < kChannels; ++c)
      ASSERT_EQ(captured[n][c], 0) << "frame " << n << " channel " << c;
  }
}

TEST_F(SignalPathTest, LoopbackPutsPlaybackPairIntoCaptureFiveAndSix) {
  struct Case {
    uint8_t command;
    uint32_t firstChannel;
  };
  // Hardware loopback copies playback channels 1/2 and virtual loopback copies 5/6, both into
  // capture 5/6. Each case gets a fresh device so the loopback command does not carry over.
  for (const Case& c : {Case{kCmdLoopbackHardware, 0}, Case{kCmdLoopbackVirtual, 4}}) {
    SCOPED_TRACE(c.firstChannel);
    RuvoDevice dev;
    Host h{dev};
    h.Enumerate();
    h.Command(c.command);
    h.SelectAlternate(kPlaybackInterface, 1);
    h.SelectAlternate(kCaptureInterface, 1);
    StreamingHost s{dev, 48000, true};
    s.keepCaptured = true;
    s.playback = Numbered;
    s.Run(400);

    // Skip the silence before playback starts, then every frame must be the next one played.
    const auto& captured = s.captured();
    size_t k = 0;
    // Numbered never yields 0, so the first non-zero sample on capture index 4 is the first looped
    // frame.
    while (k < captured.size() && captured[k][4] == 0)
      ++k;
    ASSERT_LT(k + 300, captured.size());
    // Example: virtual loopback of frame 2 gives 3 × 16 + 4 = 52, and 52 / 16 - 1 = 2. Integer
    // division drops the channel offset.
    const int64_t first = V24(captured[k][4]) / 16 - 1;
    // Each following capture frame must be the next playback frame, so any drop, repeat or
    // reordering fails.
    for (size_t j = 0; k + j < captured.size(); ++j) {
      const Frame expected = Numbered(static_cast<uint64_t>(first) + j);
      ASSERT_EQ(captured[k + j][4], expected[c.firstChannel]) << "frame " << j;
      ASSERT_EQ(captured[k + j][5], expected[c.firstChannel + 1]) << "frame " << j;
    }
    EXPECT_EQ(dev.Counters().underruns, 0u);
  }
}

TEST_F(SignalPathTest, DirectMonitoringMixesInputsIntoOutputsOneAndTwoWithItsAttenuation) {
  device.SetInputSource(0, std::make_shared<ConstantSource>(4'000'000));
  device.SetInputSource(1, std::make_shared<ConstantSource>(-2'000'000));
  StartStreams(true);
  streaming.playback = [](uint64_t) {
    return Frame{FromValue24(1000), FromValue24(5'000'000), FromValue24(3), 0, 0, 0};
  };
  struct Case {
    bool on;
    uint8_t attenuation;
  };
  // At 110 dB the mix is 4,000,000 × 10^-5.5 = 12.6, which rounds to 13, and -2,000,000 gives -6.
  // The off case must leave playback untouched.
  for (const Case& c : {Case{true, 0}, Case{true, 6}, Case{true, 110}, Case{false, 0}}) {
    SCOPED_TRACE(std::to_string(c.on) + " " + std::to_string(c.attenuation) + " dB");
    host.Command(c.on ? kCmdMonitorOutputOn : kCmdMonitorOutputOff);
    // The attenuation in dB is sent as a bare command right after the monitoring on/off command.
    host.Command(c.attenuation);
    Run(20);
    const Frame out = LastOutput();
    const int32_t m1 = c.on ? Scaled(4'000'000, -c.attenuation) : 0;
    const int32_t m2 = c.on ? Scaled(-2'000'000, -c.attenuation) : 0;
    // Example at 6 dB: 1000 + 2,004,749 = 2,005,749.
    EXPECT_EQ(V24(out[0]), 1000 + m1);
    EXPECT_EQ(V24(out[1]), 5'000'000 + m2);
    EXPECT_EQ(V24(out[2]), 3);  // outputs 3..6 carry playback only
    EXPECT_EQ(out[3], 0);
  }
  // The sum saturates instead of wrapping.
  streaming.playback = [](uint64_t) { return Frame{FromValue24(kMax24 - 10), 0, 0, 0, 0, 0}; };
  host.Command(kCmdMonitorOutputOn);
  host.Command(0);
  Run(20);
  EXPECT_EQ(V24(LastOutput()[0]), kMax24);
}

// Capture 1 keeps the raw input while capture 3/4 carry the mix at 20 dB attenuation. The factor
// 0.1 gives 400,000 and -200,000.
TEST_F(SignalPathTest, MonitorRecordPutsTheMonitoringMixOnCaptureThreeAndFour) {
  device.SetInputSource(0, std::make_shared<ConstantSource>(4'000'000));
  device.SetInputSource(1, std::make_shared<ConstantSource>(-2'000'000));
  StartStreams(false);
  host.Command(kCmdMonitorRecordOn);
  host.Command(kCmdMonitorOutputOn);
  host.Command(20);
  Run(10);
  EXPECT_EQ(V24(LastCapture()[0]), 4'000'000);
  EXPECT_EQ(V24(LastCapture()[2]), Scaled(4'000'000, -20));
  EXPECT_EQ(V24(LastCapture()[3]), Scaled(-2'000'000, -20));
  host.Command(kCmdMonitorRecordOff);
  Run(10);
  EXPECT_EQ(LastCapture()[2], 0);
  EXPECT_EQ(LastCapture()[3], 0);
}

TEST_F(SignalPathTest, FeatureUnitsActOnPlaybackAndCapture) {
  device.SetInputSource(0, std::make_shared<ConstantSource>(3'000'000));
  device.SetInputSource(1, std::make_shared<ConstantSource>(3'000'000));
  StartStreams(true);
  host.Command(kCmdMonitorOutputOff);
  host.Command(0);
  host.Command(kCmdMonitorRecordOn);  // capture 3/4 then carries the inputs too
  streaming.playback = [](uint64_t) {
    Frame f;
    f.fill(FromValue24(-3'000'000));
    return f;
  };
  struct Case {
    uint8_t channel;
    int16_t volume;
    bool mute;
    double expectedDb;
  };
  // Volume is in 1/256 dB units, so -15 × 256 - 128 = -3968 means -15.5 dB.
  const Case cases[] = {
      {1, 0, false, 0.0},
      {2, -6 * 256, false, -6.0},
      {3, -60 * 256, false, -60.0},
      {4, -15 * 256 - 128, false, -15.5},
      {5, -6 * 256, true, -1000.0},               // muted: silence whatever the volume
      {6, uac2::kVolumeSilence, false, -1000.0},  // -infinity
  };
  for (const Case& c : cases) {
    // Both units get identical settings on each channel, so one expected dB value checks output
    // and capture alike.
    for (uint8_t unit : {kPlaybackFeatureUnitId, kCaptureFeatureUnitId}) {
      ASSERT_TRUE(host.SetVolume(unit, c.channel, c.volume).completed());
      ASSERT_TRUE(host.SetMute(unit, c.channel, c.mute).completed());
    }
  }
  Run(40);
  const Frame out = LastOutput();
  const Frame cap = LastCapture();
  for (const Case& c : cases) {
    SCOPED_TRACE("channel " + std::to_string(c.channel));
    const uint32_t i = c.channel - 1u;
    EXPECT_EQ(V24(out[i]), Scaled(-3'000'000, c.expectedDb));
    // Capture 5/6 are checked separately below, because they carry loopback rather than the
    // inputs.
    if (c.channel <= 4) {
      EXPECT_EQ(V24(cap[i]), Scaled(3'000'000, c.expectedDb));
    }
  }
  EXPECT_EQ(cap[4], 0);  // unit 6 mutes channel 5
  EXPECT_EQ(cap[5], 0);  // and holds channel 6 at -infinity

  // Capture 5/6 loop back playback 1/2 as feature unit 3 left them (channel 2 at -6 dB).
  for (uint8_t channel : {5, 6}) {
    // Unmuted at 0 dB, capture 5/6 show only what the playback unit did to playback 1/2.
    host.SetMute(kCaptureFeatureUnitId, channel, false);
    host.SetVolume(kCaptureFeatureUnitId, channel, 0);
  }
  Run(10);
  EXPECT_EQ(V24(LastCapture()[4]), -3'000'000);
  // -3,000,000 × 0.501187 = -1,503,561.7, which rounds to -1,503,562.
  EXPECT_EQ(V24(LastCapture()[5]), Scaled(-3'000'000, -6.0));
}

// Every sample i × 100 + c - 3000 is distinct, so a wrong channel, frame or sign shows. Opening
// with channel 4 must read back i × 100 + 4 - 3000.
TEST(WavFileTest, SinkWritesSixChannelsThatASourceReadsBack) {
  const std::string path = ::testing::TempDir() + "ruvo_device_wav_test.wav";
  {
    WavFileSink sink(path);
    for (int32_t i = 0; i < 1000; ++i) {
      Frame f;
      for (uint32_t c = 0; c < kChannels; ++c)
        f[c] = FromValue24(i * 100 + static_cast<int32_t>(c) - 3000);
      sink.Write(f, 96000);
    }
    sink.Close();
    EXPECT_FALSE(sink.failed()) << sink.error();
    EXPECT_EQ(sink.framesWritten(), 1000u);
  }
  std::string error;
  auto source = WavFileSource::Open(path, 4, &error);
  ASSERT_NE(source, nullptr) << error;
  EXPECT_EQ(source->frames(), 1000u);
  for (int32_t i = 0; i < 1000; ++i)
    ASSERT_EQ(V24(source->Next(96000)), i * 100 + 4 - 3000) << i;
  // After the last frame, Next wraps to frame 0, whose channel-4 value is 4 - 3000.
  EXPECT_EQ(V24(source->Next(96000)), 4 - 3000);  // loops
  std::remove(path.c_str());

  // The file has been removed by now, so Open must return null and fill in error.
  EXPECT_EQ(WavFileSource::Open(path, 0, &error), nullptr);
  EXPECT_FALSE(error.empty());
}

TEST(WavFileTest, DeviceRecordsItsOutputsToAFile) {
  const std::string path = ::testing::TempDir() + "ruvo_device_out_test.wav";
  auto sink = std::make_shared<WavFileSink>(path);
  RuvoDevice device;
  device.SetInputSource(0, std::make_shared<SineSource>(1000.0, 0.5));
  device.SetOutputSink(sink);
  // Without host streams the outputs carry only direct monitoring of input 0. 10 ms at 48 kHz is
  // 480 frames.
  device.Advance(10'000'000);  // 10 ms: 480 frames of direct monitoring
  sink->Close();
  std::string error;
  auto left = WavFileSource::Open(path, 0, &error);
  ASSERT_NE(left, nullptr) << error;
  EXPECT_EQ(left->frames(), 480u);
  for (uint64_t n = 0; n < 480; ++n) {
    // Each left-channel sample must equal SineSource::Expected for frame n exactly.
    ASSERT_EQ(left->Next(48000), SineSource::Expected(1000.0, 0.5, n, 48000)) << n;
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace ruvo::device
