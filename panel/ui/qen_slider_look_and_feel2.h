// QenSliderLookAndFeel2: the gain sliders' thumbs, bitmaps of the front panel's fader caps. No track
// is drawn: the front panel bitmap shows it. One instance serves all four gain sliders.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>

namespace ruvo::panel {

class QenSliderLookAndFeel2 : public juce::LookAndFeel_V4 {
 public:
  // Width of the large thumb bitmap; thumbs narrower than these shares of it use smaller bitmaps.
  static constexpr int kLargeThumbWidth = 22;
  static constexpr float kSmallBelow = 0.55f;
  static constexpr float kMediumBelow = 0.65f;
  static constexpr juce::uint32 kLinkMarkColour = 0xFFFF0000;

  // The thumbs of the embedded knob bitmaps.
  QenSliderLookAndFeel2();
  // Thumbs from the given bitmaps: small (11 by 17) and large (22 by 33), normal and lit.
  QenSliderLookAndFeel2(const juce::Image& smallNormal, const juce::Image& smallLit, const juce::Image& largeNormal,
                        const juce::Image& largeLit);

  void prepareThumbs(int thumbWidth, int thumbHeight);
  void setLinked(bool on);

  void drawLinearSlider(juce::Graphics& g, int x, int y, int width, int height, float sliderPos, float minSliderPos,
                        float maxSliderPos, juce::Slider::SliderStyle style, juce::Slider& slider) override;
  int getSliderThumbRadius(juce::Slider& slider) override;

  const juce::Image& getCurrentThumb() const { return currentThumb; }
  const juce::Image& getLitThumb() const { return litThumb; }

 private:
  using ImageSet = std::array<juce::Image, 3>;

  ImageSet normalThumbs, normalThumbs2, litThumbs;
  juce::Image currentThumb, normalThumb, litThumb;
  bool drawLinkMark = true;
};

}  // namespace ruvo::panel
