/*
 * Draws vertical sliders as a bitmap thumb only, centred on the slider position. Three size slots
 * each hold a normal and a lit thumb. prepareThumbs picks the slot from the thumb width, rescales
 * the bitmaps into private copies and marks the lit one; setLinked then chooses which copy is
 * current. prepareThumbs has to run before setLinked or drawing shows anything, and calling it
 * again resets the current thumb to the normal one.
 */
#include "qen_slider_look_and_feel2.h"

#include "panel_images.h"

namespace ruvo::panel {

QenSliderLookAndFeel2::QenSliderLookAndFeel2()
    : QenSliderLookAndFeel2(LoadPanelImage("_100_knob_off_png"), LoadPanelImage("_100_knob_on_png"),
                            LoadPanelImage("_200_knob_off_png"), LoadPanelImage("_200_knob_on_png")) {}

// Slots 1 and 2 both hold the large bitmaps.
QenSliderLookAndFeel2::QenSliderLookAndFeel2(const juce::Image& smallNormal, const juce::Image& smallLit,
                                             const juce::Image& largeNormal, const juce::Image& largeLit)
    : normalThumbs{smallNormal, largeNormal, largeNormal},
      normalThumbs2{smallNormal, largeNormal, largeNormal},
      litThumbs{smallLit, largeLit, largeLit} {}

void QenSliderLookAndFeel2::prepareThumbs(int thumbWidth, int thumbHeight) {
  if (thumbWidth <= 0 || thumbHeight <= 0) {
    return;
  }
  const float w = static_cast<float>(thumbWidth);
  // Slot 0 is used below kSmallBelow × kLargeThumbWidth, slot 1 below kMediumBelow ×
  // kLargeThumbWidth, and slot 2 otherwise.
  const std::size_t index = w < kSmallBelow * kLargeThumbWidth ? 0 : (w < kMediumBelow * kLargeThumbWidth ? 1 : 2);
  const auto rescale = [&](const juce::Image& image) {
    // A copy even at the bitmap's own size: the link mark must not be drawn into the image cache's image.
    return image.isValid() ? image.rescaled(thumbWidth, thumbHeight, juce::Graphics::highResamplingQuality).createCopy()
                           : juce::Image();
  };
  currentThumb = rescale(normalThumbs[index]);
  normalThumb = rescale(normalThumbs2[index]);
  litThumb = rescale(litThumbs[index]);
  if (drawLinkMark && litThumb.isValid()) {
    juce::Graphics g(litThumb);
    g.setColour(juce::Colour(kLinkMarkColour));
    const float middle = w / 2.0f;
    g.drawLine(middle, 1.0f, middle, static_cast<float>(thumbHeight - 1), 0.5f);
  }
}

// Only swaps the prepared copies; thumbs not yet prepared stay invalid.
void QenSliderLookAndFeel2::setLinked(bool on) { currentThumb = on ? litThumb : normalThumb; }

void QenSliderLookAndFeel2::drawLinearSlider(juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                                             float minSliderPos, float maxSliderPos, juce::Slider::SliderStyle style,
                                             juce::Slider& slider) {
  if (style != juce::Slider::LinearVertical) {
    LookAndFeel_V4::drawLinearSlider(g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos, style, slider);
    return;
  }
  // A hovered, dragged or pressed slider always shows the lit thumb.
  const bool lit = slider.isMouseOverOrDragging() || slider.isMouseButtonDown();
  const juce::Image& thumb = lit ? litThumb : currentThumb;
  if (!thumb.isValid()) {
    return;
  }
  // The thumb is centred on sliderPos: at 100 with a 20 px thumb, it is drawn from y = 90.
  g.drawImageAt(thumb, x, juce::roundToInt(sliderPos - static_cast<float>(thumb.getHeight()) / 2.0f));
}

// This is zero until prepareThumbs has produced a valid current thumb.
int QenSliderLookAndFeel2::getSliderThumbRadius(juce::Slider&) { return currentThumb.getWidth() / 2; }

}  // namespace ruvo::panel
