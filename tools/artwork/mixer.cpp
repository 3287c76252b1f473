#include "draw.h"
#include "screens.h"
namespace ruvo::artwork {
void DrawMixer(cairo_t*, bool) {}
}  // namespace ruvo::artwork
