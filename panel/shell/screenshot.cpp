// ruvokel-panel-screenshot: paints the panel's widgets at two sizes each and the About box into PNG
// files, plus one contact sheet of them all, for a person to look at. Headless: the widgets paint
// into images with JUCE's software renderer.
#include "about_window.h"
#include "level_meter2.h"
#include "panel_images.h"
#include "popup_menu_look_and_feel.h"
#include "qen_db_label_look_and_feel.h"
#include "qen_rotary_slider_look_and_feel.h"
#include "qen_slider_look_and_feel2.h"
#include "slider_stereo_group2.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using namespace ruvo::panel;

// Where the first input meter and the monitor knob sit in the large front-panel bitmap.
const juce::Rectangle<int> kMeterInBitmap{65, 145, 20, 288};
// These are crops of the monitor knob (84×84) and of the first channel's slider track (56×320) in
// the front-panel bitmap; the shots stretch each crop to the widget's size.
const juce::Rectangle<int> kKnobInBitmap{184, 600, 84, 84};
const juce::Rectangle<int> kGroupInBitmap{89, 129, 56, 320};
// This is the version line painted into the About box picture.
const char* const kVersionText = "Ruvo Kel v1.7.0.0";

// One written picture, kept for the contact sheet; its name is also the PNG file name.
struct Shot {
  juce::String name;
  juce::Image image;
};

// Writes each picture as NAME.png into one folder and remembers it, so Compose can lay out every
// written picture on one sheet; a picture that fails to write is not remembered.
class Sheet {
 public:
  explicit Sheet(juce::File folder) : folder_(std::move(folder)) {}

  bool Add(const juce::String& name, const juce::Image& image) {
    const juce::File file = folder_.getChildFile(name + ".png");
    // The old file is deleted first because juce::FileOutputStream appends to a file that already
    // exists, which would leave the previous picture's bytes behind.
    file.deleteFile();
    juce::FileOutputStream out(file);
    juce::PNGImageFormat png;
    // If the file cannot be opened or the encode fails, this prints the path and returns false
    // without recording the shot, so it is left off the sheet.
    if (!out.openedOk() || !png.writeImageToStream(image, out)) {
      std::fprintf(stderr, "ruvokel-panel-screenshot: cannot write %s\n", file.getFullPathName().toRawUTF8());
      return false;
    }
    std::printf("  %s (%dx%d)\n", file.getFileName().toRawUTF8(), image.getWidth(), image.getHeight());
    shots_.push_back({name, image});
    return true;
  }

  // Every picture side by side on a light background, the About box below the widgets.
  juce::Image Compose() const {
    const int gap = 12;
    // Worked example: widgets 20 and 10 wide give rowWidth 12+20+12+10+12 = 66; an About box 300
    // wide widens the sheet to 324; the height is the tallest widget plus the About height plus
    // three gaps.
    int rowWidth = gap, rowHeight = 0, aboutHeight = 0, aboutWidth = 0;
    for (const Shot& shot : shots_) {
      // The About box, found by its name, is measured apart because it goes on its own row.
      if (shot.name == "about") {
        aboutWidth = shot.image.getWidth();
        aboutHeight = shot.image.getHeight();
        continue;
      }
      rowWidth += shot.image.getWidth() + gap;
      rowHeight = std::max(rowHeight, shot.image.getHeight());
    }
    const int width = std::max(rowWidth, aboutWidth + 2 * gap);
    // The sheet is RGB without alpha and is filled light grey, so the transparent parts of the
    // widget pictures show on that grey.
    juce::Image sheet(juce::Image::RGB, width, rowHeight + aboutHeight + 3 * gap, true);
    juce::Graphics g(sheet);
    g.fillAll(juce::Colour(0xFFEEEEEE));
    int x = gap;
    for (const Shot& shot : shots_) {
      if (shot.name == "about") {
        // The About box sits below the widget row, one gap above the row and one under it, so y =
        // rowHeight + 24.
        g.drawImageAt(shot.image, gap, rowHeight + 2 * gap);
        continue;
      }
      g.drawImageAt(shot.image, x, gap);
      x += shot.image.getWidth() + gap;
    }
    return sheet;
  }

 private:
  juce::File folder_;
  std::vector<Shot> shots_;
};

// Builds a gradient column the size of the meter crop (20×288), top colour to bottom colour; it is
// used when the screen bitmaps are missing.
juce::Image Column(juce::Colour top, juce::Colour bottom) {
  juce::Image image(juce::Image::ARGB, kMeterInBitmap.getWidth(), kMeterInBitmap.getHeight(), true);
  juce::Graphics g(image);
  g.setGradientFill(juce::ColourGradient(top, 0.0f, 0.0f, bottom, 0.0f, static_cast<float>(image.getHeight()), false));
  g.fillAll();
  return image;
}

juce::Image Snapshot(juce::Component& component) {
  // Paints the component and its children into an image at scale 1, with no window or display.
  return component.createComponentSnapshot(component.getLocalBounds(), true, 1.0f);
}

bool ShootMeters(Sheet& sheet) {
  // The meter columns of the front panel, or coloured columns while the screen bitmaps are missing.
  const juce::Image off = LoadPanelImage("_200_main_off_png");
  const juce::Image on = LoadPanelImage("_200_main_on_png");
  // Both bitmaps are needed; if either is missing, both columns come from Column, so lit and unlit
  // match in size.
  const bool fromBitmap = off.isValid() && on.isValid();
  // createCopy gives the meter its own pixels instead of a view into the cached bitmap.
  const juce::Image lit = fromBitmap ? on.getClippedImage(kMeterInBitmap).createCopy()
                                     : Column(juce::Colour(0xFFE03020), juce::Colour(0xFF30D040));
  const juce::Image unlit = fromBitmap ? off.getClippedImage(kMeterInBitmap).createCopy()
                                       : Column(juce::Colour(0xFF402020), juce::Colour(0xFF203020));
  bool ok = true;
  // These are the crop's own size and half of it; the meter rescales both images to the size in
  // resized.
  for (const auto& [w, h] : {std::pair{20, 288}, std::pair{10, 144}}) {
    LevelMeter2 meter;
    meter.setImages(lit, unlit);
    meter.setSize(w, h);
    // With a peak of 40, timerCallback gives int(ln 41 × 26.33745) = 97 of 128, so litTop is 288 −
    // 288·97/128 = 70 at full size and 35 at half size.
    const volatile std::uint8_t peak = 40;
    meter.setLevelSource(&peak);
    // Called directly so the level is set before the snapshot, without waiting for a 60 ms tick.
    meter.timerCallback();
    ok &= sheet.Add("meter_" + juce::String(w) + "x" + juce::String(h), Snapshot(meter));
  }
  return ok;
}

bool ShootSliderGroups(Sheet& sheet) {
  const juce::Image off = LoadPanelImage("_200_main_off_png");
  bool ok = true;
  for (const auto& [w, h] : {std::pair{56, 328}, std::pair{28, 164}}) {
    for (const bool hover : {false, true}) {
      QenSliderLookAndFeel2 look;
      juce::Slider left, right;
      for (juce::Slider* slider : {&left, &right}) {
        slider->setSliderStyle(juce::Slider::LinearVertical);
        slider->setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
        // The range is 120 steps of 128 below 0; −2560 and −6400 are 20 and 50 steps down, both on
        // the step grid.
        slider->setRange(-15360.0, 0.0, 128.0);
        slider->setLookAndFeel(&look);
      }
      left.setValue(-2560.0);
      right.setValue(-6400.0);
      {
        // Scoped so the group, which is given both sliders and the look, is gone before their
        // look-and-feel is reset below.
        SliderStereoGroup2 group("sliderInGroup", left, right, 22, 33, 56, 328, look);
        group.setSize(w, h);
        if (hover) {
          // setLinked makes the lit thumb the current one, so both sliders draw lit with no mouse
          // over them.
          look.setLinked(true);
        }
        // The track is in the front panel bitmap (a dark ground stands in while it is missing).
        juce::Image picture(juce::Image::ARGB, w, h, true);
        juce::Graphics g(picture);
        g.fillAll(juce::Colour(0xFF2A2A2E));
        if (off.isValid()) {
          // The 56×320 track crop is stretched to the picture's w×h; the group's snapshot is then
          // drawn over it.
          g.drawImage(off.getClippedImage(kGroupInBitmap), picture.getBounds().toFloat());
        }
        g.drawImageAt(Snapshot(group), 0, 0);
        ok &= sheet.Add("sliders_" + juce::String(w) + "x" + juce::String(h) + (hover ? "_linked" : ""), picture);
      }
      // Cleared while look still exists, because a JUCE component must not keep pointing at a
      // LookAndFeel that has been deleted.
      left.setLookAndFeel(nullptr);
      right.setLookAndFeel(nullptr);
    }
  }
  return ok;
}

bool ShootKnobs(Sheet& sheet) {
  const juce::Image off = LoadPanelImage("_200_main_off_png");
  bool ok = true;
  for (const int size : {84, 42}) {
    QenRotarySliderLookAndFeel look;
    juce::Slider knob;
    knob.setSliderStyle(juce::Slider::RotaryHorizontalVerticalDrag);
    knob.setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
    knob.setRange(-110.0, 0.0, 1.0);
    // The sweep runs from 1.25π to 2.75π (270°); at −30 of −110..0 the proportion is 80/110 ≈
    // 0.73, which puts the dot about 29° above three o'clock.
    knob.setRotaryParameters(1.25f * juce::MathConstants<float>::pi, 2.75f * juce::MathConstants<float>::pi, true);
    // The look-and-feel draws the dot in this colour.
    knob.setColour(juce::Slider::backgroundColourId, juce::Colours::white);
    knob.setLookAndFeel(&look);
    // At 84 the radius is 84/2.5 = 33.6, so the dot is 10.1 across and 32.3 from the centre.
    knob.setSize(size, size);
    knob.setValue(-30.0);
    juce::Image picture(juce::Image::ARGB, size, size, true);
    {
      juce::Graphics g(picture);
      if (off.isValid()) {
        g.drawImage(off.getClippedImage(kKnobInBitmap), picture.getBounds().toFloat());
      } else {
        g.fillAll(juce::Colour(0xFF2A2A2E));
        g.setColour(juce::Colour(0xFF505058));
        // Without the bitmap, a grey disc inset by a tenth of the size marks the knob body under
        // the dot.
        g.fillEllipse(picture.getBounds().toFloat().reduced(static_cast<float>(size) * 0.1f));
      }
      g.drawImageAt(Snapshot(knob), 0, 0);
    }
    knob.setLookAndFeel(nullptr);
    ok &= sheet.Add("knob_" + juce::String(size), picture);
  }
  return ok;
}

bool ShootLabels(Sheet& sheet) {
  bool ok = true;
  // At 81 and 40 wide, the look-and-feel picks the largest whole font height up to 20 at which
  // "-63.5 dB" fits, so the narrow readout gets a smaller font.
  for (const int width : {81, 40}) {
    QENdBLabelLookAndFeel look;
    juce::Label label;
    label.setLookAndFeel(&look);
    label.setJustificationType(juce::Justification::centredRight);
    label.setColour(juce::Label::backgroundColourId, juce::Colour(0xFF2A2A2E));
    label.setColour(juce::Label::textColourId, juce::Colour(0xFFE0E0E0));
    label.setSize(width, 32);
    label.setText("-63.5 dB", juce::dontSendNotification);
    ok &= sheet.Add("readout_" + juce::String(width), Snapshot(label));
    label.setLookAndFeel(nullptr);
  }
  return ok;
}

// A bar model with five titles and empty menus; only the bar itself is painted.
class Menus : public juce::MenuBarModel {
 public:
  // "Trelvo" matches the look-and-feel's routing title, the one item it can highlight.
  juce::StringArray getMenuBarNames() override { return {"File", "Sample rate", "Buffer", "Trelvo", "Help"}; }
  juce::PopupMenu getMenuForIndex(int, const juce::String&) override { return {}; }
  void menuItemSelected(int, int) override {}
};

bool ShootMenuBars(Sheet& sheet) {
  bool ok = true;
  for (const bool routing : {false, true}) {
    PopupMenuLookandFeel look;
    // The bar asks this on each paint; true highlights the Trelvo item.
    look.routingInEffect = [routing] { return routing; };
    Menus model;
    juce::MenuBarComponent bar(&model);
    bar.setLookAndFeel(&look);
    bar.setSize(routing ? 300 : 452, 24);
    ok &= sheet.Add(juce::String("menubar_") + (routing ? "300_routing" : "452"), Snapshot(bar));
    bar.setLookAndFeel(nullptr);
  }
  return ok;
}

void Usage() {
  std::printf(
      "Usage: ruvokel-panel-screenshot [--out DIR]\n"
      "\n"
      "Paints the control panel's widgets (level meter, stereo slider group, monitor knob, dB readout,\n"
      "menu bar), each at two sizes, and the About box into PNG files in DIR (default: panel-screenshots\n"
      "in the current folder), plus sheet.png with all of them. No display is needed.\n");
}

}  // namespace

int main(int argc, char** argv) {
  juce::String out = "panel-screenshots";
  // --out takes the next argument; --out as the last argument, like any other word, is rejected as
  // unknown.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      Usage();
      return 0;
    }
    if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
      out = argv[++i];
      continue;
    }
    std::fprintf(stderr, "ruvokel-panel-screenshot: unknown argument '%s' (see --help)\n", argv[i]);
    return 1;
  }

  // Sets up JUCE's message manager and GUI support, which the fonts and components below need even
  // though no window opens.
  const juce::ScopedJuceInitialiser_GUI juce;
  const juce::File folder = juce::File::getCurrentWorkingDirectory().getChildFile(out);
  if (!folder.createDirectory()) {
    std::fprintf(stderr, "ruvokel-panel-screenshot: cannot create %s (is it writable?)\n",
                 folder.getFullPathName().toRawUTF8());
    return 1;
  }
  std::printf("painting the panel's widgets into %s\n", folder.getFullPathName().toRawUTF8());
  Sheet sheet(folder);
  // The && chain stops at the first group that fails, and such a failure also skips the About box
  // and the sheet.
  bool ok =
      ShootMeters(sheet) && ShootSliderGroups(sheet) && ShootKnobs(sheet) && ShootLabels(sheet) && ShootMenuBars(sheet);
  {
    AboutWindow about(kVersionText, 275, 186);
    ok = ok && sheet.Add("about", Snapshot(about));
  }
  // Composed from the pictures written so far; the sheet is added last, so it does not contain
  // itself.
  ok = ok && sheet.Add("sheet", sheet.Compose());
  // Exits with 1 when any picture could not be written.
  return ok ? 0 : 1;
}
