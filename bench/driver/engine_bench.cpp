// The engine's own work per second of audio (unpack, route, mix, meter, pack), next to a memcpy of
// the bytes that work moves. The StreamEngine is built on the stand-in kernel's pool as START
// builds it: its engine buffer carved into transfer buffers and block rings, the geometry from
// configureStreams, the routing FIFOs from QenAllocateRoutingFifos, requests and their URBs laid out
// and rebuilt with the transport's own builders. Every client channel is busy: a WaveRT ring
// (kind 0, one stereo ring per endpoint) and an ASIO ring (kind 2, in a shared buffer) on all six
// playback and six capture channels, the six device-input routes, a route on every client playback
// channel, capture from the routes on channels 5 and 6 of both kinds, meters and both mirrors on.
//
// One iteration is one second of audio at the nominal rate (two when a request carries 2 ms, for a
// whole number of chunks), in chunks of eight request pairs: a capture request completes with the frames the device's clock produced, then a playback request
// is built, in the transport's order. The device's part (filling the captured packets), the
// request builds and the clients' part happen before and after each chunk; only the engine's four
// calls are timed. The clients keep their rings full (render) and empty (capture) after every
// chunk by moving their own index: their rings hold a signal written once, so the engine reads
// non-silent audio every period without the bench timing the clients' copies.
//
// Times are the thread's CPU time, not wall time: the machines this runs on are shared, and a
// wall-clock interval that the scheduler interrupts would count another process's time. Reading
// that clock is a system call, so the cost of an empty interval is measured first and taken off
// every interval.
//
// The baseline is a memcpy, in the same run and on the same clock, of exactly the bytes the engine
// moved in each chunk (captured and packed wire bytes plus the client ring samples), one copy per
// chunk, through two arenas about the size of the engine's working set.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "channel_ring.h"
#include "dsp/blocks.h"
#include "frame/device_lifecycle.h"
#include "link_ring.h"
#include "mixer_settings.h"
#include "ntemu/kernel.h"
#include "ruvokelm.h"
#include "transport/device_context.h"
#include "transport/engine.h"
#include "transport/iso_stream.h"
#include "transport/schedule.h"
#include "usbdlib.h"

namespace {

constexpr ULONG kChannels = RUVO_CHANNELS_PER_DIRECTION;
constexpr ULONG kWireFrameBytes = kChannels * 3;
constexpr ULONG kPairsPerChunk = 8;
constexpr ULONG kPlaybackRequests = kPairsPerChunk;  // the transport allows 2 to 9 in flight
constexpr ULONG kCaptureRequests = QEN_STREAM_REQUESTS;
constexpr ULONG kEndpoints = 3;  // WaveRT endpoint e carries channels 2e and 2e + 1
constexpr ULONG kEndpointChannels = 2;
constexpr ULONG kAllChannels = (1u << kChannels) - 1;
constexpr ULONG kWirePatternFrames = 8192;
constexpr size_t kCopyArenaBytes = size_t{2} << 20;
constexpr double kAmplitude = 0.25 * 2147483647.0;

// A sample of a sine of `cycles` periods per 4096 frames, 24 bits in the upper bytes.
int32_t SineSample(uint64_t frame, uint32_t cycles) {
  const double phase = 2.0 * 3.14159265358979323846 * static_cast<double>(cycles) * static_cast<double>(frame) / 4096.0;
  return static_cast<int32_t>(kAmplitude * std::sin(phase)) & ~0xFF;
}

// Two ordinary buffers for the baseline copy, walked through in order.
class CopyArenas {
 public:
  CopyArenas() : from_(kCopyArenaBytes, 0x5A), to_(kCopyArenaBytes, 0) {}
  void Copy(size_t bytes) {
    if (position_ + bytes > kCopyArenaBytes) {
      position_ = 0;
    }
    std::memcpy(to_.data() + position_, from_.data() + position_, bytes);
    benchmark::ClobberMemory();
    position_ += bytes;
  }

 private:
  std::vector<uint8_t> from_;
  std::vector<uint8_t> to_;
  size_t position_ = 0;
};

// The calling thread's CPU time in nanoseconds.
int64_t ThreadNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// What an empty interval measures: the clock's own share of every interval (the median of many).
int64_t EmptyIntervalNanoseconds() {
  std::vector<int64_t> spans(2001);
  for (int64_t& span : spans) {
    const int64_t start = ThreadNanoseconds();
    span = ThreadNanoseconds() - start;
  }
  std::nth_element(spans.begin(), spans.begin() + spans.size() / 2, spans.end());
  return spans[spans.size() / 2];
}

// An interval of the thread's CPU time less the clock's own share.
template <typename Work>
int64_t TimedNanoseconds(int64_t emptyInterval, Work work) {
  const int64_t start = ThreadNanoseconds();
  work();
  return ThreadNanoseconds() - start - emptyInterval;
}

struct RingTraffic {
  uint64_t renderFrames = 0;    // summed over the WaveRT render rings
  uint64_t captureFrames = 0;   // summed over the WaveRT capture rings
  uint64_t asioOutSamples = 0;  // summed over the six ASIO output rings
  uint64_t asioInSamples = 0;   // summed over the six ASIO input rings
};

// The driver's records for one device, on the stand-in kernel's pool, with its clients attached.
class EngineRig {
 public:
  EngineRig(ULONG rate, ULONG blockFrames);
  ~EngineRig();
  EngineRig(const EngineRig&) = delete;
  EngineRig& operator=(const EngineRig&) = delete;

  const std::string& Error() const { return error_; }
  ULONG MicroframesPerPair() const { return engine_->packetsPerUrb; }
  const RingTraffic& Traffic() const { return traffic_; }
  // Whether every output and input meter showed a level after some chunk: all of them carry
  // signal, so a meter that never moves means the engine moved silence there.
  bool MetersMoved() const { return meteredChannels_ == (kAllChannels | kAllChannels << kChannels); }

  // The device's and the transport's part of the next chunk: the captured packets and the
  // playback requests' layout.
  void PrepareChunk();
  // The engine's part: each capture completion, then its playback request build.
  void RunChunk();
  // The clients' part; answers the bytes the chunk moved (wire bytes and client ring samples).
  uint64_t FinishChunk();

 private:
  bool Build(ULONG rate, ULONG blockFrames);
  bool BuildStreams();
  bool AttachClients();
  void ConfigureRoutes(MixerSettings* settings) const;
  ULONG DeviceFillsCapture(QenRequest* request);
  uint64_t ClientsTurnRound();

  std::unique_ptr<ntemu::Kernel> kernel_;
  std::string error_;
  DeviceContext* context_ = nullptr;
  StreamEngine* engine_ = nullptr;
  UCHAR* sharedBuffer_ = nullptr;
  QenStream* playback_ = nullptr;
  QenStream* capture_ = nullptr;
  USBD_PIPE_INFORMATION pipe_{};
  ULONG playbackNext_ = 0;
  ULONG captureNext_ = 0;
  QenRequest* chunkCaptures_[kPairsPerChunk]{};
  QenRequest* chunkPlaybacks_[kPairsPerChunk]{};
  uint64_t chunkWireFrames_ = 0;
  ULONG meteredChannels_ = 0;
  ULONG deviceAccumulator_ = 0;
  ULONG wirePosition_ = 0;
  std::vector<uint8_t> wire_;
  LinkRing renderRings_[kEndpoints]{};
  LinkRing captureRings_[kEndpoints]{};
  std::vector<int32_t> renderStorage_[kEndpoints];
  std::vector<int32_t> captureStorage_[kEndpoints];
  RingTraffic traffic_;
};

EngineRig::EngineRig(ULONG rate, ULONG blockFrames) : kernel_(ntemu::Kernel::Boot()) {
  if (!Build(rate, blockFrames) && error_.empty()) {
    error_ = "the engine could not be built";
  }
}

EngineRig::~EngineRig() {
  if (engine_ != nullptr) {
    for (QenStream* stream : {playback_, capture_}) {
      if (stream == nullptr) {
        continue;
      }
      for (ULONG i = 0; i < stream->requestCount; ++i) {
        if (stream->urbs[i].urb != nullptr) {
          ExFreePoolWithTag(stream->urbs[i].urb, QEN_TAG_URB);
        }
      }
      ExFreePoolWithTag(stream, QEN_TAG_ENGINE);
    }
    QenFreeBlockMemory(engine_);
    ExFreePoolWithTag(engine_, QEN_TAG_ENGINE);
  }
  if (sharedBuffer_ != nullptr) {
    ExFreePoolWithTag(sharedBuffer_, QEN_TAG_SHARED);
  }
  if (context_ != nullptr) {
    if (context_->engineBuffer != nullptr) {
      ExFreePoolWithTag(context_->engineBuffer, QEN_TAG_BUFFER);
    }
    if (context_->statusBlock != nullptr) {
      ExFreePoolWithTag(context_->statusBlock, QEN_TAG_BUFFER);
    }
    ExFreePoolWithTag(context_, QEN_TAG_CONTEXT);
  }
}

template <typename T>
T* AllocateZeroed(SIZE_T bytes, ULONG tag) {
  void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, bytes, tag);
  if (memory != nullptr) {
    std::memset(memory, 0, bytes);
  }
  return static_cast<T*>(memory);
}

// The device records createDevice makes and the fields ConstructEngine and the first engine start
// set, then the stream geometry and the routing FIFOs through the engine's own calls.
bool EngineRig::Build(ULONG rate, ULONG blockFrames) {
  context_ = AllocateZeroed<DeviceContext>(sizeof(DeviceContext), QEN_TAG_CONTEXT);
  if (context_ == nullptr) {
    return false;
  }
  context_->engineBuffer = AllocateZeroed<UCHAR>(QEN_ENGINE_BUFFER_BYTES, QEN_TAG_BUFFER);
  context_->statusBlock = AllocateZeroed<StatusBlock>(QEN_STATUS_PAGES_BYTES, QEN_TAG_BUFFER);
  engine_ = AllocateZeroed<StreamEngine>(sizeof(StreamEngine), QEN_TAG_ENGINE);
  if (context_->engineBuffer == nullptr || context_->statusBlock == nullptr || engine_ == nullptr) {
    return false;
  }
  context_->engine = engine_;
  QenConstructEngine(engine_, context_, nullptr, nullptr);  // no device: the bench drives the engine alone
  engine_->statusBlock = context_->statusBlock;
  for (ULONG i = 0; i < QEN_TRANSFER_BUFFERS; ++i) {
    engine_->transferBuffers[i] = context_->engineBuffer + i * QEN_TRANSFER_BUFFER_BYTES;
  }

  MixerSettings settings{};
  MixerSettingsSetDefaults(&settings);
  settings.rate = rate;
  settings.bufferFrames = blockFrames;
  settings.urbCount = kPlaybackRequests;
  settings.metersOn = 1;
  settings.mirror34 = 1;
  settings.mirror56 = 1;
  ConfigureRoutes(&settings);
  engine_->settings = settings;
  engine_->settingsApplied = 1;
  StatusBlock* status = engine_->statusBlock;
  status->sampleRate = rate;
  status->blockFrames = blockFrames;
  status->playbackUrbCount = kPlaybackRequests;
  status->metersEnabled = 1;

  if (!NT_SUCCESS(configureStreams(engine_))) {
    error_ = "configureStreams refused the rate and period";
    return false;
  }
  if (!NT_SUCCESS(QenAllocateRoutingFifos(engine_))) {
    return false;
  }
  if (!BuildStreams() || !AttachClients()) {
    return false;
  }
  QenResetBlockPositions(engine_);
  return true;
}

// Inputs 1..6 go to the WaveRT capture channels, every WaveRT output to the ASIO capture channel
// of the same number and every ASIO output back to the WaveRT one; channels 5 and 6 of both kinds
// capture what is routed to them. Nothing is exclusive, so every source is also played.
void EngineRig::ConfigureRoutes(MixerSettings* settings) const {
  auto route = [](RoutingRecord* record, int32_t kind, int32_t channel) {
    record->routeEnabled = 1;
    record->targetKind = kind;
    record->targetChannel = channel;
    record->exclusive = 0;
  };
  for (ULONG c = 0; c < kChannels; ++c) {
    const auto channel = static_cast<int32_t>(c);
    route(&settings->routing[RUVO_KIND_DEVICE_INPUT][c], RUVO_KIND_WAVERT, channel);
    route(&settings->routing[RUVO_KIND_WAVERT][c], RUVO_KIND_ASIO, channel);
    route(&settings->routing[RUVO_KIND_ASIO][c], RUVO_KIND_WAVERT, channel);
  }
  for (ULONG c = 4; c < kChannels; ++c) {
    settings->routing[RUVO_KIND_WAVERT][c].captureFromRoute = 1;
    settings->routing[RUVO_KIND_ASIO][c].captureFromRoute = 1;
  }
}

// The two streams' requests as QenStartStream lays them out: transfer buffers from the engine buffer
// (playback first, then capture) and a URB of the stream's packet count each. No IRP: nothing
// here goes down to a bus.
bool EngineRig::BuildStreams() {
  pipe_.PipeType = UsbdPipeTypeIsochronous;
  pipe_.PipeHandle = &pipe_;
  const ULONG urbBytes = static_cast<ULONG>(GET_ISO_URB_SIZE(engine_->packetsPerUrb));
  struct Layout {
    QenStream** slot;
    ULONG kind;
    ULONG requests;
    ULONG firstBuffer;
  };
  const Layout layouts[] = {{&playback_, QEN_STREAM_PLAYBACK, kPlaybackRequests, 0},
                            {&capture_, QEN_STREAM_CAPTURE, kCaptureRequests, QEN_STREAM_REQUESTS}};
  for (const Layout& layout : layouts) {
    auto* stream = AllocateZeroed<QenStream>(sizeof(QenStream), QEN_TAG_ENGINE);
    if (stream == nullptr) {
      return false;
    }
    *layout.slot = stream;
    stream->engine = engine_;
    stream->kind = layout.kind;
    stream->direction = layout.kind == QEN_STREAM_PLAYBACK ? 0 : 1;
    stream->pipe = &pipe_;
    for (ULONG i = 0; i < layout.requests; ++i) {
      QenRequest* request = &stream->urbs[i];
      request->index = i;
      request->stream = stream;
      request->buffer = engine_->transferBuffers[layout.firstBuffer + i];
      request->urb = AllocateZeroed<URB>(urbBytes, QEN_TAG_URB);
      stream->requestCount = i + 1;
      if (request->urb == nullptr) {
        return false;
      }
    }
  }
  engine_->playbackStream = playback_;
  engine_->captureStream = capture_;
  // What the device sends: six sines at different pitches, as 24-bit little-endian wire frames.
  wire_.resize(static_cast<size_t>(kWirePatternFrames + QEN_MAX_PACKETS * 32) * kWireFrameBytes);
  for (size_t frame = 0; frame < wire_.size() / kWireFrameBytes; ++frame) {
    for (ULONG c = 0; c < kChannels; ++c) {
      const auto sample = static_cast<uint32_t>(SineSample(frame, 3 + c));
      uint8_t* wire = &wire_[frame * kWireFrameBytes + c * 3];
      wire[0] = static_cast<uint8_t>(sample >> 8);
      wire[1] = static_cast<uint8_t>(sample >> 16);
      wire[2] = static_cast<uint8_t>(sample >> 24);
    }
  }
  return true;
}

// Three stereo WaveRT rings each way (LINK_SET_RING's part) and twelve ASIO rings back to back in
// a shared buffer (ASIO_SET_CHANNEL_BUFFER's part), every channel of both kinds active. The masks
// are written directly: setChannelEnabled would start the USB streams.
bool EngineRig::AttachClients() {
  for (ULONG e = 0; e < kEndpoints; ++e) {
    renderStorage_[e].resize(static_cast<size_t>(LINK_RING_ELEMENTS) * kEndpointChannels);
    captureStorage_[e].resize(static_cast<size_t>(LINK_RING_ELEMENTS) * kEndpointChannels);
    const ULONG elementBytes = kEndpointChannels * sizeof(int32_t);
    LinkRingInit(&renderRings_[e], elementBytes, LINK_RING_ELEMENTS, renderStorage_[e].data(), kEndpointChannels,
                 sizeof(int32_t), true);
    LinkRingInit(&captureRings_[e], elementBytes, LINK_RING_ELEMENTS, captureStorage_[e].data(), kEndpointChannels,
                 sizeof(int32_t), true);
    for (size_t i = 0; i < renderStorage_[e].size(); ++i) {
      renderStorage_[e][i] = SineSample(i / kEndpointChannels, 5 + 2 * e + i % kEndpointChannels);
    }
    for (ULONG i = 0; i < kEndpointChannels; ++i) {
      engine_->linkRings[RUVO_KIND_WAVERT][0][kEndpointChannels * e + i] = &renderRings_[e];
      engine_->linkRings[RUVO_KIND_WAVERT][1][kEndpointChannels * e + i] = &captureRings_[e];
    }
  }
  const ULONG sharedBytes = QEN_DIRECTIONS * kChannels * CHANNEL_RING_BYTES;
  sharedBuffer_ = AllocateZeroed<UCHAR>(sharedBytes, QEN_TAG_SHARED);
  if (sharedBuffer_ == nullptr) {
    return false;
  }
  for (ULONG direction = 0; direction < QEN_DIRECTIONS; ++direction) {
    for (ULONG c = 0; c < kChannels; ++c) {
      const ULONG offset = (direction * kChannels + c) * CHANNEL_RING_BYTES;
      auto* ring = reinterpret_cast<ChannelRing*>(sharedBuffer_ + offset);
      ChannelRingInit(ring, CHANNEL_RING_SAMPLES);
      if (direction == 0) {
        auto* samples = reinterpret_cast<int32_t*>(reinterpret_cast<UCHAR*>(ring) + ring->dataOffset);
        for (ULONG i = 0; i < CHANNEL_RING_SAMPLES; ++i) {
          samples[i] = SineSample(i, 7 + c);
        }
      }
      engine_->asioRings[direction][c] = ring;
      engine_->asioRingRoom[direction][c] = sharedBytes - offset;
    }
  }
  for (ULONG direction = 0; direction < QEN_DIRECTIONS; ++direction) {
    engine_->channelMask[RUVO_KIND_WAVERT][direction] = kAllChannels;
    engine_->channelMask[RUVO_KIND_ASIO][direction] = kAllChannels;
  }
  ClientsTurnRound();  // render rings start full
  traffic_ = {};
  return true;
}

// The device's part of a capture request: the packets of the microframes it covers, at the
// nominal rate, each in its 1024-byte slot, as the bus reports them.
ULONG EngineRig::DeviceFillsCapture(QenRequest* request) {
  struct _URB_ISOCH_TRANSFER* iso = &request->urb->UrbIsochronousTransfer;
  const ULONG rate = engine_->statusBlock->sampleRate;
  ULONG frames = 0;
  for (ULONG i = 0; i < iso->NumberOfPackets; ++i) {
    ULONG packetFrames = rate / QEN_MICROFRAMES_PER_SECOND;
    deviceAccumulator_ += rate % QEN_MICROFRAMES_PER_SECOND;
    if (deviceAccumulator_ >= QEN_MICROFRAMES_PER_SECOND) {
      deviceAccumulator_ -= QEN_MICROFRAMES_PER_SECOND;
      packetFrames += 1;
    }
    const ULONG bytes = packetFrames * kWireFrameBytes;
    std::memcpy(request->buffer + iso->IsoPacket[i].Offset,
                &wire_[static_cast<size_t>(wirePosition_) * kWireFrameBytes], bytes);
    iso->IsoPacket[i].Length = bytes;
    iso->IsoPacket[i].Status = USBD_STATUS_SUCCESS;
    wirePosition_ = (wirePosition_ + packetFrames) % kWirePatternFrames;
    frames += packetFrames;
  }
  return frames;
}

// The clients' part after a pair: every render ring back to full, every capture ring emptied.
// Answers the client samples the engine moved since the last turn.
uint64_t EngineRig::ClientsTurnRound() {
  uint64_t samples = 0;
  for (ULONG e = 0; e < kEndpoints; ++e) {
    const RingView render = RingViewOf(&renderRings_[e]);
    const uint32_t taken = RingViewFree(render);
    RingViewAdvanceWrite(render, taken);
    const RingView capture = RingViewOf(&captureRings_[e]);
    const uint32_t given = RingViewFilled(capture);
    RingViewAdvanceRead(capture, given);
    traffic_.renderFrames += taken;
    traffic_.captureFrames += given;
    samples += static_cast<uint64_t>(taken + given) * kEndpointChannels;
  }
  for (ULONG c = 0; c < kChannels; ++c) {
    const RingView out = RingViewOf(static_cast<ChannelRing*>(engine_->asioRings[0][c]));
    const uint32_t taken = RingViewFree(out);
    RingViewAdvanceWrite(out, taken);
    const RingView in = RingViewOf(static_cast<ChannelRing*>(engine_->asioRings[1][c]));
    const uint32_t given = RingViewFilled(in);
    RingViewAdvanceRead(in, given);
    traffic_.asioOutSamples += taken;
    traffic_.asioInSamples += given;
    samples += taken + given;
  }
  return samples;
}

void EngineRig::PrepareChunk() {
  chunkWireFrames_ = 0;
  for (ULONG pair = 0; pair < kPairsPerChunk; ++pair) {
    QenRequest* capture = &capture_->urbs[captureNext_];
    captureNext_ = (captureNext_ + 1) % capture_->requestCount;
    QenRequest* playback = &playback_->urbs[playbackNext_];
    playbackNext_ = (playbackNext_ + 1) % playback_->requestCount;
    QenBuildCaptureRequest(engine_, capture);
    chunkWireFrames_ += DeviceFillsCapture(capture);
    QenBuildPlaybackRequest(engine_, playback);
    chunkWireFrames_ += playback->framesThis;
    chunkCaptures_[pair] = capture;
    chunkPlaybacks_[pair] = playback;
  }
}

void EngineRig::RunChunk() {
  for (ULONG pair = 0; pair < kPairsPerChunk; ++pair) {
    unpackCapture(engine_, chunkCaptures_[pair]);
    processCaptureBlocks(engine_);
    QenProducePlaybackBlocks(engine_, chunkPlaybacks_[pair]);
    packPlayback(engine_, chunkPlaybacks_[pair]);
  }
}

uint64_t EngineRig::FinishChunk() {
  const StatusBlock* status = engine_->statusBlock;
  for (ULONG c = 0; c < kChannels; ++c) {
    meteredChannels_ |= (status->outputPeaks[c] != 0 ? 1u : 0u) << c;
    meteredChannels_ |= (status->inputPeaks[c] != 0 ? 1u : 0u) << (kChannels + c);
  }
  return chunkWireFrames_ * kWireFrameBytes + ClientsTurnRound() * sizeof(int32_t);
}

// Whether every client ring moved a second's worth of audio per second, less the start-up periods.
std::string SteadyStateShortfall(const RingTraffic& traffic, double seconds, ULONG rate, ULONG blockFrames) {
  const double slack = 4.0 * blockFrames + rate / 50.0;
  const double perRing = seconds * rate - slack;
  const struct {
    const char* what;
    uint64_t count;
    double rings;
  } checks[] = {{"WaveRT render", traffic.renderFrames, kEndpoints},
                {"WaveRT capture", traffic.captureFrames, kEndpoints},
                {"ASIO output", traffic.asioOutSamples, kChannels},
                {"ASIO input", traffic.asioInSamples, kChannels}};
  for (const auto& check : checks) {
    if (static_cast<double>(check.count) < perRing * check.rings) {
      return std::string(check.what) + " rings moved " + std::to_string(check.count) + " frames for " +
             std::to_string(static_cast<uint64_t>(perRing * check.rings)) + " expected";
    }
  }
  return {};
}

void BM_EngineSecondOfAudio(benchmark::State& state) {
  const auto rate = static_cast<ULONG>(state.range(0));
  const auto blockFrames = static_cast<ULONG>(state.range(1));
  EngineRig rig(rate, blockFrames);
  if (!rig.Error().empty()) {
    state.SkipWithError(rig.Error().c_str());
    return;
  }
  CopyArenas arenas;
  const int64_t emptyInterval = EmptyIntervalNanoseconds();
  // Whole seconds of audio per iteration, in whole chunks (two seconds when a request carries two
  // milliseconds).
  const ULONG pairsPerSecond = QEN_MICROFRAMES_PER_SECOND / rig.MicroframesPerPair();
  ULONG seconds = 1;
  while ((seconds * pairsPerSecond) % kPairsPerChunk != 0) {
    ++seconds;
  }
  const ULONG chunks = seconds * pairsPerSecond / kPairsPerChunk;
  int64_t engineNanoseconds = 0;
  int64_t copyNanoseconds = 0;
  uint64_t bytes = 0;

  std::vector<uint64_t> chunkBytes(chunks);
  for (auto _ : state) {
    int64_t engineTime = 0;
    for (ULONG chunk = 0; chunk < chunks; ++chunk) {
      rig.PrepareChunk();
      engineTime += TimedNanoseconds(emptyInterval, [&] { rig.RunChunk(); });
      chunkBytes[chunk] = rig.FinishChunk();
      bytes += chunkBytes[chunk];
    }
    // The same bytes in the same pieces, in one interval: the baseline pays the clock once.
    copyNanoseconds += TimedNanoseconds(emptyInterval, [&] {
      for (const uint64_t piece : chunkBytes) {
        arenas.Copy(piece);
      }
    });
    state.SetIterationTime(1e-9 * static_cast<double>(engineTime) / seconds);
    engineNanoseconds += engineTime;
  }

  const auto audioSeconds = static_cast<double>(state.iterations() * seconds);
  const std::string shortfall = SteadyStateShortfall(rig.Traffic(), audioSeconds, rate, blockFrames);
  if (!shortfall.empty() || !rig.MetersMoved()) {
    const std::string error = shortfall.empty() ? "a meter stayed at zero" : shortfall;
    state.SkipWithError(error.c_str());
    return;
  }
  // Per second of audio: milliseconds of CPU time, and the engine's share of one core in percent.
  const double engineSeconds = 1e-9 * static_cast<double>(engineNanoseconds);
  const double copySeconds = 1e-9 * static_cast<double>(copyNanoseconds);
  state.counters["engine_ms"] = 1e3 * engineSeconds / audioSeconds;
  state.counters["memcpy_ms"] = 1e3 * copySeconds / audioSeconds;
  state.counters["x_memcpy"] = engineSeconds / copySeconds;
  state.counters["core_pct"] = 100.0 * engineSeconds / audioSeconds;
  state.counters["MB"] = static_cast<double>(bytes) / 1e6 / audioSeconds;
}

// Rate, period B.
BENCHMARK(BM_EngineSecondOfAudio)
    ->ArgNames({"rate", "B"})
    ->Args({48000, 32})
    ->Args({48000, 256})
    ->Args({48000, 2048})
    ->Args({192000, 32})
    ->Args({192000, 256})
    ->Args({192000, 2048})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
