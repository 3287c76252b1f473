// The one fixed palette of every indexed picture: greys dense in the dark range of the panel, and for
// each light colour a ramp from the panel's dark grey up to the colour and on to white (glows, LEDs and
// their anti-aliased edges land on these ramps). Rendering is in full colour; Quantize maps each pixel
// to its nearest entry.
#pragma once

#include <cstdint>
#include <vector>

#include "png_file.h"

namespace ruvo::artwork {

// The palette itself; entry 0 is kept for transparency.
const std::vector<PaletteEntry>& PanelPalette();

// pixels: cairo ARGB32 (premultiplied, native order), stride in bytes. Pixels less than half opaque
// become the transparent entry; when keepTransparency is false the picture is expected to be opaque.
IndexedPicture Quantize(const std::uint8_t* pixels, int width, int height, int stride, bool keepTransparency);

}  // namespace ruvo::artwork
