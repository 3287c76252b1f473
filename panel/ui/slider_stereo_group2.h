// SliderStereoGroup2: positions a left and a right gain slider and turns the gap between them into a
// link zone. Hovering the zone lights both thumbs; a drag or a wheel turn there moves both sliders,
// which then take the lower value (the greater attenuation), so both channels keep one gain. The
// sliders stay the caller's: the group only lays them out and forwards mouse input to them.
#pragma once

#include "qen_slider_look_and_feel2.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace ruvo::panel {

class SliderStereoGroup2 : public juce::Component, public juce::Slider::Listener {
 public:
  // The sizes are the reference layout (slider width, thumb height, group width and height); the
  // group keeps their proportions at every size.
  SliderStereoGroup2(const juce::String& name, juce::Slider& left, juce::Slider& right, int sliderWidth,
                     int thumbHeight, int groupWidth, int groupHeight, QenSliderLookAndFeel2& look);
  ~SliderStereoGroup2() override;

  juce::Rectangle<int> getLinkZone() const { return linkZone; }
  bool isLinked() const { return linked; }

  void resized() override;
  void mouseMove(const juce::MouseEvent& e) override;
  void mouseExit(const juce::MouseEvent& e) override;
  void mouseDown(const juce::MouseEvent& e) override;
  void mouseDrag(const juce::MouseEvent& e) override;
  void mouseUp(const juce::MouseEvent& e) override;
  void mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override;

  void sliderValueChanged(juce::Slider*) override {}
  void sliderDragStarted(juce::Slider*) override {}
  void sliderDragEnded(juce::Slider*) override {}

 private:
  bool inLinkZone(const juce::MouseEvent& e);
  void link(bool on);
  void repaintSliders();

  juce::Slider& left;
  juce::Slider& right;
  QenSliderLookAndFeel2& look;
  bool linked = false;
  bool dragBoth = false;
  bool alwaysLinked = false;
  float sliderWidthFraction;
  float rightXFraction;
  float thumbWidthFraction;
  float thumbHeightFraction;
  int referenceHeight;
  int referenceWidth;
  juce::Rectangle<int> linkZone;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SliderStereoGroup2)
};

}  // namespace ruvo::panel
