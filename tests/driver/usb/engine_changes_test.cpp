// Changes while a WaveRT client streams: a new period or rate restarts the streams and the audio
// goes on sample for sample afterwards; a new period resets the client's rings; a capture channel
// leaving its routes starts from a silent, empty ring; changed mirrors drop the blocks mixed ahead.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "engine_fixture.h"
#include "link/wave_link.h"
#include "ntemu/kernel.h"

namespace qentest {
namespace {

using std::chrono::milliseconds;

// The samples of a ring as its client sees them: all zero?
bool Silent(const int32_t* samples, size_t count) {
  return std::all_of(samples, samples + count, [](int32_t s) { return s == 0; });
}

const int32_t* LinkSamples(LinkRing* ring) {
  return reinterpret_cast<const int32_t*>(static_cast<uintptr_t>(ring->data));
}

// A render ring on outputs 3/4 and a capture ring on inputs 1/2, kept going as the WaveRT driver
// keeps them, with the outputs and the captured frames checked against the ramps.
class Streaming : public EngineTest {
 protected:
  void StartRamps(ULONG rate, ULONG blockFrames) {
    interface_->SetInputSource(0, std::make_shared<ruvo::device::RampSource>(kLeftRampFirst, 1));
    interface_->SetInputSource(1, std::make_shared<ruvo::device::RampSource>(kRightRampFirst, 1));
    StartWithClient(rate, blockFrames);
    next_ = render_.Fill(next_, StereoRamp);
    AttachWave(0, 1, &render_);
    AttachWave(1, 0, &capture_);
  }
  // Fresh checks from here on, joining the ramps wherever they are.
  void CheckFromHere() {
    played_ = std::make_unique<RampCheck>(kLeftRampFirst, kRightRampFirst, false);
    captured_ = std::make_unique<RampCheck>(kLeftRampFirst, kRightRampFirst, false);
    interface_->SetOutputSink(std::make_shared<OutputRampSink>(2, 3, played_.get()));
  }
  void Run(milliseconds span) {
    RunFor(span, [&] {
      next_ = render_.Fill(next_, StereoRamp);
      capture_.Drain([&](const int32_t* frame) {
        if (captured_) {
          captured_->See(frame[0], frame[1]);
        }
      });
    });
  }
  void ExpectWholeAudio(uint64_t frames) {
    EXPECT_EQ(played_->faults(), 0u) << "first fault at output frame " << played_->firstFault();
    EXPECT_EQ(captured_->faults(), 0u) << "first fault at captured frame " << captured_->firstFault();
    EXPECT_GE(played_->checked(), frames);
    EXPECT_GE(captured_->checked(), frames);
  }
  // SET_INTERFACE requests that started the interface's playback stream.
  size_t PlaybackStarts() const {
    const auto log = interface_->ControlLog();
    return std::count_if(log.begin(), log.end(), [](const ruvo::device::ControlRecord& r) {
      return r.setup.bmRequestType == ruvo::device::usb::kRecipientInterface &&
             r.setup.bRequest == ruvo::device::usb::kSetInterface &&
             r.setup.wIndex == ruvo::device::kPlaybackInterface && r.setup.wValue == 1;
    });
  }
  NTSTATUS Link(ULONG command, LinkRequest request) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    RunInDriver([&] { status = WaveLinkCall(Context(), command, &request); });
    return status;
  }

  TestLinkRing render_{kTestRingFrames, 2};
  TestLinkRing capture_{kTestRingFrames, 2};
  uint64_t next_ = 0;
  std::unique_ptr<RampCheck> played_;
  std::unique_ptr<RampCheck> captured_;
};

class ChangeWhileStreaming;

struct ChangeCase {
  const char* name;
  std::function<void(ChangeWhileStreaming&)> change;
  ULONG rate;         // in force afterwards
  ULONG blockFrames;  // in force afterwards
  bool ringsReset;    // the client's rings start empty after the change
};
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class ChangeWhileStreaming : public Streaming, public ::testing::WithParamInterface<ChangeCase> {
 public:
  void SetBufferSize(ULONG frames) {
    ControlRequest set{};
    set.value = frames;
    ASSERT_EQ(Command(REQ_CLASS_DEVICE, DEVICE_SET_BUFFER_SIZE, set), STATUS_SUCCESS);
  }
  void SetRateFromLink(ULONG rate) {
    LinkRequest request{};
    request.single.value = rate;
    ASSERT_EQ(Link(LINK_SET_RATE, request), STATUS_SUCCESS);
  }
  void SetRateFromAsio(ULONG rate) {
    ControlRequest set{};
    set.value = rate;
    ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_SET_SAMPLE_RATE, set), STATUS_SUCCESS);
  }
  void SetRateInSettings(ULONG rate) {
    MixerSettings settings = Settings();
    settings.rate = rate;
    ApplySettings(settings);
  }
};

TEST_P(ChangeWhileStreaming, RestartsTheStreamsAndTheAudioGoesOnSampleForSample) {
  const ChangeCase& c = GetParam();
  StartRamps(48000, 256);
  CheckFromHere();
  Run(milliseconds(200));
  ExpectWholeAudio(48000 / 10);

  const size_t starts = PlaybackStarts();
  GetParam().change(*this);
  EXPECT_GT(PlaybackStarts(), starts) << "the streams did not restart";
  const StatusBlock* status = Context()->statusBlock;
  EXPECT_EQ(status->sampleRate, c.rate);
  EXPECT_EQ(status->blockFrames, c.blockFrames);
  EXPECT_EQ(interface_->Counters().currentRate, c.rate);
  if (c.ringsReset) {
    for (LinkRing* ring : {render_.get(), capture_.get()}) {
      EXPECT_EQ(ring->writeIndex, 0u);
      EXPECT_EQ(ring->readIndex, 0u);
      EXPECT_EQ(ring->resetFlag, 1u);
    }
  }

  // The restart's own gap passes; from then on every sample arrives, at the new rate.
  captured_.reset();
  interface_->SetOutputSink(std::make_shared<ruvo::device::DiscardSink>());
  Run(milliseconds(50));
  CheckFromHere();
  const uint64_t underruns = interface_->Counters().underruns;
  Run(milliseconds(1000));
  ExpectWholeAudio(c.rate * 9 / 10);
  EXPECT_EQ(interface_->Counters().underruns, underruns);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangeWhileStreaming,
    ::testing::Values(
        ChangeCase{"PeriodTo64", [](ChangeWhileStreaming& test) { test.SetBufferSize(64); }, 48000, 64, true},
        ChangeCase{"PeriodTo2048", [](ChangeWhileStreaming& test) { test.SetBufferSize(4096); }, 48000, 2048, true},
        ChangeCase{"RateFromTheLink", [](ChangeWhileStreaming& test) { test.SetRateFromLink(96000); }, 96000, 256,
                   false},
        ChangeCase{"RateFromAsio", [](ChangeWhileStreaming& test) { test.SetRateFromAsio(44100); }, 44100, 256, false},
        ChangeCase{"RateInTheSettings", [](ChangeWhileStreaming& test) { test.SetRateInSettings(192000); }, 192000, 256,
                   false}),
    [](const ::testing::TestParamInfo<ChangeCase>& param) { return std::string(param.param.name); });

TEST_F(Streaming, ACaptureChannelLeavingItsRoutesStartsFromASilentEmptyRing) {
  StartRamps(48000, 256);
  AllocAsioRings(1);
  SetAsioRing(1, 0, AsioRing(0));
  StartAsio(0, 1u);
  Run(milliseconds(100));  // the rings fill with input 1 (not drained: the test's capture check is off)
  ChannelRing* asio = AsioRing(0);
  const int32_t* asioSamples =
      reinterpret_cast<const int32_t*>(reinterpret_cast<const uint8_t*>(asio) + asio->dataOffset);
  ASSERT_NE(asio->writeIndex, 0u);
  ASSERT_FALSE(Silent(asioSamples, asio->capacity));

  MixerSettings settings = Settings();
  settings.routing[RUVO_KIND_WAVERT][0].captureFromRoute = 1;
  settings.routing[RUVO_KIND_ASIO][0].captureFromRoute = 1;
  ApplySettings(settings);
  EXPECT_NE(asio->writeIndex, 0u) << "a channel going over to its routes keeps its ring";

  capture_.Drain([](const int32_t*) {});
  Run(milliseconds(100));
  ASSERT_NE(capture_.get()->writeIndex, 0u);
  settings.routing[RUVO_KIND_WAVERT][0].captureFromRoute = 0;
  settings.routing[RUVO_KIND_ASIO][0].captureFromRoute = 0;
  ApplySettings(settings);
  EXPECT_EQ(asio->writeIndex, 0u);
  EXPECT_EQ(asio->readIndex, 0u);
  EXPECT_TRUE(Silent(asioSamples, asio->capacity));
  LinkRing* wave = capture_.get();
  EXPECT_EQ(wave->writeIndex, 0u);
  EXPECT_EQ(wave->readIndex, 0u);
  EXPECT_TRUE(Silent(LinkSamples(wave), static_cast<size_t>(wave->elementCount) * wave->channels));
}

// With a client on outputs 1/2 the blocks ahead carry its audio and stay; without one they carried
// only the old mirrors and go.
class MirrorChange : public Streaming, public ::testing::WithParamInterface<bool> {};

TEST_P(MirrorChange, DropsTheBlocksMixedAheadUnlessAClientPlaysOutputsOneAndTwo) {
  const bool clientOnOutputs12 = GetParam();
  StartRamps(48000, 256);
  TestLinkRing front(kTestRingFrames, 2);
  uint64_t frontNext = front.Fill(0, StereoRamp);
  if (clientOnOutputs12) {
    AttachWave(0, 0, &front);
  }
  // Blocks are produced as the requests need them; once the clients' audio flows, stop the clock
  // where some are queued ahead.
  StreamEngine* engine = Engine();
  const size_t samples = static_cast<size_t>(engine->blockBytes) * engine->blockCount / sizeof(int32_t);
  const auto* blocks = reinterpret_cast<const int32_t*>(engine->playbackBlocks);
  auto feed = [&] {
    next_ = render_.Fill(next_, StereoRamp);
    frontNext = front.Fill(frontNext, StereoRamp);
  };
  RunFor(milliseconds(50), feed);
  for (int ms = 0; ms < 500 && RingViewFilled(RingViewOf(&engine->playbackRing)) == 0; ++ms) {
    RunFor(milliseconds(1), feed);
  }
  ASSERT_NE(RingViewFilled(RingViewOf(&engine->playbackRing)), 0u) << "no block queued ahead";
  ASSERT_FALSE(Silent(blocks, samples));
  MixerSettings settings = Settings();
  settings.mirror34 = 1;
  ApplySettings(settings);
  EXPECT_EQ(RingViewFilled(RingViewOf(&engine->playbackRing)) == 0, !clientOnOutputs12);
  EXPECT_EQ(Silent(blocks, samples), !clientOnOutputs12);
  if (clientOnOutputs12) {
    AttachWave(0, 0, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Clients, MirrorChange, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& param) {
  return std::string(param.param ? "ClientOnOutputs12" : "NoClientOnOutputs12");
});

}  // namespace
}  // namespace qentest
