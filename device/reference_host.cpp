#include "reference_host.h"

#include <array>
#include <span>

namespace ruvo::device {
namespace {

bool Send(RuvoDevice& device, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
          std::vector<uint8_t> data) {
  return device.Control({type, request, value, index, static_cast<uint16_t>(data.size())}, data).completed();
}

}  // namespace

ReferenceHost::ReferenceHost(RuvoDevice& device, uint32_t nominalRate, bool followFeedback)
    : device_(device),
      followFeedback_(followFeedback),
      nowNs_(device.Counters().nowNs),
      baseFrames_(nominalRate / 8000),
      remainderHz_(nominalRate % 8000) {}

bool ReferenceHost::StartStreaming(RuvoDevice& device, uint32_t rate) {
  const std::vector<uint8_t> rateBytes = {static_cast<uint8_t>(rate), static_cast<uint8_t>(rate >> 8),
                                          static_cast<uint8_t>(rate >> 16), static_cast<uint8_t>(rate >> 24)};
  return Send(device, 0x00, usb::kSetAddress, 1, 0, {}) && Send(device, 0x00, usb::kSetConfiguration, 1, 0, {}) &&
         Send(device, 0x21, uac2::kRequestCur, uac2::kCsSamFreq << 8, kClockSourceId << 8, rateBytes) &&
         Send(device, 0x01, usb::kSetInterface, 1, kPlaybackInterface, {}) &&
         Send(device, 0x01, usb::kSetInterface, 1, kCaptureInterface, {});
}

bool ReferenceHost::SendCommand(RuvoDevice& device, uint8_t command) {
  const uint16_t value = kCsVendorCommand << 8;
  const uint16_t index = kPlaybackFeatureUnitId << 8;
  return Send(device, 0x21, uac2::kRequestCur, value, index, {kCommandGuard1}) &&
         Send(device, 0x21, uac2::kRequestCur, value, index, {kCommandGuard2}) &&
         Send(device, 0x21, uac2::kRequestCur, value, index, {command});
}

uint32_t ReferenceHost::NextPacketFrames() {
  uint32_t extra = 0;
  if (accumulator_ < 8000) {
    accumulator_ += remainderHz_;
  } else {
    accumulator_ = accumulator_ + remainderHz_ - 8000;
    extra = 1;
  }
  return baseFrames_ + extra;
}

void ReferenceHost::ReadFeedback() {
  std::array<uint8_t, 4> fb{};
  if (device_.ProduceIn(kFeedbackEndpoint, fb).status != IsoStatus::Ok || !followFeedback_)
    return;
  const uint32_t v = uint32_t{fb[0]} | uint32_t{fb[1]} << 8 | uint32_t{fb[2]} << 16 | uint32_t{fb[3]} << 24;
  if (v == lastFeedback_)
    return;
  const auto hz = static_cast<uint32_t>((uint64_t{v} * 8000) >> 16);
  baseFrames_ = hz / 8000;
  remainderHz_ = hz % 8000;
  lastFeedback_ = v;
}

void ReferenceHost::Step() {
  nowNs_ += kMicroframeNs;
  device_.Advance(nowNs_);
  if (microframe_ % 8 == 0)
    ReadFeedback();
  SendPlayback();
  if (capture)
    ReadCapture();
  ++microframe_;
}

void ReferenceHost::SendPlayback() {
  const uint32_t frames = NextPacketFrames();
  packet_.assign(frames * kFrameBytes, 0);
  for (uint32_t f = 0; f < frames; ++f) {
    const Frame frame = playback(framesSent_ + f);
    for (uint32_t c = 0; c < kChannels; ++c)
      PackSample(frame[c], &packet_[f * kFrameBytes + c * kSubslotBytes]);
  }
  device_.DeliverOut(kPlaybackEndpoint, std::span<const uint8_t>(packet_));
  framesSent_ += frames;
}

void ReferenceHost::ReadCapture() {
  std::array<uint8_t, kDataMaxPacket> in{};
  const uint32_t got = device_.ProduceIn(kCaptureEndpoint, in).bytes / kFrameBytes;
  framesCaptured_ += got;
  if (!keepCaptured && !onCapture)
    return;
  for (uint32_t f = 0; f < got; ++f) {
    Frame frame;
    for (uint32_t c = 0; c < kChannels; ++c)
      frame[c] = UnpackSample(&in[f * kFrameBytes + c * kSubslotBytes]);
    if (keepCaptured)
      captured_.push_back(frame);
    if (onCapture)
      onCapture(frame);
  }
}

}  // namespace ruvo::device
