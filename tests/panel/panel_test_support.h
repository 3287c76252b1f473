// What the panel's tests share: JUCE started once for the test program (no display needed: the
// widgets paint into images with the software renderer), image fixtures, and the folder where the
// rendered pictures are left for a person to look at.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <string>

namespace ruvo::panel::test {

juce::Image FilledImage(int width, int height, juce::Colour colour);

// The component painted with its children, at its own size.
juce::Image Render(juce::Component& component);

// Writes the picture as <name>.png into the tests' picture folder and returns its path.
std::string SavePicture(const juce::Image& image, const std::string& name);

// A synthetic mouse event at a position of `component` (the main mouse source, no buttons unless given).
juce::MouseEvent MouseAt(juce::Component& component, juce::Point<float> position, juce::ModifierKeys mods = {},
                         juce::Point<float> downPosition = {});

// Pixels within `tolerance` per channel.
bool Near(juce::Colour a, juce::Colour b, int tolerance = 8);

}  // namespace ruvo::panel::test
