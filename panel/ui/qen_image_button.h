// QENImageButton: an image button that remembers where it sits in its screen's bitmap, so a dialog
// can place it at any size of the window (x, y, width and height in bitmap pixels, plus a y offset).
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace ruvo::panel {

class QENImageButton : public juce::ImageButton {
 public:
  struct Reference {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int yOffset = 0;
  };

  explicit QENImageButton(const juce::String& name = {}) : juce::ImageButton(name) {}

  void setReference(const Reference& r) { reference = r; }
  const Reference& getReference() const { return reference; }
  juce::Rectangle<int> getReferenceRect() const {
    return {reference.x, reference.y, reference.width, reference.height};
  }

 private:
  Reference reference;
};

}  // namespace ruvo::panel
