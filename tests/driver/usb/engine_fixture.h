// The engine at work on the emulated interface: client rings of the WaveRT kind attached to the
// started driver's engine, a producer and a consumer that keep them going as the WaveRT driver
// would, the ASIO client's shared buffer and channel rings set up through its control commands,
// settings applied as the panel applies them, and checkers of what the interface played and what
// reached the capture rings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "channel_ring.h"
#include "dsp/channels.h"
#include "link_ring.h"
#include "output_sink.h"
#include "signal_source.h"
#include "usb_driver_fixture.h"

namespace qentest {

// The stereo ramps the flow tests play and expect: the left channel counts up from kLeftRampFirst,
// the right one from kRightRampFirst, in 24-bit steps (as the interface's RampSource inputs do).
inline constexpr int32_t kLeftRampFirst = 1;
inline constexpr int32_t kRightRampFirst = 0x800001;
inline constexpr uint32_t kTestRingFrames = 8192;
inline int32_t StereoRamp(uint64_t frame, uint32_t channel) {
  return ruvo::device::RampSource::Expected(channel == 0 ? kLeftRampFirst : kRightRampFirst, 1, frame);
}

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

// Memory with an inaccessible page right before its first byte and right behind its last: an
// access that runs off either end faults at once.
class GuardedMemory {
 public:
  explicit GuardedMemory(size_t bytes);
  ~GuardedMemory();
  GuardedMemory(const GuardedMemory&) = delete;
  GuardedMemory& operator=(const GuardedMemory&) = delete;
  uint8_t* data() const { return data_; }
  size_t size() const { return bytes_; }
  // The memory goes away: every later access faults.
  void Withdraw();

 private:
  uint8_t* base_ = nullptr;
  size_t mapped_ = 0;
  uint8_t* data_ = nullptr;
  size_t bytes_ = 0;
};

// A WaveRT frame ring whose descriptor and frames lie in guarded memory, the frames exactly
// `frames` x `channels` samples. The descriptor is written as a producer would write it, for any
// count (a power of two or not), and may be rewritten by hand.
class GuardedLinkRing {
 public:
  GuardedLinkRing(uint32_t frames, uint32_t channels);
  LinkRing* get() { return reinterpret_cast<LinkRing*>(descriptor_.data()); }
  int32_t* samples() { return reinterpret_cast<int32_t*>(frames_.data()); }
  size_t sampleCount() const { return frames_.size() / sizeof(int32_t); }
  // The WaveRT driver freed the ring: descriptor and frames become inaccessible.
  void Withdraw();

 private:
  GuardedMemory descriptor_;
  GuardedMemory frames_;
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
  StreamEngine* Engine() const { return Context()->engine; }
  // Hands `ring` over for both channels of a WaveRT endpoint and starts them (null: stops them
  // and withdraws the ring), through the link.
  void AttachWave(ULONG direction, ULONG endpoint, TestLinkRing* ring);
  void SetChannel(ULONG kind, ULONG direction, ULONG channel, bool on);
  // Machine time in 1 ms steps; `each` runs before every step (a client's own period work).
  template <typename Each>
  void RunFor(ntemu::Duration span, Each each);
  // The sum over the driver's pool tags of allocations made since boot.
  static uint64_t DriverAllocations();

  // StartAt, then the client's handle opened.
  void StartWithClient(ULONG rate, ULONG blockFrames);
  // The panel's view of the status block (DEVICE_MAP_STATUS).
  StatusBlock* MapStatus();
  // The settings read and written whole, as the panel does (DEVICE_GET_SETTINGS, DEVICE_SET_SETTINGS).
  MixerSettings Settings();
  void ApplySettings(const MixerSettings& settings);
  // DEVICE_STOP_STREAMS: the streams stop; the channel bits and rings stay.
  void StopStreams();
  // Hands `ring` (null: none) to both channels of a WaveRT endpoint and leaves their channel bits
  // as they are, as the link does when a stream's ring changes under a running channel.
  void SetWaveRing(ULONG direction, ULONG endpoint, LinkRing* ring);

  // The ASIO client's shared buffer (ASIO_ALLOC_BUFFER) with `count` channel rings of
  // CHANNEL_RING_SAMPLES laid out back to back in the client's view, the last one ending where the
  // view ends (and its guard page begins).
  void AllocAsioRings(uint32_t count);
  // Ring `index` at its address in the client's view.
  ChannelRing* AsioRing(uint32_t index) const;
  // ASIO_SET_CHANNEL_BUFFER with the ring's client address (0 for null).
  void SetAsioRing(ULONG direction, ULONG channel, const ChannelRing* ring);
  // ASIO_START_CHANNELS with these masks.
  void StartAsio(uint32_t maskOut, uint32_t maskIn);
  // ASIO_ALLOC_BUFFER with size 0: the buffer and the client's view go.
  void ReleaseAsioBuffer();
  // The engine reaches an ASIO ring through the kernel's address of the shared buffer, which has
  // no guard pages here. This points every attached entry at the client's view of the same pages
  // instead: the engine reads and writes the same bytes, and an access past the buffer meets the
  // view's guard page and faults. Reaches into the engine: only for tests of hostile input.
  void GuardAsioRings();
  // The client's side of a ring: fills it with `value` up to its capacity; takes what it holds.
  static void FillAsio(ChannelRing* ring, int32_t value);
  static void DrainAsio(ChannelRing* ring, std::vector<int32_t>* samples);

  static constexpr ULONG64 kAsioKey = 0x5A5A;
  uint8_t* asioView_ = nullptr;
  size_t asioBytes_ = 0;
  uint32_t asioRingCount_ = 0;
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
