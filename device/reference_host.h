// A reference host for the device: what a host controller plus a feedback-driven driver do,
// in a few lines, for tests, benchmarks and tools. Each Step is one microframe: the device's
// clock moves on by 125 us, then the feedback (every 8th microframe), the playback and the
// capture packets are exchanged.
//
// Following the feedback, the playback packet sizes come from it the way the product's driver
// computes them: the feedback turned into whole Hz, then whole frames per microframe plus an
// accumulator that adds one frame every 8000 / (Hz mod 8000) microframes. Ignoring it, they stay
// at the nominal rate.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ruvo_device.h"

namespace ruvo::device {

class ReferenceHost {
 public:
  // Starts at the device's current time.
  ReferenceHost(RuvoDevice& device, uint32_t nominalRate, bool followFeedback);

  // Playback content: frame index (counted from the first frame sent) -> six samples.
  std::function<Frame(uint64_t)> playback = [](uint64_t) { return Frame{}; };
  bool capture = true;                          // read the capture endpoint every microframe
  bool keepCaptured = false;                    // and keep what it returned in captured()
  std::function<void(const Frame&)> onCapture;  // called for every captured frame, if set

  void Step();
  void Run(uint64_t microframes) {
    for (uint64_t i = 0; i < microframes; ++i)
      Step();
  }

  uint64_t nowNs() const { return nowNs_; }
  uint64_t framesSent() const { return framesSent_; }
  uint64_t framesCaptured() const { return framesCaptured_; }
  uint32_t scheduleHz() const { return baseFrames_ * 8000 + remainderHz_; }
  const std::vector<Frame>& captured() const { return captured_; }

  // Control transfers a host sends to bring the device up: address, configuration, the
  // sampling frequency, and alternate setting 1 on both streaming interfaces.
  static bool StartStreaming(RuvoDevice& device, uint32_t rate);
  // One vendor command: both guard bytes, then the command byte.
  static bool SendCommand(RuvoDevice& device, uint8_t command);

 private:
  uint32_t NextPacketFrames();
  void ReadFeedback();
  void SendPlayback();
  void ReadCapture();

  RuvoDevice& device_;
  bool followFeedback_;
  uint64_t microframe_ = 0;
  uint64_t nowNs_;
  uint32_t baseFrames_;
  uint32_t remainderHz_;
  uint32_t accumulator_ = 0;
  uint32_t lastFeedback_ = 0;
  uint64_t framesSent_ = 0;
  uint64_t framesCaptured_ = 0;
  std::vector<Frame> captured_;
  std::vector<uint8_t> packet_;
};

}  // namespace ruvo::device
