// The shared records as byte formats: defaults, positions and the routing repair rule.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "control_request.h"
#include "mixer_settings.h"
#include "status_block.h"

namespace {

void PutU32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

const uint8_t* BytesOf(const void* record) { return static_cast<const uint8_t*>(record); }

}  // namespace

TEST(MixerSettings, DefaultRecordByteForByte) {
  std::vector<uint8_t> expected(860, 0);
  PutU32(expected, 0x000, 48000);
  PutU32(expected, 0x004, 256);
  PutU32(expected, 0x008, 4);
  PutU32(expected, 0x070, 1);
  for (uint32_t c = 0; c < 6; ++c) {
    PutU32(expected, 0x0A0 + 4 * c, c);
  }
  PutU32(expected, 0x0B8, 1);

  MixerSettings settings;
  std::memset(&settings, 0xA5, sizeof(settings));  // defaults must overwrite every byte
  MixerSettingsSetDefaults(&settings);

  ASSERT_EQ(sizeof(settings), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(BytesOf(&settings)[i], expected[i]) << "byte " << i;
  }
}

TEST(MixerSettings, LastRoutingRecordEndsTheRecord) {
  MixerSettings settings;
  MixerSettingsSetDefaults(&settings);
  const uint8_t* base = BytesOf(&settings);
  const auto* record = BytesOf(&settings.routing[3][5]);
  EXPECT_EQ(record - base, 0x340);
  EXPECT_EQ(BytesOf(&settings.routing[3][5].reserved6) + 3 - base, 859);

  // A field written through the matrix lands where a peer reading raw bytes expects it.
  settings.routing[1][2].targetChannel = 0x01020304;
  const size_t offset = 0x0BC + (6 * 1 + 2) * 28 + 16;
  EXPECT_EQ(base[offset], 0x04);
  EXPECT_EQ(base[offset + 3], 0x01);
}

struct RepairCase {
  const char* name;
  RoutingRecord input;
  RoutingRecord expected;
  bool changed;
};

TEST(RoutingRecord, RepairRule) {
  const RepairCase cases[] = {
      {"valid record untouched", {1, 1, 3, 0, 5, 1, 0}, {1, 1, 3, 0, 5, 1, 0}, false},
      {"channel 7", {1, 1, 2, 9, 7, 1, 9}, {0, 1, 2, 9, 0, 1, 9}, true},
      {"negative channel", {1, 0, 1, 0, -1, 0, 0}, {0, 0, 1, 0, 0, 0, 0}, true},
      {"kind 4", {1, 0, 4, 0, 3, 0, 0}, {0, 0, 0, 0, 3, 0, 0}, true},
      {"negative kind", {1, 0, -2, 0, 2, 0, 0}, {0, 0, 0, 0, 2, 0, 0}, true},
      {"both out of range", {1, 1, 9, 0, 6, 1, 0}, {0, 1, 0, 0, 0, 1, 0}, true},
      {"disabled but bad", {0, 0, 0, 0, 100, 0, 0}, {0, 0, 0, 0, 0, 0, 0}, true},
  };
  for (const auto& c : cases) {
    RoutingRecord record = c.input;
    EXPECT_EQ(RoutingRecordRepair(&record), c.changed) << c.name;
    EXPECT_EQ(std::memcmp(&record, &c.expected, sizeof(record)), 0) << c.name;
  }
}

TEST(RoutingRecord, RepairWholeMatrix) {
  MixerSettings settings;
  MixerSettingsSetDefaults(&settings);
  settings.routing[0][1] = {1, 0, 2, 0, 7, 0, 0};
  settings.routing[3][5] = {1, 0, 5, 0, 1, 0, 0};
  settings.routing[2][0] = {1, 0, 0, 0, 4, 1, 0};
  EXPECT_EQ(MixerSettingsRepairRouting(&settings), 2u);
  EXPECT_EQ(settings.routing[0][1].routeEnabled, 0);
  EXPECT_EQ(settings.routing[3][5].targetKind, 0);
  EXPECT_EQ(settings.routing[2][0].routeEnabled, 1);
}

TEST(StatusBlock, PeakBytesArePackedWithoutGaps) {
  StatusBlock block;
  std::memset(&block, 0, sizeof(block));
  for (int c = 0; c < 6; ++c) {
    block.outputPeaks[c] = static_cast<uint8_t>(0x10 + c);
    block.inputPeaks[c] = static_cast<uint8_t>(0x20 + c);
  }
  const uint8_t* bytes = BytesOf(&block);
  EXPECT_EQ(bytes[0x20], 0x10);
  EXPECT_EQ(bytes[0x25], 0x15);  // output channel 6
  EXPECT_EQ(bytes[0x26], 0x20);  // input channel 1
  EXPECT_EQ(bytes[0x2B], 0x25);
  EXPECT_EQ(bytes[0x2C], 0);  // metersEnabled starts right after
}

TEST(ControlRequest, WideFieldsAreEightBytesOnEveryClient) {
  // A 32-bit client stores an address zero-extended; the driver must read the same bytes.
  ControlRequest request;
  std::memset(&request, 0, sizeof(request));
  request.resultPointer = 0x00000000DEADBEEFull;
  request.bufferKey = 0x1122334455667788ull;
  const uint8_t* bytes = BytesOf(&request);
  EXPECT_EQ(bytes[0x50], 0xEF);
  EXPECT_EQ(bytes[0x57], 0x00);
  EXPECT_EQ(bytes[0x70], 0x88);
  EXPECT_EQ(bytes[0x77], 0x11);

  // The notification reply shares its words with the status mapping fields.
  request.statusAddress = 0;
  request.missedCount = 3;
  request.timestamp = 0x0102030405060708ull;
  EXPECT_EQ(bytes[0x18], 3);
  EXPECT_EQ(bytes[0x20], 0x08);
  EXPECT_EQ(bytes[0x27], 0x01);
}
