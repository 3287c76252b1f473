// The looks from outside: the readout font a label gets, the monitor knob's dot as painted, and the
// menu bar's colours and item widths.
#include "panel_test_support.h"
#include "popup_menu_look_and_feel.h"
#include "qen_db_label_look_and_feel.h"
#include "qen_rotary_slider_look_and_feel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace ruvo::panel {
namespace {

using test::Near;
using test::Render;
using test::SavePicture;

// Width in pixels of the readout text at a given font height in JUCE's default typeface; the tests
// below use it both to check that the text fits and that it is the largest size that does.
float TextWidth(float height) { return juce::Font(height).getStringWidthFloat("-63.5 dB"); }

// The largest whole height up to 20 at which "-63.5 dB" fits the label, shrinking with it.
TEST(DbLabelLook, ReadoutFontIsTheLargestThatFitsAndNeverAbove20) {
  QENdBLabelLookAndFeel look;
  // Starts above any allowed height so the first width passes the shrink check; after that each
  // height must not exceed the one for the wider label before it.
  float previous = 1000.0f;
  // Widths fall from wide to zero, so the heights must fall too; widths 12 and 0 exercise the
  // floor of 1.
  for (const int width : {400, 120, 80, 60, 45, 30, 12, 0}) {
    juce::Label label;
    label.setSize(width, 20);
    const float height = look.getLabelFont(label).getHeight();
    EXPECT_LE(height, 20.0f) << width;
    EXPECT_GE(height, 1.0f) << width;
    // Heights must be whole numbers, so floor(height) == height.
    EXPECT_EQ(height, std::floor(height)) << width;
    EXPECT_LE(height, previous) << width;
    // Height 1 is the floor, so text at that size is not required to fit; a 0-wide label gets
    // height 1 too.
    if (height > 1.0f) {
      EXPECT_LE(TextWidth(height), static_cast<float>(width)) << width;
    }
    // Maximality: below the cap of 20, one pixel taller must already overflow the width.
    if (height < 20.0f) {
      EXPECT_GT(TextWidth(height + 1.0f), static_cast<float>(width)) << width;
    }
    previous = height;
  }
}

TEST(DbLabelLook, WideLabelsGetHeight20AndNarrowOnesLess) {
  QENdBLabelLookAndFeel look;
  juce::Label wide, narrow;
  wide.setSize(400, 20);
  // 40 pixels is too narrow for the readout at height 20, so the narrow label must get a smaller
  // font.
  narrow.setSize(40, 20);
  EXPECT_EQ(look.getLabelFont(wide).getHeight(), 20.0f);
  EXPECT_LT(look.getLabelFont(narrow).getHeight(), 20.0f);
}

// As painted: the readout's ink stays inside a label of either width, and is shorter in the narrow one.
TEST(DbLabelLook, ReadoutPaintsWithinTheLabelAndSmallerWhenNarrow) {
  QENdBLabelLookAndFeel look;
  // Per width, the number of picture rows that hold any ink, which is the painted height of the
  // text.
  int inkRows[2] = {0, 0};
  const int widths[2] = {81, 40};
  for (int i = 0; i < 2; ++i) {
    juce::Label label;
    label.setLookAndFeel(&look);
    // Right-justified, so text too wide for the label would be clipped at the left edge, which
    // `leftmost` below detects.
    label.setJustificationType(juce::Justification::centredRight);
    label.setColour(juce::Label::textColourId, juce::Colours::black);
    label.setSize(widths[i], 32);
    label.setText("-63.5 dB", juce::dontSendNotification);
    const juce::Image picture = Render(label);
    label.setLookAndFeel(nullptr);
    SavePicture(picture, "readout_" + std::to_string(widths[i]));
    // Starts one past the last column, so any inked pixel lowers it.
    int leftmost = widths[i];
    for (int y = 0; y < picture.getHeight(); ++y) {
      bool ink = false;
      for (int x = 0; x < picture.getWidth(); ++x) {
        // Alpha above 64 counts as ink, leaving out the faint anti-aliased fringe.
        if (picture.getPixelAt(x, y).getAlpha() > 64) {
          ink = true;
          leftmost = std::min(leftmost, x);
        }
      }
      inkRows[i] += ink ? 1 : 0;
    }
    EXPECT_GT(inkRows[i], 0) << widths[i];
    // Ink taller than 20 rows would mean the font passed the cap.
    EXPECT_LE(inkRows[i], 20) << widths[i];
    // The whole text is there: the minus sign is drawn, not cut off at the left edge.
    EXPECT_GT(leftmost, 0) << widths[i];
  }
  // Index 1 is the 40-wide label: it must show fewer inked rows than the 81-wide one.
  EXPECT_LT(inkRows[1], inkRows[0]);
}

// One knob picture: the slider value, where on the arc that value lies (0 at the start, 1 at the
// end) and the component size.
struct KnobCase {
  double value;
  float proportion;
  int width, height;
};

// The dot (diameter 0.3 r) sits 0.96 r from the centre, r = min(w, h) / 2.5, at the arc's angle.
TEST(RotaryLook, KnobDotSitsOnTheArcAtBothEnds) {
  // Start 1.25π and end 2.75π sweep 1.5π; measured clockwise from twelve o'clock, the start points
  // to the lower left and the end to the lower right.
  const float start = 1.25f * juce::MathConstants<float>::pi;
  const float end = 2.75f * juce::MathConstants<float>::pi;
  // The total alpha of the picture is compared with the dot's area, so the test expects the dot to
  // be the only painted thing.
  const juce::Colour dot(0xFFFF2020);
  // Both range ends on a square 80x80 knob (r = 32) and on a 60x40 knob, where the height sets r =
  // 40 / 2.5 = 16.
  for (const KnobCase c : {KnobCase{-110.0, 0.0f, 80, 80}, KnobCase{0.0, 1.0f, 80, 80}, KnobCase{-110.0, 0.0f, 60, 40},
                           KnobCase{0.0, 1.0f, 60, 40}}) {
    QenRotarySliderLookAndFeel look;
    juce::Slider knob;
    knob.setSliderStyle(juce::Slider::RotaryHorizontalVerticalDrag);
    knob.setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
    knob.setRange(-110.0, 0.0, 1.0);
    knob.setRotaryParameters(start, end, true);
    knob.setColour(juce::Slider::backgroundColourId, dot);
    knob.setLookAndFeel(&look);
    knob.setSize(c.width, c.height);
    knob.setValue(c.value);
    const juce::Image picture = Render(knob);
    SavePicture(picture, "knob_" + std::to_string(c.width) + "x" + std::to_string(c.height) + "_at_" +
                             std::to_string(static_cast<int>(c.value)));
    // Alpha-weighted centroid of the whole picture, using pixel centres (x + 0.5); `weight` is the
    // painted area.
    float sumX = 0, sumY = 0, weight = 0;
    for (int y = 0; y < picture.getHeight(); ++y) {
      for (int x = 0; x < picture.getWidth(); ++x) {
        const float a = picture.getPixelAt(x, y).getFloatAlpha();
        sumX += a * (static_cast<float>(x) + 0.5f);
        sumY += a * (static_cast<float>(y) + 0.5f);
        weight += a;
      }
    }
    knob.setLookAndFeel(nullptr);
    const float r = static_cast<float>(std::min(c.width, c.height)) / 2.5f;
    // The dot's radius is 0.15 r; at r = 32 that is 4.8 pixels and an area of about 72.4, with 25%
    // allowed for anti-aliasing.
    const float dotArea = juce::MathConstants<float>::pi * 0.15f * r * 0.15f * r;
    ASSERT_NEAR(weight, dotArea, dotArea * 0.25f);
    // Clockwise from twelve o'clock, as JUCE counts rotary angles.
    const float angle = start + c.proportion * (end - start);
    // Screen y grows downward, hence the minus on cosine. For 80x80 at the start, sin = cos =
    // -0.707 and 0.96 r = 30.72, so the dot is expected at (18.3, 61.7).
    const float expectedX = static_cast<float>(c.width) / 2.0f + 0.96f * r * std::sin(angle);
    const float expectedY = static_cast<float>(c.height) / 2.0f - 0.96f * r * std::cos(angle);
    EXPECT_NEAR(sumX / weight, expectedX, 0.5f) << c.width << "x" << c.height << " value " << c.value;
    EXPECT_NEAR(sumY / weight, expectedY, 0.5f) << c.width << "x" << c.height << " value " << c.value;
    // At the start the dot is at the lower left, at the end at the lower right.
    EXPECT_EQ(sumX / weight < static_cast<float>(c.width) / 2.0f, c.proportion == 0.0f);
    // Below centre in every case.
    EXPECT_GT(sumY / weight, static_cast<float>(c.height) / 2.0f);
  }
}

// Minimal model with two titles and empty menus; only the bar's painting and item sizes are
// exercised.
class TwoMenus : public juce::MenuBarModel {
 public:
  juce::StringArray getMenuBarNames() override { return {"File", "Trelvo"}; }
  juce::PopupMenu getMenuForIndex(int, const juce::String&) override { return {}; }
  void menuItemSelected(int, int) override {}
};

TEST(MenuBarLook, GreyBarBlackTitlesAndTheRoutingTitleOnGreyWhileInEffect) {
  PopupMenuLookandFeel look;
  TwoMenus model;
  juce::MenuBarComponent bar(&model);
  bar.setLookAndFeel(&look);
  bar.setSize(452, 24);  // titles are sized for the bar's height
  const int fileWidth = look.getMenuBarItemWidth(bar, 0, "File");
  const int routingWidth = look.getMenuBarItemWidth(bar, 1, "Trelvo");
  // Each title's width must be its text width in the look's bar font, rounded up, plus 10; text
  // 23.4 wide gives 24 + 10 = 34.
  for (const auto& [index, text, width] : {std::tuple{0, "File", fileWidth}, std::tuple{1, "Trelvo", routingWidth}}) {
    const float textWidth = look.getMenuBarFont(bar, index, text).getStringWidthFloat(text);
    EXPECT_EQ(width, static_cast<int>(std::ceil(textWidth)) + 10) << text;
  }

  for (const bool inEffect : {false, true}) {
    // The look calls this hook while painting; the captured flag sets its answer for this pass.
    look.routingInEffect = [inEffect] { return inEffect; };
    // The in-effect pass also halves the bar to 226 pixels.
    bar.setSize(inEffect ? 226 : 452, 24);
    bar.repaint();
    const juce::Image picture = Render(bar);
    SavePicture(picture, inEffect ? "menubar_226_routing" : "menubar_452");
    // Near the right end at mid-height, the bar colour must match exactly (tolerance 0) in both
    // states.
    EXPECT_TRUE(Near(picture.getPixelAt(bar.getWidth() - 10, 12), juce::Colour(0xFFD3D3D3), 0));
    // Just past the File title lies the second title, whose background must change with the hook's
    // answer (tolerance 2).
    EXPECT_TRUE(Near(picture.getPixelAt(fileWidth + 1, 12), juce::Colour(inEffect ? 0xFF808080 : 0xFFD3D3D3), 2))
        << inEffect;
    // Dark pixels across the File title's middle row show that its text is drawn dark (brightness
    // below 0.3).
    int dark = 0;
    for (int x = 0; x < fileWidth; ++x) {
      dark += picture.getPixelAt(x, 12).getBrightness() < 0.3f ? 1 : 0;
    }
    EXPECT_GT(dark, 0);
  }
  // Detaches the look before `look`, declared first, is destroyed.
  bar.setLookAndFeel(nullptr);
}

}  // namespace
}  // namespace ruvo::panel
