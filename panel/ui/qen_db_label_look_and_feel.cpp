#include "qen_db_label_look_and_feel.h"

namespace ruvo::panel {

juce::Font QENdBLabelLookAndFeel::getLabelFont(juce::Label& label) {
  // Fonts are measured on the message thread; a caller that cannot get there keeps the last font.
  const juce::MessageManagerLock lock(juce::Thread::getCurrentThread());
  if (!lock.lockWasGained()) {
    return font;
  }
  const float width = static_cast<float>(label.getWidth());
  float height = kMaxHeight;
  font.setHeight(height);
  // Down to the smallest whole height, not further: a label too narrow even for that (one not yet
  // laid out) would otherwise never end the search.
  while (font.getStringWidthFloat(sampleText) > width && height > kMinHeight) {
    height -= 1.0f;
    font.setHeight(juce::jlimit(0.1f, 10000.0f, height));
  }
  return juce::Font(font.getHeight());
}

}  // namespace ruvo::panel
