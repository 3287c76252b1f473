// The pictures, each drawn in its reference pixels (layout.h); lit selects the lit version where a
// picture has one.
#pragma once

#include <cairo.h>

namespace ruvo::artwork {

void DrawMixer(cairo_t* cr, bool lit);
void DrawRouting(cairo_t* cr, bool lit);
void DrawLoopback(cairo_t* cr, bool lit);
// A gain slider thumb on a 22 by 33 area.
void DrawThumb(cairo_t* cr, bool lit);
void DrawAbout(cairo_t* cr);
// The tray icon on a 256 by 256 area, transparent around its tile.
void DrawIcon(cairo_t* cr);
// The maker's mark (a knob whose pointer makes a Q) centred at (cx, cy) with outer radius r.
void DrawMark(cairo_t* cr, double cx, double cy, double r);

}  // namespace ruvo::artwork
