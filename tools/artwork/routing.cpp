#include "draw.h"
#include "screens.h"
namespace ruvo::artwork {
void DrawRouting(cairo_t*, bool) {}
}  // namespace ruvo::artwork
