// Device interface enumeration as the product's device access layer does it: SetupDi sets and the
// configuration manager's lists find the USB driver's interface only while the device is plugged
// in, and the detail call keeps the documented size rules.
#include <cstddef>
#include <vector>

#include "cfgmgr32.h"
#include "setupapi.h"
#include "win32_fixture.h"

namespace win32test {
namespace {

// The interface class every enumeration here asks for, returned by value so that each caller has
// its own GUID to pass by address.
GUID InterfaceClass() { return GUID_RUVOKELM_INTERFACE; }

// The paths SetupDi lists for the class: enumeration to ERROR_NO_MORE_ITEMS, detail of each.
std::vector<std::u16string> SetupDiPaths(DWORD flags) {
  const GUID guid = InterfaceClass();
  // The caller's flags pick which interfaces the set holds. The set must be released with
  // SetupDiDestroyDeviceInfoList once the paths are copied out.
  HDEVINFO set = SetupDiGetClassDevsW(&guid, nullptr, nullptr, flags);
  EXPECT_NE(set, INVALID_HANDLE_VALUE);
  std::vector<std::u16string> paths;
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  // Indices count up from 0 and the loop stops at the first failure. The check after the loop
  // expects that failure to be ERROR_NO_MORE_ITEMS, so an error partway through the list shows
  // there. The same data record is reused, and its cbSize stays set.
  for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &guid, i, &data); ++i) {
    DWORD required = 0;
    // Without a buffer, the detail call only reports the needed byte count in required, and it
    // must fail while doing so.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr));
    // A byte buffer of exactly the reported size: DevicePath runs past the declared struct, so the
    // record is laid over raw bytes rather than declared on its own.
    std::vector<std::byte> buffer(required);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    // cbSize is the fixed header size, not the buffer length. DetailRules shows that giving the
    // buffer length here fails with ERROR_INVALID_USER_BUFFER.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr));
    // The path is copied up to its NUL, so it stays valid after the set is destroyed.
    paths.emplace_back(detail->DevicePath);
  }
  // This holds for an empty set too: the first enumeration call is the one that fails.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  return paths;
}

// The configuration manager's list, split at its NULs.
std::vector<std::u16string> CmPaths(ULONG flags) {
  GUID guid = InterfaceClass();
  ULONG length = 0;
  // The length is counted in WCHARs and takes in every path's NUL plus the list's closing NUL.
  EXPECT_EQ(CM_Get_Device_Interface_List_SizeW(&length, &guid, nullptr, flags), static_cast<CONFIGRET>(CR_SUCCESS));
  // The buffer is prefilled with 'x' rather than zeros, so the check on its last element proves
  // the call itself wrote the closing NUL.
  std::vector<WCHAR> list(length, u'x');
  EXPECT_EQ(CM_Get_Device_Interface_ListW(&guid, nullptr, list.data(), length, flags),
            static_cast<CONFIGRET>(CR_SUCCESS));
  // With no interfaces the list is that single NUL, length 1, and the loop below adds nothing.
  EXPECT_EQ(list.back(), 0) << "the list ends in an empty string";
  std::vector<std::u16string> paths;
  // Each step moves past the path just added and its NUL. For example, "A\0BC\0\0" gives "A"
  // (advance 2), then "BC" (advance 3), and stops at the closing empty string.
  for (const WCHAR* at = list.data(); *at != 0; at += paths.back().size() + 1)
    paths.emplace_back(at);
  return paths;
}

class Enumeration : public Win32Machine {};

// The stages run in order on one machine, so the last stage checks that the interface comes back
// after a removal.
TEST_F(Enumeration, InterfaceIsListedOnlyWhileTheDeviceIsPluggedIn) {
  struct Stage {
    const char* name;
    bool plugged;
  };
  for (const Stage stage : {Stage{"plugged", true}, Stage{"unplugged", false}, Stage{"plugged again", true}}) {
    std::string error;
    // The device is plugged only when it is not already in, so the first stage does not plug
    // twice. The error string receives the reason on failure.
    if (stage.plugged && !Machine().Plugged()) {
      ASSERT_TRUE(Machine().Plug(&error)) << error;
    }
    if (!stage.plugged)
      Machine().Unplug();
    // Both lists are limited to present interfaces, so an unplugged device must drop out of each.
    const std::vector<std::u16string> setupDi = SetupDiPaths(DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    const std::vector<std::u16string> cm = CmPaths(CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
    // This is ASSERT rather than EXPECT because setupDi[0] is read below.
    ASSERT_EQ(setupDi.size(), stage.plugged ? 1u : 0u) << stage.name;
    // The two interfaces must report the same paths in the same order.
    EXPECT_EQ(cm, setupDi) << stage.name;
    if (stage.plugged) {
      // rfind from position 0 returning 0 is a prefix check.
      EXPECT_EQ(setupDi[0].rfind(u"\\\\?\\USB#", 0), 0u) << "a user-mode path";
    }
    // Registered once, the interface stays known to the class while the device is away.
    EXPECT_EQ(CmPaths(CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES).size(), 1u) << stage.name;
  }
}

// One detail call: whether a buffer is passed, the cbSize written into it, how far the passed size
// strays from required, and the result and last error expected.
struct DetailCase {
  const char* name;
  bool withBuffer;
  DWORD cbSize;
  int sizeFromRequired;  // buffer size: required + this
  BOOL expected;
  DWORD error;
};

class DetailRules : public Win32Machine, public ::testing::WithParamInterface<DetailCase> {};

TEST_P(DetailRules, SizeAndCbSizeAreChecked) {
  const DetailCase& c = GetParam();
  const GUID guid = InterfaceClass();
  HDEVINFO set = SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &guid, 0, &data));
  DWORD required = 0;
  // A size query on the first (only) interface, which must fail with ERROR_INSUFFICIENT_BUFFER and
  // fill required.
  ASSERT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  const std::u16string path = InterfacePath();
  // The needed size is the header up to DevicePath plus the path and its NUL in WCHARs. DevicePath
  // follows a DWORD, so a 60-character path needs 4 + 61 * 2 = 126 bytes.
  ASSERT_EQ(required, offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + (path.size() + 1) * sizeof(WCHAR));

  // The buffer has 16 spare bytes so that the larger_buffer case (+16) stays inside the
  // allocation. Only the size passed to the call varies between cases.
  std::vector<std::byte> buffer(required + 16);
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
  detail->cbSize = c.cbSize;
  // The last error is cleared so that the success cases can expect 0.
  SetLastError(0);
  // The size goes through int so that a negative offset subtracts. one_character_short passes
  // required - 2, one WCHAR too few.
  const BOOL result = SetupDiGetDeviceInterfaceDetailW(
      set, &data, c.withBuffer ? detail : nullptr, static_cast<DWORD>(static_cast<int>(required) + c.sizeFromRequired),
      nullptr, nullptr);
  EXPECT_EQ(result, c.expected);
  EXPECT_EQ(GetLastError(), c.error);
  // DevicePath is only compared when the call succeeded.
  if (result) {
    EXPECT_EQ(std::u16string(detail->DevicePath), path);
  }
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

// sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) is 8 in 64-bit programs (6 in 32-bit ones).
INSTANTIATE_TEST_SUITE_P(
    Cases, DetailRules,
    ::testing::Values(DetailCase{"exact_size", true, 8, 0, TRUE, 0}, DetailCase{"larger_buffer", true, 8, 16, TRUE, 0},
                      DetailCase{"one_character_short", true, 8, -2, FALSE, ERROR_INSUFFICIENT_BUFFER},
                      DetailCase{"cbSize_of_32_bit", true, 6, 0, FALSE, ERROR_INVALID_USER_BUFFER},
                      DetailCase{"cbSize_of_whole_buffer", true, 80, 0, FALSE, ERROR_INVALID_USER_BUFFER},
                      DetailCase{"size_without_buffer", false, 8, 0, FALSE, ERROR_INVALID_PARAMETER}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(Enumeration, InterfaceDataIsCheckedAndSetsAreHandles) {
  const GUID guid = InterfaceClass();
  HDEVINFO set = SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVICE_INTERFACE_DATA data{};
  // A cbSize four bytes under the record's size must be refused before anything is enumerated.
  data.cbSize = sizeof data - 4;
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &guid, 0, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
  data.cbSize = sizeof data;
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &guid, 0, &data));
  // SPINT_ACTIVE is expected because the fixture's device is present.
  EXPECT_EQ(data.Flags & SPINT_ACTIVE, static_cast<DWORD>(SPINT_ACTIVE));
  EXPECT_TRUE(IsEqualGUID(data.InterfaceClassGuid, guid));
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  std::vector<std::byte> buffer(512);
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  // The last argument asks for the owning device's SP_DEVINFO_DATA, whose DevInst must come back
  // non-zero.
  ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, 512, nullptr, &device));
  EXPECT_NE(device.DevInst, 0u);
  // Index 1 is one past the single interface.
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &guid, 1, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  // Destroying the set a second time fails like any stale handle.
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Enumeration, ConfigurationManagerListRefusesASmallBuffer) {
  GUID guid = InterfaceClass();
  ULONG length = 0;
  ASSERT_EQ(CM_Get_Device_Interface_List_SizeW(&length, &guid, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
            static_cast<CONFIGRET>(CR_SUCCESS));
  // The length is the path, its NUL and the list's closing NUL, so a 50-character path gives 52.
  EXPECT_EQ(length, InterfacePath().size() + 2) << "the path, its NUL and the list's";
  std::vector<WCHAR> list(length);
  // One WCHAR short must be refused with CR_BUFFER_SMALL rather than a truncated list.
  EXPECT_EQ(
      CM_Get_Device_Interface_ListW(&guid, nullptr, list.data(), length - 1, CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
      static_cast<CONFIGRET>(CR_BUFFER_SMALL));
  // A flag bit the call does not accept.
  EXPECT_EQ(CM_Get_Device_Interface_ListW(&guid, nullptr, list.data(), length, 0x8),
            static_cast<CONFIGRET>(CR_INVALID_FLAG));
  // A null length pointer is reported, not written through.
  EXPECT_EQ(CM_Get_Device_Interface_List_SizeW(nullptr, &guid, nullptr, 0), static_cast<CONFIGRET>(CR_INVALID_POINTER));
}

}  // namespace
}  // namespace win32test
