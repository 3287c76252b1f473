// The loopback dialog's panel: PLAYBACK on the left (the hardware pair 1/2 and the virtual pair 5/6, each
// with its selector key and two sockets where the dialog's lines start), RECORDING 5/6 on the right.
#include <string>

#include "draw.h"
#include "screens.h"

namespace ruvo::artwork {
namespace {

using namespace loopback;

void Socket(cairo_t* cr, Point p) {
  cairo_save(cr);
  // A shadow one pixel below the socket and one wider than its ring.
  cairo_arc(cr, p.x, p.y + 1, 11, 0, 2 * kPi);
  SetColour(cr, Rgb(0, 0, 0, 0.6));
  cairo_fill(cr);
  cairo_pattern_t* ring = cairo_pattern_create_linear(0, p.y - 10, 0, p.y + 10);
  cairo_pattern_add_color_stop_rgb(ring, 0, 0.62, 0.63, 0.66);
  cairo_pattern_add_color_stop_rgb(ring, 1, 0.22, 0.23, 0.25);
  cairo_arc(cr, p.x, p.y, 10, 0, 2 * kPi);
  cairo_set_source(cr, ring);
  cairo_fill(cr);
  cairo_pattern_destroy(ring);
  // The dark hole in the middle; the socket centres on the anchor point where the dialog starts
  // its line.
  cairo_arc(cr, p.x, p.y, 6.5, 0, 2 * kPi);
  SetColour(cr, Rgb(8, 9, 11));
  cairo_fill(cr);
  cairo_restore(cr);
}

void Group(cairo_t* cr, Rect frame, const char* title) {
  Groove(cr, frame.x, frame.y, frame.w, frame.h, 7);
  // The title sits 8 pixels in from the left edge, with its baseline 13 below the top edge of the
  // frame.
  Text(cr, Face::kCondensedBold, 8.5, frame.x + 8, frame.y + 13, Align::kLeft, kLegendDim, title, 1.2);
}

}  // namespace

void DrawLoopback(cairo_t* cr, bool lit) {
  // A fixed seed gives the lit and unlit bitmaps the same grain, so they differ only inside the
  // keys.
  BrushedPlate(cr, {0, 0, kWidth, kHeight}, 36, 0x100bu);
  Text(cr, Face::kBold, 13, kWidth / 2.0, 27, Align::kCentre, kLegend, "LOOPBACK", 3);
  Text(cr, Face::kCondensedBold, 8, kWidth / 2.0, 41, Align::kCentre, kLegendFaint, "WHAT RECORDING 5/6 HEARS", 1.2);
  Text(cr, Face::kCondensedBold, 10.5, 68, 64, Align::kCentre, kLegend, "PLAYBACK", 2);
  Text(cr, Face::kCondensedBold, 10.5, 262, 64, Align::kCentre, kLegend, "RECORDING", 1.5);

  Group(cr, {8, 72, 130, 88}, "HARDWARE");
  Group(cr, {8, 180, 130, 88}, "VIRTUAL");
  Group(cr, {226, 164, 80, 106}, "IN 5/6");
  // Labels pair with kPlaybackAnchors in order, so the first two sockets are 1 and 2, the last two
  // 5 and 6.
  const char* playbackNumbers[] = {"1", "2", "5", "6"};
  for (int i = 0; i < 4; ++i) {
    const Point p = kPlaybackAnchors[static_cast<size_t>(i)];
    Socket(cr, p);
    Text(cr, Face::kBold, 10, p.x + 16, p.y + 3.5, Align::kLeft, kLegendDim, playbackNumbers[i]);
  }
  const char* recordingNumbers[] = {"5", "6"};
  for (int i = 0; i < 2; ++i) {
    const Point p = kRecordingAnchors[static_cast<size_t>(i)];
    Socket(cr, p);
    // Right-aligned 16 pixels left of the socket, so the number sits between the socket and the
    // group's left side.
    Text(cr, Face::kBold, 10, p.x - 16, p.y + 3.5, Align::kRight, kLegendDim, recordingNumbers[i]);
  }

  Text(cr, Face::kBold, 12, kWidth - 10, kHeight - 12, Align::kRight, kLegend, "Ruvo Kel");

  // The keys, drawn last, are the only lit-dependent parts; each is clipped to its layout
  // rectangle, which the panel cuts out of both bitmaps.
  Key(cr, kHardware, 2, lit, kGreen, "1/2", 10, KeyLight::kBar);
  Key(cr, kVirtual, 2, lit, kGreen, "5/6", 10, KeyLight::kBar);
}

}  // namespace ruvo::artwork
