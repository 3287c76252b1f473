/*
 * Writes pictures as 8-bit PNG files through libpng, palette-indexed or RGBA. Each WritePng
 * overload picks the colour type and bytes per pixel; Write opens the file, points a row table
 * into the packed pixel buffer, turns the palette and transparent index into libpng's PLTE and
 * tRNS arrays, and WriteRows runs libpng. Every failure comes back as a message string, empty on
 * success.
 */
#include "png_file.h"

#include <png.h>

#include <cstdio>
#include <memory>

namespace ruvo::artwork {
namespace {

// Deleter that closes the file on every return from Write.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// libpng reports errors through longjmp: nothing with a destructor lives in this function, the caller
// owns the rows and the palette.
std::string WriteRows(std::FILE* f, int width, int height, int colourType, const std::vector<png_color>& palette,
                      const std::vector<png_byte>& alpha, const std::vector<png_bytep>& rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) {
    return "libpng could not start a writer";
  }
  png_infop info = png_create_info_struct(png);
  // A libpng error longjmps back here; the structs are freed and an error is returned instead of
  // continuing.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return "libpng failed while writing";
  }
  png_init_io(png, f);
  // Maximum zlib compression; it changes only the file size, not the pixels.
  png_set_compression_level(png, 9);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, colourType,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!palette.empty()) {
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  }
  if (!alpha.empty()) {
    // Entries past the end of the alpha list count as opaque, so the list need only reach the
    // transparent index.
    png_set_tRNS(png, info, alpha.data(), static_cast<int>(alpha.size()), nullptr);
  }
  png_write_info(png, info);
  png_write_image(png, const_cast<png_bytepp>(rows.data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return {};
}

std::string Write(const std::filesystem::path& file, int width, int height, int colourType,
                  const IndexedPicture* indexed, const std::uint8_t* pixels, int bytesPerPixel) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(file.c_str(), "wb"));
  if (!f) {
    return "cannot create " + file.string() + ": check that the folder exists and is writable";
  }
  std::vector<png_bytep> rows(static_cast<size_t>(height));
  // Rows are width × bytesPerPixel apart, so the buffer must be tightly packed: a 100-wide RGBA
  // picture has rows 400 bytes apart.
  for (int y = 0; y < height; ++y) {
    rows[static_cast<size_t>(y)] =
        const_cast<png_bytep>(pixels + static_cast<size_t>(y) * static_cast<size_t>(width) * bytesPerPixel);
  }
  std::vector<png_color> palette;
  std::vector<png_byte> alpha;
  if (indexed != nullptr) {
    for (const PaletteEntry& e : indexed->palette) {
      palette.push_back({e.r, e.g, e.b});
    }
    if (indexed->transparentIndex >= 0) {
      // For transparent index 0 this gives the single value {0}; for index 3 it gives {255, 255,
      // 255, 0}.
      alpha.assign(static_cast<size_t>(indexed->transparentIndex) + 1, 255);
      alpha.back() = 0;
    }
  }
  std::string error = WriteRows(f.get(), width, height, colourType, palette, alpha, rows);
  // Flushing reports write failures still held in stdio's buffer before the closer runs.
  if (error.empty() && std::fflush(f.get()) != 0) {
    error = "cannot write " + file.string();
  }
  return error.empty() ? error : error + " (" + file.string() + ")";
}

}  // namespace

std::string WritePng(const std::filesystem::path& file, const IndexedPicture& picture) {
  // A PNG palette holds 1 to 256 entries, one for each possible 8-bit index.
  if (picture.palette.empty() || picture.palette.size() > 256) {
    return "a palette needs 1 to 256 entries";
  }
  return Write(file, picture.width, picture.height, PNG_COLOR_TYPE_PALETTE, &picture, picture.indices.data(), 1);
}

std::string WritePng(const std::filesystem::path& file, const RgbaPicture& picture) {
  return Write(file, picture.width, picture.height, PNG_COLOR_TYPE_RGBA, nullptr, picture.rgba.data(), 4);
}

}  // namespace ruvo::artwork
