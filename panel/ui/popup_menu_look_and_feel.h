// PopupMenuLookandFeel: the menu bar of the mixer window: a light grey bar, titles in black centred
// in items just wider than their text, and the "Trelvo" title on grey while routing is in effect.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace ruvo::panel {

class PopupMenuLookandFeel : public juce::LookAndFeel_V4 {
 public:
  static constexpr juce::uint32 kBarColour = 0xFFD3D3D3;
  static constexpr juce::uint32 kHighlightColour = 0xFF808080;
  static constexpr juce::uint32 kTextColour = 0xFF000000;
  static constexpr int kItemPadding = 10;
  static constexpr float kHighlightCornerRadius = 2.0f;
  static constexpr const char* kRoutingTitle = "Trelvo";

  // Whether the routing title is highlighted; the mixer window answers from the device's state.
  std::function<bool()> routingInEffect;

  void drawMenuBarBackground(juce::Graphics& g, int width, int height, bool isMouseOverBar,
                             juce::MenuBarComponent& menuBar) override;
  int getMenuBarItemWidth(juce::MenuBarComponent& menuBar, int itemIndex, const juce::String& itemText) override;
  void drawMenuBarItem(juce::Graphics& g, int width, int height, int itemIndex, const juce::String& itemText,
                       bool isMouseOverItem, bool isMenuOpen, bool isMouseOverBar,
                       juce::MenuBarComponent& menuBar) override;
};

}  // namespace ruvo::panel
