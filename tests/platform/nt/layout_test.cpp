// Layouts and inline helpers of the kernel headers that driver code compiles against.
#include <gtest/gtest.h>

#include "ntddk.h"
#include "ntstrsafe.h"

namespace {

TEST(Layout, TypesHaveWindows64Sizes) {
  EXPECT_EQ(sizeof(ULONG), 4u);
  EXPECT_EQ(sizeof(ULONG_PTR), 8u);
  EXPECT_EQ(sizeof(UNICODE_STRING), 16u);
  EXPECT_EQ(sizeof(LIST_ENTRY), 16u);
  EXPECT_EQ(sizeof(IO_STACK_LOCATION), 72u);
  EXPECT_EQ(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.InputBufferLength), 16u);
  EXPECT_EQ(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode), 24u);
  EXPECT_EQ(offsetof(IO_STACK_LOCATION, DeviceObject), 40u);
  EXPECT_EQ(sizeof(IO_REMOVE_LOCK), 32u);
  EXPECT_EQ(sizeof(DEVICE_CAPABILITIES), 64u);
}

TEST(Layout, ControlCodesComposeAsOnWindows) {
  EXPECT_EQ(CTL_CODE(0x2A, 0xEEE, METHOD_BUFFERED, FILE_ANY_ACCESS), 0x2A3BB8u);
  EXPECT_EQ(CTL_CODE(0x2A, 0xEEA, METHOD_BUFFERED, FILE_ANY_ACCESS), 0x2A3BA8u);
  EXPECT_EQ(METHOD_FROM_CTL_CODE(0x2A3BBBu), static_cast<ULONG>(METHOD_NEITHER));
}

TEST(Layout, WideLiteralIsUtf16) {
  const WCHAR* text = RUVO_WSTR("Qen");
  EXPECT_EQ(text[0], u'Q');
  EXPECT_EQ(text[3], 0);
}

struct Item {
  ULONG value;
  LIST_ENTRY link;
};

TEST(Lists, InsertAndRemoveKeepOrder) {
  LIST_ENTRY head;
  InitializeListHead(&head);
  Item items[3] = {{1, {}}, {2, {}}, {3, {}}};
  InsertTailList(&head, &items[1].link);
  InsertTailList(&head, &items[2].link);
  InsertHeadList(&head, &items[0].link);
  ULONG order = 0;
  for (PLIST_ENTRY e = head.Flink; e != &head; e = e->Flink)
    order = order * 10 + CONTAINING_RECORD(e, Item, link)->value;
  EXPECT_EQ(order, 123u);
  EXPECT_FALSE(RemoveEntryList(&items[1].link));
  EXPECT_EQ(CONTAINING_RECORD(RemoveTailList(&head), Item, link)->value, 3u);
  EXPECT_EQ(CONTAINING_RECORD(RemoveHeadList(&head), Item, link)->value, 1u);
  EXPECT_TRUE(IsListEmpty(&head));
}

TEST(ListsDeathTest, CorruptLinkStopsAtOnce) {
  LIST_ENTRY head;
  InitializeListHead(&head);
  Item item{1, {}};
  InsertTailList(&head, &item.link);
  item.link.Blink = &item.link;  // corrupt the back link
  EXPECT_DEATH(RemoveEntryList(&item.link), "RUVO VERIFIER: corrupt list entry");
}

}  // namespace
