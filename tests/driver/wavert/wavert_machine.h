// A machine with the interface plugged in: Plug and Play has loaded the USB driver on it and the
// WaveRT driver on its child device; the emulated audio engine finds the endpoints. The clock is
// stepped by hand, a millisecond at a time, with every open stream serviced after each step, as
// the engine's thread would. The device's inputs 1 and 2 hear distinct ramps (or silence, which
// keeps the inputs' direct monitoring off outputs 1 and 2) and its outputs are recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "audioengine/engine.h"
#include "machine.h"
#include "output_sink.h"
#include "signal_source.h"
#include "support/temp_folder.h"

namespace wavert_test {

using namespace std::chrono_literals;

// What the device's inputs 1 and 2 hear: ramps of distinct 24-bit values.
constexpr int32_t kRampStart[2] = {0x100000, -0x300000};
constexpr int32_t kRampStep[2] = {1, 3};

// The device's outputs, kept for the test to read.
class RecordingSink final : public ruvo::device::OutputSink {
 public:
  void Write(const ruvo::device::Frame& frame, uint32_t) override {
    if (recording_) {
      frames_.push_back(frame);
    }
  }
  void Start() { recording_ = true; }
  const std::vector<ruvo::device::Frame>& Frames() const { return frames_; }

 private:
  bool recording_ = false;
  std::vector<ruvo::device::Frame> frames_;
};

// A plain PCM format (WAVEFORMATEX, tag 1) and a WAVEFORMATEXTENSIBLE one.
WAVEFORMATEXTENSIBLE Pcm(ULONG rate, WORD channels, WORD bits);
WAVEFORMATEXTENSIBLE Extensible(ULONG rate, WORD channels, WORD bits, WORD validBits, DWORD mask);

class WaveRtMachine : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The endpoint whose wave filter is the subdevice `name` ("WaveSpeaker2"); fails the test if none.
  audioengine::Endpoint Find(const std::u16string& name);
  // Advances the clock by `time`, a millisecond at a time, servicing `streams` after each step.
  void Step(std::chrono::milliseconds time, std::initializer_list<audioengine::Stream*> streams = {});
  // A handle of the engine's process on the filter of subdevice `name` ("WaveMic1"), closed at the end.
  HANDLE OpenFilter(const std::u16string& name);
  // A kernel-streaming property request on `object` from the engine's process.
  NTSTATUS Property(HANDLE object, const void* property, ULONG propertyBytes, void* value, ULONG valueBytes,
                    ULONG_PTR* information = nullptr);
  // Opens a stream on the subdevice `name` with `format`; null (and a test failure) if it does not.
  std::unique_ptr<audioengine::Stream> Open(const std::u16string& name, const WAVEFORMATEXTENSIBLE& format,
                                            ULONG bufferBytes, ULONG notifications);

  bool rampInputs_ = true;  // set before SetUp
  std::vector<HANDLE> handles_;
  testsupport::TempFolder state_{"ruvo-wavert"};
  std::unique_ptr<ruvo::machine::Machine> machine_;
  std::unique_ptr<audioengine::AudioEngine> engine_;
  std::shared_ptr<RecordingSink> outputs_ = std::make_shared<RecordingSink>();
};

}  // namespace wavert_test
