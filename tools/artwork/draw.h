// Drawing helpers shared by the screens: RAII for cairo objects, the DejaVu faces loaded from their files
// (not through the font configuration, so every machine with the same files draws the same glyphs), text
// with letter spacing, and the panel's recurring parts (brushed plate, recessed wells, keys, LEDs).
// All sizes are in reference pixels; a screen drawn at half size only scales the context.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>

#include "layout.h"

namespace ruvo::artwork {

struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextFree {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceFree>;
using Context = std::unique_ptr<cairo_t, ContextFree>;

inline constexpr double kPi = std::numbers::pi;

struct Colour {
  double r;
  double g;
  double b;
  double a = 1.0;
};
constexpr Colour Rgb(int r, int g, int b, double a = 1.0) { return {r / 255.0, g / 255.0, b / 255.0, a}; }
Colour WithAlpha(Colour c, double a);
Colour Mix(Colour a, Colour b, double t);

// The light colours, on the palette's ramps.
inline constexpr Colour kGreen = Rgb(70, 235, 100);
inline constexpr Colour kAmber = Rgb(255, 168, 40);
inline constexpr Colour kRed = Rgb(255, 58, 46);
inline constexpr Colour kBlue = Rgb(72, 150, 255);
inline constexpr Colour kYellow = Rgb(246, 226, 70);
inline constexpr Colour kPanelDark = Rgb(26, 28, 32);
inline constexpr Colour kLegend = Rgb(226, 228, 232);
inline constexpr Colour kLegendDim = Rgb(150, 154, 160);
inline constexpr Colour kLegendFaint = Rgb(104, 108, 114);

enum class Face { kRegular, kBold, kCondensedBold };
enum class Align { kLeft, kCentre, kRight };

// Loads the faces from fontFolder; empty string on success, else what to do.
std::string LoadFonts(const std::filesystem::path& fontFolder);
void ReleaseFonts();
// What the drawing of text depends on: the FreeType version and each face file's size.
std::string FontVersions(const std::filesystem::path& fontFolder);

void SetColour(cairo_t* cr, Colour c);
void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r);
void ClipTo(cairo_t* cr, Rect r);

// Text on a baseline; tracking adds that much space after each character.
void Text(cairo_t* cr, Face face, double size, double x, double baseline, Align align, Colour colour,
          const std::string& utf8, double tracking = 0);
double TextWidth(cairo_t* cr, Face face, double size, const std::string& utf8, double tracking = 0);

// A plate of horizontally brushed dark metal over (x, y, w, h); seed picks the grain.
void BrushedPlate(cairo_t* cr, Rect area, int base, std::uint32_t seed);
// A shallow recess (engraved frame line with a highlight below it) and a deep well (screens, meters).
void Groove(cairo_t* cr, double x, double y, double w, double h, double radius);
void Well(cairo_t* cr, double x, double y, double w, double h, double radius);
// A square or round cap screw head.
void Screw(cairo_t* cr, double cx, double cy, double r);
// A key (push button) inside r, inset by inset, drawn only inside r; lit keys glow in hue with the
// caption lit. The light is a bar above the caption, an LED left of it, or the whole cap.
enum class KeyLight { kCap, kBar, kDot };
void Key(cairo_t* cr, Rect r, double inset, bool lit, Colour hue, const std::string& caption, double captionSize,
         KeyLight light);
// A round LED at (cx, cy).
void Led(cairo_t* cr, double cx, double cy, double radius, Colour hue, bool lit);

}  // namespace ruvo::artwork
