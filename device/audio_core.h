// The signal path inside the device, one sample period at a time:
//
//   playback frame -> feature unit 3 -> (+ direct monitoring of inputs 1/2 on outputs 1/2) -> sink
//   inputs 1/2 -------------------------------------------------> capture 1/2 --+
//   inputs 1/2 x monitoring attenuation (when "record" is on) ---> capture 3/4 --+-> feature unit 6
//   playback 1/2 or 5/6 after feature unit 3 (loopback) --------> capture 5/6 --+
#pragma once

#include <array>
#include <cstdint>

#include "sample_format.h"
#include "uac2.h"

namespace ruvo::device {

// Per-channel mute and volume of one feature unit (channels 1..6 on the bus, 0..5 here).
class FeatureUnit {
 public:
  FeatureUnit() { Reset(); }
  void Reset();
  bool mute(uint32_t channel) const { return mute_[channel]; }
  int16_t volume(uint32_t channel) const { return volume_[channel]; }
  void SetMute(uint32_t channel, bool muted);
  // Values outside the advertised range are limited to it; 0x8000 is silence.
  void SetVolume(uint32_t channel, int16_t volume);
  void Apply(Frame& frame) const;
  double gain(uint32_t channel) const { return gain_[channel]; }

 private:
  void Recompute(uint32_t channel);
  std::array<bool, kChannels> mute_{};
  std::array<int16_t, kChannels> volume_{};
  std::array<double, kChannels> gain_{};
};

enum class LoopbackSource : uint8_t { Hardware, Virtual };  // playback 1/2 or 5/6

struct MonitorState {
  bool toOutput = true;       // direct monitoring of inputs 1/2 on outputs 1/2
  bool record = false;        // the monitoring mix on capture 3/4
  uint8_t attenuationDb = 0;  // 0..110
  LoopbackSource loopback = LoopbackSource::Hardware;
};

class AudioCore {
 public:
  AudioCore() { Reset(); }
  void Reset();  // power-on state of both feature units and of the monitoring

  FeatureUnit& playbackUnit() { return playback_; }
  FeatureUnit& captureUnit() { return capture_; }
  const FeatureUnit& playbackUnit() const { return playback_; }
  const FeatureUnit& captureUnit() const { return capture_; }
  MonitorState& monitor() { return monitor_; }
  const MonitorState& monitor() const { return monitor_; }
  void SetAttenuation(uint8_t db);

  // One sample period: `played` comes from the playback buffer, `in1`/`in2` from the inputs.
  void Process(const Frame& played, int32_t in1, int32_t in2, Frame& output, Frame& capture) const;

 private:
  FeatureUnit playback_;
  FeatureUnit capture_;
  MonitorState monitor_;
  double monitorGain_ = 1.0;
};

// 1/256 dB -> linear factor.
double VolumeToGain(int16_t volume);

}  // namespace ruvo::device
