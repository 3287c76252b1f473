// LevelMeter2 from outside: the level it shows for the peak byte it watches, tick by tick, and the
// picture it paints from a lit and an unlit column.
#include "level_meter2.h"
#include "panel_images.h"
#include "panel_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace ruvo::panel {
namespace {

using test::FilledImage;
using test::Near;
using test::Render;
using test::SavePicture;

const juce::Colour kLit(0xFF20E040);
const juce::Colour kUnlit(0xFF303030);

struct ScaleCase {
  std::uint8_t peak;
  int level;
};

// ln(peak + 1) * 26.33745, truncated; peaks above 123 count as 123, which shows 126 of 128.
const ScaleCase kScale[] = {{0, 0}, {1, 18}, {10, 63}, {63, 109}, {122, 126}, {123, 126}, {127, 126}, {255, 126}};

TEST(LevelMeter, RisesAtOnceToTheLogOfThePeak) {
  for (const ScaleCase& c : kScale) {
    LevelMeter2 meter;
    const volatile std::uint8_t peak = c.peak;
    meter.setLevelSource(&peak);
    meter.timerCallback();
    EXPECT_EQ(meter.getLevel(), c.level) << "peak " << int{c.peak};
  }
}

struct FallCase {
  const char* name;
  std::uint8_t from;
  std::uint8_t to;
  std::vector<int> levels;  // after the rising tick, one per tick at the new peak
};

const FallCase kFalls[] = {
    {"two steps a tick", 63, 0, {109, 107, 105}},
    {"never below the level it falls to", 127, 63, {126, 124, 122, 120, 118, 116, 114, 112, 110, 109, 109}},
};

TEST(LevelMeter, FallsTwoStepsATickButNotPastTheNewLevel) {
  for (const FallCase& c : kFalls) {
    LevelMeter2 meter;
    volatile std::uint8_t peak = c.from;
    meter.setLevelSource(&peak);
    std::vector<int> seen;
    meter.timerCallback();
    seen.push_back(meter.getLevel());
    peak = c.to;
    for (std::size_t i = 1; i < c.levels.size(); ++i) {
      meter.timerCallback();
      seen.push_back(meter.getLevel());
    }
    EXPECT_EQ(seen, c.levels) << c.name;
  }
}

TEST(LevelMeter, AtThreeFallsToOneThenZero) {
  LevelMeter2 meter;
  volatile std::uint8_t peak = 63;  // 109: odd, so the two-step fall passes through 3
  meter.setLevelSource(&peak);
  meter.timerCallback();
  peak = 0;
  while (meter.getLevel() > 3) {
    meter.timerCallback();
  }
  ASSERT_EQ(meter.getLevel(), 3);
  meter.timerCallback();
  EXPECT_EQ(meter.getLevel(), 1);
  meter.timerCallback();
  EXPECT_EQ(meter.getLevel(), 0);
  meter.timerCallback();
  EXPECT_EQ(meter.getLevel(), 0);
}

TEST(LevelMeter, WithoutASourceKeepsStillAndANewSourceStartsAtZero) {
  LevelMeter2 meter;
  meter.timerCallback();
  EXPECT_EQ(meter.getLevel(), 0);
  volatile std::uint8_t peak = 127;
  meter.setLevelSource(&peak);
  meter.timerCallback();
  ASSERT_EQ(meter.getLevel(), 126);
  meter.setLevelSource(nullptr);
  EXPECT_EQ(meter.getLevel(), 0);
  meter.timerCallback();
  EXPECT_EQ(meter.getLevel(), 0);
}

// Rows from litTop down show the lit column, rows above it the unlit one; at 0 nothing is lit.
TEST(LevelMeter, PaintsTheLitColumnFromLitTopDown) {
  struct Size {
    int width, height;
  };
  for (const Size size : {Size{20, 288}, Size{10, 144}}) {
    for (const std::uint8_t peakValue : {std::uint8_t{0}, std::uint8_t{10}, std::uint8_t{127}}) {
      LevelMeter2 meter;
      meter.setImages(FilledImage(5, 72, kLit), FilledImage(5, 72, kUnlit));
      meter.setSize(size.width, size.height);
      const volatile std::uint8_t peak = peakValue;
      meter.setLevelSource(&peak);
      meter.timerCallback();
      const juce::Image picture = Render(meter);
      const int litTop = meter.getLitTop();
      EXPECT_EQ(litTop, size.height - size.height * meter.getLevel() / 128);
      const std::string name = "meter_" + std::to_string(size.width) + "x" + std::to_string(size.height) + "_peak" +
                               std::to_string(int{peakValue});
      SavePicture(picture, name);
      int wrongRows = 0;
      for (int y = 0; y < size.height; ++y) {
        const juce::Colour expected = y >= litTop ? kLit : kUnlit;
        if (!Near(picture.getPixelAt(size.width / 2, y), expected)) {
          ++wrongRows;
        }
      }
      EXPECT_EQ(wrongRows, 0) << name << ": litTop " << litTop;
    }
  }
}

// With the meter column of the embedded front panel, as the mixer window cuts it: every row above
// litTop is the unlit column's, every row from litTop down the lit column's.
TEST(LevelMeter, ShowsTheFrontPanelsLitColumnFromLitTopDown) {
  const juce::Rectangle<int> column(65, 145, 20, 288);  // the first meter in the large bitmap
  const juce::Image lit = LoadPanelImage("_200_main_on_png").getClippedImage(column).createCopy();
  const juce::Image unlit = LoadPanelImage("_200_main_off_png").getClippedImage(column).createCopy();
  ASSERT_TRUE(lit.isValid() && unlit.isValid());
  LevelMeter2 meter;
  meter.setImages(lit, unlit);
  meter.setSize(column.getWidth(), column.getHeight());
  const volatile std::uint8_t peak = 10;
  meter.setLevelSource(&peak);
  meter.timerCallback();
  const juce::Image picture = Render(meter);
  SavePicture(picture, "meter_front_panel_peak10");
  const int litTop = meter.getLitTop();
  ASSERT_GT(litTop, 0);
  ASSERT_LT(litTop, column.getHeight());
  int differingRows[2] = {0, 0}, wrongPixels = 0;
  for (int y = 0; y < column.getHeight(); ++y) {
    const bool below = y >= litTop;
    bool differs = false;
    for (int x = 0; x < column.getWidth(); ++x) {
      differs |= lit.getPixelAt(x, y) != unlit.getPixelAt(x, y);
      const juce::Colour expected = below ? lit.getPixelAt(x, y) : unlit.getPixelAt(x, y);
      wrongPixels += Near(picture.getPixelAt(x, y), expected, 2) ? 0 : 1;
    }
    differingRows[below ? 1 : 0] += differs ? 1 : 0;
  }
  // The check means something only where the lit and the unlit columns differ, above and below.
  EXPECT_GT(differingRows[0], 10);
  EXPECT_GT(differingRows[1], 10);
  EXPECT_EQ(wrongPixels, 0);
}

}  // namespace
}  // namespace ruvo::panel
