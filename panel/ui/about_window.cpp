/*
 * The About box: the About bitmap at its own size, with the version line and a grey border painted
 * over it, and two invisible controls placed over the bitmap's close graphic and web address. A
 * click on the close button ends the modal state of the enclosing dialog, or of the box itself
 * when it is shown modally on its own.
 */
#include "about_window.h"

#include "panel_images.h"
#include "panel_settings.h"

namespace ruvo::panel {

AboutWindow::AboutWindow(const juce::String& text, int x, int y)
    : AboutWindow(text, x, y, LoadPanelImage("about_png")) {}

AboutWindow::AboutWindow(const juce::String& text, int x, int y, const juce::Image& image)
    : versionText(text), textX(x), textY(y), aboutImage(image), helpLink({}, juce::URL(kHelpPageAddress)) {
  // An invalid or missing bitmap leaves the box 0×0.
  setSize(aboutImage.getWidth(), aboutImage.getHeight());

  // Transparent images: the close graphic is part of the bitmap.
  const juce::Image empty(juce::Image::ARGB, kCloseBounds.getWidth(), kCloseBounds.getHeight(), true);
  closeButton.setImages(false, false, false, empty, 1.0f, {}, empty, 1.0f, {}, empty, 1.0f, {});
  closeButton.setBounds(kCloseBounds);
  closeButton.addListener(this);
  addAndMakeVisible(closeButton);

  helpLink.setBounds(kHelpLinkBounds);
  addAndMakeVisible(helpLink);
}

void AboutWindow::paint(juce::Graphics& g) {
  g.drawImageAt(aboutImage, 0, 0);
  // The border goes over the bitmap, which covers the whole box.
  g.setColour(juce::Colour(kTextColour));
  g.drawRect(getLocalBounds(), 1);
  g.drawText(versionText, textX, textY, kTextWidth, kTextHeight, juce::Justification::centredLeft, false);
}

void AboutWindow::buttonClicked(juce::Button* button) {
  if (button != &closeButton) {
    return;
  }
  // Outside a dialog and not modal, the click does nothing.
  if (auto* dialog = findParentComponentOfClass<juce::DialogWindow>()) {
    dialog->exitModalState(0);
  } else if (isCurrentlyModal()) {
    exitModalState(0);
  }
}

}  // namespace ruvo::panel
