// The thumbs, the About box and the tray icon.
#include <cmath>

#include "draw.h"
#include "screens.h"

namespace ruvo::artwork {

void DrawThumb(cairo_t* cr, bool lit) {
  const double w = kLargeThumb.w;
  const double h = kLargeThumb.h;
  cairo_save(cr);
  // Shadow edge, then the cap: a fader cap seen from the front, dished towards its index line.
  RoundedRect(cr, 0, 0, w, h, 3.5);
  SetColour(cr, Rgb(6, 7, 9));
  cairo_fill(cr);
  cairo_pattern_t* cap = cairo_pattern_create_linear(0, 1, 0, h - 1);
  const double k = lit ? 1.12 : 1.0;
  cairo_pattern_add_color_stop_rgb(cap, 0.00, 0.66 * k, 0.67 * k, 0.70 * k);
  cairo_pattern_add_color_stop_rgb(cap, 0.44, 0.30 * k, 0.31 * k, 0.34 * k);
  cairo_pattern_add_color_stop_rgb(cap, 0.50, 0.16, 0.17, 0.19);
  cairo_pattern_add_color_stop_rgb(cap, 0.56, 0.30 * k, 0.31 * k, 0.34 * k);
  cairo_pattern_add_color_stop_rgb(cap, 1.00, 0.52 * k, 0.53 * k, 0.56 * k);
  RoundedRect(cr, 1, 1, w - 2, h - 2, 2.5);
  cairo_set_source(cr, cap);
  cairo_fill(cr);
  cairo_pattern_destroy(cap);
  // Grip ridges above and below the index line.
  cairo_set_line_width(cr, 1.0);
  for (double y : {5.5, 8.5, 11.5, 21.5, 24.5, 27.5}) {
    cairo_move_to(cr, 3, y);
    cairo_line_to(cr, w - 3, y);
    SetColour(cr, Rgb(0, 0, 0, 0.45));
    cairo_stroke(cr);
    cairo_move_to(cr, 3, y + 1);
    cairo_line_to(cr, w - 3, y + 1);
    SetColour(cr, Rgb(255, 255, 255, 0.16));
    cairo_stroke(cr);
  }
  // The index line across the middle; lit, it glows.
  if (lit) {
    cairo_pattern_t* glow = cairo_pattern_create_linear(0, h / 2 - 5, 0, h / 2 + 5);
    cairo_pattern_add_color_stop_rgba(glow, 0, kBlue.r, kBlue.g, kBlue.b, 0);
    cairo_pattern_add_color_stop_rgba(glow, 0.5, kBlue.r, kBlue.g, kBlue.b, 0.7);
    cairo_pattern_add_color_stop_rgba(glow, 1, kBlue.r, kBlue.g, kBlue.b, 0);
    cairo_rectangle(cr, 1, h / 2 - 5, w - 2, 10);
    cairo_set_source(cr, glow);
    cairo_fill(cr);
    cairo_pattern_destroy(glow);
  }
  cairo_rectangle(cr, 1, h / 2 - 1, w - 2, 2);
  SetColour(cr, lit ? Rgb(225, 240, 255) : Rgb(232, 233, 236));
  cairo_fill(cr);
  // Rim light.
  RoundedRect(cr, 1.5, 1.5, w - 3, h - 3, 2);
  SetColour(cr, lit ? WithAlpha(kBlue, 0.8) : Rgb(255, 255, 255, 0.12));
  cairo_stroke(cr);
  cairo_restore(cr);
}

void DrawMark(cairo_t* cr, double cx, double cy, double r) {
  cairo_save(cr);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  const double ring = r * 0.22;
  // The pointer leaves the ring towards the lower right, where the tail of a Q would be.
  const double a = kPi / 4;
  cairo_set_line_width(cr, ring);
  cairo_move_to(cr, cx + std::cos(a) * r * 0.30, cy + std::sin(a) * r * 0.30);
  cairo_line_to(cr, cx + std::cos(a) * r * 1.02, cy + std::sin(a) * r * 1.02);
  SetColour(cr, kBlue);
  cairo_stroke(cr);
  cairo_arc(cr, cx, cy, r - ring / 2 - r * 0.06, a + 0.42, a + 2 * kPi - 0.42);
  SetColour(cr, Rgb(236, 238, 242));
  cairo_stroke(cr);
  cairo_restore(cr);
}

void DrawIcon(cairo_t* cr) {
  const double s = kIconSize;
  cairo_save(cr);
  RoundedRect(cr, 10, 12, s - 20, s - 20, 50);
  SetColour(cr, Rgb(0, 0, 0, 0.45));
  cairo_fill(cr);
  cairo_pattern_t* tile = cairo_pattern_create_linear(0, 8, 0, s - 8);
  cairo_pattern_add_color_stop_rgb(tile, 0, 0.22, 0.25, 0.31);
  cairo_pattern_add_color_stop_rgb(tile, 1, 0.07, 0.08, 0.10);
  RoundedRect(cr, 8, 8, s - 16, s - 16, 48);
  cairo_set_source(cr, tile);
  cairo_fill(cr);
  cairo_pattern_destroy(tile);
  cairo_set_line_width(cr, 4);
  RoundedRect(cr, 10, 10, s - 20, s - 20, 46);
  SetColour(cr, Rgb(255, 255, 255, 0.12));
  cairo_stroke(cr);
  // A soft blue glow behind the mark.
  cairo_pattern_t* glow = cairo_pattern_create_radial(s / 2, s / 2, 10, s / 2, s / 2, s * 0.48);
  cairo_pattern_add_color_stop_rgba(glow, 0, kBlue.r, kBlue.g, kBlue.b, 0.28);
  cairo_pattern_add_color_stop_rgba(glow, 1, kBlue.r, kBlue.g, kBlue.b, 0);
  RoundedRect(cr, 8, 8, s - 16, s - 16, 48);
  cairo_set_source(cr, glow);
  cairo_fill(cr);
  cairo_pattern_destroy(glow);
  DrawMark(cr, s / 2 - 4, s / 2 - 4, 84);
  cairo_restore(cr);
}

void DrawAbout(cairo_t* cr) {
  using about::kClose;
  using about::kWebAddress;
  BrushedPlate(cr, {0, 0, about::kWidth, about::kHeight}, 34, 0xab0u);
  // Left: the maker's mark, its name, the web address and the close key.
  const double left = kWebAddress.x + kWebAddress.w / 2.0;
  DrawMark(cr, left, 58, 40);
  Text(cr, Face::kBold, 20, left, 128, Align::kCentre, kLegend, "QEN", 5);
  Text(cr, Face::kRegular, 11.5, left, kWebAddress.y + 14, Align::kCentre, Rgb(120, 176, 255), "www.qen.example");
  const double underline = TextWidth(cr, Face::kRegular, 11.5, "www.qen.example");
  cairo_rectangle(cr, left - underline / 2, kWebAddress.y + 16, underline, 1);
  SetColour(cr, Rgb(120, 176, 255, 0.6));
  cairo_fill(cr);
  Key(cr, kClose, 1, false, kBlue, "OK", 10, KeyLight::kCap);
  // A groove divides the mark from the product.
  cairo_rectangle(cr, 248, 18, 1, about::kHeight - 36);
  SetColour(cr, Rgb(0, 0, 0, 0.6));
  cairo_fill(cr);
  cairo_rectangle(cr, 249, 18, 1, about::kHeight - 36);
  SetColour(cr, Rgb(255, 255, 255, 0.08));
  cairo_fill(cr);
  // Right: the product; the box writes its version under these lines.
  const double x = about::kVersionText.x;
  Text(cr, Face::kBold, 34, x - 2, 66, Align::kLeft, kLegend, "Ruvo Kel");
  Text(cr, Face::kRegular, 15, x, 94, Align::kLeft, kLegendDim, "Control Panel");
  Text(cr, Face::kRegular, 10.5, x, 126, Align::kLeft, kLegendFaint, "USB audio interface  \u00b7  6 in / 6 out");
  Text(cr, Face::kRegular, 10, x, 166, Align::kLeft, kLegendFaint, "\u00a9 QEN. All rights reserved.");
  Screw(cr, 14, 14, 4.5);
  Screw(cr, about::kWidth - 14, 14, 4.5);
  Screw(cr, 14, about::kHeight - 14, 4.5);
  Screw(cr, about::kWidth - 14, about::kHeight - 14, 4.5);
}

}  // namespace ruvo::artwork
