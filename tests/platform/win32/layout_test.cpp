// The records programs hand to the platform have Windows' layout for the target: 64-bit, or the
// 32-bit build (the panel is a 32-bit program).
#include <cstddef>

#include "dbt.h"
#include "setupapi.h"
#include "standalone_fixture.h"

namespace win32test {
namespace {

struct LayoutCase {
  const char* name;
  size_t size;
  size_t x64;
  size_t x86;
};

TEST(Layout, RecordsHaveTheTargetsSizes) {
  const LayoutCase cases[] = {
      {"ULONG_PTR", sizeof(ULONG_PTR), 8, 4},
      {"OVERLAPPED", sizeof(OVERLAPPED), 32, 20},
      {"SECURITY_ATTRIBUTES", sizeof(SECURITY_ATTRIBUTES), 24, 12},
      {"SP_DEVINFO_DATA", sizeof(SP_DEVINFO_DATA), 32, 28},
      {"SP_DEVICE_INTERFACE_DATA", sizeof(SP_DEVICE_INTERFACE_DATA), 32, 28},
      {"SP_DEVICE_INTERFACE_DETAIL_DATA_W", sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W), 8, 6},
      {"MSG", sizeof(MSG), 48, 28},
      {"WNDCLASSEXW", sizeof(WNDCLASSEXW), 80, 48},
      {"CREATESTRUCTW", sizeof(CREATESTRUCTW), 80, 48},
      {"DEV_BROADCAST_DEVICEINTERFACE_W", sizeof(DEV_BROADCAST_DEVICEINTERFACE_W), 32, 32},
      {"SHELLEXECUTEINFOW", sizeof(SHELLEXECUTEINFOW), 112, 60},
      {"dbcc_classguid offset", offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_classguid), 12, 12},
      {"SHELLEXECUTEINFOW.hProcess offset", offsetof(SHELLEXECUTEINFOW, hProcess), 104, 56},
  };
  const bool x64 = sizeof(void*) == 8;
  for (const LayoutCase& c : cases)
    EXPECT_EQ(c.size, x64 ? c.x64 : c.x86) << c.name;
}

}  // namespace
}  // namespace win32test
