// QENdBLabelLookAndFeel: the dB readouts' font, the largest whole height up to 20 at which the widest
// readout ("-63.5 dB") fits the label, so the four readouts shrink together with the window.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace ruvo::panel {

class QENdBLabelLookAndFeel : public juce::LookAndFeel_V4 {
 public:
  static constexpr float kMaxHeight = 20.0f;
  static constexpr float kMinHeight = 1.0f;

  juce::Font getLabelFont(juce::Label& label) override;

 private:
  juce::Font font{8.0f};
  juce::String sampleText{"-63.5 dB"};
};

}  // namespace ruvo::panel
