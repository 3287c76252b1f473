// Audio through the endpoints, sample for sample: a tone played on a speaker endpoint leaves the
// device's two outputs of that endpoint as it was written, and a recording from microphone endpoint
// 1 holds what the device's inputs 1 and 2 heard, in both sample widths. Streams are polled, or
// driven by notifications where the USB driver serves the period callback (playback endpoint 1).
#include <cmath>

#include "wavert_machine.h"

namespace wavert_test {
namespace {

constexpr ULONG kRate = 48000;

struct StreamCase {
  const char* name;
  const char16_t* endpoint;
  int firstOutput;  // of the endpoint's two device channels (0-based)
  WORD bits;        // 16, or 32 with 24 valid bits
  ULONG notifications;
  ULONG bufferMs;
};

WAVEFORMATEXTENSIBLE FormatOf(const StreamCase& c) {
  return c.bits == 16 ? Extensible(kRate, 2, 16, 16, KSAUDIO_SPEAKER_STEREO)
                      : Extensible(kRate, 2, 32, 24, KSAUDIO_SPEAKER_STEREO);
}

ULONG BufferBytes(const StreamCase& c) { return kRate / 1000 * c.bufferMs * 2 * c.bits / 8; }

// The tone's sample n of a channel as the device plays it: 24 bits, left-justified. A 16-bit
// stream carries the upper 16 of them.
int32_t ToneSample(uint64_t n, int channel, WORD bits) {
  const double phase = 2.0 * M_PI * 997.0 * static_cast<double>(n) / kRate + channel * 0.5;
  const auto value24 = static_cast<int32_t>(std::lround(0x5FFFFF * std::sin(phase)));
  const auto sample = static_cast<int32_t>(static_cast<uint32_t>(value24) << 8);
  return bits == 16 ? static_cast<int32_t>(static_cast<uint32_t>(sample) & 0xFFFF0000u) : sample;
}

// Writes the tone into the cyclic buffer, frame after frame.
class ToneSource {
 public:
  explicit ToneSource(WORD bits) : bits_(bits) {}
  void operator()(UCHAR* bytes, ULONG frames) {
    for (ULONG f = 0; f < frames; ++f, ++next_) {
      for (int channel = 0; channel < 2; ++channel) {
        const int32_t sample = ToneSample(next_, channel, bits_);
        if (bits_ == 16) {
          reinterpret_cast<INT16*>(bytes)[2 * f + channel] = static_cast<INT16>(sample >> 16);
        } else {
          reinterpret_cast<INT32*>(bytes)[2 * f + channel] = sample;
        }
      }
    }
  }

 private:
  WORD bits_;
  uint64_t next_ = 0;
};

class Playback : public WaveRtMachine, public ::testing::WithParamInterface<StreamCase> {
 protected:
  Playback() { rampInputs_ = false; }
};

TEST_P(Playback, ToneArrivesBitExactAtTheEndpointsOutputs) {
  const StreamCase c = GetParam();
  const int left = c.firstOutput;
  auto stream = Open(c.endpoint, FormatOf(c), BufferBytes(c), c.notifications);
  ASSERT_NE(stream, nullptr);
  stream->SetSource(ToneSource(c.bits));
  outputs_->Start();
  ASSERT_EQ(stream->Run(), STATUS_SUCCESS);
  Step(1000ms, {stream.get()});

  const auto& frames = outputs_->Frames();
  size_t first = 0;
  while (first < frames.size() && frames[first][left] == 0 && frames[first][left + 1] == 0) {
    ++first;
  }
  ASSERT_LT(first, frames.size()) << "no frame of the tone came out";
  EXPECT_LT(first, kRate / 5) << "the tone starts within 200 ms";
  uint64_t exact = 0;
  for (size_t k = first; k < frames.size(); ++k, ++exact) {
    const auto& frame = frames[k];
    for (int channel = 0; channel < 6; ++channel) {
      const int32_t expected = channel == left       ? ToneSample(exact, 0, c.bits)
                               : channel == left + 1 ? ToneSample(exact, 1, c.bits)
                                                     : 0;
      ASSERT_EQ(frame[channel], expected) << "output " << channel + 1 << ", tone frame " << exact;
    }
  }
  EXPECT_GE(exact, kRate * 8 / 10);
}

// Captured frames as the stream's sink hands them over, widened to left-justified 32 bits.
class FrameCollector {
 public:
  FrameCollector(WORD bits, std::vector<std::array<int32_t, 2>>* frames) : bits_(bits), frames_(frames) {}
  void operator()(UCHAR* bytes, ULONG frames) {
    for (ULONG f = 0; f < frames; ++f) {
      std::array<int32_t, 2> frame{};
      for (int channel = 0; channel < 2; ++channel) {
        frame[channel] = bits_ == 16 ? static_cast<int32_t>(reinterpret_cast<INT16*>(bytes)[2 * f + channel]) * 65536
                                     : reinterpret_cast<INT32*>(bytes)[2 * f + channel];
      }
      frames_->push_back(frame);
    }
  }

 private:
  WORD bits_;
  std::vector<std::array<int32_t, 2>>* frames_;
};

int32_t InputSample(int input, uint64_t n, WORD bits) {
  const int32_t sample = ruvo::device::RampSource::Expected(kRampStart[input], kRampStep[input], n);
  return bits == 16 ? static_cast<int32_t>(static_cast<uint32_t>(sample) & 0xFFFF0000u) : sample;
}

// Which input frame the recording starts with: input 1's ramp rises by one per frame from its start
// (a 16-bit recording has only the upper 16 of its 24 bits, so the neighbourhood is searched).
int64_t FirstInputFrame(const std::vector<std::array<int32_t, 2>>& captured, WORD bits) {
  const int64_t estimate = (static_cast<int64_t>(captured[0][0] >> 8) - kRampStart[0]) / kRampStep[0];
  for (int64_t n = std::max<int64_t>(0, estimate - 256); n <= estimate + 256; ++n) {
    bool matches = true;
    for (size_t k = 0; k < 512 && k < captured.size() && matches; ++k) {
      matches = captured[k][0] == InputSample(0, n + k, bits) && captured[k][1] == InputSample(1, n + k, bits);
    }
    if (matches) {
      return n;
    }
  }
  return -1;
}

class Recording : public WaveRtMachine, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(Recording, MicrophoneEndpoint1HoldsInputs1And2) {
  const StreamCase c = GetParam();
  auto stream = Open(c.endpoint, FormatOf(c), BufferBytes(c), c.notifications);
  ASSERT_NE(stream, nullptr);
  std::vector<std::array<int32_t, 2>> captured;
  stream->SetSink(FrameCollector(c.bits, &captured));
  ASSERT_EQ(stream->Run(), STATUS_SUCCESS);
  Step(1000ms, {stream.get()});

  ASSERT_GE(captured.size(), kRate * 8 / 10);
  const int64_t n0 = FirstInputFrame(captured, c.bits);
  ASSERT_GE(n0, 0) << "the recording does not start with the inputs' samples";
  for (size_t k = 0; k < captured.size(); ++k) {
    ASSERT_EQ(captured[k][0], InputSample(0, n0 + k, c.bits)) << "input 1, frame " << k;
    ASSERT_EQ(captured[k][1], InputSample(1, n0 + k, c.bits)) << "input 2, frame " << k;
  }
}

// Microphone endpoints 2 and 3 hear nothing here (no monitoring mix recorded, nothing played for
// the loopback), but they must deliver that silence at the device's pace.
class SilentRecording : public WaveRtMachine, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(SilentRecording, DeliversEveryFrameOfSilence) {
  const StreamCase c = GetParam();
  auto stream = Open(c.endpoint, FormatOf(c), BufferBytes(c), c.notifications);
  ASSERT_NE(stream, nullptr);
  std::vector<std::array<int32_t, 2>> captured;
  stream->SetSink(FrameCollector(c.bits, &captured));
  ASSERT_EQ(stream->Run(), STATUS_SUCCESS);
  Step(1000ms, {stream.get()});

  EXPECT_GE(captured.size(), kRate * 9 / 10);
  for (size_t k = 0; k < captured.size(); ++k) {
    ASSERT_EQ(captured[k], (std::array<int32_t, 2>{})) << "frame " << k;
  }
}

std::string CaseName(const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Formats, Playback,
                         ::testing::Values(StreamCase{"Speaker2Pcm16Polled", u"WaveSpeaker2", 2, 16, 0, 100},
                                           StreamCase{"Speaker2Pcm24In32Polled", u"WaveSpeaker2", 2, 32, 0, 100},
                                           StreamCase{"Speaker1Pcm16Notified", u"WaveSpeaker1", 0, 16, 4, 40},
                                           StreamCase{"Speaker1Pcm24In32Notified", u"WaveSpeaker1", 0, 32, 4, 40},
                                           StreamCase{"Speaker2Pcm16Notified", u"WaveSpeaker2", 2, 16, 4, 40},
                                           StreamCase{"Speaker3Pcm24In32Notified", u"WaveSpeaker3", 4, 32, 4, 40}),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(Formats, Recording,
                         ::testing::Values(StreamCase{"Mic1Pcm16Polled", u"WaveMic1", 0, 16, 0, 100},
                                           StreamCase{"Mic1Pcm24In32Polled", u"WaveMic1", 0, 32, 0, 100},
                                           StreamCase{"Mic1Pcm16Notified", u"WaveMic1", 0, 16, 4, 40},
                                           StreamCase{"Mic1Pcm24In32Notified", u"WaveMic1", 0, 32, 4, 40}),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(Notified, SilentRecording,
                         ::testing::Values(StreamCase{"Mic2Pcm16", u"WaveMic2", 2, 16, 4, 40},
                                           StreamCase{"Mic3Pcm24In32", u"WaveMic3", 4, 32, 4, 40}),
                         CaseName);

}  // namespace
}  // namespace wavert_test
