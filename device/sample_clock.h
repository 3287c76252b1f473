// The device's sample clock: the selected nominal rate, off by a settable drift, driven by the
// time the caller passes in. Time is in nanoseconds of device time; the clock counts whole
// sample periods ("ticks") and keeps the fraction, so long runs do not accumulate rounding.
#pragma once

#include <cstdint>

namespace ruvo::device {

class SampleClock {
 public:
  explicit SampleClock(uint32_t nominalHz);

  void SetNominalRate(uint32_t hz);
  void SetDriftPpm(double ppm);
  uint32_t NominalRate() const { return nominalHz_; }
  double DriftPpm() const { return driftPpm_; }

  // The real rate in 1/1000 Hz, as the crystal runs.
  uint64_t RateMilliHz() const { return rateMilliHz_; }
  double RateHz() const { return static_cast<double>(rateMilliHz_) / 1000.0; }

  // High-speed explicit feedback: samples per microframe in 16.16 fixed point, rounded.
  uint32_t FeedbackValue() const;

  // Moves the clock to `nowNs` (never backwards) and answers the sample periods that ended.
  uint64_t AdvanceTo(uint64_t nowNs);
  uint64_t NowNs() const { return nowNs_; }

 private:
  void Recompute();

  uint32_t nominalHz_;
  double driftPpm_ = 0.0;
  uint64_t rateMilliHz_ = 0;
  uint64_t nowNs_ = 0;
  uint64_t phase_ = 0;  // in milli-Hz x ns; one tick is 10^12
};

}  // namespace ruvo::device
