// The listener window on a machine: it hears the control interface go and come back when an
// interface is unplugged and plugged in, through a window procedure that starts with
// IsControlInterfaceChange as both deliverables' do; what that check lets through and what it
// answers 0 (a null lParam, records of another type or class, records too short to hold a class).
#include <cstring>
#include <vector>

#include "dbt.h"
#include "device_listener.h"
#include "devicelink_fixture.h"
#include "interface_classes.h"

namespace devicelinktest {
namespace {

using ruvo::devicelink::DeviceListener;
using ruvo::devicelink::GUID_DEVINTERFACE_RUVOKELM_CONTROL;
using ruvo::devicelink::GUID_DEVINTERFACE_WAVE_CONTROL;
using ruvo::devicelink::IsControlInterfaceChange;
using ruvo::devicelink::kAsioListenerClass;
using ruvo::devicelink::kPanelListenerClass;

// The window procedure has no context of its own, so the fixture points this at its vector between
// SetUp and TearDown. It is null otherwise.
std::vector<WPARAM>* g_events = nullptr;

// Only records accepted by IsControlInterfaceChange have their wParam (the event type) logged, and
// they answer TRUE. Other device changes answer 0, and other messages go to DefWindowProcW.
LRESULT CALLBACK ListenerProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DEVICECHANGE) {
    if (!IsControlInterfaceChange(lParam))
      return 0;
    g_events->push_back(wParam);
    return TRUE;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

class Listener : public DeviceLinkMachine {
 protected:
  void SetUp() override {
    DeviceLinkMachine::SetUp();
    g_events = &events_;
  }
  void TearDown() override {
    g_events = nullptr;
    DeviceLinkMachine::TearDown();
  }
  // Notifications arrive as messages on this thread. PeekMessageW with PM_REMOVE drains them
  // without blocking and dispatches each one to ListenerProcedure.
  static void Pump() {
    MSG msg{};
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
      DispatchMessageW(&msg);
  }
  std::vector<WPARAM> events_;
};

TEST_F(Listener, HearsTheControlInterfaceGoAndComeBack) {
  // Plugged without the recorder filter, so the events come from the interface itself.
  PlugWith(0, Filter{.recorder = false});
  auto listener = DeviceListener::Create(nullptr, kAsioListenerClass, ListenerProcedure);
  ASSERT_NE(listener, nullptr) << GetLastError();
  Machine().Unplug(0);
  Pump();
  // Unplugging must log exactly one removal, and replugging must append one arrival after it.
  ASSERT_EQ(events_, std::vector<WPARAM>{DBT_DEVICEREMOVECOMPLETE});
  PlugWith(0, Filter{.recorder = false});
  Pump();
  EXPECT_EQ(events_, (std::vector<WPARAM>{DBT_DEVICEREMOVECOMPLETE, DBT_DEVICEARRIVAL}));
}

// The second Create reuses the class registered by the first. Resetting the first listener
// destroys its window, so a later DestroyWindow on that handle fails with
// ERROR_INVALID_WINDOW_HANDLE.
TEST_F(Listener, ASecondListenerOfTheSameClassUsesTheRegisteredClassAndTheWindowGoesWithIt) {
  auto first = DeviceListener::Create(nullptr, kPanelListenerClass, ListenerProcedure);
  auto second = DeviceListener::Create(nullptr, kPanelListenerClass, ListenerProcedure);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr) << "a class registered before is used as it is";
  EXPECT_NE(first->Window(), second->Window());
  HWND window = first->Window();
  first.reset();
  EXPECT_FALSE(DestroyWindow(window)) << "the listener destroyed its window";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(Listener, WithoutAProcedureNoListenerIsMade) {
  EXPECT_EQ(DeviceListener::Create(nullptr, u"RuvoListenerWithoutProcedure", nullptr), nullptr);
}

// The records a WM_DEVICECHANGE may carry, and whether the check lets them through.
struct RecordCase {
  // name is the test suffix. size is written into dbcc_size regardless of how much memory the
  // record really has.
  const char* name;
  DWORD size;
  DWORD deviceType;
  GUID interfaceClass;
  bool controlChange;
};

// Lets gtest print the case name instead of the raw struct bytes.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class ChangeRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(ChangeRecord, OnlyAControlInterfaceRecordPasses) {
  const RecordCase& c = GetParam();
  DEV_BROADCAST_DEVICEINTERFACE_W record;
  // Zeroing leaves every field not set below at 0. The record is always full size in memory; only
  // dbcc_size claims less.
  std::memset(&record, 0, sizeof record);
  record.dbcc_size = c.size;
  record.dbcc_devicetype = c.deviceType;
  record.dbcc_classguid = c.interfaceClass;
  EXPECT_EQ(IsControlInterfaceChange(reinterpret_cast<LPARAM>(&record)), c.controlChange);
}

constexpr DWORD kFullRecord = sizeof(DEV_BROADCAST_DEVICEINTERFACE_W);
// The smallest size that still covers dbcc_classguid. One byte less must be refused.
constexpr DWORD kUpToClass = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_classguid) + sizeof(GUID);

INSTANTIATE_TEST_SUITE_P(
    Records, ChangeRecord,
    ::testing::Values(RecordCase{"control_interface", kFullRecord, DBT_DEVTYP_DEVICEINTERFACE,
                                 GUID_DEVINTERFACE_RUVOKELM_CONTROL, true},
                      RecordCase{"up_to_the_class_only", kUpToClass, DBT_DEVTYP_DEVICEINTERFACE,
                                 GUID_DEVINTERFACE_RUVOKELM_CONTROL, true},
                      RecordCase{"another_interface_class", kFullRecord, DBT_DEVTYP_DEVICEINTERFACE,
                                 GUID_DEVINTERFACE_WAVE_CONTROL, false},
                      RecordCase{"a_handle_record", kFullRecord, DBT_DEVTYP_HANDLE, GUID_DEVINTERFACE_RUVOKELM_CONTROL,
                                 false},
                      RecordCase{"too_short_for_the_class", kUpToClass - 1, DBT_DEVTYP_DEVICEINTERFACE,
                                 GUID_DEVINTERFACE_RUVOKELM_CONTROL, false},
                      RecordCase{"header_only", sizeof(DEV_BROADCAST_HDR), DBT_DEVTYP_DEVICEINTERFACE,
                                 GUID_DEVINTERFACE_RUVOKELM_CONTROL, false}),
    [](const auto& record) { return std::string(record.param.name); });

TEST(ChangeRecordNull, ANullLParamIsNoControlChange) { EXPECT_FALSE(IsControlInterfaceChange(0)); }

}  // namespace
}  // namespace devicelinktest
