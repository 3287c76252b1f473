// The panel's committed bitmaps, read back with libpng as the panel's image decoder would read them.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "layout.h"
#include "support/run_program.h"

namespace {

using ruvo::artwork::Control;
using ruvo::artwork::HalfSize;
using ruvo::artwork::Rect;

const std::filesystem::path kResources = RUVO_PANEL_RESOURCES;

struct Bitmap {
  int width = 0;
  int height = 0;
  int colourType = -1;
  int bitDepth = 0;
  int paletteEntries = 0;
  std::vector<std::uint8_t> rgba;  // expanded, 4 bytes a pixel

  const std::uint8_t* At(int x, int y) const { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
  bool SamePixel(const Bitmap& other, int x, int y) const { return std::equal(At(x, y), At(x, y) + 4, other.At(x, y)); }
};

std::string Bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The header as stored (from the IHDR chunk, which a PNG file starts with), the pixels through
// libpng's simplified reader, expanded to RGBA.
Bitmap Read(const std::filesystem::path& file) {
  Bitmap out;
  const std::string bytes = Bytes(file);
  if (bytes.size() < 33 || bytes.compare(12, 4, "IHDR") != 0) {
    ADD_FAILURE() << "cannot read " << file << " as a PNG file (./ruvo artwork draws it)";
    return out;
  }
  out.bitDepth = static_cast<std::uint8_t>(bytes[24]);
  out.colourType = static_cast<std::uint8_t>(bytes[25]);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
    ADD_FAILURE() << file << ": " << image.message;
    return out;
  }
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.paletteEntries = static_cast<int>(image.colormap_entries);
  image.format = PNG_FORMAT_RGBA;
  out.rgba.assign(PNG_IMAGE_SIZE(image), 0);
  if (png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) == 0) {
    ADD_FAILURE() << file << ": " << image.message;
    out.rgba.clear();
  }
  return out;
}

struct Expected {
  const char* file;
  int width;
  int height;
  bool indexed;  // else RGBA
};

constexpr Expected kBitmaps[] = {
    {"200_main_off.png", 452, 696, true},
    {"200_main_on.png", 452, 696, true},
    {"100_main_off.png", 226, 348, true},
    {"100_main_on.png", 226, 348, true},
    {"200_trelvo_off.png", 522, 424, true},
    {"200_trelvo_on.png", 522, 424, true},
    {"100_trelvo_off.png", 261, 212, true},
    {"100_trelvo_on.png", 261, 212, true},
    {"200_loopback_off.png", 314, 322, true},
    {"200_loopback_on.png", 314, 322, true},
    {"100_loopback_off.png", 157, 161, true},
    {"100_loopback_on.png", 157, 161, true},
    {"200_knob_off.png", 22, 33, true},
    {"200_knob_on.png", 22, 33, true},
    {"100_knob_off.png", 11, 17, true},
    {"100_knob_on.png", 11, 17, true},
    {"about.png", 534, 212, true},
    {"qen.png", 256, 256, false},
};

TEST(PanelBitmaps, HaveTheirSizesAndFormats) {
  for (const Expected& e : kBitmaps) {
    SCOPED_TRACE(e.file);
    const Bitmap b = Read(kResources / e.file);
    EXPECT_EQ(b.width, e.width);
    EXPECT_EQ(b.height, e.height);
    EXPECT_EQ(b.bitDepth, 8);
    if (e.indexed) {
      EXPECT_EQ(b.colourType, PNG_COLOR_TYPE_PALETTE);
      EXPECT_GT(b.paletteEntries, 0);
      EXPECT_LE(b.paletteEntries, 256);
    } else {
      EXPECT_EQ(b.colourType, PNG_COLOR_TYPE_RGBA);
    }
  }
}

TEST(PanelBitmaps, TheIconIsATileOnATransparentGround) {
  const Bitmap icon = Read(kResources / "qen.png");
  ASSERT_EQ(icon.width, ruvo::artwork::kIconSize);
  EXPECT_EQ(icon.At(0, 0)[3], 0) << "the corner is outside the tile";
  EXPECT_EQ(icon.At(128, 40)[3], 255) << "the tile is opaque";
}

struct Screen {
  const char* unlit;
  const char* lit;
  std::vector<Control> controls;
};

std::vector<Control> Halved(std::span<const Control> controls) {
  std::vector<Control> out;
  for (const Control& c : controls) {
    out.push_back({c.name, HalfSize(c.rect)});
  }
  return out;
}

std::vector<Screen> Screens() {
  namespace aw = ruvo::artwork;
  return {
      {"200_main_off.png", "200_main_on.png", {aw::mixer::kLit.begin(), aw::mixer::kLit.end()}},
      {"100_main_off.png", "100_main_on.png", Halved(aw::mixer::kLit)},
      {"200_trelvo_off.png", "200_trelvo_on.png", {aw::routing::kLit.begin(), aw::routing::kLit.end()}},
      {"100_trelvo_off.png", "100_trelvo_on.png", Halved(aw::routing::kLit)},
      {"200_loopback_off.png", "200_loopback_on.png", {aw::loopback::kLit.begin(), aw::loopback::kLit.end()}},
      {"100_loopback_off.png", "100_loopback_on.png", Halved(aw::loopback::kLit)},
  };
}

// Crops of the two versions at any rectangle show the same panel, except where a control lights up.
TEST(PanelBitmaps, UnlitAndLitDifferOnlyInsideTheControls) {
  for (const Screen& s : Screens()) {
    SCOPED_TRACE(s.lit);
    const Bitmap unlit = Read(kResources / s.unlit);
    const Bitmap lit = Read(kResources / s.lit);
    ASSERT_EQ(unlit.width, lit.width);
    ASSERT_EQ(unlit.height, lit.height);
    int outsideDiffers = 0;
    for (int y = 0; y < lit.height; ++y) {
      for (int x = 0; x < lit.width; ++x) {
        const bool inControl =
            std::any_of(s.controls.begin(), s.controls.end(), [&](const Control& c) { return c.rect.Contains(x, y); });
        if (!inControl && !unlit.SamePixel(lit, x, y)) {
          ++outsideDiffers;
        }
      }
    }
    EXPECT_EQ(outsideDiffers, 0) << "pixels outside every control differ between the two versions";
  }
}

// A crop of a control must show its lit state: a good part of its rectangle changes.
TEST(PanelBitmaps, EveryControlLightsUp) {
  for (const Screen& s : Screens()) {
    const Bitmap unlit = Read(kResources / s.unlit);
    const Bitmap lit = Read(kResources / s.lit);
    ASSERT_EQ(unlit.rgba.size(), lit.rgba.size()) << s.lit;
    for (const Control& c : s.controls) {
      int differs = 0;
      for (int y = c.rect.y; y < c.rect.Bottom(); ++y) {
        for (int x = c.rect.x; x < c.rect.Right(); ++x) {
          differs += unlit.SamePixel(lit, x, y) ? 0 : 1;
        }
      }
      EXPECT_GE(differs * 4, c.rect.w * c.rect.h) << s.lit << ": " << c.name << " at " << c.rect.x << "," << c.rect.y
                                                  << " changes in only " << differs << " pixels";
    }
  }
}

// The mixer window cuts the first meter's column and shows it for all four meters.
TEST(PanelBitmaps, TheFourMeterColumnsAreOnePicture) {
  namespace mixer = ruvo::artwork::mixer;
  for (const char* file : {"200_main_off.png", "200_main_on.png"}) {
    SCOPED_TRACE(file);
    const Bitmap b = Read(kResources / file);
    ASSERT_EQ(b.width, mixer::kWidth);
    const Rect first = mixer::kMeterInLeft;
    for (Rect other : {mixer::kMeterInRight, mixer::kMeterOutLeft, mixer::kMeterOutRight}) {
      ASSERT_EQ(other.w, first.w);
      ASSERT_EQ(other.h, first.h);
      int differs = 0;
      for (int y = 0; y < first.h; ++y) {
        for (int x = 0; x < first.w; ++x) {
          differs += std::equal(b.At(first.x + x, first.y + y), b.At(first.x + x, first.y + y) + 4,
                                b.At(other.x + x, other.y + y))
                         ? 0
                         : 1;
        }
      }
      EXPECT_EQ(differs, 0) << "meter at " << other.x << "," << other.y;
    }
  }
}

// The About box writes its version in mid grey at this place: the bitmap keeps it dark and empty.
TEST(PanelBitmaps, TheAboutBoxLeavesRoomForTheVersion) {
  const Bitmap about = Read(kResources / "about.png");
  const Rect box = ruvo::artwork::about::kVersionText;
  ASSERT_EQ(about.width, ruvo::artwork::about::kWidth);
  int brightest = 0;
  for (int y = box.y; y < box.Bottom(); ++y) {
    for (int x = box.x; x < box.Right(); ++x) {
      const std::uint8_t* p = about.At(x, y);
      brightest = std::max({brightest, static_cast<int>(p[0]), static_cast<int>(p[1]), static_cast<int>(p[2])});
    }
  }
  EXPECT_LT(brightest, 0x60) << "the version text (0x808080) would not stand out";
}

#ifdef RUVOKEL_ARTWORK
// The committed files are what the generator draws, as long as it draws with the libraries and fonts they
// were drawn with (tools/artwork/drawn-with.txt): other versions may place an anti-aliased edge differently.
TEST(PanelBitmaps, TheGeneratorRedrawsTheCommittedFiles) {
  const testsupport::ProgramRun versions = testsupport::RunProgram(RUVOKEL_ARTWORK, "--versions");
  ASSERT_EQ(versions.exitCode, 0) << versions.output;
  if (versions.output != Bytes(RUVO_ARTWORK_DRAWN_WITH)) {
    GTEST_SKIP() << "this machine draws with other versions than the committed files:\n" << versions.output;
  }
  const std::filesystem::path out = std::filesystem::path(testing::TempDir()) / "ruvo-artwork-redraw";
  std::filesystem::remove_all(out);
  const testsupport::ProgramRun run = testsupport::RunProgram(RUVOKEL_ARTWORK, "--out " + out.string());
  ASSERT_EQ(run.exitCode, 0) << run.output;
  for (const Expected& e : kBitmaps) {
    EXPECT_TRUE(Bytes(out / e.file) == Bytes(kResources / e.file))
        << e.file << " differs from its redrawing: run ./ruvo artwork and commit panel/resources/";
  }
  std::filesystem::remove_all(out);
}

TEST(ArtworkGenerator, RefusesACommandLineWithoutAFolder) {
  const testsupport::ProgramRun run = testsupport::RunProgram(RUVOKEL_ARTWORK, "");
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.output.find("--out"), std::string::npos) << run.output;
}
#endif

}  // namespace
