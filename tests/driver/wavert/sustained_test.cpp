// All six endpoints at once, for half a minute of machine time (RUVO_WAVERT_SECONDS sets another
// length): three tones leave the device's three output pairs sample for sample, microphone 1
// records inputs 1/2, microphone 2 the silence of inputs 3/4, and microphone 3 the device's
// loopback of outputs 1/2, which is speaker 1's tone again. Every frame is checked as it passes,
// and the engine reports no glitch on any stream.
#include <cmath>
#include <cstdlib>
#include <functional>

#include "control_client.h"
#include "wavert_machine.h"

namespace wavert_test {
namespace {

constexpr ULONG kRate = 48000;
using Pair = std::array<int32_t, 2>;

Pair Tone(double hz, uint64_t n) {
  Pair pair{};
  for (int channel = 0; channel < 2; ++channel) {
    const double phase = 2.0 * M_PI * hz * static_cast<double>(n) / kRate + 0.5 * channel;
    pair[channel] = static_cast<int32_t>(static_cast<uint32_t>(std::lround(0x3FFFFF * std::sin(phase))) << 8);
  }
  return pair;
}

Pair Upper16(Pair pair) {
  for (int32_t& sample : pair) {
    sample = static_cast<int32_t>(static_cast<uint32_t>(sample) & 0xFFFF0000u);
  }
  return pair;
}

// Checks a stream of stereo frames against a sequence, from the first frame on that is not
// silence (or from the first frame, for a sequence that may start anywhere: `start` finds where).
class SequenceCheck {
 public:
  using Sequence = std::function<Pair(uint64_t)>;
  using Start = std::function<uint64_t(const Pair&)>;
  SequenceCheck(Sequence sequence, Start start, bool waitForSound)
      : sequence_(std::move(sequence)), start_(std::move(start)), waitForSound_(waitForSound) {}

  void Take(const Pair& frame) {
    if (!started_) {
      if (waitForSound_ && frame[0] == 0 && frame[1] == 0) {
        return;
      }
      started_ = true;
      next_ = start_ ? start_(frame) : 0;
    }
    (frame == sequence_(next_++) ? exact_ : wrong_) += 1;
  }
  uint64_t exact() const { return exact_; }
  uint64_t wrong() const { return wrong_; }

 private:
  Sequence sequence_;
  Start start_;
  bool waitForSound_;
  bool started_ = false;
  uint64_t next_ = 0;
  uint64_t exact_ = 0;
  uint64_t wrong_ = 0;
};

class OutputPairs final : public ruvo::device::OutputSink {
 public:
  explicit OutputPairs(std::array<SequenceCheck*, 3> checks) : checks_(checks) {}
  void Write(const ruvo::device::Frame& frame, uint32_t) override {
    for (int pair = 0; pair < 3; ++pair) {
      checks_[pair]->Take({frame[2 * pair], frame[2 * pair + 1]});
    }
  }

 private:
  std::array<SequenceCheck*, 3> checks_;
};

struct Endpoint {
  const char16_t* name;
  WORD bits;
  ULONG notifications;
};

WAVEFORMATEXTENSIBLE FormatOf(const Endpoint& e) {
  return Extensible(kRate, 2, e.bits, e.bits == 16 ? 16 : 24, KSAUDIO_SPEAKER_STEREO);
}

ULONG BufferOf(const Endpoint& e) { return (e.notifications > 0 ? 4 : 10) * kRate / 100 * 2 * e.bits / 8; }

// Frames of a cyclic buffer in the stream's width, left-justified to 32 bits.
Pair FrameAt(const UCHAR* bytes, ULONG f, WORD bits) {
  if (bits == 16) {
    const auto* samples = reinterpret_cast<const INT16*>(bytes);
    return {samples[2 * f] * 65536, samples[2 * f + 1] * 65536};
  }
  const auto* samples = reinterpret_cast<const INT32*>(bytes);
  return {samples[2 * f], samples[2 * f + 1]};
}

void PutFrame(UCHAR* bytes, ULONG f, WORD bits, const Pair& pair) {
  for (int channel = 0; channel < 2; ++channel) {
    if (bits == 16) {
      reinterpret_cast<INT16*>(bytes)[2 * f + channel] = static_cast<INT16>(pair[channel] >> 16);
    } else {
      reinterpret_cast<INT32*>(bytes)[2 * f + channel] = pair[channel];
    }
  }
}

int Seconds() {
  const char* text = std::getenv("RUVO_WAVERT_SECONDS");
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 30;
}

using AllEndpoints = WaveRtMachine;

TEST_F(AllEndpoints, StreamTogetherSampleExact) {
  // Outputs 1/2 carry speaker 1 alone: the inputs' direct monitoring off.
  std::string error;
  auto panel = ruvo::machine::ControlClient::Open(machine_->Kernel(), "panel", &error);
  ASSERT_NE(panel, nullptr) << error;
  MixerSettings settings{};
  ASSERT_EQ(panel->GetSettings(&settings), STATUS_SUCCESS);
  settings.monitorOutputOff = 1;
  ASSERT_EQ(panel->SetSettings(settings), STATUS_SUCCESS);
  panel.reset();

  const Endpoint speakers[] = {{u"WaveSpeaker1", 16, 4}, {u"WaveSpeaker2", 32, 0}, {u"WaveSpeaker3", 16, 0}};
  const Endpoint mics[] = {{u"WaveMic1", 32, 0}, {u"WaveMic2", 16, 0}, {u"WaveMic3", 16, 0}};
  const double hz[] = {441.0, 997.0, 1511.0};
  auto played = [&](int k) {
    return [bits = speakers[k].bits, f = hz[k]](uint64_t n) { return bits == 16 ? Upper16(Tone(f, n)) : Tone(f, n); };
  };
  SequenceCheck outputs[] = {{played(0), nullptr, true}, {played(1), nullptr, true}, {played(2), nullptr, true}};
  machine_->Device().SetOutputSink(std::make_shared<OutputPairs>(std::array{&outputs[0], &outputs[1], &outputs[2]}));
  auto ramps = [](uint64_t n) {
    return Pair{ruvo::device::RampSource::Expected(kRampStart[0], kRampStep[0], n),
                ruvo::device::RampSource::Expected(kRampStart[1], kRampStep[1], n)};
  };
  auto rampStart = [](const Pair& first) {
    return static_cast<uint64_t>(((first[0] >> 8) - kRampStart[0]) / kRampStep[0]);
  };
  SequenceCheck recorded[] = {{ramps, rampStart, false},
                              {[](uint64_t) { return Pair{}; }, nullptr, false},
                              {[](uint64_t n) { return Upper16(Tone(441.0, n)); }, nullptr, true}};

  std::vector<std::unique_ptr<audioengine::Stream>> streams;
  for (int k = 0; k < 3; ++k) {
    streams.push_back(Open(speakers[k].name, FormatOf(speakers[k]), BufferOf(speakers[k]), speakers[k].notifications));
    ASSERT_NE(streams.back(), nullptr);
    streams.back()->SetSource(
        [k, bits = speakers[k].bits, tone = played(k), n = uint64_t{0}](UCHAR* bytes, ULONG frames) mutable {
          for (ULONG f = 0; f < frames; ++f) {
            PutFrame(bytes, f, bits, tone(n++));
          }
        });
  }
  for (int k = 0; k < 3; ++k) {
    streams.push_back(Open(mics[k].name, FormatOf(mics[k]), BufferOf(mics[k]), mics[k].notifications));
    ASSERT_NE(streams.back(), nullptr);
    streams.back()->SetSink([check = &recorded[k], bits = mics[k].bits](UCHAR* bytes, ULONG frames) {
      for (ULONG f = 0; f < frames; ++f) {
        check->Take(FrameAt(bytes, f, bits));
      }
    });
  }
  for (auto& stream : streams) {
    ASSERT_EQ(stream->Run(), STATUS_SUCCESS);
  }
  const int seconds = Seconds();
  for (int ms = 0; ms < seconds * 1000; ++ms) {
    Step(1ms);
    for (auto& stream : streams) {
      ASSERT_EQ(stream->Service(), STATUS_SUCCESS);
    }
  }
  // All but the start: the first 300 ms may go by before a stream's first frame comes through.
  const uint64_t least = static_cast<uint64_t>(seconds) * kRate - 3 * kRate / 10;
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(outputs[k].wrong(), 0u);
    EXPECT_GE(outputs[k].exact(), least);
    EXPECT_EQ(recorded[k].wrong(), 0u);
    EXPECT_GE(recorded[k].exact(), least);
  }
  for (auto& stream : streams) {
    EXPECT_TRUE(stream->Glitches().empty()) << stream->Glitches().size() << " glitches";
  }
}

}  // namespace
}  // namespace wavert_test
