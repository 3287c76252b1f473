// Counted strings, bounded formatting with the Windows rules, and the debug log.
#include "kernel_fixture.h"
#include "ntstrsafe.h"

namespace {

using StringsTest = KernelTest;

TEST_F(StringsTest, IdentifierFormatsOfTheDrivers) {
  WCHAR text[64];
  ASSERT_EQ(RtlStringCchPrintfW(text, 64, RUVO_WSTR("%ws\\%ws_%02d"), RUVO_WSTR("QEN"), RUVO_WSTR("RUVOKELM"), 1),
            STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"QEN\\RUVOKELM_01");
  ASSERT_EQ(RtlStringCbPrintfW(text, sizeof text, RUVO_WSTR("%ws%02d"), RUVO_WSTR("QEN\\RUVOKELM_"), 1),
            STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"QEN\\RUVOKELM_01");
  ASSERT_EQ(RtlStringCchPrintfW(text, 64, RUVO_WSTR("%04d"), 1), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"0001");
  ASSERT_EQ(RtlStringCchPrintfW(text, 64, RUVO_WSTR("%ls%d"), RUVO_WSTR("TopologySpeaker"), 3), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"TopologySpeaker3");
  ASSERT_EQ(RtlStringCchPrintfW(text, 64, RUVO_WSTR("%s|%hs|%-4d|%x|%lu"), RUVO_WSTR("w"), "n", 7, 255u, 4000000000u),
            STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"w|n|7   |ff|4000000000");
}

TEST_F(StringsTest, TruncationIsReportedAndTerminated) {
  WCHAR text[5];
  EXPECT_EQ(RtlStringCchPrintfW(text, 5, RUVO_WSTR("%04d%d"), 12, 345), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(std::u16string(text), u"0012");
  EXPECT_EQ(RtlStringCchPrintfW(text, 0, RUVO_WSTR("x")), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RtlStringCchCopyW(text, 5, RUVO_WSTR("abcdef")), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(std::u16string(text), u"abcd");
  size_t length = 0;
  EXPECT_EQ(RtlStringCbLengthW(text, sizeof text, &length), STATUS_SUCCESS);
  EXPECT_EQ(length, 8u);
}

TEST_F(StringsTest, UnicodeStringsCompareAndAppend) {
  UNICODE_STRING a;
  UNICODE_STRING b;
  RtlInitUnicodeString(&a, RUVO_WSTR("\\Device\\Ruvo"));
  RtlInitUnicodeString(&b, RUVO_WSTR("\\DEVICE\\ruvo"));
  EXPECT_EQ(a.Length, 24u);
  EXPECT_EQ(a.MaximumLength, 26u);
  EXPECT_TRUE(RtlEqualUnicodeString(&a, &b, TRUE));
  EXPECT_FALSE(RtlEqualUnicodeString(&a, &b, FALSE));
  WCHAR storage[8];
  UNICODE_STRING c{0, sizeof storage, storage};
  EXPECT_EQ(RtlAppendUnicodeToString(&c, RUVO_WSTR("abc")), STATUS_SUCCESS);
  EXPECT_EQ(RtlAppendUnicodeStringToString(&c, &a), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(c.Length, 6u);
  static const GUID guid = {0xB3EF9474, 0x7407, 0x4116, {0x95, 0x2C, 0xFF, 0x92, 0x10, 0xAF, 0x14, 0x74}};
  UNICODE_STRING text;
  ASSERT_EQ(RtlStringFromGUID(guid, &text), STATUS_SUCCESS);
  GUID back{};
  EXPECT_EQ(RtlGUIDFromString(&text, &back), STATUS_SUCCESS);
  EXPECT_TRUE(IsEqualGUID(guid, back));
  RtlFreeUnicodeString(&text);
}

TEST_F(StringsTest, DebugPrintGoesToTheLogWithComponentAndLevel) {
  ntemu::ClearDebugLog();
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, RUVO_WSTR("Speaker"));
  DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "failed MmMapLockedPagesSpecifyCache %X\n",
             static_cast<unsigned>(STATUS_INSUFFICIENT_RESOURCES));
  KdPrintEx((DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "%ws %wZ %lu %I64d %p\n", RUVO_WSTR("wide"), &name, 42u, 1LL << 40,
             reinterpret_cast<void*>(0x1234)));
  DbgPrint("plain %s\n", "text");
  const auto entries = ntemu::DebugLogEntries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].component, static_cast<unsigned>(DPFLTR_IHVAUDIO_ID));
  EXPECT_EQ(entries[0].level, static_cast<unsigned>(DPFLTR_ERROR_LEVEL));
  EXPECT_EQ(entries[0].text, "failed MmMapLockedPagesSpecifyCache C000009A\n");
  EXPECT_EQ(entries[1].text, "wide Speaker 42 1099511627776 0000000000001234\n");
  EXPECT_EQ(entries[2].component, static_cast<unsigned>(DPFLTR_DEFAULT_ID));
  EXPECT_TRUE(ntemu::DebugLogContains("plain text"));
}

TEST_F(StringsTest, DriverEntryPrintedItsBanner) {
  EXPECT_TRUE(ntemu::DebugLogContains("bottom driver entry \\Driver\\RuvoBottom"));
}

}  // namespace
