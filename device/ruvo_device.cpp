#include "ruvo_device.h"

#include <algorithm>

namespace ruvo::device {
namespace {
constexpr uint32_t kBufferMs = 8;  // playback and capture buffers: 8 ms at the current rate
constexpr int64_t kFeedbackFramesPerStep = 4;
constexpr int64_t kFeedbackMaxNudge = 16;

size_t FramesFor(uint32_t rateHz, uint32_t ms) { return (static_cast<size_t>(rateHz) * ms + 999) / 1000; }
}  // namespace

RuvoDevice::RuvoDevice(DeviceOptions options) : options_(options), sink_(std::make_shared<DiscardSink>()) {
  inputs_ = {std::make_shared<SilenceSource>(), std::make_shared<SilenceSource>()};
  ConfigureBuffers();
}

RuvoDevice::~RuvoDevice() = default;

void RuvoDevice::BusReset() {
  std::lock_guard guard(lock_);
  usb_ = UsbState{};
  halted_ = {};
  StopStreams();
  commandPort_.Reset();
}

void RuvoDevice::ConfigureBuffers() {
  const size_t frames = FramesFor(clock_.NominalRate(), kBufferMs);
  const bool wasActive = playback_.active();
  playback_.Configure(frames, frames / 2);
  if (wasActive)
    playback_.Start();
  capture_.Reset(frames);
}

void RuvoDevice::StopStreams() {
  playback_.Stop();
  capture_.Clear();
  captureActive_ = false;
}

void RuvoDevice::SetRate(uint32_t hz) {
  if (hz != clock_.NominalRate())
    ++counters_.rateChanges;
  clock_.SetNominalRate(hz);
  ConfigureBuffers();
}

bool RuvoDevice::EndpointExists(uint8_t endpoint) const {
  switch (endpoint) {
    case kPlaybackEndpoint:
      return options_.HasPlaybackEndpoint();
    case kFeedbackEndpoint:
      return options_.HasFeedbackEndpoint();
    case kCaptureEndpoint:
      return true;
    default:
      return false;
  }
}

bool RuvoDevice::EndpointActive(uint8_t endpoint) const {
  if (usb_.configuration == 0 || !EndpointExists(endpoint))
    return false;
  switch (endpoint) {
    case kPlaybackEndpoint:
    case kFeedbackEndpoint:
      return usb_.alternate[kPlaybackInterface] == 1;
    case kCaptureEndpoint:
      return usb_.alternate[kCaptureInterface] == 1;
    default:
      return false;
  }
}

IsoResult RuvoDevice::DeliverOut(uint8_t endpoint, std::span<const uint8_t> packet) {
  std::lock_guard guard(lock_);
  if (endpoint != kPlaybackEndpoint || !EndpointActive(endpoint)) {
    ++counters_.rejectedPackets;
    return {IsoStatus::NotActive, 0};
  }
  if (packet.size() > kDataMaxPacket) {
    ++counters_.rejectedPackets;
    return {IsoStatus::Babble, 0};
  }
  ++counters_.outPackets;
  const size_t frames = packet.size() / kFrameBytes;
  if (packet.size() % kFrameBytes != 0)
    ++counters_.partialFrames;
  std::array<Frame, kDataMaxPacket / kFrameBytes> unpacked;
  for (size_t f = 0; f < frames; ++f) {
    for (uint32_t c = 0; c < kChannels; ++c) {
      unpacked[f][c] = UnpackSample(&packet[f * kFrameBytes + c * kSubslotBytes]);
    }
  }
  playback_.Write(unpacked.data(), frames);
  counters_.framesIn += frames;
  return {IsoStatus::Ok, static_cast<uint32_t>(packet.size())};
}

IsoResult RuvoDevice::ProduceIn(uint8_t endpoint, std::span<uint8_t> buffer) {
  std::lock_guard guard(lock_);
  if ((endpoint != kFeedbackEndpoint && endpoint != kCaptureEndpoint) || !EndpointActive(endpoint)) {
    ++counters_.rejectedPackets;
    return {IsoStatus::NotActive, 0};
  }
  if (endpoint == kFeedbackEndpoint) {
    const uint32_t value = FeedbackNow();
    counters_.feedbackValue = value;
    const size_t n = std::min<size_t>(buffer.size(), kFeedbackMaxPacket);
    for (size_t i = 0; i < n; ++i)
      buffer[i] = static_cast<uint8_t>(value >> (8 * i));
    ++counters_.feedbackPackets;
    return {IsoStatus::Ok, static_cast<uint32_t>(n)};
  }
  const size_t room = std::min<size_t>(buffer.size(), kDataMaxPacket) / kFrameBytes;
  size_t frames = 0;
  Frame frame;
  while (frames < room && capture_.Pop(frame)) {
    for (uint32_t c = 0; c < kChannels; ++c) {
      PackSample(frame[c], &buffer[frames * kFrameBytes + c * kSubslotBytes]);
    }
    ++frames;
  }
  ++counters_.inPackets;
  counters_.framesOut += frames;
  return {IsoStatus::Ok, static_cast<uint32_t>(frames * kFrameBytes)};
}

uint32_t RuvoDevice::FeedbackNow() const {
  // The rate of the crystal, nudged by the playback buffer's distance from its centre. The
  // nudge is at most 16 steps of 1/65536 sample per microframe (2 Hz): enough to pull back a
  // host whose packet schedule rounds the rate off, too little to matter to one that does not.
  const uint32_t rateValue = clock_.FeedbackValue();
  if (!playback_.playing())
    return rateValue;
  const auto error = static_cast<int64_t>(playback_.startLevel()) - static_cast<int64_t>(playback_.level());
  const int64_t nudge = std::clamp<int64_t>(error / kFeedbackFramesPerStep, -kFeedbackMaxNudge, kFeedbackMaxNudge);
  return static_cast<uint32_t>(static_cast<int64_t>(rateValue) + nudge);
}

void RuvoDevice::Advance(uint64_t nowNs) {
  std::lock_guard guard(lock_);
  RunSamplePeriods(clock_.AdvanceTo(nowNs));
}

void RuvoDevice::RunSamplePeriods(uint64_t ticks) {
  const uint32_t rate = clock_.NominalRate();
  Frame output;
  Frame captured;
  for (uint64_t t = 0; t < ticks; ++t) {
    const Frame played = playback_.Read();
    const int32_t in1 = inputs_[0]->Next(rate);
    const int32_t in2 = inputs_[1]->Next(rate);
    core_.Process(played, in1, in2, output, captured);
    sink_->Write(output, rate);
    if (captureActive_) {
      if (capture_.full()) {
        Frame oldest;
        capture_.Pop(oldest);
        ++counters_.captureOverruns;
      }
      capture_.Push(captured);
    }
  }
  counters_.sampleTicks += ticks;
}

void RuvoDevice::ApplyCommand(const CommandEntry& entry) {
  MonitorState& monitor = core_.monitor();
  switch (entry.kind) {
    case CommandKind::Reset:
      // The mixer goes back to its power-on state and the audio buffers restart; the USB
      // state (configuration, alternate settings, clock rate) is left to the host.
      core_.Reset();
      ConfigureBuffers();
      break;
    case CommandKind::MonitorOutputOn:
      monitor.toOutput = true;
      break;
    case CommandKind::MonitorOutputOff:
      monitor.toOutput = false;
      break;
    case CommandKind::MonitorRecordOff:
      monitor.record = false;
      break;
    case CommandKind::MonitorRecordOn:
      monitor.record = true;
      break;
    case CommandKind::MonitorAttenuation:
      core_.SetAttenuation(entry.value);
      break;
    case CommandKind::LoopbackHardware:
      monitor.loopback = LoopbackSource::Hardware;
      break;
    case CommandKind::LoopbackVirtual:
      monitor.loopback = LoopbackSource::Virtual;
      break;
    case CommandKind::Unknown:
      break;
  }
}

void RuvoDevice::SetStallFilter(StallFilter filter) {
  std::lock_guard guard(lock_);
  stallFilter_ = std::move(filter);
}

void RuvoDevice::SetDriftPpm(double ppm) {
  std::lock_guard guard(lock_);
  clock_.SetDriftPpm(ppm);
}

void RuvoDevice::SetInputSource(unsigned input, std::shared_ptr<SignalSource> source) {
  std::lock_guard guard(lock_);
  if (input >= inputs_.size())
    return;
  inputs_[input] = source ? std::move(source) : std::make_shared<SilenceSource>();
}

void RuvoDevice::SetOutputSink(std::shared_ptr<OutputSink> sink) {
  std::lock_guard guard(lock_);
  sink_ = sink ? std::move(sink) : std::make_shared<DiscardSink>();
}

DeviceCounters RuvoDevice::Counters() const {
  std::lock_guard guard(lock_);
  DeviceCounters c = counters_;
  const PlaybackStats& stats = playback_.stats();
  c.framesPlayed = stats.framesPlayed;
  c.underruns = stats.underruns;
  c.underrunFrames = stats.underrunFrames;
  c.overruns = stats.overruns;
  c.overrunFrames = stats.overrunFrames;
  c.bufferLevel = static_cast<uint32_t>(playback_.level());
  c.bufferCapacity = static_cast<uint32_t>(playback_.capacity());
  c.currentRate = clock_.NominalRate();
  c.deviceRateHz = clock_.RateHz();
  c.rateFeedbackValue = clock_.FeedbackValue();
  c.nowNs = clock_.NowNs();
  c.commandGuardErrors = commandPort_.guardErrors();
  return c;
}

UsbState RuvoDevice::Usb() const {
  std::lock_guard guard(lock_);
  return usb_;
}

MonitorState RuvoDevice::Monitor() const {
  std::lock_guard guard(lock_);
  return core_.monitor();
}

FeatureUnit* RuvoDevice::Unit(uint8_t unitId) {
  if (unitId == kPlaybackFeatureUnitId)
    return &core_.playbackUnit();
  if (unitId == kCaptureFeatureUnitId)
    return &core_.captureUnit();
  return nullptr;
}

const FeatureUnit* RuvoDevice::Unit(uint8_t unitId) const {
  if (unitId == kPlaybackFeatureUnitId)
    return &core_.playbackUnit();
  if (unitId == kCaptureFeatureUnitId)
    return &core_.captureUnit();
  return nullptr;
}

bool RuvoDevice::Mute(uint8_t unitId, uint32_t channel) const {
  std::lock_guard guard(lock_);
  const FeatureUnit* unit = Unit(unitId);
  return unit != nullptr && channel < kChannels && unit->mute(channel);
}

int16_t RuvoDevice::Volume(uint8_t unitId, uint32_t channel) const {
  std::lock_guard guard(lock_);
  const FeatureUnit* unit = Unit(unitId);
  return unit != nullptr && channel < kChannels ? unit->volume(channel) : int16_t{0};
}

std::vector<CommandEntry> RuvoDevice::Commands() const {
  std::lock_guard guard(lock_);
  return {commandLog_.entries().begin(), commandLog_.entries().end()};
}

std::vector<ControlRecord> RuvoDevice::ControlLog() const {
  std::lock_guard guard(lock_);
  return {controlLog_.begin(), controlLog_.end()};
}

}  // namespace ruvo::device
