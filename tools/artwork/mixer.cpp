// The mixer window's front panel: input and output sections (a meter and a fader per channel, a dB
// readout per channel, a mute key per section) and the sub-monitor section (record key, monitor
// knob, to-output key). Everything outside the lit controls' rectangles is drawn the same in both
// versions; the faders, readouts and the knob's pointer are drawn by the panel over this picture.
#include <cmath>
#include <string>

#include "draw.h"
#include "screens.h"

namespace ruvo::artwork {
namespace {

using namespace mixer;

constexpr int kSegments = 23;
constexpr int kSegmentPitch = 12;
constexpr int kSegmentHeight = 10;

// One meter column, all inside its rectangle and opaque, so the four columns are the same picture.
void MeterColumn(cairo_t* cr, Rect r, bool lit) {
  cairo_save(cr);
  ClipTo(cr, r);
  cairo_rectangle(cr, r.x, r.y, r.w, r.h);
  SetColour(cr, Rgb(9, 10, 12));
  cairo_fill(cr);
  const int top = r.y + (r.h - (kSegments * kSegmentPitch - (kSegmentPitch - kSegmentHeight))) / 2;
  for (int i = 0; i < kSegments; ++i) {
    const int fromBottom = kSegments - 1 - i;
    const Colour hue = fromBottom >= 20 ? kRed : fromBottom >= 16 ? kYellow : kGreen;
    const double y = top + i * kSegmentPitch;
    if (lit) {
      cairo_rectangle(cr, r.x + 2, y - 1, r.w - 4, kSegmentHeight + 2);
      SetColour(cr, WithAlpha(hue, 0.3));
      cairo_fill(cr);
    }
    cairo_rectangle(cr, r.x + 4, y, r.w - 8, kSegmentHeight);
    SetColour(cr, lit ? hue : Mix(Rgb(9, 10, 12), hue, 0.2));
    cairo_fill(cr);
    cairo_rectangle(cr, r.x + 4, y, r.w - 8, 2);
    SetColour(cr, lit ? Rgb(255, 255, 255, 0.45) : Rgb(255, 255, 255, 0.05));
    cairo_fill(cr);
  }
  cairo_restore(cr);
}

// The fader travel: the thumb's centre moves between these two lines.
double TravelTop(Rect group) { return group.y + kThumbRadius; }
double TravelBottom(Rect group) { return group.y + group.h - kThumbRadius; }
double GainY(Rect group, int db) { return TravelTop(group) + (TravelBottom(group) - TravelTop(group)) * (-db) / 60.0; }

void Section(cairo_t* cr, const char* title, Rect frame, Rect group, Rect leftMeter, Rect rightMeter,
             const Rect* readouts, const char* channelPrefix) {
  Groove(cr, frame.x, frame.y, frame.w, frame.h, 8);
  const double centre = frame.x + frame.w / 2.0;
  Text(cr, Face::kCondensedBold, 11, centre, frame.y + 18, Align::kCentre, kLegend, title, 3);
  for (const Rect* m : {&leftMeter, &rightMeter}) {
    Well(cr, m->x - 2, m->y - 2, m->w + 4, m->h + 4, 3);
    Text(cr, Face::kBold, 10, m->x + m->w / 2.0, m->y - 6, Align::kCentre, kLegendDim, m == &leftMeter ? "1" : "2");
  }
  // Fader slots.
  for (int offset : {0, kSliderRightOffset}) {
    const double cx = group.x + offset + kSliderWidth / 2.0;
    Well(cr, cx - 2.5, TravelTop(group) - 5, 5, TravelBottom(group) - TravelTop(group) + 10, 2.5);
  }
  // The scale: ticks between the faders (where the pair is linked), figures left of the meters.
  cairo_save(cr);
  cairo_set_line_width(cr, 1);
  const double gapLeft = group.x + kSliderWidth;
  const double gapRight = group.x + kSliderRightOffset;
  for (int db = 0; db >= -60; db -= 6) {
    const bool major = db % 12 == 0;
    const double y = std::floor(GainY(group, db)) + 0.5;
    const double inset = major ? 2 : 4;
    cairo_move_to(cr, gapLeft + inset, y);
    cairo_line_to(cr, gapRight - inset, y);
    SetColour(cr, major ? kLegendDim : kLegendFaint);
    cairo_stroke(cr);
    if (major) {
      Text(cr, Face::kCondensedBold, 8, leftMeter.x - 5, y + 3, Align::kRight, kLegendFaint, std::to_string(db));
    }
  }
  cairo_restore(cr);
  Text(cr, Face::kCondensedBold, 7.5, leftMeter.x - 5, TravelBottom(group) + 14, Align::kRight, kLegendFaint, "dB");
  // Readout windows, named by channel below.
  for (int i = 0; i < 2; ++i) {
    const Rect& r = readouts[i];
    Well(cr, r.x + 2, r.y + 2, r.w - 4, r.h - 4, 3);
    Text(cr, Face::kCondensedBold, 8, r.x + r.w / 2.0, r.Bottom() + 12, Align::kCentre, kLegendFaint,
         std::string(channelPrefix) + std::to_string(i + 1), 1);
  }
}

void Knob(cairo_t* cr, Rect r) {
  const double cx = r.x + r.w / 2.0;
  const double cy = r.y + r.h / 2.0;
  const double outer = r.w / 2.0;
  cairo_save(cr);
  // Scale ticks over the knob's arc: 225 degrees left of top to 135 degrees right of it, clockwise.
  cairo_set_line_width(cr, 1.5);
  for (int i = 0; i <= 10; ++i) {
    const double a = 1.25 * kPi + i * 0.15 * kPi - kPi / 2;
    const double inner = outer - (i % 5 == 0 ? 5.5 : 3.5);
    cairo_move_to(cr, cx + std::cos(a) * inner, cy + std::sin(a) * inner);
    cairo_line_to(cr, cx + std::cos(a) * (outer - 0.5), cy + std::sin(a) * (outer - 0.5));
    SetColour(cr, i % 5 == 0 ? kLegendDim : kLegendFaint);
    cairo_stroke(cr);
  }
  // Shadow, knurled skirt (the pointer runs on it), and a brushed cap.
  const double skirt = outer - 6;
  cairo_arc(cr, cx + 1, cy + 2.5, skirt + 1, 0, 2 * kPi);
  SetColour(cr, Rgb(0, 0, 0, 0.6));
  cairo_fill(cr);
  cairo_pattern_t* body = cairo_pattern_create_linear(0, cy - skirt, 0, cy + skirt);
  cairo_pattern_add_color_stop_rgb(body, 0, 0.24, 0.25, 0.27);
  cairo_pattern_add_color_stop_rgb(body, 1, 0.08, 0.085, 0.095);
  cairo_arc(cr, cx, cy, skirt, 0, 2 * kPi);
  cairo_set_source(cr, body);
  cairo_fill(cr);
  cairo_pattern_destroy(body);
  cairo_set_line_width(cr, 1);
  for (int i = 0; i < 60; ++i) {
    const double a = i * kPi / 30;
    cairo_move_to(cr, cx + std::cos(a) * (skirt - 2.5), cy + std::sin(a) * (skirt - 2.5));
    cairo_line_to(cr, cx + std::cos(a) * (skirt - 0.5), cy + std::sin(a) * (skirt - 0.5));
  }
  SetColour(cr, Rgb(0, 0, 0, 0.5));
  cairo_stroke(cr);
  const double cap = skirt - 9;
  cairo_pattern_t* capFill = cairo_pattern_create_radial(cx - cap * 0.35, cy - cap * 0.45, 1, cx, cy, cap);
  cairo_pattern_add_color_stop_rgb(capFill, 0, 0.62, 0.63, 0.66);
  cairo_pattern_add_color_stop_rgb(capFill, 1, 0.28, 0.29, 0.31);
  cairo_arc(cr, cx, cy, cap, 0, 2 * kPi);
  cairo_set_source(cr, capFill);
  cairo_fill(cr);
  cairo_pattern_destroy(capFill);
  cairo_arc(cr, cx, cy, cap, 0, 2 * kPi);
  SetColour(cr, Rgb(0, 0, 0, 0.55));
  cairo_stroke(cr);
  cairo_restore(cr);
  Text(cr, Face::kCondensedBold, 7.5, r.x - 2, r.Bottom() - 2, Align::kRight, kLegendFaint, "MIN");
  Text(cr, Face::kCondensedBold, 7.5, r.Right() + 2, r.Bottom() - 2, Align::kLeft, kLegendFaint, "MAX");
}

}  // namespace

void DrawMixer(cairo_t* cr, bool lit) {
  BrushedPlate(cr, {0, 0, kWidth, kHeight}, 38, 0x5eed1u);
  // Maker and product.
  Text(cr, Face::kBold, 26, 26, 50, Align::kLeft, kLegend, "Ruvo Kel");
  Text(cr, Face::kCondensedBold, 8.5, 27, 70, Align::kLeft, kLegendDim, "USB AUDIO INTERFACE  \u00b7  6 IN / 6 OUT",
       1.2);
  DrawMark(cr, 404, 40, 16);
  Text(cr, Face::kBold, 9, 404, 76, Align::kCentre, kLegendDim, "QEN", 3);
  cairo_rectangle(cr, 20, 90, kWidth - 40, 1);
  SetColour(cr, Rgb(0, 0, 0, 0.55));
  cairo_fill(cr);
  cairo_rectangle(cr, 20, 91, kWidth - 40, 1);
  SetColour(cr, Rgb(255, 255, 255, 0.09));
  cairo_fill(cr);
  for (double x : {10.0, kWidth - 10.0}) {
    for (double y : {10.0, kHeight - 10.0}) {
      Screw(cr, x, y, 4.5);
    }
  }

  Section(cr, "INPUT", {20, 102, 194, 470}, kInputGroup, kMeterInLeft, kMeterInRight, &kReadouts[0], "IN ");
  Section(cr, "OUTPUT", {238, 102, 194, 470}, kOutputGroup, kMeterOutLeft, kMeterOutRight, &kReadouts[2], "OUT ");

  Groove(cr, 20, 584, kWidth - 40, 104, 8);
  Text(cr, Face::kCondensedBold, 10, kWidth / 2.0, 595, Align::kCentre, kLegend, "SUB-MONITOR", 3);
  Knob(cr, kMonitorKnob);

  // The lit controls, each only inside its rectangle.
  for (Rect m : {kMeterInLeft, kMeterInRight, kMeterOutLeft, kMeterOutRight}) {
    MeterColumn(cr, m, lit);
  }
  Key(cr, kMuteIn, 2, lit, kRed, "MUTE", 11, KeyLight::kBar);
  Key(cr, kMuteOut, 2, lit, kRed, "MUTE", 11, KeyLight::kBar);
  Key(cr, kRecord, 2, lit, kRed, "RECORD", 10.5, KeyLight::kDot);
  Key(cr, kMonitorOut, 2, lit, kBlue, "TO OUTPUT", 10.5, KeyLight::kDot);
}

}  // namespace ruvo::artwork
