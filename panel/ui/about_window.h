// AboutWindow: the About box, the About bitmap with the version written into it, an invisible close
// button over the bitmap's close graphic and an invisible link over the web address it shows.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace ruvo::panel {

class AboutWindow : public juce::Component, public juce::Button::Listener {
 public:
  static constexpr juce::uint32 kTextColour = 0xFF808080;
  static constexpr int kTextWidth = 200;
  static constexpr int kTextHeight = 20;
  static inline const juce::Rectangle<int> kCloseBounds{109, 166, 41, 23};
  static inline const juce::Rectangle<int> kHelpLinkBounds{59, 140, 138, 20};

  // The embedded About bitmap.
  AboutWindow(const juce::String& versionText, int textX, int textY);
  AboutWindow(const juce::String& versionText, int textX, int textY, const juce::Image& aboutImage);

  juce::Button& getCloseButton() { return closeButton; }
  juce::HyperlinkButton& getHelpLink() { return helpLink; }

  void paint(juce::Graphics& g) override;
  void buttonClicked(juce::Button* button) override;

 private:
  juce::String versionText;
  int textX;
  int textY;
  juce::Image aboutImage;
  juce::ImageButton closeButton;
  juce::HyperlinkButton helpLink;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(AboutWindow)
};

}  // namespace ruvo::panel
