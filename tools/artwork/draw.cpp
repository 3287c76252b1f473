/*
 * Draws the control panel's pieces with cairo: three FreeType faces opened from fixed file names
 * into one process-wide table, text measured and placed one UTF-8 character at a time so letter
 * spacing can be added, and the recurring panel parts built from paths and gradients. LoadFonts
 * must succeed before any text call, since every text call looks its face up in that table, and
 * ReleaseFonts undoes it, even after a partial load. The plate, groove, well, screw, LED and key
 * helpers wrap their work in save and restore, so the caller's source, line width and clip
 * survive; Text leaves behind the face, size and colour it set.
 */
#include "draw.h"

#include <cairo-ft.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace ruvo::artwork {
namespace {

// The shared font state: the library handle and one cairo face per Face value, indexed in
// kFaceFiles order; null until LoadFonts fills them.
struct FontSet {
  FT_Library library = nullptr;
  std::array<cairo_font_face_t*, 3> faces{};
};
FontSet gFonts;

// Only its address matters: it tags the FreeType face attached to each cairo face, so cairo can
// hand it back to DoneFace.
const cairo_user_data_key_t kFaceKey{};

// The destroy callback cairo runs when it drops the last reference to a cairo face.
void DoneFace(void* face) { FT_Done_Face(static_cast<FT_Face>(face)); }

// Casts the enum to an index, so the order of Face must match kFaceFiles: kRegular, kBold,
// kCondensedBold.
cairo_font_face_t* FaceFor(Face face) { return gFonts.faces[static_cast<size_t>(face)]; }

void UseFace(cairo_t* cr, Face face, double size) {
  cairo_set_font_face(cr, FaceFor(face));
  cairo_set_font_size(cr, size);
  // Unhinted outlines: the half-size bitmaps then show the same text as the large ones, only smaller.
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_set_font_options(cr, options);
  cairo_font_options_destroy(options);
}

// One UTF-8 character after another.
std::vector<std::string> Characters(const std::string& utf8) {
  std::vector<std::string> out;
  for (size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    // The lead byte gives the sequence length: below 0x80 one byte, below 0xE0 two, below 0xF0
    // three, else four; for example a lead of 0xE2 takes three bytes. substr clamps a sequence cut
    // short at the end of the string.
    const size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    out.push_back(utf8.substr(i, n));
    i += n;
  }
  return out;
}

// A small deterministic generator for the metal grain.
struct Lcg {
  std::uint32_t state;
  double Next() {
    // One linear congruential step modulo 2^32 by unsigned wraparound; the same seed always gives
    // the same sequence.
    state = state * 1664525u + 1013904223u;
    // Keeps the top 24 bits and divides by 2^24, so the result lies in [0, 1).
    return static_cast<double>(state >> 8) / static_cast<double>(1u << 24);
  }
};

}  // namespace

constexpr std::array<const char*, 3> kFaceFiles{"DejaVuSans.ttf", "DejaVuSans-Bold.ttf",
                                                "DejaVuSansCondensed-Bold.ttf"};

std::string FontVersions(const std::filesystem::path& fontFolder) {
  FT_Int major = 0;
  FT_Int minor = 0;
  FT_Int patch = 0;
  // Before LoadFonts, or after ReleaseFonts, the version reads 0.0.0.
  if (gFonts.library != nullptr) {
    FT_Library_Version(gFonts.library, &major, &minor, &patch);
  }
  std::string out = "freetype " + std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (const char* file : kFaceFiles) {
    std::error_code ec;
    // The error_code overload does not throw; a failed lookup reports the file as missing instead
    // of a size.
    const auto size = std::filesystem::file_size(fontFolder / file, ec);
    out += std::string("\n") + file + " " + (ec ? std::string("missing") : std::to_string(size) + " bytes");
  }
  return out;
}

std::string LoadFonts(const std::filesystem::path& fontFolder) {
  // Fonts are only usable if every step succeeds; an empty string means success.
  if (FT_Init_FreeType(&gFonts.library) != 0) {
    return "FreeType did not start";
  }
  for (size_t i = 0; i < kFaceFiles.size(); ++i) {
    const std::filesystem::path file = fontFolder / kFaceFiles[i];
    FT_Face face = nullptr;
    // Returns at the first face that fails, leaving the library and any earlier faces loaded;
    // ReleaseFonts skips the null slots.
    if (FT_New_Face(gFonts.library, file.c_str(), 0, &face) != 0) {
      return "cannot load " + file.string() + ": install fonts-dejavu-core (./ruvo setup) or pass --fonts";
    }
    cairo_font_face_t* cf = cairo_ft_font_face_create_for_ft_face(face, 0);
    // cairo may keep the face beyond our reference: it closes the FreeType face when it lets go.
    cairo_font_face_set_user_data(cf, &kFaceKey, face, DoneFace);
    gFonts.faces[i] = cf;
  }
  return {};
}

void ReleaseFonts() {
  // Destroying the cairo faces first lets cairo close the FreeType faces through DoneFace while
  // the library still exists.
  for (cairo_font_face_t*& f : gFonts.faces) {
    if (f != nullptr) {
      cairo_font_face_destroy(f);
      f = nullptr;
    }
  }
  // Drops cairo's cached references to faces, so their destroy callbacks run before the library is
  // shut down.
  cairo_debug_reset_static_data();
  if (gFonts.library != nullptr) {
    FT_Done_FreeType(gFonts.library);
    gFonts.library = nullptr;
  }
}

Colour WithAlpha(Colour c, double a) { return {c.r, c.g, c.b, a}; }

Colour Mix(Colour a, Colour b, double t) {
  // Linear blend per channel, alpha included: t = 0 gives a, t = 1 gives b. Mixing kPanelDark and
  // kGreen at 0.62 gives red 0.102 + (0.275 - 0.102) × 0.62 ≈ 0.209.
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
}

void SetColour(cairo_t* cr, Colour c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  // Caps the corner radius so opposite arcs meet rather than overlap: w = 20, h = 8, r = 5 becomes
  // r = 4.
  r = std::min({r, w / 2, h / 2});
  // A new sub-path keeps the first arc from being joined by a line to the current point.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
  cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
  cairo_arc(cr, x + r, y + r, r, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
}

void ClipTo(cairo_t* cr, Rect r) {
  cairo_rectangle(cr, r.x, r.y, r.w, r.h);
  cairo_clip(cr);
}

double TextWidth(cairo_t* cr, Face face, double size, const std::string& utf8, double tracking) {
  UseFace(cr, face, size);
  double width = 0;
  const std::vector<std::string> chars = Characters(utf8);
  for (const std::string& c : chars) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, c.c_str(), &e);
    width += e.x_advance + tracking;
  }
  // Tracking is added after each character, so the last one is taken back off: advances 7 and 8
  // with tracking 1 give 7 + 1 + 8 + 1 - 1 = 16; an empty string is 0.
  return chars.empty() ? 0 : width - tracking;
}

void Text(cairo_t* cr, Face face, double size, double x, double baseline, Align align, Colour colour,
          const std::string& utf8, double tracking) {
  const double width = TextWidth(cr, face, size, utf8, tracking);
  // The pen starts at x, half the width left of x, or the full width left of x, by alignment.
  double pen = align == Align::kLeft ? x : align == Align::kCentre ? x - width / 2 : x - width;
  SetColour(cr, colour);
  UseFace(cr, face, size);
  // Without tracking the whole string is drawn in one call; otherwise each character advances by
  // its own advance plus tracking, the same sum TextWidth used, so aligned text lands where it was
  // measured.
  if (tracking == 0) {
    cairo_move_to(cr, pen, baseline);
    cairo_show_text(cr, utf8.c_str());
    return;
  }
  for (const std::string& c : Characters(utf8)) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, c.c_str(), &e);
    cairo_move_to(cr, pen, baseline);
    cairo_show_text(cr, c.c_str());
    pen += e.x_advance + tracking;
  }
}

void BrushedPlate(cairo_t* cr, Rect area, int base, std::uint32_t seed) {
  // The grain is drawn at reference resolution into its own picture, then painted (and so scaled
  // with the context): the half-size bitmaps get the same plate, filtered.
  Surface grain(cairo_image_surface_create(CAIRO_FORMAT_RGB24, area.w, area.h));
  // cairo requires a flush before its pixel memory is written directly, and mark_dirty after.
  cairo_surface_flush(grain.get());
  auto* data = cairo_image_surface_get_data(grain.get());
  const int stride = cairo_image_surface_get_stride(grain.get());
  Lcg rng{seed};
  // 32 extra entries leave room for the 16-wide window, whose last read index is w + 15.
  std::vector<double> streak(static_cast<size_t>(area.w) + 32);
  double rowDrift = 0;
  for (int y = 0; y < area.h; ++y) {
    // A damped random walk: each row keeps 0.7 of the previous row's offset, so neighbouring rows
    // share a brightness and form bands.
    rowDrift = rowDrift * 0.7 + (rng.Next() - 0.5) * 1.6;
    for (double& s : streak) {
      s = rng.Next() - 0.5;
    }
    // A running mean along the row gives long horizontal fibres.
    double sum = 0;
    constexpr int kFibre = 16;
    for (int i = 0; i < kFibre; ++i) {
      sum += streak[static_cast<size_t>(i)];
    }
    // Rows are stride bytes apart, which can exceed four bytes per pixel.
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < area.w; ++x) {
      // Slides the 16-sample window one step right, adding the entry entering it and dropping the
      // one leaving.
      sum += streak[static_cast<size_t>(x + kFibre)] - streak[static_cast<size_t>(x)];
      // A soft light from above: the top of the plate is a little brighter.
      const double shade = 6.0 * (1.0 - static_cast<double>(y) / area.h);
      // With base 36 the top row starts near 42 and the bottom row near 36, before drift and
      // grain.
      const double v = base + shade + rowDrift * 2.0 + sum * 3.2;
      const auto g = static_cast<std::uint32_t>(std::clamp(v, 0.0, 255.0));
      const std::uint32_t b = std::min<std::uint32_t>(255, g + 4);
      // RGB24 stores each pixel as 0x00RRGGBB; blue sits 4 above red and green (capped at 255) for
      // a cool tint.
      row[x] = (g << 16) | (g << 8) | b;
    }
  }
  cairo_surface_mark_dirty(grain.get());
  cairo_save(cr);
  cairo_rectangle(cr, area.x, area.y, area.w, area.h);
  cairo_clip(cr);
  cairo_set_source_surface(cr, grain.get(), area.x, area.y);
  // Bilinear filtering smooths the grain when the context is scaled to half size.
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
  cairo_paint(cr);
  cairo_restore(cr);
}

void Groove(cairo_t* cr, double x, double y, double w, double h, double radius) {
  cairo_save(cr);
  cairo_set_line_width(cr, 1.0);
  // The light line, one pixel down and right, is drawn first so the dark line covers all but its
  // lower and right edges.
  RoundedRect(cr, x + 1, y + 1, w, h, radius);
  SetColour(cr, Rgb(255, 255, 255, 0.10));
  cairo_stroke(cr);
  RoundedRect(cr, x, y, w, h, radius);
  SetColour(cr, Rgb(0, 0, 0, 0.55));
  cairo_stroke(cr);
  cairo_restore(cr);
}

void Well(cairo_t* cr, double x, double y, double w, double h, double radius) {
  cairo_save(cr);
  // Highlight on the lower lip, shadow on the upper: the well sits below the plate.
  RoundedRect(cr, x - 1, y - 1, w + 2, h + 3, radius + 1);
  SetColour(cr, Rgb(255, 255, 255, 0.12));
  cairo_fill(cr);
  RoundedRect(cr, x - 1, y - 1, w + 2, h + 1, radius + 1);
  SetColour(cr, Rgb(0, 0, 0, 0.8));
  cairo_fill(cr);
  RoundedRect(cr, x, y, w, h, radius);
  cairo_pattern_t* fill = cairo_pattern_create_linear(0, y, 0, y + h);
  cairo_pattern_add_color_stop_rgb(fill, 0, 0.035, 0.04, 0.05);
  cairo_pattern_add_color_stop_rgb(fill, 1, 0.075, 0.08, 0.095);
  cairo_set_source(cr, fill);
  cairo_fill(cr);
  cairo_pattern_destroy(fill);
  cairo_restore(cr);
}

void Screw(cairo_t* cr, double cx, double cy, double r) {
  cairo_save(cr);
  // A shadow 0.6 below the head and 0.6 wider than it.
  cairo_arc(cr, cx, cy + 0.6, r + 0.6, 0, 2 * kPi);
  SetColour(cr, Rgb(0, 0, 0, 0.6));
  cairo_fill(cr);
  // The gradient's centre is offset up and left, so the head looks lit from there.
  cairo_pattern_t* head = cairo_pattern_create_radial(cx - r / 3, cy - r / 3, 0, cx, cy, r);
  cairo_pattern_add_color_stop_rgb(head, 0, 0.55, 0.56, 0.58);
  cairo_pattern_add_color_stop_rgb(head, 1, 0.22, 0.23, 0.25);
  cairo_arc(cr, cx, cy, r, 0, 2 * kPi);
  cairo_set_source(cr, head);
  cairo_fill(cr);
  cairo_pattern_destroy(head);
  // The slot is tilted and at least one pixel wide for small screws.
  cairo_set_line_width(cr, std::max(1.0, r / 3.5));
  SetColour(cr, Rgb(20, 21, 24));
  cairo_move_to(cr, cx - r * 0.6, cy - r * 0.25);
  cairo_line_to(cr, cx + r * 0.6, cy + r * 0.25);
  cairo_stroke(cr);
  cairo_restore(cr);
}

void Led(cairo_t* cr, double cx, double cy, double radius, Colour hue, bool lit) {
  cairo_save(cr);
  if (lit) {
    // The halo reaches 2.6 radii and fades to fully transparent, so it blends into whatever lies
    // below.
    cairo_pattern_t* halo = cairo_pattern_create_radial(cx, cy, radius * 0.5, cx, cy, radius * 2.6);
    cairo_pattern_add_color_stop_rgba(halo, 0, hue.r, hue.g, hue.b, 0.55);
    cairo_pattern_add_color_stop_rgba(halo, 1, hue.r, hue.g, hue.b, 0.0);
    cairo_arc(cr, cx, cy, radius * 2.6, 0, 2 * kPi);
    cairo_set_source(cr, halo);
    cairo_fill(cr);
    cairo_pattern_destroy(halo);
  }
  // A dark rim 0.8 wider than the lens.
  cairo_arc(cr, cx, cy, radius + 0.8, 0, 2 * kPi);
  SetColour(cr, Rgb(8, 9, 11));
  cairo_fill(cr);
  cairo_pattern_t* body = cairo_pattern_create_radial(cx - radius / 3, cy - radius / 3, 0, cx, cy, radius);
  // Lit: a white hotspot, the full hue, then 75% of it at the edge; unlit: the hue darkened to 38%
  // and 16%.
  if (lit) {
    cairo_pattern_add_color_stop_rgb(body, 0, 1, 1, 1);
    cairo_pattern_add_color_stop_rgb(body, 0.35, hue.r, hue.g, hue.b);
    cairo_pattern_add_color_stop_rgb(body, 1, hue.r * 0.75, hue.g * 0.75, hue.b * 0.75);
  } else {
    cairo_pattern_add_color_stop_rgb(body, 0, hue.r * 0.38, hue.g * 0.38, hue.b * 0.38);
    cairo_pattern_add_color_stop_rgb(body, 1, hue.r * 0.16, hue.g * 0.16, hue.b * 0.16);
  }
  cairo_arc(cr, cx, cy, radius, 0, 2 * kPi);
  cairo_set_source(cr, body);
  cairo_fill(cr);
  cairo_pattern_destroy(body);
  cairo_restore(cr);
}

void Key(cairo_t* cr, Rect r, double inset, bool lit, Colour hue, const std::string& caption, double captionSize,
         KeyLight light) {
  cairo_save(cr);
  // Everything, halos included, is clipped to r, so a lit key changes no pixel outside its
  // rectangle.
  ClipTo(cr, r);
  const double x = r.x + inset;
  const double y = r.y + inset;
  const double w = r.w - 2 * inset;
  const double h = r.h - 2 * inset;
  // A 42 × 42 rectangle inset by 2 leaves a 38 × 38 cap with radius 5.
  const double radius = std::min(5.0, h / 4);
  // The opening in the plate, then the key cap.
  RoundedRect(cr, x - 1, y - 1, w + 2, h + 2, radius + 1);
  SetColour(cr, Rgb(6, 7, 9));
  cairo_fill(cr);
  cairo_pattern_t* cap = cairo_pattern_create_linear(0, y, 0, y + h);
  if (lit) {
    // On the palette's ramp from the panel's dark grey to the hue, so the gradient keeps its hue.
    const Colour top = Mix(kPanelDark, hue, 0.62);
    const Colour bottom = Mix(kPanelDark, hue, 0.34);
    cairo_pattern_add_color_stop_rgb(cap, 0, top.r, top.g, top.b);
    cairo_pattern_add_color_stop_rgb(cap, 1, bottom.r, bottom.g, bottom.b);
  } else {
    cairo_pattern_add_color_stop_rgb(cap, 0, 0.27, 0.28, 0.30);
    cairo_pattern_add_color_stop_rgb(cap, 1, 0.15, 0.155, 0.17);
  }
  RoundedRect(cr, x, y, w, h, radius);
  cairo_set_source(cr, cap);
  cairo_fill(cr);
  cairo_pattern_destroy(cap);
  // Top highlight of the cap.
  cairo_set_line_width(cr, 1.0);
  cairo_move_to(cr, x + radius, y + 0.5);
  cairo_line_to(cr, x + w - radius, y + 0.5);
  SetColour(cr, Rgb(255, 255, 255, lit ? 0.35 : 0.18));
  cairo_stroke(cr);
  double textCentre = y + h / 2;
  double textX = x + w / 2;
  if (light == KeyLight::kBar) {
    // A light bar across the top of the cap, the caption below it.
    const double barH = std::max(3.0, h * 0.14);
    const double barY = y + h * 0.16;
    if (lit) {
      cairo_pattern_t* halo = cairo_pattern_create_linear(0, barY - barH * 2, 0, barY + barH * 3);
      cairo_pattern_add_color_stop_rgba(halo, 0, hue.r, hue.g, hue.b, 0);
      cairo_pattern_add_color_stop_rgba(halo, 0.4, hue.r, hue.g, hue.b, 0.45);
      cairo_pattern_add_color_stop_rgba(halo, 1, hue.r, hue.g, hue.b, 0);
      cairo_rectangle(cr, x + 3, barY - barH * 2, w - 6, barH * 5);
      cairo_set_source(cr, halo);
      cairo_fill(cr);
      cairo_pattern_destroy(halo);
    }
    RoundedRect(cr, x + w * 0.2, barY, w * 0.6, barH, barH / 2);
    SetColour(cr, lit ? Mix(hue, Rgb(255, 255, 255), 0.3) : Mix(Rgb(12, 13, 15), hue, 0.22));
    cairo_fill(cr);
    // The caption centres in the space between the bar and the cap bottom: with the cap top at 100
    // that is 111.4 to 138, so 124.7.
    textCentre = barY + barH + (y + h - barY - barH) / 2;
  } else if (light == KeyLight::kDot) {
    const double ledR = std::min(4.5, h * 0.16);
    const double ledX = x + std::max(10.0, h * 0.45);
    Led(cr, ledX, y + h / 2, ledR, hue, lit);
    // The caption centres in the space to the right of the LED.
    textX = ledX + ledR + (x + w - ledX - ledR) / 2;
  } else if (lit) {
    cairo_pattern_t* glow = cairo_pattern_create_radial(x + w / 2, y + h / 2, 0, x + w / 2, y + h / 2, w * 0.6);
    cairo_pattern_add_color_stop_rgba(glow, 0, hue.r, hue.g, hue.b, 0.35);
    cairo_pattern_add_color_stop_rgba(glow, 1, hue.r, hue.g, hue.b, 0);
    RoundedRect(cr, x, y, w, h, radius);
    cairo_set_source(cr, glow);
    cairo_fill(cr);
    cairo_pattern_destroy(glow);
  }
  if (!caption.empty()) {
    const Colour ink = lit ? Rgb(255, 255, 255) : kLegendDim;
    // Placing the baseline 0.36 of the font size below the centre approximately centres capital
    // letters vertically.
    Text(cr, Face::kBold, captionSize, textX, textCentre + captionSize * 0.36, Align::kCentre, ink, caption, 0.6);
  }
  cairo_restore(cr);
}

}  // namespace ruvo::artwork
