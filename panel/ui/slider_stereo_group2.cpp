/*
 * Fits a caller's left and right slider into the group by proportions of a reference layout and
 * makes the gap between them a link zone. The group listens to its own mouse events and, through
 * added mouse listeners, to both sliders' events. A press in the zone is handed to both sliders;
 * each drag step is then forwarded to whichever slider did not get the event, and link() sets both
 * to the lower value. The shared look-and-feel is switched between plain and lit thumbs and
 * resized from here. The zone is empty until resized() has run, so no event counts as inside it
 * before that.
 */
#include "slider_stereo_group2.h"

#include <algorithm>

namespace ruvo::panel {

// The fractions scale the reference layout to any size: with sliderWidth 22 and groupWidth 100,
// both sliders are 0.22 of the group's width and the right one starts at 0.78, so its right edge
// meets the group's right edge.
SliderStereoGroup2::SliderStereoGroup2(const juce::String& name, juce::Slider& leftSlider, juce::Slider& rightSlider,
                                       int sliderWidth, int thumbHeight, int groupWidth, int groupHeight,
                                       QenSliderLookAndFeel2& thumbLook)
    : juce::Component(name),
      left(leftSlider),
      right(rightSlider),
      look(thumbLook),
      sliderWidthFraction(static_cast<float>(sliderWidth) / static_cast<float>(groupWidth)),
      rightXFraction(static_cast<float>(groupWidth - sliderWidth) / static_cast<float>(groupWidth)),
      thumbWidthFraction(static_cast<float>(sliderWidth) / static_cast<float>(groupWidth)),
      thumbHeightFraction(static_cast<float>(thumbHeight) / static_cast<float>(groupHeight)),
      referenceHeight(groupHeight),
      referenceWidth(groupWidth) {
  addAndMakeVisible(left);
  addAndMakeVisible(right);
  // Without these listeners, moves and presses over a slider would reach only that slider, and the
  // group could not update the lit state or forward drags; such events arrive with the slider as
  // eventComponent.
  left.addMouseListener(this, false);
  right.addMouseListener(this, false);
}

SliderStereoGroup2::~SliderStereoGroup2() {
  // The sliders belong to the caller and can outlive the group, so the listener is taken off
  // before the group goes.
  left.removeMouseListener(this);
  right.removeMouseListener(this);
}

void SliderStereoGroup2::resized() {
  const float w = static_cast<float>(getWidth());
  const float h = static_cast<float>(getHeight());
  // Thumbs are sized before the sliders get their bounds, so the next paint uses thumbs for the
  // new size; with the 0.22 fraction and a width of 200, thumbs are 44 wide.
  look.prepareThumbs(static_cast<int>(thumbWidthFraction * w), static_cast<int>(thumbHeightFraction * h));
  const int sliderWidth = static_cast<int>(sliderWidthFraction * w);
  left.setBounds(0, 0, sliderWidth, getHeight());
  right.setBounds(static_cast<int>(rightXFraction * w), 0, sliderWidth, getHeight());
  // The zone runs from the left slider's right edge to the right slider's left edge, over their
  // full height: at width 100 it is x 22, width 56.
  linkZone = juce::Rectangle<int>(left.getRight(), left.getY(), right.getX() - left.getRight(), left.getHeight());
}

bool SliderStereoGroup2::inLinkZone(const juce::MouseEvent& e) {
  // The event may come from a slider, so its position is moved into the group's coordinates before
  // the test.
  return linkZone.contains(e.getEventRelativeTo(this).getPosition());
}

void SliderStereoGroup2::mouseMove(const juce::MouseEvent& e) {
  // A move over a slider falls outside the zone and turns the lit thumbs off again.
  look.setLinked(inLinkZone(e));
  repaintSliders();
}

void SliderStereoGroup2::mouseExit(const juce::MouseEvent& e) {
  // Leaving the zone for outside the group: no later move reaches the group to put the thumbs out.
  if (e.eventComponent == this && !dragBoth) {
    look.setLinked(false);
    repaintSliders();
  }
}

void SliderStereoGroup2::mouseDown(const juce::MouseEvent& e) {
  // A press outside the zone is left to the slider under it, if any.
  if (!inLinkZone(e)) {
    dragBoth = false;
    return;
  }
  dragBoth = true;
  right.mouseDown(e.getEventRelativeTo(&right));
  left.mouseDown(e.getEventRelativeTo(&left));
}

void SliderStereoGroup2::mouseDrag(const juce::MouseEvent& e) {
  // Drags are forwarded only after a press in the zone, or on every drag when alwaysLinked is set.
  if (!isEnabled() || !(dragBoth || alwaysLinked)) {
    return;
  }
  // A slider that the drag started on already has it.
  if (e.eventComponent != &left) {
    left.mouseDrag(e.getEventRelativeTo(&left));
  }
  if (e.eventComponent != &right) {
    right.mouseDrag(e.getEventRelativeTo(&right));
  }
  // Evens the two values out after each step, so they stay equal during the drag.
  link(true);
}

void SliderStereoGroup2::mouseUp(const juce::MouseEvent& e) {
  // Both sliders were handed the mouse-down, so both end their drag, wherever the button is let go.
  if (dragBoth) {
    left.mouseUp(e.getEventRelativeTo(&left));
    right.mouseUp(e.getEventRelativeTo(&right));
  }
  dragBoth = false;
}

void SliderStereoGroup2::mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) {
  if (!isEnabled()) {
    return;
  }
  const bool inside = inLinkZone(e);
  // Outside the zone only the slider under the pointer turns, and link(false) just updates the
  // look.
  if (inside) {
    left.mouseWheelMove(e.getEventRelativeTo(&left), wheel);
    right.mouseWheelMove(e.getEventRelativeTo(&right), wheel);
  }
  link(inside);
}

void SliderStereoGroup2::link(bool on) {
  linked = on || alwaysLinked;
  if (linked) {
    // Taking the lower value keeps the greater attenuation: left -3 and right -6 both become -6.
    const double v = std::min(left.getValue(), right.getValue());
    right.setValue(v, juce::sendNotificationSync);
    left.setValue(v, juce::sendNotificationSync);
  }
  look.setLinked(linked);
  repaintSliders();
}

void SliderStereoGroup2::repaintSliders() {
  left.repaint();
  right.repaint();
}

}  // namespace ruvo::panel
