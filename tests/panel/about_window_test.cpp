// The About box from outside: its layout over the bitmap, what it paints, and its close button
// ending the modal state of the dialog window it sits in.
#include "about_window.h"
#include "panel_settings.h"
#include "panel_test_support.h"

#include <gtest/gtest.h>

namespace ruvo::panel {
namespace {

using test::FilledImage;
using test::Near;
using test::Render;
using test::SavePicture;

const juce::Colour kGrey(0xFF808080);
const juce::String kVersion = "Ruvo Kel v1.7.0.0";

TEST(AboutBox, TakesTheBitmapsSizeWithItsButtonsOverTheBitmapsGraphics) {
  AboutWindow about(kVersion, 275, 186);
  EXPECT_EQ(about.getBounds(), juce::Rectangle<int>(0, 0, 534, 212));
  EXPECT_EQ(about.getCloseButton().getBounds(), juce::Rectangle<int>(109, 166, 41, 23));
  EXPECT_EQ(about.getHelpLink().getBounds(), juce::Rectangle<int>(59, 140, 138, 20));
  EXPECT_TRUE(about.getCloseButton().isVisible());
  EXPECT_TRUE(about.getHelpLink().getButtonText().isEmpty());
  EXPECT_EQ(about.getHelpLink().getURL().toString(false), juce::String(kHelpPageAddress));
}

// Over a white bitmap: the grey border all round, grey text only in the version's box, and the
// invisible buttons leave the bitmap as it is.
TEST(AboutBox, PaintsTheBitmapWithAGreyBorderAndTheVersionInItsBox) {
  AboutWindow about(kVersion, 275, 186, FilledImage(534, 212, juce::Colours::white));
  const juce::Image picture = Render(about);
  for (const juce::Point<int> p : {juce::Point<int>{0, 0}, juce::Point<int>{533, 105}, juce::Point<int>{260, 211},
                                   juce::Point<int>{0, 100}, juce::Point<int>{533, 211}}) {
    EXPECT_TRUE(Near(picture.getPixelAt(p.x, p.y), kGrey, 0)) << p.x << "," << p.y;
  }
  const juce::Rectangle<int> textBox(275, 186, 200, 20);
  int textPixels = 0, strayPixels = 0;
  for (int y = 1; y < 211; ++y) {
    for (int x = 1; x < 533; ++x) {
      const bool white = Near(picture.getPixelAt(x, y), juce::Colours::white, 0);
      if (textBox.contains(x, y)) {
        textPixels += white ? 0 : 1;
      } else {
        strayPixels += white ? 0 : 1;
      }
    }
  }
  EXPECT_GT(textPixels, 50);
  EXPECT_EQ(strayPixels, 0);
  // Left-aligned: the text starts at the box's left edge.
  int firstColumn = 534;
  for (int y = 186; y < 206; ++y) {
    for (int x = 275; x < 475; ++x) {
      if (!Near(picture.getPixelAt(x, y), juce::Colours::white, 0)) {
        firstColumn = std::min(firstColumn, x);
      }
    }
  }
  EXPECT_LT(firstColumn, 280);
}

TEST(AboutBox, WithTheEmbeddedBitmap) {
  AboutWindow about(kVersion, 275, 186);
  const juce::Image picture = Render(about);
  SavePicture(picture, "about");
  EXPECT_TRUE(Near(picture.getPixelAt(0, 0), kGrey, 0));
  EXPECT_TRUE(Near(picture.getPixelAt(533, 211), kGrey, 0));
  // Inside the border it is the bitmap: not one colour everywhere.
  const juce::Colour first = picture.getPixelAt(1, 1);
  int different = 0;
  for (int y = 1; y < 211; y += 5) {
    for (int x = 1; x < 533; x += 5) {
      different += picture.getPixelAt(x, y) == first ? 0 : 1;
    }
  }
  EXPECT_GT(different, 100);
}

TEST(AboutBox, CloseButtonEndsTheDialogsModalState) {
  auto about = std::make_unique<AboutWindow>(kVersion, 275, 186);
  AboutWindow* box = about.get();
  juce::DialogWindow dialog("About Ruvo Kel", juce::Colours::white, true, false);
  dialog.setContentOwned(about.release(), true);
  dialog.enterModalState(false);
  ASSERT_TRUE(dialog.isCurrentlyModal());
  box->getCloseButton().triggerClick();
  juce::MessageManager::getInstance()->runDispatchLoopUntil(200);
  EXPECT_FALSE(dialog.isCurrentlyModal());
}

}  // namespace
}  // namespace ruvo::panel
