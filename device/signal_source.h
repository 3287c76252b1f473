// What the device's analog inputs hear: one source per input, asked for one sample per sample
// period of the device clock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ruvo::device {

class SignalSource {
 public:
  virtual ~SignalSource() = default;
  // The next sample (left-justified 24-bit in 32 bits) at the device's current rate.
  virtual int32_t Next(uint32_t rateHz) = 0;
};

class SilenceSource final : public SignalSource {
 public:
  int32_t Next(uint32_t) override { return 0; }
};

// amplitude * full scale * sin(2 pi f n / rate), n counting the samples produced so far.
class SineSource final : public SignalSource {
 public:
  SineSource(double frequencyHz, double amplitude);
  int32_t Next(uint32_t rateHz) override;
  static int32_t Expected(double frequencyHz, double amplitude, uint64_t n, uint32_t rateHz);

 private:
  double frequencyHz_;
  double amplitude_;
  uint64_t n_ = 0;
};

// A 24-bit counter: `first`, first + step, ... wrapping within 24 bits. Every sample of a run of
// up to 2^24 samples is distinct, so a receiver can tell a lost, repeated or reordered sample.
class RampSource final : public SignalSource {
 public:
  RampSource(int32_t first, int32_t step) : value24_(first), step_(step) {}
  int32_t Next(uint32_t rateHz) override;
  // The n-th sample (left-justified) of a ramp starting at `first`.
  static int32_t Expected(int32_t first, int32_t step, uint64_t n);

 private:
  int32_t value24_;
  int32_t step_;
};

// One channel of a sound file (any format libsndfile reads), played in a loop sample by
// sample, whatever the file's own rate.
class WavFileSource final : public SignalSource {
 public:
  // Null (and `error` filled) when the file cannot be read or is empty.
  static std::unique_ptr<WavFileSource> Open(const std::string& path, unsigned channel, std::string* error);
  int32_t Next(uint32_t rateHz) override;
  size_t frames() const { return samples_.size(); }

 private:
  explicit WavFileSource(std::vector<int32_t> samples) : samples_(std::move(samples)) {}
  std::vector<int32_t> samples_;
  size_t position_ = 0;
};

}  // namespace ruvo::device
