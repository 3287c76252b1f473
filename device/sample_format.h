// Samples inside the device are signed 32-bit words with the 24-bit value in the upper three
// bytes (the low byte is always zero); on the wire they are 3 bytes, little-endian.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

#include "uac2.h"

namespace ruvo::device {

using Frame = std::array<int32_t, kChannels>;

constexpr int32_t kMax24 = 0x7FFFFF;
constexpr int32_t kMin24 = -0x800000;

inline int32_t Clamp24(int64_t value24) {
  if (value24 > kMax24)
    return kMax24;
  if (value24 < kMin24)
    return kMin24;
  return static_cast<int32_t>(value24);
}

// 24-bit value -> internal left-justified word.
inline int32_t FromValue24(int32_t value24) { return static_cast<int32_t>(static_cast<uint32_t>(value24) << 8); }
inline int32_t ToValue24(int32_t sample) { return sample >> 8; }

inline int32_t UnpackSample(const uint8_t* p) {
  const uint32_t raw = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
  return static_cast<int32_t>(raw << 8);
}

inline void PackSample(int32_t sample, uint8_t* p) {
  const uint32_t raw = static_cast<uint32_t>(sample) >> 8;
  p[0] = static_cast<uint8_t>(raw);
  p[1] = static_cast<uint8_t>(raw >> 8);
  p[2] = static_cast<uint8_t>(raw >> 16);
}

// Gain applied with rounding and saturation at 24 bits.
inline int32_t ApplyGain(int32_t sample, double gain) {
  return FromValue24(Clamp24(std::llround(static_cast<double>(ToValue24(sample)) * gain)));
}

inline int32_t SaturatingAdd(int32_t a, int32_t b) {
  return FromValue24(Clamp24(int64_t{ToValue24(a)} + ToValue24(b)));
}

}  // namespace ruvo::device
