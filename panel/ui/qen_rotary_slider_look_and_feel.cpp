#include "qen_rotary_slider_look_and_feel.h"

#include <algorithm>
#include <cmath>

namespace ruvo::panel {

void QenRotarySliderLookAndFeel::drawRotarySlider(juce::Graphics& g, int x, int y, int width, int height,
                                                  float sliderPosProportional, float rotaryStartAngle,
                                                  float rotaryEndAngle, juce::Slider& slider) {
  const float r = static_cast<float>(std::min(width, height)) / kRadiusDivisor;
  const float diameter = kDotDiameter * r;
  const float centreX = static_cast<float>(x) + static_cast<float>(width) / 2.0f;
  const float centreY = static_cast<float>(y) + static_cast<float>(height) / 2.0f;
  // JUCE counts rotary angles clockwise from twelve o'clock; a quarter turn back gives the usual
  // angle from three o'clock, with y growing downwards.
  const float angle = rotaryStartAngle + sliderPosProportional * (rotaryEndAngle - rotaryStartAngle) -
                      juce::MathConstants<float>::halfPi;
  const float dotX = centreX + kDotDistance * r * std::cos(angle);
  const float dotY = centreY + kDotDistance * r * std::sin(angle);
  g.setColour(slider.findColour(juce::Slider::backgroundColourId));
  g.fillEllipse(dotX - diameter / 2.0f, dotY - diameter / 2.0f, diameter, diameter);
}

}  // namespace ruvo::panel
