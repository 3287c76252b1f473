// LevelMeter2: a peak meter drawn from two crops of the front panel, the unlit column with the lit
// one over it from litTop down. It polls one peak byte of the mapped status block every 60 ms; the
// byte changes under it, and a torn or stale value only costs one frame.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>

namespace ruvo::panel {

class LevelMeter2 : public juce::Component, public juce::Timer {
 public:
  static constexpr int kIntervalMs = 60;
  static constexpr int kScale = 128;

  LevelMeter2();
  ~LevelMeter2() override;

  void setImages(const juce::Image& lit, const juce::Image& unlit);
  // The byte to show (0..127 as the driver writes it), or null to detach; either resets the level.
  void setLevelSource(const volatile std::uint8_t* source);

  int getLevel() const { return level; }
  int getLitTop() const { return litTop; }

  void timerCallback() override;
  void paint(juce::Graphics& g) override;
  void resized() override;

 private:
  juce::Image litImage, unlitImage;
  juce::Image litScaled, unlitScaled;
  const volatile std::uint8_t* levelSource = nullptr;
  int level = 0;
  int litTop = 0;
  std::uint8_t levelCap = 123;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(LevelMeter2)
};

}  // namespace ruvo::panel
