#include "glitch_detector.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ruvo::hosts {

namespace {
constexpr double kFullScale = 2147483648.0;
// A 24-bit sample is the upper three bytes: each of the three terms of a residual is off by at
// most half a step of 256.
constexpr double kRounding = 3 * 128.0;
}  // namespace

GlitchDetector::GlitchDetector(double frequencyHz, double amplitude, double rateHz)
    : coefficient_(2.0 * std::cos(2.0 * std::numbers::pi * frequencyHz / rateHz)),
      // Far above rounding, far below the jump of one frame lost at 192 kHz (about 5e-4 of the amplitude
      // at the worst phase).
      threshold_(std::max(16 * kRounding, 1e-4 * amplitude * kFullScale)),
      present_(amplitude * kFullScale / 8),
      lockAfter_(static_cast<uint64_t>(2 * rateHz / frequencyHz) + 2) {
  glitchFrames_.reserve(kKeptGlitches);
}

void GlitchDetector::Feed(const int32_t* samples, size_t count) {
  for (size_t i = 0; i < count; ++i, ++frames_) {
    const double x = samples[i];
    const double residual = x - coefficient_ * previous_[0] + previous_[1];
    previous_[1] = previous_[0];
    previous_[0] = x;
    if (frames_ < 2)
      continue;
    const bool follows = std::abs(residual) <= threshold_;
    if (!locked_) {
      // Checking starts once the tone is there and has run clean for two of its periods.
      sawTone_ = sawTone_ || std::abs(x) > present_;
      clean_ = follows ? clean_ + 1 : 0;
      locked_ = sawTone_ && clean_ >= lockAfter_;
      continue;
    }
    if (follows || frames_ < quietUntil_)
      continue;
    ++glitches_;
    if (glitchFrames_.size() < kKeptGlitches)
      glitchFrames_.push_back(frames_);
    quietUntil_ = frames_ + kGlitchSpan;
  }
}

}  // namespace ruvo::hosts
