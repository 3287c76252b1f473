// Writing the generated pictures as PNG files: an indexed picture with its palette (and one fully
// transparent entry when a picture has transparent pixels), or straight RGBA. No time stamp or other
// varying chunk goes into a file, so the same picture always gives the same bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ruvo::artwork {

struct PaletteEntry {
  std::uint8_t r;
  std::uint8_t g;
  std::uint8_t b;
};

struct IndexedPicture {
  int width = 0;
  int height = 0;
  std::vector<PaletteEntry> palette;  // at most 256 entries
  int transparentIndex = -1;          // entry written as fully transparent, or -1
  std::vector<std::uint8_t> indices;  // width * height, row by row
};

struct RgbaPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // 4 bytes a pixel, not premultiplied
};

// Both return an empty string on success, else what went wrong.
std::string WritePng(const std::filesystem::path& file, const IndexedPicture& picture);
std::string WritePng(const std::filesystem::path& file, const RgbaPicture& picture);

}  // namespace ruvo::artwork
