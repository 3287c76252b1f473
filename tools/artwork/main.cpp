// ruvokel-artwork: draws the control panel's embedded bitmaps and writes them as PNG files.
#include <cairo.h>
#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "draw.h"
#include "palette.h"
#include "png_file.h"
#include "screens.h"

namespace ruvo::artwork {
namespace {

// kIndexed is quantized to the panel palette as opaque; kIndexedWithTransparency makes pixels
// under half alpha entry 0; kRgba is written as full unpremultiplied RGBA.
enum class Format { kIndexed, kIndexedWithTransparency, kRgba };

struct Output {
  const char* file;
  int width;
  int height;
  int referenceWidth;  // the size the drawing is made for; the picture scales it to width by height
  int referenceHeight;
  Format format;
  // Called with a context already scaled to the reference size, so it draws in reference pixels
  // whatever the output size.
  std::function<void(cairo_t*)> draw;
};

// Each half-size entry keeps the full size as its reference so Produce scales it down; for an odd
// reference width such as 455, width / 2 truncates to 227 and the scale becomes 227 / 455, not
// exactly 0.5.
std::vector<Output> Outputs() {
  // Binds a two-argument draw function and its lit flag by value into the one-argument callback
  // that Output expects.
  auto screen = [](void (*draw)(cairo_t*, bool), bool lit) { return [=](cairo_t* cr) { draw(cr, lit); }; };
  const int mw = mixer::kWidth;
  const int mh = mixer::kHeight;
  const int rw = routing::kWidth;
  const int rh = routing::kHeight;
  const int lw = loopback::kWidth;
  const int lh = loopback::kHeight;
  const int tw = kLargeThumb.w;
  const int th = kLargeThumb.h;
  return {
      {"200_main_off.png", mw, mh, mw, mh, Format::kIndexed, screen(DrawMixer, false)},
      {"200_main_on.png", mw, mh, mw, mh, Format::kIndexed, screen(DrawMixer, true)},
      {"100_main_off.png", mw / 2, mh / 2, mw, mh, Format::kIndexed, screen(DrawMixer, false)},
      {"100_main_on.png", mw / 2, mh / 2, mw, mh, Format::kIndexed, screen(DrawMixer, true)},
      {"200_trelvo_off.png", rw, rh, rw, rh, Format::kIndexed, screen(DrawRouting, false)},
      {"200_trelvo_on.png", rw, rh, rw, rh, Format::kIndexed, screen(DrawRouting, true)},
      {"100_trelvo_off.png", rw / 2, rh / 2, rw, rh, Format::kIndexed, screen(DrawRouting, false)},
      {"100_trelvo_on.png", rw / 2, rh / 2, rw, rh, Format::kIndexed, screen(DrawRouting, true)},
      {"200_loopback_off.png", lw, lh, lw, lh, Format::kIndexed, screen(DrawLoopback, false)},
      {"200_loopback_on.png", lw, lh, lw, lh, Format::kIndexed, screen(DrawLoopback, true)},
      {"100_loopback_off.png", lw / 2, lh / 2, lw, lh, Format::kIndexed, screen(DrawLoopback, false)},
      {"100_loopback_on.png", lw / 2, lh / 2, lw, lh, Format::kIndexed, screen(DrawLoopback, true)},
      {"200_knob_off.png", tw, th, tw, th, Format::kIndexedWithTransparency, screen(DrawThumb, false)},
      {"200_knob_on.png", tw, th, tw, th, Format::kIndexedWithTransparency, screen(DrawThumb, true)},
      {"100_knob_off.png", kSmallThumb.w, kSmallThumb.h, tw, th, Format::kIndexedWithTransparency,
       screen(DrawThumb, false)},
      {"100_knob_on.png", kSmallThumb.w, kSmallThumb.h, tw, th, Format::kIndexedWithTransparency,
       screen(DrawThumb, true)},
      {"about.png", about::kWidth, about::kHeight, about::kWidth, about::kHeight, Format::kIndexed, DrawAbout},
      {"qen.png", kIconSize, kIconSize, kIconSize, kIconSize, Format::kRgba, DrawIcon},
  };
}

// Renders one entry into an ARGB32 surface of the output size and writes it in its format; returns
// an empty string on success, else the error text.
std::string Produce(const Output& o, const std::filesystem::path& folder) {
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, o.width, o.height));
  Context cr(cairo_create(surface.get()));
  // X and y are scaled separately, so a size whose aspect differs from the reference size
  // stretches the drawing.
  cairo_scale(cr.get(), static_cast<double>(o.width) / o.referenceWidth,
              static_cast<double>(o.height) / o.referenceHeight);
  o.draw(cr.get());
  // A cairo error stays on the context, so one check after drawing catches any failure inside
  // draw.
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
    return std::string("cairo failed: ") + cairo_status_to_string(cairo_status(cr.get()));
  }
  // Pending drawing must reach the surface memory before its raw bytes are read.
  cairo_surface_flush(surface.get());
  const std::uint8_t* data = cairo_image_surface_get_data(surface.get());
  // Rows may be padded, so each row is found by stride, not by width × 4.
  const int stride = cairo_image_surface_get_stride(surface.get());
  const std::filesystem::path file = folder / o.file;
  if (o.format == Format::kRgba) {
    RgbaPicture picture{o.width, o.height, {}};
    picture.rgba.reserve(static_cast<size_t>(o.width) * o.height * 4);
    for (int y = 0; y < o.height; ++y) {
      // Each pixel is read as one native-order 32-bit word, so the shifts give A, R, G and B on
      // any byte order.
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<size_t>(y) * stride);
      for (int x = 0; x < o.width; ++x) {
        const std::uint32_t p = row[x];
        const std::uint32_t a = p >> 24;
        // Unpremultiplies with rounding: channel 64 at alpha 128 gives (16320 + 64) / 128 = 128;
        // alpha 0 gives 0.
        auto un = [a](std::uint32_t c) { return static_cast<std::uint8_t>(a == 0 ? 0 : (c * 255 + a / 2) / a); };
        picture.rgba.push_back(un((p >> 16) & 0xff));
        picture.rgba.push_back(un((p >> 8) & 0xff));
        picture.rgba.push_back(un(p & 0xff));
        picture.rgba.push_back(static_cast<std::uint8_t>(a));
      }
    }
    return WritePng(file, picture);
  }
  // Both indexed formats go through Quantize; only kIndexedWithTransparency keeps a transparent
  // entry.
  return WritePng(file, Quantize(data, o.width, o.height, stride, o.format == Format::kIndexedWithTransparency));
}

// Prints the help text to the given stream; --help sends it to stdout.
void Usage(std::FILE* to) {
  std::fprintf(to,
               "Usage: ruvokel-artwork --out FOLDER [--fonts FOLDER] [--only FILE]\n"
               "\n"
               "Draws the control panel's bitmaps (front panels of the mixer window, the routing and the\n"
               "loopback dialog, unlit and lit, at full and half size; the slider thumbs; the About box; the\n"
               "tray icon) and writes them as PNG files into FOLDER (indexed colour, the icon RGBA).\n"
               "\n"
               "  --out FOLDER     where to write the files (created if missing); the panel's copies are\n"
               "                   in panel/resources/ (./ruvo artwork regenerates them there)\n"
               "  --fonts FOLDER   where DejaVuSans.ttf, DejaVuSans-Bold.ttf and DejaVuSansCondensed-Bold.ttf\n"
               "                   are (default /usr/share/fonts/truetype/dejavu, from fonts-dejavu-core)\n"
               "  --only FILE      write only this file (e.g. 200_main_on.png)\n"
               "  --versions       print the versions of what the pictures' bytes depend on (cairo,\n"
               "                   FreeType, the font files, libpng, zlib) and write nothing\n"
               "  --help           show this text\n");
}

// Parses the options, then draws and writes the pictures; exit code 0 on success, 1 when fonts,
// the folder or a file fail, 2 for bad usage or an unknown --only name.
int Run(int argc, char** argv) {
  std::filesystem::path out;
  std::filesystem::path fonts = "/usr/share/fonts/truetype/dejavu";
  std::string only;
  bool versions = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but comes last falls through to the error branch, so a trailing
    // --out exits with 2; a repeated option keeps its last value.
    const bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      // --help wins at once, even when later arguments are bad.
      Usage(stdout);
      return 0;
    } else if (arg == "--out" && hasValue) {
      out = argv[++i];
    } else if (arg == "--fonts" && hasValue) {
      fonts = argv[++i];
    } else if (arg == "--versions") {
      versions = true;
    } else if (arg == "--only" && hasValue) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "ruvokel-artwork: unknown or incomplete option '%s' (see --help)\n", arg.c_str());
      return 2;
    }
  }
  // --versions needs no --out; it still prints when the fonts fail to load, but then exits with 1.
  if (versions) {
    const std::string error = LoadFonts(fonts);
    std::printf("cairo %s\n%s\nlibpng %s\nzlib %s\n", cairo_version_string(), FontVersions(fonts).c_str(),
                png_get_libpng_ver(nullptr), zlibVersion());
    ReleaseFonts();
    return error.empty() ? 0 : 1;
  }
  if (out.empty()) {
    std::fprintf(stderr, "ruvokel-artwork: --out FOLDER is required (see --help)\n");
    return 2;
  }
  std::error_code ec;
  // The error_code form does not throw, and an existing folder is not an error.
  std::filesystem::create_directories(out, ec);
  if (ec) {
    std::fprintf(stderr, "ruvokel-artwork: cannot create %s: %s\n", out.c_str(), ec.message().c_str());
    return 1;
  }
  // Fonts are loaded once before any drawing and released on every later path out.
  if (std::string error = LoadFonts(fonts); !error.empty()) {
    std::fprintf(stderr, "ruvokel-artwork: %s\n", error.c_str());
    ReleaseFonts();
    return 1;
  }
  const std::vector<Output> outputs = Outputs();
  int written = 0;
  int failed = 0;
  for (const Output& o : outputs) {
    // --only must match a file name exactly, e.g. 200_main_on.png.
    if (!only.empty() && only != o.file) {
      continue;
    }
    const std::string error = Produce(o, out);
    if (error.empty()) {
      ++written;
      // With --only the total shown is 1, else the size of the table.
      std::printf("ruvokel-artwork: [%d/%zu] %s (%d x %d)\n", written, only.empty() ? outputs.size() : size_t{1},
                  o.file, o.width, o.height);
    } else {
      ++failed;
      std::fprintf(stderr, "ruvokel-artwork: %s: %s\n", o.file, error.c_str());
    }
    // Flushing after each picture keeps progress lines in order with the errors on stderr.
    std::fflush(stdout);
  }
  ReleaseFonts();
  // The table is never empty, so nothing written and nothing failed means --only matched no entry.
  if (written == 0 && failed == 0) {
    std::fprintf(stderr, "ruvokel-artwork: no picture is called '%s' (see --help)\n", only.c_str());
    return 2;
  }
  // A failed picture does not stop the others; any failure makes the exit code 1.
  return failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace ruvo::artwork

int main(int argc, char** argv) { return ruvo::artwork::Run(argc, argv); }
