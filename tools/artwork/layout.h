// Where each screen's controls sit in the large (reference) bitmaps of the control panel. The panel cuts
// these rectangles out of the unlit and the lit bitmap of a screen, so the generator draws every control
// that has a lit state inside its rectangle and nothing else differs between the two bitmaps. The tests
// read the same table. The small bitmaps are the large ones at half size (HalfSize below).
#pragma once

#include <array>
#include <span>

namespace ruvo::artwork {

struct Rect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  constexpr int Right() const { return x + w; }
  constexpr int Bottom() const { return y + h; }
  constexpr bool Contains(int px, int py) const { return px >= x && py >= y && px < Right() && py < Bottom(); }
};

struct Control {
  const char* name;
  Rect rect;
};

// The mixer window: the content is 452 by 696 (the menu bar is above it). The window places its
// controls by fractions of the content size; these are those fractions times the reference size,
// truncated as the window truncates them.
namespace mixer {
inline constexpr int kWidth = 452;
inline constexpr int kHeight = 696;
inline constexpr Rect kMuteIn{77, 513, 77, 44};
inline constexpr Rect kMuteOut{297, 513, 77, 44};
inline constexpr Rect kMeterInLeft{64, 144, 20, 287};
inline constexpr Rect kMeterInRight{151, 144, 20, 287};
inline constexpr Rect kMeterOutLeft{282, 144, 20, 287};
inline constexpr Rect kMeterOutRight{369, 144, 20, 287};
inline constexpr Rect kRecord{33, 625, 126, 34};
inline constexpr Rect kMonitorOut{290, 625, 126, 34};
// Drawn identically in both bitmaps: the controls draw over them.
inline constexpr Rect kInputGroup{89, 129, 56, 319};
inline constexpr Rect kOutputGroup{307, 129, 56, 319};
inline constexpr std::array<Rect, 4> kReadouts{
    {{34, 460, 81, 31}, {118, 460, 81, 31}, {253, 460, 81, 31}, {336, 460, 81, 31}}};
inline constexpr Rect kMonitorKnob{184, 600, 84, 84};
// A gain slider is 22 wide inside its group; the thumb (33 high) centres on the value, so the travel
// is the group height less one thumb radius (half the thumb width) at each end.
inline constexpr int kSliderWidth = 22;
inline constexpr int kSliderRightOffset = 34;
inline constexpr int kThumbRadius = 11;

inline constexpr std::array<Control, 8> kLit{{
    {"mute in", kMuteIn},
    {"mute out", kMuteOut},
    {"meter in left", kMeterInLeft},
    {"meter in right", kMeterInRight},
    {"meter out left", kMeterOutLeft},
    {"meter out right", kMeterOutRight},
    {"record", kRecord},
    {"monitor out", kMonitorOut},
}};
}  // namespace mixer

// The routing dialog: 522 by 424. Nodes are 18 by 18 on a grid of five columns and six rows.
namespace routing {
inline constexpr int kWidth = 522;
inline constexpr int kHeight = 424;
inline constexpr int kNodeSize = 18;
inline constexpr int kFirstRowY = 104;
inline constexpr int kRowPitch = 46;
inline constexpr int kRows = 6;
// Inputs, WDM/MME OUT, WDM/MME IN, ASIO OUT, ASIO IN.
inline constexpr std::array<int, 5> kColumnX{98, 194, 272, 368, 446};
inline constexpr Rect kMuteWdm{177, 60, 54, 38};
inline constexpr Rect kMuteAsio{351, 60, 54, 38};
inline constexpr Rect kMixSub{25, 382, 151, 34};
inline constexpr Rect kMixVirtual{190, 382, 151, 34};

constexpr Rect Node(int column, int row) {
  return {kColumnX[column], kFirstRowY + kRowPitch * row, kNodeSize, kNodeSize};
}

// The panel cuts its node dot (the hover image of every node) from the lit bitmap at the first node;
// every node is lit there, so any node gives the same dot.
inline constexpr Rect kNodeDot = Node(0, 0);

inline constexpr std::array<Control, 4> kButtons{{
    {"WDM/MME OUT", kMuteWdm},
    {"ASIO OUT", kMuteAsio},
    {"mix sub-monitor", kMixSub},
    {"mix virtual", kMixVirtual},
}};

constexpr std::array<Control, 4 + 5 * kRows> LitControls() {
  std::array<Control, 4 + 5 * kRows> all{};
  for (int i = 0; i < 4; ++i) {
    all[i] = kButtons[i];
  }
  for (int c = 0; c < 5; ++c) {
    for (int r = 0; r < kRows; ++r) {
      all[4 + c * kRows + r] = {"node", Node(c, r)};
    }
  }
  return all;
}
inline constexpr auto kLit = LitControls();
}  // namespace routing

// The loopback dialog: 314 by 322. The dialog places its two buttons and the line ends by fractions of
// its size; these are the reference pixels those fractions come from.
namespace loopback {
inline constexpr int kWidth = 314;
inline constexpr int kHeight = 322;
inline constexpr Rect kHardware{15, 98, 42, 42};
inline constexpr Rect kVirtual{15, 206, 42, 42};
struct Point {
  int x;
  int y;
};
inline constexpr std::array<Point, 4> kPlaybackAnchors{{{99, 97}, {99, 141}, {99, 205}, {99, 249}}};
inline constexpr std::array<Point, 2> kRecordingAnchors{{{267, 203}, {267, 248}}};
inline constexpr std::array<Control, 2> kLit{{{"hardware", kHardware}, {"virtual", kVirtual}}};
}  // namespace loopback

// The About box: 534 by 212, with the places the box puts its own widgets over the bitmap.
namespace about {
inline constexpr int kWidth = 534;
inline constexpr int kHeight = 212;
inline constexpr Rect kClose{109, 166, 41, 23};
inline constexpr Rect kWebAddress{59, 140, 138, 20};
inline constexpr Rect kVersionText{275, 186, 200, 20};
}  // namespace about

// The gain slider thumbs and the tray icon.
inline constexpr Rect kLargeThumb{0, 0, 22, 33};
inline constexpr Rect kSmallThumb{0, 0, 11, 17};
inline constexpr int kIconSize = 256;

// A rectangle of a large bitmap on its half-size companion: grown outward to whole pixels, so it holds
// everything the large rectangle holds.
constexpr Rect HalfSize(Rect r) {
  const int x0 = r.x / 2;
  const int y0 = r.y / 2;
  const int x1 = (r.Right() + 1) / 2;
  const int y1 = (r.Bottom() + 1) / 2;
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace ruvo::artwork
