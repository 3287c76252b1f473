#include "level_meter2.h"

#include <algorithm>
#include <cmath>

namespace ruvo::panel {

namespace {

// Natural log scale in single precision: ln(124) * 26.33745 reaches 126, the top of the meter.
constexpr float kLogScale = 26.33745f;

}  // namespace

LevelMeter2::LevelMeter2() {
  setSize(10, 10);
  startTimer(kIntervalMs);
}

LevelMeter2::~LevelMeter2() { stopTimer(); }

void LevelMeter2::setImages(const juce::Image& lit, const juce::Image& unlit) {
  litImage = lit;
  unlitImage = unlit;
  resized();
  repaint();
}

void LevelMeter2::setLevelSource(const volatile std::uint8_t* source) {
  levelSource = source;
  level = 0;
  repaint();
}

void LevelMeter2::timerCallback() {
  if (levelSource == nullptr) {
    return;
  }
  const std::uint8_t raw = *levelSource;
  const std::uint8_t v = raw > levelCap ? levelCap : raw;
  int candidate = static_cast<int>(std::log(static_cast<float>(v) + 1.0f) * kLogScale);
  if (candidate < level) {
    // A falling meter decays by at most 2 steps per tick, but never past the value it falls to:
    // stepping below it would make the next tick jump back up, and a steady decay would flicker.
    const int fallen = level > 2 ? level - 2 : level - 1;
    candidate = std::max(candidate, fallen);
  }
  level = std::max(candidate, 0);
  repaint();
}

void LevelMeter2::paint(juce::Graphics& g) {
  if (!unlitScaled.isValid() || !litScaled.isValid()) {
    return;
  }
  const int h = litScaled.getHeight();
  const int w = litScaled.getWidth();
  litTop = h - h * level / kScale;
  g.drawImageAt(unlitScaled, 0, 0);
  const juce::Rectangle<int> litBand(0, litTop, w, h - litTop);
  if (!litBand.isEmpty() && g.clipRegionIntersects(litBand)) {
    g.drawImage(litScaled, 0, litTop, w, h - litTop, 0, litTop, w, h - litTop);
  }
}

void LevelMeter2::resized() {
  const int w = getWidth();
  const int h = getHeight();
  if (w <= 0 || h <= 0) {
    return;
  }
  if (litImage.isValid()) {
    litScaled = litImage.rescaled(w, h, juce::Graphics::highResamplingQuality);
  }
  if (unlitImage.isValid()) {
    unlitScaled = unlitImage.rescaled(w, h, juce::Graphics::highResamplingQuality);
  }
}

}  // namespace ruvo::panel
