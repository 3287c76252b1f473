#include "audio_core.h"

#include <algorithm>
#include <cmath>

namespace ruvo::device {

double VolumeToGain(int16_t volume) {
  if (volume == uac2::kVolumeSilence)
    return 0.0;
  return std::pow(10.0, static_cast<double>(volume) / 256.0 / 20.0);
}

void FeatureUnit::Reset() {
  for (uint32_t c = 0; c < kChannels; ++c) {
    mute_[c] = false;
    volume_[c] = 0;
    Recompute(c);
  }
}

void FeatureUnit::SetMute(uint32_t channel, bool muted) {
  mute_[channel] = muted;
  Recompute(channel);
}

void FeatureUnit::SetVolume(uint32_t channel, int16_t volume) {
  volume_[channel] = volume == uac2::kVolumeSilence ? volume : std::clamp(volume, kVolumeMin, kVolumeMax);
  Recompute(channel);
}

void FeatureUnit::Recompute(uint32_t channel) {
  gain_[channel] = mute_[channel] ? 0.0 : VolumeToGain(volume_[channel]);
}

void FeatureUnit::Apply(Frame& frame) const {
  for (uint32_t c = 0; c < kChannels; ++c) {
    if (gain_[c] != 1.0)
      frame[c] = ApplyGain(frame[c], gain_[c]);
  }
}

void AudioCore::Reset() {
  playback_.Reset();
  capture_.Reset();
  monitor_ = MonitorState{};
  SetAttenuation(0);
}

void AudioCore::SetAttenuation(uint8_t db) {
  monitor_.attenuationDb = std::min(db, kMaxMonitorAttenuationDb);
  monitorGain_ = std::pow(10.0, -static_cast<double>(monitor_.attenuationDb) / 20.0);
}

void AudioCore::Process(const Frame& played, int32_t in1, int32_t in2, Frame& output, Frame& capture) const {
  Frame afterUnit = played;
  playback_.Apply(afterUnit);

  const int32_t mon1 = monitorGain_ == 1.0 ? in1 : ApplyGain(in1, monitorGain_);
  const int32_t mon2 = monitorGain_ == 1.0 ? in2 : ApplyGain(in2, monitorGain_);

  output = afterUnit;
  if (monitor_.toOutput) {
    output[0] = SaturatingAdd(output[0], mon1);
    output[1] = SaturatingAdd(output[1], mon2);
  }

  const uint32_t loop = monitor_.loopback == LoopbackSource::Hardware ? 0 : 4;
  capture = {in1, in2, monitor_.record ? mon1 : 0, monitor_.record ? mon2 : 0, afterUnit[loop], afterUnit[loop + 1]};
  capture_.Apply(capture);
}

}  // namespace ruvo::device
