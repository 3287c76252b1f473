/*
 * Builds one fixed palette on first use and maps rendered ARGB pixels onto it for the indexed
 * pictures. Build lays out a reserved transparent slot, two grey ramps, a blue-grey ramp and three
 * ramps for each light colour: 1 + 41 + 29 + 1 + 13 + 5 × 26 = 215 entries, so it fits the
 * 256-entry limit that WritePng checks. Quantize unpremultiplies each distinct pixel value once,
 * finds its nearest entry by weighted distance and caches the result.
 */
#include "palette.h"

#include <array>
#include <unordered_map>

namespace ruvo::artwork {
namespace {

// Dark end of every hue ramp and top of the blue-grey ramp, so glows fade into the panel's own
// greys.
constexpr PaletteEntry kPanelDark{26, 28, 32};
constexpr PaletteEntry kPanelMid{92, 94, 100};

// The light colours: LED green, amber, red, blue, yellow.
constexpr std::array<PaletteEntry, 5> kHues{{
    {70, 235, 100},
    {255, 168, 40},
    {255, 58, 46},
    {72, 150, 255},
    {246, 226, 70},
}};

// Linear blend with rounding; for t in 0..1 the result stays in 0..255, e.g. Mix(26, 255, 0.5) =
// 26 + 114.5 + 0.5 → 141.
std::uint8_t Mix(std::uint8_t a, std::uint8_t b, double t) { return static_cast<std::uint8_t>(a + (b - a) * t + 0.5); }

PaletteEntry Mix(PaletteEntry a, PaletteEntry b, double t) {
  return {Mix(a.r, b.r, t), Mix(a.g, b.g, t), Mix(a.b, b.b, t)};
}

std::vector<PaletteEntry> Build() {
  std::vector<PaletteEntry> p;
  // Entry 0 only holds the place of transparency: Nearest starts at 1, so opaque black maps to
  // entry 1, the first grey.
  p.push_back({0, 0, 0});  // transparent
  // Greys step by 2 up to 80, then by 6, so the dark panel range gets the finer steps.
  for (int v = 0; v <= 80; v += 2) {
    const auto g = static_cast<std::uint8_t>(v);
    p.push_back({g, g, g});
  }
  for (int v = 84; v <= 252; v += 6) {
    const auto g = static_cast<std::uint8_t>(v);
    p.push_back({g, g, g});
  }
  p.push_back({255, 255, 255});
  // The panel greys carry a slight blue: their own short ramp.
  for (int i = 0; i <= 12; ++i) {
    p.push_back(Mix(PaletteEntry{14, 16, 20}, kPanelMid, i / 12.0));
  }
  constexpr PaletteEntry kWhite{255, 255, 255};
  for (const PaletteEntry& hue : kHues) {
    // For each hue: 16 steps from dark panel up to the hue itself (i = 16), 5 steps towards white
    // stopping at 85%, and 5 steps from mid panel grey reaching at most 5/6 of the hue.
    for (int i = 1; i <= 16; ++i) {
      p.push_back(Mix(kPanelDark, hue, i / 16.0));
    }
    for (int i = 1; i <= 5; ++i) {
      p.push_back(Mix(hue, kWhite, i / 5.0 * 0.85));
    }
    for (int i = 1; i <= 5; ++i) {
      p.push_back(Mix(kPanelMid, hue, i / 6.0));
    }
  }
  return p;
}

// Weighted squared distance, green counting most; the largest value, 9 × 255², still fits an int.
int Distance(PaletteEntry a, int r, int g, int b) {
  const int dr = a.r - r;
  const int dg = a.g - g;
  const int db = a.b - b;
  return 2 * dr * dr + 4 * dg * dg + 3 * db * db;
}

// Linear search over all entries after 0; with the strict comparison, a tie keeps the lower index.
std::uint8_t Nearest(const std::vector<PaletteEntry>& palette, int r, int g, int b) {
  int best = 1;
  int bestDistance = Distance(palette[1], r, g, b);
  for (size_t i = 2; i < palette.size(); ++i) {
    const int d = Distance(palette[i], r, g, b);
    if (d < bestDistance) {
      best = static_cast<int>(i);
      bestDistance = d;
    }
  }
  return static_cast<std::uint8_t>(best);
}

}  // namespace

const std::vector<PaletteEntry>& PanelPalette() {
  // Built once on first call; the returned reference stays valid for the whole run.
  static const std::vector<PaletteEntry> palette = Build();
  return palette;
}

IndexedPicture Quantize(const std::uint8_t* pixels, int width, int height, int stride, bool keepTransparency) {
  const std::vector<PaletteEntry>& palette = PanelPalette();
  IndexedPicture out;
  out.width = width;
  out.height = height;
  out.palette = palette;
  // Index 0 tells WritePng to mark entry 0 as fully transparent; -1 writes no transparency.
  out.transparentIndex = keepTransparency ? 0 : -1;
  out.indices.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
  // Keyed by the raw premultiplied word, so every distinct colour is searched only once.
  std::unordered_map<std::uint32_t, std::uint8_t> cache;
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(pixels + static_cast<size_t>(y) * stride);
    for (int x = 0; x < width; ++x) {
      const std::uint32_t argb = row[x];
      const int a = static_cast<int>(argb >> 24);
      std::uint8_t index = 0;
      // With keepTransparency, pixels under alpha 128 stay at 0; without it even fully transparent
      // pixels are quantized, their premultiplied zeros landing on black.
      if (a >= 128 || !keepTransparency) {
        auto [it, fresh] = cache.try_emplace(argb, 0);
        if (fresh) {
          // Unpremultiply; an opaque picture has a == 255 everywhere.
          const int div = a == 0 ? 1 : a;
          // Integer division truncates: channel 64 at alpha 128 gives 64 × 255 / 128 = 127.
          const int r = static_cast<int>((argb >> 16) & 0xff) * 255 / div;
          const int g = static_cast<int>((argb >> 8) & 0xff) * 255 / div;
          const int b = static_cast<int>(argb & 0xff) * 255 / div;
          it->second = Nearest(palette, r, g, b);
        }
        index = it->second;
      }
      out.indices[static_cast<size_t>(y) * width + x] = index;
    }
  }
  return out;
}

}  // namespace ruvo::artwork
