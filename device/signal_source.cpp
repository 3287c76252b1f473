#include "signal_source.h"

#include <sndfile.h>

#include <cmath>
#include <numbers>

#include "sample_format.h"

namespace ruvo::device {

SineSource::SineSource(double frequencyHz, double amplitude) : frequencyHz_(frequencyHz), amplitude_(amplitude) {}

int32_t SineSource::Expected(double frequencyHz, double amplitude, uint64_t n, uint32_t rateHz) {
  // The phase is reduced before sin() so that hours of samples keep full precision.
  const double cycles = std::fmod(static_cast<double>(n) * frequencyHz / rateHz, 1.0);
  const double value = amplitude * kMax24 * std::sin(2.0 * std::numbers::pi * cycles);
  return FromValue24(Clamp24(std::llround(value)));
}

int32_t SineSource::Next(uint32_t rateHz) { return Expected(frequencyHz_, amplitude_, n_++, rateHz); }

int32_t RampSource::Expected(int32_t first, int32_t step, uint64_t n) {
  const uint64_t value =
      static_cast<uint64_t>(static_cast<int64_t>(first)) + n * static_cast<uint64_t>(static_cast<int64_t>(step));
  return static_cast<int32_t>(static_cast<uint32_t>(value) << 8);
}

int32_t RampSource::Next(uint32_t) {
  const int32_t sample = static_cast<int32_t>(static_cast<uint32_t>(value24_) << 8);
  value24_ = static_cast<int32_t>((static_cast<uint32_t>(value24_) + static_cast<uint32_t>(step_)) & 0xFFFFFFu);
  return sample;
}

std::unique_ptr<WavFileSource> WavFileSource::Open(const std::string& path, unsigned channel, std::string* error) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    if (error)
      *error = sf_strerror(nullptr);
    return nullptr;
  }
  std::vector<int32_t> interleaved(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
  const sf_count_t read = sf_readf_int(file, interleaved.data(), info.frames);
  sf_close(file);
  if (read <= 0) {
    if (error)
      *error = "no audio frames in " + path;
    return nullptr;
  }
  const auto channels = static_cast<unsigned>(info.channels);
  const unsigned pick = channel < channels ? channel : channels - 1;
  std::vector<int32_t> samples(static_cast<size_t>(read));
  for (size_t i = 0; i < samples.size(); ++i) {
    // libsndfile scales integer reads to the full 32-bit range; keep the upper 24 bits.
    samples[i] = static_cast<int32_t>(static_cast<uint32_t>(interleaved[i * channels + pick]) & 0xFFFFFF00u);
  }
  return std::unique_ptr<WavFileSource>(new WavFileSource(std::move(samples)));
}

int32_t WavFileSource::Next(uint32_t) {
  const int32_t sample = samples_[position_];
  position_ = (position_ + 1) % samples_.size();
  return sample;
}

}  // namespace ruvo::device
