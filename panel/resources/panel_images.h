// The panel's embedded bitmaps, decoded once through juce::ImageCache.
#pragma once

#include <juce_graphics/juce_graphics.h>

namespace ruvo::panel {

// The image of an embedded resource by its resource name ("_200_knob_on_png", "about_png"); an
// invalid image when the panel carries no such resource.
juce::Image LoadPanelImage(const char* resourceName);

}  // namespace ruvo::panel
