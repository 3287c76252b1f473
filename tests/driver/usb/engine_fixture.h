// The engine at work on the emulated interface: client rings of the WaveRT kind attached to the
// started driver's engine, a producer and a consumer that keep them going as the WaveRT driver
// would, and checkers of what the interface played and what reached the capture rings.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/channels.h"
#include "link_ring.h"
#include "output_sink.h"
#include "signal_source.h"
#include "usb_driver_fixture.h"

namespace qentest {

// A WaveRT frame ring with its storage.
class TestLinkRing {
 public:
  TestLinkRing(uint32_t frames, uint32_t channels);
  LinkRing* get() { return &ring_; }
  uint32_t Filled();
  uint32_t Free() { return ring_.elementCount - Filled(); }
  // Appends frames from `next(frame, channel)` until the ring is full.
  template <typename Next>
  uint64_t Fill(uint64_t firstFrame, Next next);
  // Takes every frame the ring holds; `take(frame, samples)` sees each one.
  template <typename Take>
  uint32_t Drain(Take take);

 private:
  LinkRing ring_{};
  std::vector<int32_t> storage_;
};

// Checks that two outputs of the interface (or two slots of a capture ring) carry two ramps, in
// step: ramp A on the first, ramp B on the second, from the first non-silent frame on, without a
// sample lost, repeated or changed. `fromStart`: the first frame must be the ramps' first sample.
class RampCheck {
 public:
  RampCheck(int32_t firstA, int32_t firstB, bool fromStart) : firstA_(firstA), firstB_(firstB), fromStart_(fromStart) {}
  void See(int32_t a, int32_t b);
  uint64_t checked() const { return checked_; }
  uint64_t faults() const { return faults_; }
  int64_t firstFault() const { return firstFault_; }
  // At the first fault: the ramp step expected and the one seen (of ramp A).
  int64_t faultExpected() const { return faultExpected_; }
  int64_t faultSeen() const { return faultSeen_; }

 private:
  int32_t firstA_;
  int32_t firstB_;
  bool fromStart_;
  bool started_ = false;
  uint64_t n_ = 0;
  uint64_t checked_ = 0;
  uint64_t faults_ = 0;
  int64_t firstFault_ = -1;
  int64_t faultExpected_ = 0;
  int64_t faultSeen_ = 0;
};

// An output sink that feeds two of the interface's outputs to a RampCheck.
class OutputRampSink final : public ruvo::device::OutputSink {
 public:
  OutputRampSink(unsigned outputA, unsigned outputB, RampCheck* check) : a_(outputA), b_(outputB), check_(check) {}
  void Write(const ruvo::device::Frame& frame, uint32_t) override { check_->See(frame[a_], frame[b_]); }

 private:
  unsigned a_;
  unsigned b_;
  RampCheck* check_;
};

class EngineTest : public UsbDriverTest {
 protected:
  // Stores a settings record with this rate and period, then adds and starts the device.
  void StartAt(ULONG rate, ULONG blockFrames);
  StreamEngine* Engine() const { return Context()->engine; }
  // Attaches `ring` to both channels of a WaveRT endpoint and enables them, as the link does.
  void AttachWave(ULONG direction, ULONG endpoint, TestLinkRing* ring);
  void SetChannel(ULONG kind, ULONG direction, ULONG channel, bool on);
  // Machine time in 1 ms steps; `each` runs before every step (a client's own period work).
  template <typename Each>
  void RunFor(ntemu::Duration span, Each each);
  // The sum over the driver's pool tags of allocations made since boot.
  static uint64_t DriverAllocations();
};

template <typename Next>
uint64_t TestLinkRing::Fill(uint64_t firstFrame, Next next) {
  const uint32_t free = Free();
  const uint32_t channels = ring_.channels;
  uint64_t frame = firstFrame;
  for (uint32_t i = 0; i < free; ++i, ++frame) {
    const uint32_t slot = (ring_.writeIndex + i) & ring_.smallMask;
    for (uint32_t c = 0; c < channels; ++c) {
      storage_[static_cast<size_t>(slot) * channels + c] = next(frame, c);
    }
  }
  RingViewAdvanceWrite(RingViewOf(&ring_), free);
  return frame;
}

template <typename Take>
uint32_t TestLinkRing::Drain(Take take) {
  const uint32_t filled = Filled();
  for (uint32_t i = 0; i < filled; ++i) {
    const uint32_t slot = (ring_.readIndex + i) & ring_.smallMask;
    take(&storage_[static_cast<size_t>(slot) * ring_.channels]);
  }
  RingViewAdvanceRead(RingViewOf(&ring_), filled);
  return filled;
}

template <typename Each>
void EngineTest::RunFor(ntemu::Duration span, Each each) {
  const auto step = std::chrono::milliseconds(1);
  for (ntemu::Duration done{}; done < span; done += step) {
    each();
    kernel_->Clock().Advance(step);
  }
}

}  // namespace qentest
