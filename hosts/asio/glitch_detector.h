// Finds the discontinuities in a pure tone that came back through the interface. Each sample of a
// sine of known frequency follows from the two before it (x[n] = 2 cos(w) x[n-1] - x[n-2]); a
// sample that does not, by more than the rounding to 24 bits can explain, is a jump: a period
// lost, repeated or stale, or a run of silence. The tone's frequency is one whose period shares no
// factor with any buffer size, so a whole period lost is never a jump back to the same phase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ruvo::hosts {

class GlitchDetector {
 public:
  // `amplitude` as a fraction of full scale; what comes back may be quieter, down to an eighth.
  GlitchDetector(double frequencyHz, double amplitude, double rateHz);

  // The next samples of the channel, in order. Nothing is checked until the tone has arrived
  // (the silence before the round trip is not a glitch). No allocation: glitches past the room
  // made at construction are counted but their frames not kept.
  void Feed(const int32_t* samples, size_t count);

  bool Locked() const { return locked_; }
  uint64_t Frames() const { return frames_; }
  uint64_t Glitches() const { return glitches_; }
  // The frame (counted from the first fed) of each glitch, the first `kKeptGlitches` of them.
  const std::vector<uint64_t>& GlitchFrames() const { return glitchFrames_; }

  static constexpr size_t kKeptGlitches = 1000;
  // Frames after a glitch that belong to it (the two residuals a jump disturbs).
  static constexpr uint64_t kGlitchSpan = 2;

 private:
  double coefficient_;  // 2 cos(w)
  double threshold_;    // largest residual that is still rounding
  double present_;      // a sample above this means the tone is there
  uint64_t lockAfter_;  // clean frames with the tone present before checking starts
  double previous_[2] = {0.0, 0.0};
  uint64_t frames_ = 0;
  uint64_t clean_ = 0;
  uint64_t quietUntil_ = 0;  // frames up to here belong to the last glitch
  bool sawTone_ = false;
  bool locked_ = false;
  uint64_t glitches_ = 0;
  std::vector<uint64_t> glitchFrames_;
};

}  // namespace ruvo::hosts
