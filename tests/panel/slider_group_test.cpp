// SliderStereoGroup2 and the gain slider look from outside: what the thumbs show under the mouse,
// what a drag or a wheel turn in the link zone does to both sliders, and which thumb bitmap a size
// gets. Thumb bitmaps are plain colours here, so a picture tells which one was drawn.
#include "panel_test_support.h"
#include "qen_slider_look_and_feel2.h"
#include "slider_stereo_group2.h"

#include <gtest/gtest.h>

#include <memory>

namespace ruvo::panel {
namespace {

using test::FilledImage;
using test::MouseAt;
using test::Near;
using test::Render;
using test::SavePicture;

const juce::Colour kSmallNormal(0xFF2040F0);
const juce::Colour kSmallLit(0xFF00F0F0);
const juce::Colour kLargeNormal(0xFF808890);
const juce::Colour kLargeLit(0xFF00C0C0);

// The gain sliders as the mixer window sets them up: 0.5 dB steps from -60 dB to 0 dB, in 1/256 dB.
void SetUpGainSlider(juce::Slider& slider, QenSliderLookAndFeel2& look) {
  slider.setSliderStyle(juce::Slider::LinearVertical);
  slider.setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
  slider.setRange(-15360.0, 0.0, 128.0);
  slider.setLookAndFeel(&look);
  slider.setScrollWheelEnabled(true);
  slider.setSliderSnapsToMousePosition(false);
}

class StereoGroup : public ::testing::Test {
 protected:
  void Build(int width, int height) {
    for (juce::Slider* slider : {&left, &right, &reference}) {
      SetUpGainSlider(*slider, look);
    }
    group = std::make_unique<SliderStereoGroup2>("sliderInGroup", left, right, 22, 33, 56, 328, look);
    group->setSize(width, height);
    reference.setBounds(left.getBounds());
  }
  void TearDown() override {
    group.reset();
    for (juce::Slider* slider : {&left, &right, &reference}) {
      slider->setLookAndFeel(nullptr);
    }
  }

  juce::Point<float> ZoneCentre() const { return group->getLinkZone().getCentre().toFloat(); }

  // Colours of the thumb as the slider paints it, counted by which fixture they are.
  static int CountPixels(const juce::Image& picture, juce::Colour colour) {
    int count = 0;
    for (int y = 0; y < picture.getHeight(); ++y) {
      for (int x = 0; x < picture.getWidth(); ++x) {
        count += Near(picture.getPixelAt(x, y), colour, 4) ? 1 : 0;
      }
    }
    return count;
  }

  QenSliderLookAndFeel2 look{FilledImage(11, 17, kSmallNormal), FilledImage(11, 17, kSmallLit),
                             FilledImage(22, 33, kLargeNormal), FilledImage(22, 33, kLargeLit)};
  juce::Slider left, right, reference;
  std::unique_ptr<SliderStereoGroup2> group;
};

TEST_F(StereoGroup, LinkZoneIsTheGapBetweenTheSliders) {
  Build(56, 328);
  EXPECT_EQ(left.getBounds(), juce::Rectangle<int>(0, 0, 22, 328));
  EXPECT_EQ(right.getBounds(), juce::Rectangle<int>(34, 0, 22, 328));
  EXPECT_EQ(group->getLinkZone(), juce::Rectangle<int>(22, 0, 12, 328));
}

TEST_F(StereoGroup, HoveringTheLinkZoneLightsBothThumbsAndLeavingPutsThemOut) {
  Build(56, 328);
  group->mouseMove(MouseAt(*group, ZoneCentre()));
  for (juce::Slider* slider : {&left, &right}) {
    const juce::Image picture = Render(*slider);
    EXPECT_GT(CountPixels(picture, kLargeLit), 0);
    EXPECT_EQ(CountPixels(picture, kLargeNormal), 0);
  }
  SavePicture(Render(*group), "group_56x328_linked");

  // The mouse moves on over the left slider: the slider passes the move on to the group.
  group->mouseMove(MouseAt(left, {5.0f, 100.0f}));
  for (juce::Slider* slider : {&left, &right}) {
    const juce::Image picture = Render(*slider);
    EXPECT_EQ(CountPixels(picture, kLargeLit), 0);
    EXPECT_GT(CountPixels(picture, kLargeNormal), 0);
  }
}

TEST_F(StereoGroup, DragInTheLinkZoneMovesBothAndKeepsThemEqualAtTheLowerValue) {
  Build(56, 328);
  left.setValue(-1280.0);
  right.setValue(-2560.0);
  reference.setValue(-2560.0);
  const juce::ModifierKeys button(juce::ModifierKeys::leftButtonModifier);
  const juce::Point<float> down = ZoneCentre();
  const juce::Point<float> to = down.translated(0.0f, -10.0f);

  group->mouseDown(MouseAt(*group, down, button, down));
  group->mouseDrag(MouseAt(*group, to, button, down));
  group->mouseUp(MouseAt(*group, to, {}, down));

  // The lower slider lands where the same drag takes a lone slider.
  reference.mouseDown(MouseAt(reference, down.withX(5.0f), button, down.withX(5.0f)));
  reference.mouseDrag(MouseAt(reference, to.withX(5.0f), button, down.withX(5.0f)));
  reference.mouseUp(MouseAt(reference, to.withX(5.0f), {}, down.withX(5.0f)));
  ASSERT_GT(reference.getValue(), -2560.0);
  EXPECT_EQ(left.getValue(), right.getValue());
  EXPECT_EQ(right.getValue(), reference.getValue());
  EXPECT_TRUE(group->isLinked());
}

TEST_F(StereoGroup, DragStartedOnOneSliderMovesOnlyThatOne) {
  Build(56, 328);
  left.setValue(-1280.0);
  right.setValue(-2560.0);
  const juce::ModifierKeys button(juce::ModifierKeys::leftButtonModifier);
  const juce::Point<float> down(5.0f, 150.0f);
  // The slider handles its own mouse; the group hears of it as a listener.
  const juce::MouseEvent press = MouseAt(left, down, button, down);
  const juce::MouseEvent drag = MouseAt(left, down.translated(0.0f, -10.0f), button, down);
  left.mouseDown(press);
  group->mouseDown(press);
  left.mouseDrag(drag);
  group->mouseDrag(drag);
  EXPECT_GT(left.getValue(), -1280.0);
  EXPECT_EQ(right.getValue(), -2560.0);
  EXPECT_FALSE(group->isLinked());
}

TEST_F(StereoGroup, WheelInTheLinkZoneMovesBothAndLinksThemElsewhereUnlinks) {
  Build(56, 328);
  left.setValue(-1280.0);
  right.setValue(-2560.0);
  juce::MouseWheelDetails wheel{};
  wheel.deltaY = 0.2f;
  group->mouseWheelMove(MouseAt(*group, ZoneCentre()), wheel);
  EXPECT_EQ(left.getValue(), right.getValue());
  EXPECT_GT(right.getValue(), -2560.0);
  EXPECT_TRUE(group->isLinked());

  const double before = right.getValue();
  left.mouseWheelMove(MouseAt(left, {5.0f, 100.0f}), wheel);
  group->mouseWheelMove(MouseAt(left, {5.0f, 100.0f}), wheel);
  EXPECT_FALSE(group->isLinked());
  EXPECT_GT(left.getValue(), before);
  EXPECT_EQ(right.getValue(), before);
}

TEST_F(StereoGroup, DisabledGroupIgnoresDragsAndWheels) {
  Build(56, 328);
  left.setValue(-1280.0);
  right.setValue(-2560.0);
  group->setEnabled(false);
  juce::MouseWheelDetails wheel{};
  wheel.deltaY = 0.2f;
  group->mouseWheelMove(MouseAt(*group, ZoneCentre()), wheel);
  const juce::ModifierKeys button(juce::ModifierKeys::leftButtonModifier);
  group->mouseDown(MouseAt(*group, ZoneCentre(), button, ZoneCentre()));
  group->mouseDrag(MouseAt(*group, ZoneCentre().translated(0.0f, -10.0f), button, ZoneCentre()));
  EXPECT_EQ(left.getValue(), -1280.0);
  EXPECT_EQ(right.getValue(), -2560.0);
}

// Thumb width trunc(22/56 * W): below 0.55 * 22 = 12.1 pixels the small bitmaps are drawn.
TEST_F(StereoGroup, NarrowGroupsUseTheSmallThumbs) {
  struct Case {
    int width;
    juce::Colour thumb;
  };
  const Case cases[] = {{28, kSmallNormal}, {30, kSmallNormal}, {33, kSmallNormal},
                        {34, kLargeNormal}, {56, kLargeNormal}, {112, kLargeNormal}};
  for (const Case& c : cases) {
    Build(c.width, 328);
    const juce::Image picture = Render(left);
    const juce::Colour other = c.thumb == kSmallNormal ? kLargeNormal : kSmallNormal;
    EXPECT_GT(CountPixels(picture, c.thumb), 0) << "group width " << c.width;
    EXPECT_EQ(CountPixels(picture, other), 0) << "group width " << c.width;
    TearDown();
  }
}

// The lit thumb carries a red mark down its middle, from the second row to the last but one.
TEST_F(StereoGroup, LitThumbShowsARedLinkMarkAtBothSizes) {
  struct Size {
    int width, height;
  };
  for (const Size size : {Size{56, 328}, Size{28, 164}}) {
    Build(size.width, size.height);
    group->mouseMove(MouseAt(*group, ZoneCentre()));
    const juce::Image thumb = look.getLitThumb();
    const juce::Image picture = Render(*group);
    SavePicture(picture, "group_" + std::to_string(size.width) + "x" + std::to_string(size.height) + "_hover");
    const int middle = thumb.getWidth() / 2;
    int redRows = 0;
    for (int y = 2; y < thumb.getHeight() - 2; ++y) {
      const juce::Colour c = thumb.getPixelAt(middle, y);
      // The thumb itself has no red: any red there is the half-pixel line over it.
      redRows += c.getRed() > 40 ? 1 : 0;
    }
    EXPECT_EQ(redRows, thumb.getHeight() - 4) << size.width;
    EXPECT_EQ(thumb.getPixelAt(middle, 0).getRed(), 0);
    EXPECT_EQ(thumb.getPixelAt(0, thumb.getHeight() / 2).getRed(), 0);
    // The mark is in the slider as painted, too.
    const juce::Image slider = Render(left);
    int marked = 0;
    for (int y = 0; y < slider.getHeight(); ++y) {
      marked += slider.getPixelAt(middle, y).getRed() > 40 ? 1 : 0;
    }
    EXPECT_GT(marked, 0);
    TearDown();
  }
}

}  // namespace
}  // namespace ruvo::panel
