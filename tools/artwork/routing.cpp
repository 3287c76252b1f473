// The routing dialog's panel: five columns of nodes (inputs, WDM/MME OUT and IN, ASIO OUT and IN) with
// their channel numbers, the two OUT keys over the playback columns and the two mix switches below.
// Every node is lit in the lit version: the dialog takes its hover dot from there.
#include <array>
#include <string>

#include "draw.h"
#include "screens.h"

namespace ruvo::artwork {
namespace {

using namespace routing;

void NodeSocket(cairo_t* cr, Rect r, bool lit) {
  const double cx = r.x + r.w / 2.0;
  const double cy = r.y + r.h / 2.0;
  cairo_save(cr);
  ClipTo(cr, r);
  cairo_pattern_t* ring = cairo_pattern_create_linear(0, r.y, 0, r.Bottom());
  cairo_pattern_add_color_stop_rgb(ring, 0, 0.55, 0.56, 0.59);
  cairo_pattern_add_color_stop_rgb(ring, 1, 0.20, 0.21, 0.23);
  cairo_arc(cr, cx, cy, 8, 0, 2 * kPi);
  cairo_set_source(cr, ring);
  cairo_fill(cr);
  cairo_pattern_destroy(ring);
  if (lit) {
    cairo_pattern_t* glow = cairo_pattern_create_radial(cx - 1.5, cy - 1.5, 0, cx, cy, 6.5);
    cairo_pattern_add_color_stop_rgb(glow, 0, 1, 0.95, 0.8);
    cairo_pattern_add_color_stop_rgb(glow, 0.45, kAmber.r, kAmber.g, kAmber.b);
    cairo_pattern_add_color_stop_rgb(glow, 1, kAmber.r * 0.7, kAmber.g * 0.7, kAmber.b * 0.7);
    cairo_arc(cr, cx, cy, 6.5, 0, 2 * kPi);
    cairo_set_source(cr, glow);
    cairo_fill(cr);
    cairo_pattern_destroy(glow);
  } else {
    cairo_arc(cr, cx, cy, 6, 0, 2 * kPi);
    SetColour(cr, Rgb(8, 9, 11));
    cairo_fill(cr);
    cairo_arc(cr, cx, cy + 1, 3, 0, 2 * kPi);
    SetColour(cr, Rgb(30, 32, 36));
    cairo_fill(cr);
  }
  cairo_restore(cr);
}

void Block(cairo_t* cr, double left, double right, const char* title) {
  Groove(cr, left, 12, right - left, 352, 8);
  Text(cr, Face::kCondensedBold, 12, (left + right) / 2, 36, Align::kCentre, kLegend, title, 2.5);
}

}  // namespace

void DrawRouting(cairo_t* cr, bool lit) {
  BrushedPlate(cr, {0, 0, kWidth, kHeight}, 36, 0x7e1u);
  Block(cr, 8, 132, "INPUTS");
  Block(cr, 164, 318, "WDM / MME");
  Block(cr, 338, 492, "ASIO");

  // Column captions: the OUT columns have their keys; the IN columns a legend of the same height.
  for (int column : {2, 4}) {
    const double cx = kColumnX[column] + kNodeSize / 2.0;
    Text(cr, Face::kBold, 11, cx, 84, Align::kCentre, kLegendDim, "IN", 0.6);
  }
  Text(cr, Face::kCondensedBold, 8, kColumnX[0] + kNodeSize / 2.0 - 24, 84, Align::kCentre, kLegendFaint, "SOURCE",
       1.2);

  const std::array<const char*, kRows> inputNames{"IN 1", "IN 2", "SUB 1", "SUB 2", "VIRT 5", "VIRT 6"};
  for (int row = 0; row < kRows; ++row) {
    const Rect input = Node(0, row);
    const double baseline = input.y + kNodeSize / 2.0 + 3.5;
    Text(cr, Face::kCondensedBold, 10, input.x - 8, baseline, Align::kRight, kLegend, inputNames[row], 0.4);
    const std::string number = std::to_string(row + 1);
    for (int column : {1, 3}) {
      Text(cr, Face::kBold, 10, kColumnX[column] - 7, baseline, Align::kRight, kLegendDim, number);
    }
    for (int column : {2, 4}) {
      Text(cr, Face::kBold, 10, kColumnX[column] + kNodeSize + 7, baseline, Align::kLeft, kLegendDim, number);
    }
  }

  Text(cr, Face::kCondensedBold, 8, 25, 376, Align::kLeft, kLegendFaint, "MIX INTO CHANNELS 1/2", 1.2);
  Text(cr, Face::kBold, 15, 500, 402, Align::kRight, kLegend, "Ruvo Kel");
  Text(cr, Face::kCondensedBold, 8, 500, 415, Align::kRight, kLegendFaint, "TRELVO ROUTING", 1.5);

  for (int column = 0; column < 5; ++column) {
    for (int row = 0; row < kRows; ++row) {
      NodeSocket(cr, Node(column, row), lit);
    }
  }
  Key(cr, kMuteWdm, 2, lit, kAmber, "OUT", 11, KeyLight::kBar);
  Key(cr, kMuteAsio, 2, lit, kAmber, "OUT", 11, KeyLight::kBar);
  Key(cr, kMixSub, 2, lit, kGreen, "MIX SUB \u2192 1/2", 10, KeyLight::kDot);
  Key(cr, kMixVirtual, 2, lit, kGreen, "MIX 5/6 \u2192 1/2", 10, KeyLight::kDot);
}

}  // namespace ruvo::artwork
