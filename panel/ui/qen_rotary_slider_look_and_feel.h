// QenRotarySliderLookAndFeel: the monitor knob's position dot. The knob itself is in the front panel
// bitmap, so only the dot is drawn, on a circle inside the slider's bounds.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace ruvo::panel {

class QenRotarySliderLookAndFeel : public juce::LookAndFeel_V4 {
 public:
  static constexpr float kRadiusDivisor = 2.5f;
  static constexpr float kDotDiameter = 0.3f;   // of the radius
  static constexpr float kDotDistance = 0.96f;  // of the radius, from the centre

  void drawRotarySlider(juce::Graphics& g, int x, int y, int width, int height, float sliderPosProportional,
                        float rotaryStartAngle, float rotaryEndAngle, juce::Slider& slider) override;
};

}  // namespace ruvo::panel
