// The layer's records as this build lays them out, 64-bit or 32-bit: the ControlRequest is the
// same 136 bytes in both, the NotifyBlock is the build's OVERLAPPED followed by it, an address
// goes into a record zero-extended, and the detail record's size field is the build's own.
#include <gtest/gtest.h>

#include <cstring>

#include "notify_block.h"
#include "record.h"
#include "setupapi.h"

namespace {

using ruvo::devicelink::NotifyBlock;

constexpr bool k64 = sizeof(void*) == 8;

TEST(Layout, NotifyBlockIsTheBuildsOverlappedThenTheRecord) {
  struct Case {
    const char* name;
    size_t actual;
    size_t expected;
  };
  const Case cases[] = {
      {"OVERLAPPED", sizeof(OVERLAPPED), k64 ? 32u : 20u},
      {"hEvent offset", offsetof(OVERLAPPED, hEvent), k64 ? 24u : 16u},
      {"ControlRequest", sizeof(ControlRequest), 136},
      {"NotifyBlock", sizeof(NotifyBlock), k64 ? 168u : 156u},
      {"overlapped offset", offsetof(NotifyBlock, overlapped), 0},
      {"request offset", offsetof(NotifyBlock, request), k64 ? 32u : 20u},
      // What OpenDevices writes into the detail record's size field (the description's 5 for
      // 32-bit code is refused by SetupDi).
      {"detail size field", sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W), k64 ? 8u : 6u},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.actual, c.expected) << c.name;
  NotifyBlock block{};
  EXPECT_EQ(ruvo::devicelink::NotifyBlockOf(&block.overlapped), &block);
}

TEST(Layout, AddressesGoIntoRecordsZeroExtended) {
  const auto high = static_cast<uintptr_t>(k64 ? 0xFFFF800012345678ULL : 0x80001234UL);
  EXPECT_EQ(ruvo::devicelink::detail::ClientAddress(reinterpret_cast<const void*>(high)), uint64_t{high});
}

TEST(Layout, NewRequestIsZeroButClassAndCommand) {
  const ControlRequest request = ruvo::devicelink::detail::NewRequest(REQ_CLASS_DEVICE, DEVICE_GET_BUFFER_SIZE);
  unsigned char expected[sizeof(ControlRequest)] = {};
  expected[0x00] = REQ_CLASS_DEVICE;
  expected[0x08] = DEVICE_GET_BUFFER_SIZE;
  EXPECT_EQ(std::memcmp(&request, expected, sizeof expected), 0);
}

}  // namespace
