/*
 * Gives the panel tests a running JUCE GUI runtime and the helpers they share. A gtest global
 * environment creates the JUCE initialiser before the first test and destroys it after the last.
 * The helpers make solid-colour images, snapshot a component at scale 1, write pictures as PNG
 * into the RUVO_PANEL_PICTURES folder, build synthetic mouse events with rising timestamps and
 * compare colours per channel.
 */
#include "panel_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ruvo::panel::test {

namespace {

// Holds the initialiser so JUCE stays up across every test; destroying it in TearDown shuts JUCE
// down.
class JuceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { juce_ = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
  void TearDown() override { juce_.reset(); }

 private:
  std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce_;
};

// Registration runs during static initialisation; gtest takes ownership of the environment, and
// the pointer is kept only to make the call.
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new JuceEnvironment);

}  // namespace

juce::Image FilledImage(int width, int height, juce::Colour colour) {
  juce::Image image(juce::Image::ARGB, width, height, false);
  // The image is created uncleared, so every pixel must be filled here.
  image.clear(image.getBounds(), colour);
  return image;
}

juce::Image Render(juce::Component& component) {
  // Children are included and the scale is 1, so one image pixel matches one component pixel.
  return component.createComponentSnapshot(component.getLocalBounds(), true, 1.0f);
}

std::string SavePicture(const juce::Image& image, const std::string& name) {
  const juce::File folder(RUVO_PANEL_PICTURES);
  folder.createDirectory();
  const juce::File file = folder.getChildFile(juce::String(name) + ".png");
  // JUCE's FileOutputStream appends to an existing file, so the old picture is removed first.
  file.deleteFile();
  juce::FileOutputStream out(file);
  juce::PNGImageFormat png;
  // A failed write is a non-fatal failure; the path is returned either way.
  if (!out.openedOk() || !png.writeImageToStream(image, out)) {
    ADD_FAILURE() << "cannot write " << file.getFullPathName();
  }
  return file.getFullPathName().toStdString();
}

juce::MouseEvent MouseAt(juce::Component& component, juce::Point<float> position, juce::ModifierKeys mods,
                         juce::Point<float> downPosition) {
  // Shared by every call in the program: each event is stamped 10 ms after the previous one, so
  // JUCE sees them in order.
  static juce::int64 tick = 0;
  const juce::Time time(++tick * 10);
  // The event and originating component are both `component`, and the event time doubles as the
  // mouse-down time; the event has one click and is not marked as dragged.
  return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), position, mods,
                          juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                          juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                          juce::MouseInputSource::defaultTiltY, &component, &component, time, downPosition, time, 1,
                          false);
}

bool Near(juce::Colour a, juce::Colour b, int tolerance) {
  // Every channel, alpha included, may differ by at most `tolerance`; 0 demands an exact match.
  return std::abs(a.getRed() - b.getRed()) <= tolerance && std::abs(a.getGreen() - b.getGreen()) <= tolerance &&
         std::abs(a.getBlue() - b.getBlue()) <= tolerance && std::abs(a.getAlpha() - b.getAlpha()) <= tolerance;
}

}  // namespace ruvo::panel::test
