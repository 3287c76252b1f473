#include "draw.h"
#include "screens.h"
namespace ruvo::artwork {
void DrawLoopback(cairo_t*, bool) {}
}  // namespace ruvo::artwork
