/*
 * Draws the mixer window's menu bar: a flat grey background, each item as wide as its title plus
 * padding, titles centred in black, and the routing title on a rounded grey patch when
 * routingInEffect answers true.
 */
#include "popup_menu_look_and_feel.h"

#include <cmath>

namespace ruvo::panel {

void PopupMenuLookandFeel::drawMenuBarBackground(juce::Graphics& g, int, int, bool, juce::MenuBarComponent&) {
  g.fillAll(juce::Colour(kBarColour));
}

int PopupMenuLookandFeel::getMenuBarItemWidth(juce::MenuBarComponent& menuBar, int itemIndex,
                                              const juce::String& itemText) {
  const juce::Font font = getMenuBarFont(menuBar, itemIndex, itemText);
  // The text width is rounded up, then 10 is added: a title 37.2 px wide gets 38 + 10 = 48.
  return static_cast<int>(std::ceil(font.getStringWidthFloat(itemText))) + kItemPadding;
}

void PopupMenuLookandFeel::drawMenuBarItem(juce::Graphics& g, int width, int height, int itemIndex,
                                           const juce::String& itemText, bool, bool, bool,
                                           juce::MenuBarComponent& menuBar) {
  // An unset callback counts as false; it is tested before it is called.
  if (itemText == kRoutingTitle && routingInEffect && routingInEffect()) {
    g.setColour(juce::Colour(kHighlightColour));
    g.fillRoundedRectangle(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), kHighlightCornerRadius);
  }
  g.setColour(juce::Colour(kTextColour));
  g.setFont(getMenuBarFont(menuBar, itemIndex, itemText));
  g.drawFittedText(itemText, 0, 0, width, height, juce::Justification::centred, 1);
}

}  // namespace ruvo::panel
