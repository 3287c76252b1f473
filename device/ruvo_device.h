// The emulated Ruvo Kel: a USB Audio Class 2.0 high-speed device with six playback and six
// capture channels. A host controller (or a test) drives it through four calls:
//
//   Control(setup, data)     one control transfer on endpoint 0
//   DeliverOut(ep, packet)   one isochronous OUT packet (playback, endpoint 0x01)
//   ProduceIn(ep, buffer)    one isochronous IN packet (feedback 0x81, capture 0x82)
//   Advance(nowNs)           the device's clock moves to `nowNs` (device time, never backwards)
//
// The caller owns time: a microframe is 125 us, and it calls Advance before exchanging the
// packets of each microframe it schedules. Every call is serialised by one lock, so a host
// controller may call from several threads.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "audio_core.h"
#include "descriptors.h"
#include "frame_fifo.h"
#include "output_sink.h"
#include "sample_clock.h"
#include "signal_source.h"
#include "usb_types.h"
#include "vendor_commands.h"

namespace ruvo::device {

struct DeviceCounters {
  uint64_t controlRequests = 0;  // every setup packet seen
  uint64_t controlStalls = 0;
  uint64_t classRequests = 0;  // audio class requests among them
  uint64_t outPackets = 0;     // playback packets accepted
  uint64_t inPackets = 0;      // capture packets produced
  uint64_t feedbackPackets = 0;
  uint64_t rejectedPackets = 0;  // tokens for an inactive endpoint, and babble
  uint64_t framesIn = 0;         // playback frames received from the host
  uint64_t framesOut = 0;        // capture frames sent to the host
  uint64_t framesPlayed = 0;     // playback frames the converters took from the buffer
  uint64_t partialFrames = 0;    // OUT packets whose length was not a whole number of frames
  uint32_t bufferLevel = 0;      // playback buffer, frames
  uint32_t bufferCapacity = 0;
  uint64_t underruns = 0;
  uint64_t underrunFrames = 0;
  uint64_t overruns = 0;
  uint64_t overrunFrames = 0;
  uint64_t captureOverruns = 0;    // capture frames lost because the host did not read them
  uint32_t currentRate = 0;        // selected (nominal) rate, Hz
  double deviceRateHz = 0.0;       // the rate the clock really runs at
  uint32_t feedbackValue = 0;      // last feedback sent: 16.16 samples per microframe
  uint32_t rateFeedbackValue = 0;  // the clock's rate alone in the same format
  uint64_t rateChanges = 0;
  uint64_t sampleTicks = 0;  // sample periods since power-on
  uint64_t nowNs = 0;
  uint64_t commandGuardErrors = 0;
};

struct UsbState {
  uint8_t address = 0;
  uint8_t configuration = 0;
  std::array<uint8_t, kInterfaceCount> alternate{};
};

class RuvoDevice {
 public:
  explicit RuvoDevice(DeviceOptions options = {});
  ~RuvoDevice();
  RuvoDevice(const RuvoDevice&) = delete;
  RuvoDevice& operator=(const RuvoDevice&) = delete;

  // --- the bus ---
  void BusReset();  // back to the default state (address 0, unconfigured)
  ControlResult Control(const SetupPacket& setup, std::span<uint8_t> data);
  IsoResult DeliverOut(uint8_t endpoint, std::span<const uint8_t> packet);
  IsoResult ProduceIn(uint8_t endpoint, std::span<uint8_t> buffer);
  void Advance(uint64_t nowNs);

  // --- the analog side ---
  void SetDriftPpm(double ppm);
  void SetInputSource(unsigned input, std::shared_ptr<SignalSource> source);  // input 0 or 1
  void SetOutputSink(std::shared_ptr<OutputSink> sink);                       // null: discard

  // --- fault injection ---
  // Requests for which `filter` answers true stall without any effect, as a device whose
  // firmware refuses them would. An empty filter removes it.
  using StallFilter = std::function<bool(const SetupPacket&)>;
  void SetStallFilter(StallFilter filter);

  // --- inspection, for tests and tools ---
  DeviceCounters Counters() const;
  UsbState Usb() const;
  MonitorState Monitor() const;
  bool Mute(uint8_t unitId, uint32_t channel) const;  // unit 3 or 6, channel 0..5
  int16_t Volume(uint8_t unitId, uint32_t channel) const;
  std::vector<CommandEntry> Commands() const;
  std::vector<ControlRecord> ControlLog() const;  // the most recent requests
  static constexpr size_t kControlLogCapacity = 1024;

 private:
  ControlResult Dispatch(const SetupPacket& setup, std::span<uint8_t> data);
  ControlResult Standard(const SetupPacket& setup, std::span<uint8_t> data);
  ControlResult GetDescriptor(const SetupPacket& setup, std::span<uint8_t> data);
  ControlResult GetStatus(const SetupPacket& setup, std::span<uint8_t> data);
  ControlResult EndpointFeature(const SetupPacket& setup, bool set);
  ControlResult SetConfiguration(uint16_t value);
  ControlResult SetInterface(uint16_t interface, uint16_t alternate);
  ControlResult ClassInterface(const SetupPacket& setup, std::span<uint8_t> data);
  ControlResult ClockSource(const SetupPacket& setup, std::span<uint8_t> data);
  ControlResult FeatureUnitRequest(const SetupPacket& setup, std::span<uint8_t> data);
  ControlResult VendorCommand(const SetupPacket& setup, std::span<uint8_t> data);

  uint32_t FeedbackNow() const;
  bool EndpointActive(uint8_t endpoint) const;
  bool EndpointExists(uint8_t endpoint) const;
  void ApplyCommand(const CommandEntry& entry);
  void SetRate(uint32_t hz);
  void ConfigureBuffers();
  void StopStreams();
  void RunSamplePeriods(uint64_t ticks);
  FeatureUnit* Unit(uint8_t unitId);
  const FeatureUnit* Unit(uint8_t unitId) const;

  const DeviceOptions options_;
  mutable std::mutex lock_;
  StallFilter stallFilter_;
  SampleClock clock_{kPowerOnRate};
  UsbState usb_;
  std::array<bool, 3> halted_{};  // 0x01, 0x81, 0x82
  PlaybackBuffer playback_;
  FrameFifo capture_;
  bool captureActive_ = false;
  AudioCore core_;
  VendorCommandPort commandPort_;
  CommandLog commandLog_;
  std::deque<ControlRecord> controlLog_;
  std::array<std::shared_ptr<SignalSource>, 2> inputs_;
  std::shared_ptr<OutputSink> sink_;
  DeviceCounters counters_;
};

}  // namespace ruvo::device
