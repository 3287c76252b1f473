// The device set against the USB driver on a machine: which interfaces OpenDevices keeps (a
// device answering the version query wrongly is closed and skipped), the slots of two devices and
// how device indexes map onto them, no second enumeration while the set holds devices, and the
// detail record's size field as SetupDi takes it.
#include <vector>

#include "device_set.h"
#include "devicelink_fixture.h"
#include "interface_classes.h"
#include "setupapi.h"

namespace devicelinktest {
namespace {

using ruvo::devicelink::DeviceSet;
using ruvo::devicelink::GUID_DEVINTERFACE_RUVOKELM_CONTROL;
using ruvo::devicelink::kMaxDevices;

class DeviceSetOnMachine : public DeviceLinkMachine {};

// The device whose driver answers the version query wrongly is plugged in first, a right one
// after it: only the second is kept, in slot 0, and the first one's handle was closed.
struct VersionCase {
  const char* name;
  ULONG answer;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class WrongVersion : public DeviceSetOnMachine, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(WrongVersion, DeviceIsClosedAndSkipped) {
  PlugWith(0, Filter{.versionAnswer = GetParam().answer});
  DeviceSet alone;
  EXPECT_EQ(alone.OpenDevices(GUID_DEVINTERFACE_RUVOKELM_CONTROL), 0) << "no matching device";
  for (int slot = 0; slot < kMaxDevices; ++slot)
    EXPECT_EQ(alone.Handle(slot), INVALID_HANDLE_VALUE) << slot;

  PlugWith(1);
  TakeEntries();
  DeviceSet set;
  ASSERT_EQ(set.OpenDevices(GUID_DEVINTERFACE_RUVOKELM_CONTROL), 1);
  EXPECT_EQ(set.Current(), 1);
  set.SelectDevice(0);
  EXPECT_EQ(set.Current(), 0);
  EXPECT_NE(set.GetBufferSize(), 0u) << "the kept handle is the right device's";
  const auto entries = TakeEntries();
  EXPECT_EQ(OpenFiles(entries, Machine().Pdo(0)), 0) << "the wrong one was opened and closed again";
  EXPECT_EQ(ControlRecords(entries, Machine().Pdo(0)).size(), 1u) << "asked for its version only";
  const auto kept = ControlRecords(entries, Machine().Pdo(1));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].command, DEVICE_GET_BUFFER_SIZE);
}

INSTANTIATE_TEST_SUITE_P(Answers, WrongVersion,
                         ::testing::Values(VersionCase{"fields_left_as_sent", kLeaveVersion},
                                           VersionCase{"major_2", kVersionTwoOne},
                                           VersionCase{"minor_0", kVersionOneZero},
                                           VersionCase{"request_failed", kFailVersion}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Device index k is slot count-1-k: the device accepted last is index 0; an index outside the
// set is the last slot. Each request goes to the device of the selected slot.
TEST_F(DeviceSetOnMachine, DeviceIndexesMapOntoSlotsInReverse) {
  PlugWith(0);
  PlugWith(1);
  DeviceSet set;
  ASSERT_EQ(set.OpenDevices(GUID_DEVINTERFACE_RUVOKELM_CONTROL), 2);
  EXPECT_EQ(set.Current(), 2) << "one past the last device accepted";
  struct Case {
    int index;
    int slot;
    size_t device;  // interface plugged first: 0
  };
  for (const Case c : {Case{0, 1, 1}, Case{1, 0, 0}, Case{5, 1, 1}, Case{-1, 1, 1}}) {
    set.SelectDevice(c.index);
    EXPECT_EQ(set.Current(), c.slot) << "index " << c.index;
    TakeEntries();
    set.GetBufferSize();
    const auto entries = TakeEntries();
    EXPECT_EQ(ControlRecords(entries, Machine().Pdo(c.device)).size(), 1u) << "index " << c.index;
    EXPECT_EQ(ControlRecords(entries).size(), 1u) << "index " << c.index;
  }
  set.CloseDevices();
  EXPECT_EQ(set.Count(), 0);
  EXPECT_EQ(set.Current(), 0);
  const auto entries = TakeEntries();
  EXPECT_EQ(OpenFiles(entries, Machine().Pdo(0)), -1) << "each handle closed once";
  EXPECT_EQ(OpenFiles(entries, Machine().Pdo(1)), -1) << "each handle closed once";
  EXPECT_EQ(set.Handle(0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(set.Handle(1), INVALID_HANDLE_VALUE);
}

TEST_F(DeviceSetOnMachine, SetHoldingDevicesDoesNotEnumerateAgainAnEmptyOneDoes) {
  PlugWith(0);
  DeviceSet set;
  ASSERT_EQ(set.OpenDevices(GUID_DEVINTERFACE_RUVOKELM_CONTROL), 1);
  const HANDLE first = set.Handle(0);
  PlugWith(1);
  TakeEntries();
  EXPECT_EQ(set.OpenDevices(GUID_DEVINTERFACE_RUVOKELM_CONTROL), 1);
  EXPECT_TRUE(TakeEntries().empty()) << "nothing opened, nothing asked";
  EXPECT_EQ(set.Handle(0), first);
  EXPECT_EQ(set.Handle(1), INVALID_HANDLE_VALUE);

  set.CloseDevices();
  EXPECT_EQ(set.OpenDevices(GUID_DEVINTERFACE_RUVOKELM_CONTROL), 2) << "an empty set enumerates again";
}

// The detail record's size field holds the size of its fixed part as this build lays it out
// (8 here, 6 in 32-bit code); SetupDi refuses anything else, so a 5 would find no device.
TEST_F(DeviceSetOnMachine, DetailSizeFieldIsTheBuildsFixedPart) {
  PlugWith(0);
  DeviceSet set;
  EXPECT_EQ(set.OpenDevices(GUID_DEVINTERFACE_RUVOKELM_CONTROL), 1);

  const GUID guid = GUID_DEVINTERFACE_RUVOKELM_CONTROL;
  HDEVINFO list = SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(list, INVALID_HANDLE_VALUE);
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(list, nullptr, &guid, 0, &data));
  DWORD required = 0;
  SetupDiGetDeviceInterfaceDetailW(list, &data, nullptr, 0, &required, nullptr);
  std::vector<BYTE> buffer(required);
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
  detail->cbSize = 5;
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(list, &data, detail, required, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(list));
}

}  // namespace
}  // namespace devicelinktest
