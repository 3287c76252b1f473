#include "sample_clock.h"

#include <algorithm>
#include <cmath>

namespace ruvo::device {
namespace {
constexpr uint64_t kTickPhase = 1'000'000'000'000ULL;  // 1000 (milli-Hz) x 10^9 (ns)
constexpr uint64_t kMaxStepNs = 1'000'000'000ULL;      // keeps step x rate inside 64 bits
}  // namespace

SampleClock::SampleClock(uint32_t nominalHz) : nominalHz_(nominalHz) { Recompute(); }

void SampleClock::SetNominalRate(uint32_t hz) {
  nominalHz_ = hz;
  phase_ = 0;
  Recompute();
}

void SampleClock::SetDriftPpm(double ppm) {
  driftPpm_ = ppm;
  Recompute();
}

void SampleClock::Recompute() {
  const double milliHz = static_cast<double>(nominalHz_) * 1000.0 * (1.0 + driftPpm_ / 1e6);
  rateMilliHz_ = static_cast<uint64_t>(std::llround(std::max(milliHz, 0.0)));
}

uint32_t SampleClock::FeedbackValue() const {
  // rate / 8000 samples per microframe, scaled by 2^16; rate is in milli-Hz here.
  const uint64_t scaled = rateMilliHz_ * 65536ULL;
  const uint64_t divisor = 8000ULL * 1000ULL;
  return static_cast<uint32_t>((scaled + divisor / 2) / divisor);
}

uint64_t SampleClock::AdvanceTo(uint64_t nowNs) {
  if (nowNs <= nowNs_)
    return 0;
  uint64_t remaining = nowNs - nowNs_;
  nowNs_ = nowNs;
  uint64_t ticks = 0;
  while (remaining > 0) {
    const uint64_t step = std::min(remaining, kMaxStepNs);
    remaining -= step;
    phase_ += step * rateMilliHz_;
    ticks += phase_ / kTickPhase;
    phase_ %= kTickPhase;
  }
  return ticks;
}

}  // namespace ruvo::device
