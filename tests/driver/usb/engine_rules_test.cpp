// The engine's rules, each shown where a client or the interface sees it: what the outputs play
// when several sources meet (saturation, routes, mirrors), what the status block's meters show,
// when a client ring is read or left alone, when streaming starts, and what hostile rings and
// packets meet (refused or clamped, never an access outside their memory: the rings and buffers
// here end at guard pages, so a stray access faults). Rules that only the engine's own calls can
// reach are shown there, with the streams stopped and the requests built as the transport builds
// them; each such test says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "dsp/blocks.h"
#include "dsp/client_rings.h"
#include "engine_fixture.h"
#include "usbdlib.h"

namespace qentest {
namespace {

using ruvo::device::FromValue24;
using ruvo::device::MemorySink;
using ruvo::device::RampSource;
using std::chrono::milliseconds;

constexpr ULONG kRate = 48000;
constexpr ULONG kBlock = 256;
constexpr uint32_t kRingFrames = 8192;
constexpr uint32_t kWireFrameBytes = 18;
// Of the 4800 frames of 100 ms, what is left after start-up (blocks queued before the channels
// came on, requests in flight) is well above this.
constexpr size_t kSettledMinimum = 2000;

constexpr int32_t S(uint32_t bits) { return static_cast<int32_t>(bits); }

std::string Hex(int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(value));
  return text;
}

// A channel's samples from its first non-zero one on, and how many of those differ from
// `expected`; a channel expected silent must be silent throughout.
struct Settled {
  size_t count;
  size_t faults;
};

Settled SettleOn(const std::vector<int32_t>& samples, int32_t expected) {
  auto from = samples.begin();
  if (expected != 0) {
    from = std::find_if(samples.begin(), samples.end(), [](int32_t s) { return s != 0; });
  }
  const auto faults = std::count_if(from, samples.end(), [&](int32_t s) { return s != expected; });
  return Settled{static_cast<size_t>(samples.end() - from), static_cast<size_t>(faults)};
}

void ExpectSettled(const std::vector<int32_t>& samples, int32_t expected, const std::string& what) {
  const Settled settled = SettleOn(samples, expected);
  EXPECT_EQ(settled.faults, 0u) << what << ": samples other than " << Hex(expected);
  EXPECT_GE(settled.count, kSettledMinimum) << what << ": too few samples of " << Hex(expected);
}

// Cases are shown (in failures) and named (as tests) by their own names, and their direction.
template <typename Case>
requires requires(const Case& c) { std::string(c.name); }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

template <typename Case>
std::string DirectedCaseName(const ::testing::TestParamInfo<std::tuple<Case, ULONG>>& param) {
  return std::string(std::get<0>(param.param).name) +
         (std::get<1>(param.param) == RUVO_DIRECTION_PLAYBACK ? "_Playback" : "_Capture");
}

std::vector<int32_t> OutputChannel(const MemorySink& sink, unsigned channel) {
  std::vector<int32_t> samples;
  samples.reserve(sink.frames().size());
  for (const auto& frame : sink.frames()) {
    samples.push_back(frame[channel]);
  }
  return samples;
}

// Keeps a WaveRT render ring full of one frame.
void FillConstant(TestLinkRing& ring, int32_t left, int32_t right) {
  ring.Fill(0, [&](uint64_t, uint32_t channel) { return channel == 0 ? left : right; });
}

RoutingRecord RouteTo(ULONG kind, ULONG channel, int32_t exclusive) {
  return RoutingRecord{1, 0, static_cast<int32_t>(kind), 0, static_cast<int32_t>(channel), exclusive, 0};
}

RoutingRecord CaptureFromRoute() { return RoutingRecord{0, 1, 0, 0, 0, 0, 0}; }

class EngineRules : public EngineTest {
 protected:
  // Keeps every frame the interface's outputs play.
  void Listen() {
    sink_ = std::make_shared<MemorySink>();
    interface_->SetOutputSink(sink_);
  }
  // Device inputs 1 and 2 hear constants (24-bit values).
  void HearConstants(int32_t input1, int32_t input2) {
    interface_->SetInputSource(0, std::make_shared<RampSource>(input1, 0));
    interface_->SetInputSource(1, std::make_shared<RampSource>(input2, 0));
  }
  void Idle(milliseconds span) {
    RunFor(span, [] {});
  }

  std::shared_ptr<MemorySink> sink_;
};

// --- mixing -------------------------------------------------------------------------------------

struct MixCase {
  const char* name;
  int32_t wave;
  int32_t asio;
  int32_t played;  // at output 1, as the interface plays it (24 bits)
};

class SaturatingMix : public EngineRules, public ::testing::WithParamInterface<MixCase> {};

TEST_P(SaturatingMix, WaveAndAsioOnOutputOneAddWithSaturation) {
  const MixCase& c = GetParam();
  Listen();
  StartWithClient(kRate, kBlock);
  TestLinkRing wave(kRingFrames, 2);
  AllocAsioRings(1);
  ChannelRing* asio = AsioRing(0);
  SetAsioRing(RUVO_DIRECTION_PLAYBACK, 0, asio);
  auto clients = [&] {
    FillConstant(wave, c.wave, 0);
    FillAsio(asio, c.asio);
  };
  clients();
  AttachWave(RUVO_DIRECTION_PLAYBACK, 0, &wave);
  StartAsio(0x01, 0);
  RunFor(milliseconds(100), clients);
  ExpectSettled(OutputChannel(*sink_, 0), c.played, "output 1");
}

INSTANTIATE_TEST_SUITE_P(Sums, SaturatingMix,
                         ::testing::Values(MixCase{"PositiveSaturates", 0x70000000, 0x70000000, 0x7FFFFF00},
                                           MixCase{"NegativeSaturates", S(0x90000000), S(0x90000000), S(0x80000000)},
                                           MixCase{"OneStepOverTheTop", 0x7FFFFF00, 0x00000100, 0x7FFFFF00},
                                           MixCase{"PlainSum", 0x12345600, 0x01000100, 0x13345700},
                                           MixCase{"OppositeSignsAddPlainly", 0x70000000, S(0x8F000000),
                                                   S(0xFF000000)}),
                         CaseName<MixCase>);

// --- routing matrix -----------------------------------------------------------------------------

struct Route {
  ULONG kind;
  ULONG channel;
  RoutingRecord record;
};

struct RouteCase {
  const char* name;
  std::vector<Route> routes;
  int32_t play[2];       // WaveRT endpoint 1: outputs 3 and 4
  int32_t input[2];      // device inputs 1 and 2, 24-bit
  ULONG captureChannel;  // the ASIO capture channel looked at
  int32_t captured;
  int32_t output[2];  // outputs 3 and 4
};

class RoutingMatrix : public EngineRules, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RoutingMatrix, RoutedSignalsReachTheCaptureChannelAndTheOutputsAsConfigured) {
  const RouteCase& c = GetParam();
  Listen();
  HearConstants(c.input[0], c.input[1]);
  StartWithClient(kRate, kBlock);
  MixerSettings settings = Settings();
  for (const Route& route : c.routes) {
    settings.routing[route.kind][route.channel] = route.record;
  }
  ApplySettings(settings);
  // The panel sets the routes a while before the clients start their channels.
  Idle(milliseconds(50));

  TestLinkRing render(kRingFrames, 2);
  FillConstant(render, c.play[0], c.play[1]);
  AllocAsioRings(2);
  SetAsioRing(RUVO_DIRECTION_CAPTURE, 0, AsioRing(0));
  SetAsioRing(RUVO_DIRECTION_CAPTURE, 1, AsioRing(1));
  AttachWave(RUVO_DIRECTION_PLAYBACK, 1, &render);
  StartAsio(0, 0x03);
  std::vector<int32_t> captured[2];
  RunFor(milliseconds(100), [&] {
    FillConstant(render, c.play[0], c.play[1]);
    DrainAsio(AsioRing(0), &captured[0]);
    DrainAsio(AsioRing(1), &captured[1]);
  });
  ExpectSettled(captured[c.captureChannel], c.captured, "ASIO capture channel " + std::to_string(c.captureChannel));
  ExpectSettled(OutputChannel(*sink_, 2), c.output[0], "output 3");
  ExpectSettled(OutputChannel(*sink_, 3), c.output[1], "output 4");
}

INSTANTIATE_TEST_SUITE_P(
    Routes, RoutingMatrix,
    ::testing::Values(
        // Input 1 routed to ASIO capture channel 2, which takes its samples from the route (not
        // from input 2, which it would hear otherwise).
        RouteCase{"InputToCaptureChannel",
                  {{RUVO_KIND_DEVICE_INPUT, 0, RouteTo(RUVO_KIND_ASIO, 1, 0)}, {RUVO_KIND_ASIO, 1, CaptureFromRoute()}},
                  {0, 0},
                  {0x123456, 0x654321},
                  1,
                  0x12345600,
                  {0, 0}},
        // WaveRT output 3 routed to ASIO capture channel 1, exclusively: not played.
        RouteCase{"ExclusivePlaybackRouteIsNotPlayed",
                  {{RUVO_KIND_WAVERT, 2, RouteTo(RUVO_KIND_ASIO, 0, 1)}, {RUVO_KIND_ASIO, 0, CaptureFromRoute()}},
                  {0x11111100, 0x22222200},
                  {0, 0},
                  0,
                  0x11111100,
                  {0, 0x22222200}},
        RouteCase{"SharedPlaybackRouteIsAlsoPlayed",
                  {{RUVO_KIND_WAVERT, 2, RouteTo(RUVO_KIND_ASIO, 0, 0)}, {RUVO_KIND_ASIO, 0, CaptureFromRoute()}},
                  {0x11111100, 0x22222200},
                  {0, 0},
                  0,
                  0x11111100,
                  {0x11111100, 0x22222200}},
        // Outputs 3 and 4 both routed to ASIO capture channel 1: their sum, saturated.
        RouteCase{"TwoSourcesSaturateUp",
                  {{RUVO_KIND_WAVERT, 2, RouteTo(RUVO_KIND_ASIO, 0, 0)},
                   {RUVO_KIND_WAVERT, 3, RouteTo(RUVO_KIND_ASIO, 0, 0)},
                   {RUVO_KIND_ASIO, 0, CaptureFromRoute()}},
                  {0x70000000, 0x70000000},
                  {0, 0},
                  0,
                  0x7FFFFFFF,
                  {0x70000000, 0x70000000}},
        RouteCase{"TwoSourcesSaturateDown",
                  {{RUVO_KIND_WAVERT, 2, RouteTo(RUVO_KIND_ASIO, 0, 0)},
                   {RUVO_KIND_WAVERT, 3, RouteTo(RUVO_KIND_ASIO, 0, 0)},
                   {RUVO_KIND_ASIO, 0, CaptureFromRoute()}},
                  {S(0x90000000), S(0x90000000)},
                  {0, 0},
                  0,
                  S(0x80000000),
                  {S(0x90000000), S(0x90000000)}},
        RouteCase{"TwoSourcesAdd",
                  {{RUVO_KIND_WAVERT, 2, RouteTo(RUVO_KIND_ASIO, 0, 0)},
                   {RUVO_KIND_WAVERT, 3, RouteTo(RUVO_KIND_ASIO, 0, 0)},
                   {RUVO_KIND_ASIO, 0, CaptureFromRoute()}},
                  {0x10000000, 0x01000000},
                  {0, 0},
                  0,
                  0x11000000,
                  {0x10000000, 0x01000000}}),
    CaseName<RouteCase>);

// --- output-pair mirrors ------------------------------------------------------------------------

struct MirrorCase {
  const char* name;
  uint32_t mirror34;
  uint32_t mirror56;
  int32_t play[6];    // WaveRT endpoints 0, 1 and 2 on outputs 1 to 6
  int32_t output[6];  // what the outputs play
};

constexpr int32_t kA = 0x11111100;
constexpr int32_t kB = 0x22222200;
constexpr int32_t kC = 0x03030300;
constexpr int32_t kD = 0x04040400;

class OutputMirrors : public EngineRules, public ::testing::WithParamInterface<MirrorCase> {};

TEST_P(OutputMirrors, MirroredPairIsAlsoMixedOntoOutputsOneAndTwo) {
  const MirrorCase& c = GetParam();
  Listen();
  StartWithClient(kRate, kBlock);
  MixerSettings settings = Settings();
  settings.mirror34 = c.mirror34;
  settings.mirror56 = c.mirror56;
  ApplySettings(settings);
  TestLinkRing rings[3] = {{kRingFrames, 2}, {kRingFrames, 2}, {kRingFrames, 2}};
  auto fill = [&] {
    for (ULONG e = 0; e < 3; ++e) {
      FillConstant(rings[e], c.play[2 * e], c.play[2 * e + 1]);
    }
  };
  fill();
  for (ULONG e = 0; e < 3; ++e) {
    AttachWave(RUVO_DIRECTION_PLAYBACK, e, &rings[e]);
  }
  RunFor(milliseconds(100), fill);
  for (unsigned output = 0; output < 6; ++output) {
    ExpectSettled(OutputChannel(*sink_, output), c.output[output], "output " + std::to_string(output + 1));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mirrors, OutputMirrors,
    ::testing::Values(MirrorCase{"None", 0, 0, {0, 0, kA, kB, kC, kD}, {0, 0, kA, kB, kC, kD}},
                      MirrorCase{"ThreeFour", 1, 0, {0, 0, kA, kB, kC, kD}, {kA, kB, kA, kB, kC, kD}},
                      MirrorCase{"FiveSix", 0, 1, {0, 0, kA, kB, kC, kD}, {kC, kD, kA, kB, kC, kD}},
                      MirrorCase{"BothAdd", 1, 1, {0, 0, kA, kB, kC, kD}, {kA + kC, kB + kD, kA, kB, kC, kD}},
                      // Onto what outputs 1 and 2 play already, with saturation.
                      MirrorCase{"OntoPlayingOutputsSaturates",
                                 1,
                                 0,
                                 {0x70000000, 0x01000000, 0x70000000, 0x02000000, kC, kD},
                                 {0x7FFFFF00, 0x03000000, 0x70000000, 0x02000000, kC, kD}}),
    CaseName<MirrorCase>);

// --- peak meters --------------------------------------------------------------------------------

TEST_F(EngineRules, PeakMetersTakeNotXOfNegativeSamplesAndClearWithTheLastChannel) {
  // Inputs 1 and 2: negative full scale and half scale.
  HearConstants(0x800000, 0x400000);
  StartWithClient(kRate, kBlock);
  StatusBlock* status = MapStatus();
  ASSERT_NE(status, nullptr);
  ASSERT_NE(status->metersEnabled, 0u);
  struct {
    int32_t sample;
    uint8_t peak;
  } const outputs[6] = {{S(0x80000000), 0x7F},  // NOT x: 0x7FFFFFFF, where -x would give 0x80
                        {0x7FFFFF00, 0x7F},    {0x40000000, 0x40},   {S(0xC0000000), 0x3F},
                        {0x01000000, 0x01},    {S(0xFF000000), 0x00}};  // NOT x: 0x00FFFFFF
  TestLinkRing rings[3] = {{kRingFrames, 2}, {kRingFrames, 2}, {kRingFrames, 2}};
  auto fill = [&] {
    for (ULONG e = 0; e < 3; ++e) {
      FillConstant(rings[e], outputs[2 * e].sample, outputs[2 * e + 1].sample);
    }
  };
  auto attachAll = [&](bool on) {
    for (ULONG e = 0; e < 3; ++e) {
      AttachWave(RUVO_DIRECTION_PLAYBACK, e, on ? &rings[e] : nullptr);
    }
  };
  fill();
  attachAll(true);
  RunFor(milliseconds(50), fill);
  for (unsigned c = 0; c < 6; ++c) {
    EXPECT_EQ(status->outputPeaks[c], outputs[c].peak) << "output " << c + 1;
  }
  EXPECT_EQ(status->inputPeaks[0], 0x7F);
  EXPECT_EQ(status->inputPeaks[1], 0x40);

  // The twelve peak bytes, outputs then inputs.
  const auto* peaks = reinterpret_cast<const uint8_t*>(status) + offsetof(StatusBlock, outputPeaks);
  const uint8_t silent[12] = {};
  attachAll(false);
  EXPECT_EQ(std::memcmp(peaks, silent, sizeof silent), 0) << "meters kept after the last channel";

  // With the panel's switch off nothing is metered.
  status->metersEnabled = 0;
  attachAll(true);
  RunFor(milliseconds(50), fill);
  EXPECT_EQ(std::memcmp(peaks, silent, sizeof silent), 0) << "metered while switched off";
}

// --- client rings -------------------------------------------------------------------------------

TEST_F(EngineRules, RenderRingShortOfAPeriodPlaysSilenceAndKeepsItsFrames) {
  Listen();
  StartWithClient(kRate, kBlock);
  TestLinkRing render(kRingFrames, 2);
  const RingView view = RingViewOf(render.get());
  const std::vector<int32_t> frames(2 * kBlock, kA);
  ASSERT_EQ(RingViewCopyIn(view, frames.data(), kBlock - 1), kBlock - 1);
  AttachWave(RUVO_DIRECTION_PLAYBACK, 1, &render);
  Idle(milliseconds(50));
  EXPECT_EQ(render.get()->readIndex, 0u);
  EXPECT_EQ(render.Filled(), kBlock - 1);
  ExpectSettled(OutputChannel(*sink_, 2), 0, "output 3 while the ring is short");

  // One more frame makes a period: exactly that period plays.
  sink_->Clear();
  ASSERT_EQ(RingViewCopyIn(view, frames.data(), 1), 1u);
  Idle(milliseconds(50));
  EXPECT_EQ(render.get()->readIndex, kBlock);
  const auto played = OutputChannel(*sink_, 2);
  EXPECT_EQ(std::count(played.begin(), played.end(), kA), static_cast<std::ptrdiff_t>(kBlock));
}

// --- requests at the engine's own calls ---------------------------------------------------------

// A capture request as the transport hands it to the engine: `packetsPerUrb` packets in slots of
// QEN_CAPTURE_PACKET_BYTES, in a transfer buffer whose last byte is followed by a guard page.
class CaptureRequest {
 public:
  explicit CaptureRequest(const StreamEngine* engine)
      : packets_(engine->packetsPerUrb),
        urb_((std::max<size_t>(sizeof(URB), GET_ISO_URB_SIZE(packets_)) + 7) / 8),
        buffer_(static_cast<size_t>(packets_) * QEN_CAPTURE_PACKET_BYTES) {
    request_.urb = reinterpret_cast<PURB>(urb_.data());
    request_.buffer = buffer_.data();
    request_.bufferBytes = static_cast<ULONG>(buffer_.size());
    iso().NumberOfPackets = packets_;
    for (ULONG i = 0; i < packets_; ++i) {
      iso().IsoPacket[i].Offset = i * QEN_CAPTURE_PACKET_BYTES;
    }
  }
  QenRequest* get() { return &request_; }
  ULONG packets() const { return packets_; }
  uint8_t* slot(ULONG packet) { return buffer_.data() + static_cast<size_t>(packet) * QEN_CAPTURE_PACKET_BYTES; }
  void Report(ULONG packet, ULONG length) { iso().IsoPacket[packet].Length = length; }
  // Every packet carries `perPacket` frames, numbered on from `first`: sample c of frame n is the
  // 24-bit value n * 8 + c.
  void Carry(uint32_t first, uint32_t perPacket) {
    for (ULONG p = 0; p < packets_; ++p) {
      uint8_t* wire = slot(p);
      for (uint32_t f = 0; f < perPacket; ++f) {
        for (uint32_t c = 0; c < RUVO_CHANNELS_PER_DIRECTION; ++c, wire += 3) {
          ruvo::device::PackSample(FromValue24(static_cast<int32_t>(((first + f) * 8 + c) & 0xFFFFFF)), wire);
        }
      }
      first += perPacket;
      Report(p, perPacket * kWireFrameBytes);
    }
  }

 private:
  struct _URB_ISOCH_TRANSFER& iso() {
    return request_.urb->UrbIsochronousTransfer;
  }

  ULONG packets_;
  std::vector<uint64_t> urb_;
  GuardedMemory buffer_;
  QenRequest request_{};
};

// The two steps of the capture completion, under the lock it holds. Deliver answers the blocks
// delivered.
void Unpack(StreamEngine* engine, CaptureRequest& request) {
  KIRQL irql;
  KeAcquireSpinLock(&engine->captureLock, &irql);
  unpackCapture(engine, request.get());
  KeReleaseSpinLock(&engine->captureLock, irql);
}

ULONG Deliver(StreamEngine* engine) {
  KIRQL irql;
  KeAcquireSpinLock(&engine->captureLock, &irql);
  const ULONG delivered = processCaptureBlocks(engine);
  KeReleaseSpinLock(&engine->captureLock, irql);
  return delivered;
}

// The transport keeps the capture block ring drained at every completion, so only the engine's
// own calls can bring a request to a full ring: the streams are stopped and the requests built here.
TEST_F(EngineRules, CaptureRequestFindingTheBlockRingFullIsDroppedWhole) {
  StartWithClient(kRate, kBlock);
  TestLinkRing capture(kRingFrames, 2);
  AttachWave(RUVO_DIRECTION_CAPTURE, 0, &capture);
  StopStreams();
  StreamEngine* engine = Engine();
  const ULONG blocks = engine->blockCount;
  const ULONG ringFrames = blocks * kBlock;
  constexpr uint32_t kPerPacket = 32;
  CaptureRequest request(engine);
  const uint32_t perRequest = request.packets() * kPerPacket;
  ASSERT_EQ(ringFrames % perRequest, 0u);
  uint32_t frame = 0;
  for (; frame < ringFrames; frame += perRequest) {
    request.Carry(frame, kPerPacket);
    Unpack(engine, request);
  }
  ASSERT_EQ(RingViewFilled(RingViewOf(&engine->captureRing)), blocks);
  const ULONG position = engine->capturePos;
  const uint32_t writeIndex = engine->captureRing.writeIndex;

  request.Carry(frame, kPerPacket);  // finds the ring full
  Unpack(engine, request);
  EXPECT_EQ(engine->capturePos, position);
  EXPECT_EQ(engine->captureRing.writeIndex, writeIndex);
  EXPECT_EQ(Deliver(engine), blocks) << "the full ring is delivered";

  const uint32_t resumed = frame + perRequest;
  request.Carry(resumed, kPerPacket);
  Unpack(engine, request);
  Deliver(engine);
  // The client's ring: every frame of the full ring, then the next request's from its first frame
  // on, nothing of the dropped one.
  std::vector<uint32_t> numbers;
  uint64_t wrongSlot = 0;
  capture.Drain([&](const int32_t* f) {
    const uint32_t n = static_cast<uint32_t>(ruvo::device::ToValue24(f[0]) & 0xFFFFFF) / 8;
    numbers.push_back(n);
    wrongSlot += f[1] != FromValue24(static_cast<int32_t>(n * 8 + 1)) ? 1 : 0;
  });
  ASSERT_EQ(numbers.size(), ringFrames + perRequest / kBlock * kBlock);
  size_t faults = 0;
  for (size_t i = 0; i < numbers.size(); ++i) {
    const uint32_t expected =
        i < ringFrames ? static_cast<uint32_t>(i) : resumed + static_cast<uint32_t>(i - ringFrames);
    faults += numbers[i] != expected ? 1 : 0;
  }
  EXPECT_EQ(faults, 0u);
  EXPECT_EQ(wrongSlot, 0u);
}

// The transport produces before it packs, so a request without a block ready only happens at the
// engine's own calls: the streams are stopped and the request built here.
TEST_F(EngineRules, NoPlaybackBlockSendsSilenceAndTheNextCompletionProducesOne) {
  StartWithClient(kRate, kBlock);
  TestLinkRing render(kRingFrames, 2);
  AttachWave(RUVO_DIRECTION_PLAYBACK, 1, &render);
  StopStreams();
  FillConstant(render, kA, kB);
  StreamEngine* engine = Engine();
  constexpr ULONG kFrames = 96;  // one request at 48 kHz
  GuardedMemory buffer(kFrames * kWireFrameBytes);
  QenRequest request{};
  request.buffer = buffer.data();
  request.bufferBytes = static_cast<ULONG>(buffer.size());
  request.framesThis = kFrames;
  request.framesNext = kFrames;
  auto complete = [&](bool produce) {
    std::memset(buffer.data(), 0xEE, buffer.size());
    KIRQL irql;
    KeAcquireSpinLock(&engine->playbackLock, &irql);
    if (produce) {
      QenProducePlaybackBlocks(engine, &request);
    }
    packPlayback(engine, &request);
    KeReleaseSpinLock(&engine->playbackLock, irql);
  };

  ASSERT_EQ(RingViewFilled(RingViewOf(&engine->playbackRing)), 0u);
  complete(false);
  EXPECT_TRUE(std::all_of(buffer.data(), buffer.data() + buffer.size(), [](uint8_t b) { return b == 0; }))
      << "not silence";
  EXPECT_EQ(engine->playbackPos, 0u);

  const uint32_t readBefore = render.get()->readIndex;
  complete(true);
  EXPECT_EQ((render.get()->readIndex - readBefore) & render.get()->bigMask, kBlock) << "one period produced";
  size_t faults = 0;
  for (ULONG f = 0; f < kFrames; ++f) {
    const uint8_t* frame = buffer.data() + f * kWireFrameBytes;
    faults += ruvo::device::UnpackSample(frame + 2 * 3) != kA || ruvo::device::UnpackSample(frame + 3 * 3) != kB ||
                      ruvo::device::UnpackSample(frame) != 0
                  ? 1
                  : 0;
  }
  EXPECT_EQ(faults, 0u) << "the produced period is not what the ring holds";
}

// --- channel enable -----------------------------------------------------------------------------

enum class FirstChannel { kWavePlayback, kWaveCapture, kAsio };

class ChannelEnable : public EngineRules, public ::testing::WithParamInterface<FirstChannel> {
 protected:
  bool Streaming() {
    const auto usb = interface_->Usb();
    return usb.alternate[1] == 1 && usb.alternate[2] == 1;
  }
};

TEST_P(ChannelEnable, FirstChannelStartsStoppedStreams) {
  StartWithClient(kRate, kBlock);
  StopStreams();
  ASSERT_FALSE(Streaming());
  const uint64_t stoppedPackets = interface_->Counters().outPackets;
  Idle(milliseconds(10));
  ASSERT_EQ(interface_->Counters().outPackets, stoppedPackets);

  // The WaveRT driver enables its channels from its own kernel code, through the link.
  switch (GetParam()) {
    case FirstChannel::kWavePlayback:
      RunInDriver([&] { SetChannel(RUVO_KIND_WAVERT, RUVO_DIRECTION_PLAYBACK, 0, true); });
      break;
    case FirstChannel::kWaveCapture:
      RunInDriver([&] { SetChannel(RUVO_KIND_WAVERT, RUVO_DIRECTION_CAPTURE, 3, true); });
      break;
    case FirstChannel::kAsio:
      StartAsio(0x01, 0x01);
      break;
  }
  EXPECT_TRUE(Streaming());
  const auto started = interface_->Counters();
  Idle(milliseconds(10));
  EXPECT_GT(interface_->Counters().outPackets, started.outPackets);
  EXPECT_GT(interface_->Counters().inPackets, started.inPackets);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ChannelEnable,
                         ::testing::Values(FirstChannel::kWavePlayback, FirstChannel::kWaveCapture,
                                           FirstChannel::kAsio));

TEST_F(EngineRules, AnotherChannelWithHealthyStreamsRestartsNothing) {
  StartWithClient(kRate, kBlock);
  RunInDriver([&] { SetChannel(RUVO_KIND_WAVERT, RUVO_DIRECTION_PLAYBACK, 0, true); });
  Idle(milliseconds(10));
  const std::function<void()> enables[] = {
      [&] { RunInDriver([&] { SetChannel(RUVO_KIND_WAVERT, RUVO_DIRECTION_CAPTURE, 3, true); }); },
      [&] { StartAsio(0x02, 0x01); },
      [&] { RunInDriver([&] { SetChannel(RUVO_KIND_WAVERT, RUVO_DIRECTION_PLAYBACK, 1, true); }); },
  };
  for (size_t i = 0; i < std::size(enables); ++i) {
    // A restart would select the interfaces and send the rate again, and start its counts anew.
    const uint64_t requests = interface_->Counters().controlRequests;
    const uint64_t packets = interface_->Counters().outPackets;
    const LONG completions = Engine()->playbackCompletions;
    enables[i]();
    Idle(milliseconds(5));
    EXPECT_EQ(interface_->Counters().controlRequests, requests) << "enable " << i;
    EXPECT_GT(Engine()->playbackCompletions, completions) << "enable " << i;
    EXPECT_GT(interface_->Counters().outPackets, packets) << "enable " << i;
  }
  EXPECT_EQ(interface_->Counters().underruns, 0u);
}

// --- hostile input ------------------------------------------------------------------------------

struct LinkCase {
  const char* name;
  uint32_t frames;  // the ring's real storage
  uint32_t count;   // what its descriptor claims
};

class HostileLinkRing : public EngineRules, public ::testing::WithParamInterface<std::tuple<LinkCase, ULONG>> {};

TEST_P(HostileLinkRing, IsNeitherReadNorWrittenAndTheOthersStream) {
  const auto& [c, direction] = GetParam();
  Listen();
  StartWithClient(kRate, kBlock);
  TestLinkRing healthy(kRingFrames, 2);
  GuardedLinkRing hostile(c.frames, 2);
  LinkRing* ring = hostile.get();
  ring->elementCount = c.count;
  ring->bigMask = 2 * c.count - 1;
  ring->smallMask = c.count - 1;
  std::fill_n(hostile.samples(), hostile.sampleCount(), kC);
  if (direction == RUVO_DIRECTION_PLAYBACK) {
    ring->writeIndex = std::min<uint32_t>(c.frames, 2 * kBlock);
  }
  const LinkRing descriptor = *ring;
  const std::vector<int32_t> samples(hostile.samples(), hostile.samples() + hostile.sampleCount());

  auto healthyClient = [&] {
    if (direction == RUVO_DIRECTION_PLAYBACK) {
      FillConstant(healthy, kA, kB);
    } else {
      healthy.Drain([](const int32_t*) {});
    }
  };
  healthyClient();
  AttachWave(direction, 0, &healthy);
  SetWaveRing(direction, 1, ring);
  SetChannel(RUVO_KIND_WAVERT, direction, 2, true);
  SetChannel(RUVO_KIND_WAVERT, direction, 3, true);
  const uint32_t healthyIndex =
      direction == RUVO_DIRECTION_PLAYBACK ? healthy.get()->readIndex : healthy.get()->writeIndex;
  RunFor(milliseconds(100), healthyClient);

  EXPECT_EQ(std::memcmp(&descriptor, ring, sizeof descriptor), 0) << "descriptor written";
  EXPECT_TRUE(std::equal(samples.begin(), samples.end(), hostile.samples())) << "frames written";
  if (direction == RUVO_DIRECTION_PLAYBACK) {
    ExpectSettled(OutputChannel(*sink_, 2), 0, "output 3");
    EXPECT_NE(healthy.get()->readIndex, healthyIndex) << "the healthy ring stopped";
  } else {
    EXPECT_NE(healthy.get()->writeIndex, healthyIndex) << "the healthy ring stopped";
  }
}

INSTANTIATE_TEST_SUITE_P(Descriptors, HostileLinkRing,
                         ::testing::Combine(::testing::Values(LinkCase{"CountNotAPowerOfTwo", 3000, 3000},
                                                              LinkCase{"CountZero", 64, 0}),
                                            ::testing::Values(RUVO_DIRECTION_PLAYBACK, RUVO_DIRECTION_CAPTURE)),
                         DirectedCaseName<LinkCase>);

struct HeaderCase {
  const char* name;
  uint32_t capacity;
  uint32_t dataOffset;
  uint32_t start;  // where the indices stand
};

class HostileAsioHeader : public EngineRules, public ::testing::WithParamInterface<std::tuple<HeaderCase, ULONG>> {};

// The client rewrites a ring header it set up well. The ring is the last in the shared buffer and
// ends where the client's view does: had the engine believed the header, its accesses would run
// onto the view's guard page and fault.
TEST_P(HostileAsioHeader, RingIsLeftAloneAndTheOthersStream) {
  const auto& [c, direction] = GetParam();
  StartWithClient(kRate, kBlock);
  AllocAsioRings(2);
  ChannelRing* healthy = AsioRing(0);
  ChannelRing* hostile = AsioRing(1);
  SetAsioRing(direction, 1, healthy);
  SetAsioRing(direction, 0, hostile);
  const uint32_t mask = 0x03;
  StartAsio(direction == RUVO_DIRECTION_PLAYBACK ? mask : 0, direction == RUVO_DIRECTION_CAPTURE ? mask : 0);
  GuardAsioRings();
  std::vector<int32_t> drained;
  auto healthyClient = [&] {
    if (direction == RUVO_DIRECTION_PLAYBACK) {
      FillAsio(healthy, kA);
    } else {
      DrainAsio(healthy, &drained);
    }
  };
  RunFor(milliseconds(10), healthyClient);

  hostile->capacity = c.capacity;
  hostile->dataOffset = c.dataOffset;
  hostile->readIndex = c.start;
  hostile->writeIndex = direction == RUVO_DIRECTION_PLAYBACK ? c.start + 2 * kBlock : c.start;
  const ChannelRing header = *hostile;
  auto* data = reinterpret_cast<const uint8_t*>(hostile) + sizeof(ChannelRing);
  const std::vector<uint8_t> samples(data, data + CHANNEL_RING_SAMPLES * sizeof(int32_t));
  const uint32_t healthyIndex = direction == RUVO_DIRECTION_PLAYBACK ? healthy->readIndex : healthy->writeIndex;
  RunFor(milliseconds(50), healthyClient);

  EXPECT_EQ(std::memcmp(&header, hostile, sizeof header), 0) << "header written";
  EXPECT_TRUE(std::equal(samples.begin(), samples.end(), data)) << "samples written";
  EXPECT_NE(direction == RUVO_DIRECTION_PLAYBACK ? healthy->readIndex : healthy->writeIndex, healthyIndex)
      << "the healthy ring stopped";
}

INSTANTIATE_TEST_SUITE_P(
    Rewrites, HostileAsioHeader,
    ::testing::Combine(::testing::Values(HeaderCase{"CapacityPastTheBuffer", 2 * CHANNEL_RING_SAMPLES,
                                                    CHANNEL_RING_HEADER_BYTES, CHANNEL_RING_SAMPLES - 50},
                                         HeaderCase{"CapacityNotAPowerOfTwo", 6000, CHANNEL_RING_HEADER_BYTES, 0},
                                         HeaderCase{"CapacityZero", 0, CHANNEL_RING_HEADER_BYTES, 0},
                                         HeaderCase{"DataPastTheBuffer", CHANNEL_RING_SAMPLES, CHANNEL_RING_BYTES - 400,
                                                    0},
                                         HeaderCase{"DataFarAway", CHANNEL_RING_SAMPLES, 0x7FFFFFF0, 0},
                                         HeaderCase{"DataOverTheHeader", CHANNEL_RING_SAMPLES, 8, 0},
                                         HeaderCase{"DataUnaligned", CHANNEL_RING_SAMPLES / 2, 42, 0}),
                       ::testing::Values(RUVO_DIRECTION_PLAYBACK, RUVO_DIRECTION_CAPTURE)),
    DirectedCaseName<HeaderCase>);

TEST_F(EngineRules, WithdrawnWaveRingsAreNotTouchedWhileStreaming) {
  Listen();
  StartWithClient(kRate, kBlock);
  constexpr uint32_t kFrames = 4096;
  GuardedLinkRing render(kFrames, 2);
  GuardedLinkRing capture(kFrames, 2);
  std::fill_n(render.samples(), render.sampleCount(), kA);
  render.get()->writeIndex = kFrames;
  SetWaveRing(RUVO_DIRECTION_PLAYBACK, 1, render.get());
  SetWaveRing(RUVO_DIRECTION_CAPTURE, 0, capture.get());
  for (ULONG c = 0; c < 4; ++c) {
    SetChannel(RUVO_KIND_WAVERT, c < 2 ? RUVO_DIRECTION_CAPTURE : RUVO_DIRECTION_PLAYBACK, c, true);
  }
  Idle(milliseconds(20));
  ASSERT_NE(render.get()->readIndex, 0u);
  ASSERT_NE(capture.get()->writeIndex, 0u);

  // The WaveRT driver takes its rings back and frees them; the channels stay on.
  SetWaveRing(RUVO_DIRECTION_PLAYBACK, 1, nullptr);
  SetWaveRing(RUVO_DIRECTION_CAPTURE, 0, nullptr);
  render.Withdraw();
  capture.Withdraw();
  const uint64_t packets = interface_->Counters().outPackets;
  Idle(milliseconds(50));
  EXPECT_GT(interface_->Counters().outPackets, packets);
  sink_->Clear();
  Idle(milliseconds(50));
  ExpectSettled(OutputChannel(*sink_, 2), 0, "output 3 after the ring went");
}

TEST_F(EngineRules, ClearedAndReleasedAsioRingsAreNotTouchedWhileStreaming) {
  StartWithClient(kRate, kBlock);
  AllocAsioRings(2);
  ChannelRing* output = AsioRing(0);
  ChannelRing* input = AsioRing(1);
  SetAsioRing(RUVO_DIRECTION_PLAYBACK, 0, output);
  SetAsioRing(RUVO_DIRECTION_CAPTURE, 0, input);
  StartAsio(0x01, 0x01);
  GuardAsioRings();
  RunFor(milliseconds(20), [&] { FillAsio(output, kA); });
  ASSERT_NE(input->writeIndex, 0u);

  // The client sets the input channel's ring to none while streaming.
  SetAsioRing(RUVO_DIRECTION_CAPTURE, 0, nullptr);
  const ChannelRing header = *input;
  const uint32_t outputRead = output->readIndex;
  RunFor(milliseconds(20), [&] { FillAsio(output, kA); });
  EXPECT_EQ(std::memcmp(&header, input, sizeof header), 0);
  EXPECT_NE(output->readIndex, outputRead) << "the output ring stopped";

  // Then releases the whole buffer; its view goes, and the channels stay on.
  ReleaseAsioBuffer();
  const uint64_t packets = interface_->Counters().outPackets;
  Idle(milliseconds(50));
  EXPECT_GT(interface_->Counters().outPackets, packets);
}

struct PacketCase {
  const char* name;
  ULONG first;   // reported length of the first packet
  ULONG others;  // of the packets between
  ULONG last;    // of the last packet
};

class OversizedPacket : public EngineRules, public ::testing::WithParamInterface<PacketCase> {};

// The bus reports a packet's length as the device sent it; the engine is the one to hold it to its
// slot. A length the stand-in bus would never report is given at the engine's own call: the
// streams are stopped and the request built here, its buffer ending at a guard page.
TEST_P(OversizedPacket, IsClampedToItsSlot) {
  const PacketCase& c = GetParam();
  StartWithClient(kRate, kBlock);
  TestLinkRing capture(kRingFrames, 2);
  AttachWave(RUVO_DIRECTION_CAPTURE, 0, &capture);
  StopStreams();
  StreamEngine* engine = Engine();
  CaptureRequest request(engine);
  // Arbitrary received bytes in every slot; the frames are what the clamped packets hold, in order.
  std::vector<uint8_t> expected;
  for (ULONG p = 0; p < request.packets(); ++p) {
    for (ULONG i = 0; i < QEN_CAPTURE_PACKET_BYTES; ++i) {
      request.slot(p)[i] = static_cast<uint8_t>((p * QEN_CAPTURE_PACKET_BYTES + i) * 131 + 7);
    }
    const ULONG length = p == 0 ? c.first : (p + 1 == request.packets() ? c.last : c.others);
    request.Report(p, length);
    const ULONG taken = std::min<ULONG>(length, QEN_CAPTURE_PACKET_BYTES);
    expected.insert(expected.end(), request.slot(p), request.slot(p) + taken);
  }
  const size_t received = expected.size();
  ASSERT_GE(received / kWireFrameBytes, kBlock);

  Unpack(engine, request);
  Deliver(engine);
  EXPECT_TRUE(std::all_of(request.slot(0), request.slot(0) + received, [](uint8_t b) { return b == 0; }))
      << "received bytes not cleared";
  const uint32_t wholeBlocks = static_cast<uint32_t>(received / kWireFrameBytes / kBlock);
  EXPECT_EQ(RingViewFilled(RingViewOf(&engine->captureRing)) * kBlock + engine->capturePos,
            received / kWireFrameBytes - wholeBlocks * kBlock);
  uint32_t frame = 0;
  size_t faults = 0;
  capture.Drain([&](const int32_t* f) {
    const uint8_t* wire = expected.data() + static_cast<size_t>(frame) * kWireFrameBytes;
    faults += f[0] != ruvo::device::UnpackSample(wire) || f[1] != ruvo::device::UnpackSample(wire + 3) ? 1 : 0;
    ++frame;
  });
  EXPECT_EQ(frame, wholeBlocks * kBlock);
  EXPECT_EQ(faults, 0u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, OversizedPacket,
                         ::testing::Values(PacketCase{"EveryPacketClaimsFourKilobytes", 4000, 4000, 4000},
                                           PacketCase{"LastPacketClaimsFourGigabytes", 1008, 1008, 0xFFFFFFFF},
                                           PacketCase{"FirstPacketOneByteOver", 1025, 1008, 1008}),
                         CaseName<PacketCase>);

// --- no allocation while streaming --------------------------------------------------------------

TEST_F(EngineRules, EveryChannelOfBothClientsWithRoutesMirrorsAndMetersAllocatesNothing) {
  HearConstants(0x123456, 0x654321);
  StartWithClient(kRate, kBlock);
  MixerSettings settings = Settings();
  settings.mirror34 = 1;
  settings.mirror56 = 1;
  settings.metersOn = 1;
  settings.routing[RUVO_KIND_DEVICE_INPUT][0] = RouteTo(RUVO_KIND_WAVERT, 0, 0);
  settings.routing[RUVO_KIND_WAVERT][0] = CaptureFromRoute();
  settings.routing[RUVO_KIND_ASIO][0] = RouteTo(RUVO_KIND_ASIO, 1, 1);
  settings.routing[RUVO_KIND_WAVERT][2] = RouteTo(RUVO_KIND_ASIO, 1, 0);
  settings.routing[RUVO_KIND_ASIO][1] = CaptureFromRoute();
  ApplySettings(settings);
  MapStatus()->metersEnabled = 1;

  TestLinkRing render[3] = {{kRingFrames, 2}, {kRingFrames, 2}, {kRingFrames, 2}};
  TestLinkRing capture[3] = {{kRingFrames, 2}, {kRingFrames, 2}, {kRingFrames, 2}};
  AllocAsioRings(12);
  for (ULONG c = 0; c < RUVO_CHANNELS_PER_DIRECTION; ++c) {
    SetAsioRing(RUVO_DIRECTION_PLAYBACK, c, AsioRing(c));
    SetAsioRing(RUVO_DIRECTION_CAPTURE, c, AsioRing(6 + c));
  }
  uint64_t waveCaptured = 0;
  uint64_t asioCaptured = 0;
  std::vector<int32_t> taken;
  auto clients = [&] {
    for (ULONG e = 0; e < 3; ++e) {
      FillConstant(render[e], kA, kB);
      waveCaptured += capture[e].Drain([](const int32_t*) {});
    }
    for (ULONG c = 0; c < RUVO_CHANNELS_PER_DIRECTION; ++c) {
      FillAsio(AsioRing(c), kC);
      taken.clear();
      DrainAsio(AsioRing(6 + c), &taken);
      asioCaptured += taken.size();
    }
  };
  clients();
  for (ULONG e = 0; e < 3; ++e) {
    AttachWave(RUVO_DIRECTION_PLAYBACK, e, &render[e]);
    AttachWave(RUVO_DIRECTION_CAPTURE, e, &capture[e]);
  }
  StartAsio(0x3F, 0x3F);
  Idle(milliseconds(20));

  const uint64_t allocations = DriverAllocations();
  const uint64_t played = interface_->Counters().framesPlayed;
  RunFor(std::chrono::seconds(3), clients);
  EXPECT_EQ(DriverAllocations(), allocations) << "the streaming path allocated";
  EXPECT_GE(interface_->Counters().framesPlayed - played, 3u * kRate - kRate / 10);
  EXPECT_GE(waveCaptured, 3u * 3 * (kRate - kRate / 10)) << "WaveRT capture rings starved";
  EXPECT_GE(asioCaptured, 6u * 3 * (kRate - kRate / 10)) << "ASIO capture rings starved";
}

}  // namespace
}  // namespace qentest
