// Broadcasts to a program's hidden windows on a machine: WM_DEVICECHANGE when an interface of a
// registered class arrives or goes (the interface is unplugged and plugged in), nothing for a
// window registered for another class, and WM_POWERBROADCAST to top-level windows when the
// machine sleeps and resumes.
#include "dbt.h"
#include "ntemu/pnp.h"
#include "win32_fixture.h"

namespace win32test {
namespace {

// A second interface class, registered for by a window that must hear nothing when the fixture's
// device comes and goes.
DEFINE_GUID(kOtherInterfaceClass, 0x6a2b1f0e, 0x33c1, 0x4f5a, 0x8d, 0x11, 0x0b, 0x9e, 0x2c, 0x44, 0x71, 0x05);

// One message as ListenerProc received it. interfaceClass and name are filled only for
// WM_DEVICECHANGE with a record attached, and stay empty otherwise.
struct Broadcast {
  HWND window;
  UINT message;
  WPARAM event;
  LPARAM data;
  GUID interfaceClass;
  std::u16string name;
};
// The window procedure is a free function with no context, so it reaches the fixture's list
// through this pointer. SetUp points it at heard_ and TearDown clears it.
std::vector<Broadcast>* g_heard = nullptr;

LRESULT CALLBACK ListenerProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // Only these two messages are recorded. Creation and other messages go to DefWindowProcW and
  // leave heard_ untouched.
  if (message == WM_DEVICECHANGE || message == WM_POWERBROADCAST) {
    Broadcast heard{hwnd, message, wParam, lParam, GUID{}, {}};
    // Power broadcasts carry lParam 0, which the sleep test checks through data.
    if (message == WM_DEVICECHANGE && lParam != 0) {
      const auto* record = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
      EXPECT_EQ(record->dbcc_devicetype, static_cast<DWORD>(DBT_DEVTYP_DEVICEINTERFACE));
      heard.interfaceClass = record->dbcc_classguid;
      heard.name = record->dbcc_name;
      // The record's size must cover the header up to dbcc_name plus the name and its NUL.
      // dbcc_classguid sits at 12 and a GUID is 16 bytes, so dbcc_name starts at 28, and a
      // 60-character name gives 28 + 61 * 2 = 150.
      EXPECT_EQ(record->dbcc_size,
                offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (heard.name.size() + 1) * sizeof(WCHAR));
    }
    g_heard->push_back(heard);
    return TRUE;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

class Notifications : public Win32Machine {
 protected:
  // The base SetUp runs first, then the listener class is registered so that Window() can create
  // windows of it.
  void SetUp() override {
    Win32Machine::SetUp();
    g_heard = &heard_;
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = ListenerProc;
    windowClass.lpszClassName = u"RuvoTestListener";
    ASSERT_NE(RegisterClassExW(&windowClass), 0);
  }
  void TearDown() override {
    g_heard = nullptr;
    Win32Machine::TearDown();
  }
  // With HWND_MESSAGE as the parent the window is message-only; with nullptr it is top-level. Both
  // kinds run ListenerProc.
  static HWND Window(HWND parent) {
    return CreateWindowExW(0, u"RuvoTestListener", u"", 0, 0, 0, 0, 0, parent, nullptr, nullptr, nullptr);
  }
  // The filter asks for device-interface events of one class. dbcc_size covers the whole record,
  // and a null return means the registration failed.
  static HDEVNOTIFY Register(HWND window, const GUID& interfaceClass) {
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = interfaceClass;
    return RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  }
  // Everything the system has sent by now reaches the procedures (the machine has settled, so
  // nothing more is on its way).
  static void Pump() {
    MSG msg{};
    // Each message is dispatched to its window procedure until the queue is empty, so heard_ is
    // complete once this returns.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
      DispatchMessageW(&msg);
  }

  // Messages in the order the procedures received them.
  std::vector<Broadcast> heard_;
};

TEST_F(Notifications, AWindowHearsArrivalAndRemovalOfItsInterfaceClassOnly) {
  const std::u16string link = InterfacePath();
  ASSERT_FALSE(link.empty());
  // The listener is message-only; the other window is top-level and registered for a different
  // class.
  HWND listener = Window(HWND_MESSAGE);
  HWND other = Window(nullptr);
  ASSERT_NE(Register(listener, GUID_RUVOKELM_INTERFACE), nullptr) << GetLastError();
  ASSERT_NE(Register(other, kOtherInterfaceClass), nullptr);
  // Unplugging and plugging back gives exactly two broadcasts, a removal then an arrival. A count
  // of 2 also proves the other window heard nothing.
  Machine().Unplug();
  std::string error;
  ASSERT_TRUE(Machine().Plug(&error)) << error;
  Pump();
  ASSERT_EQ(heard_.size(), 2u);
  const WPARAM events[] = {DBT_DEVICEREMOVECOMPLETE, DBT_DEVICEARRIVAL};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(heard_[i].window, listener);
    EXPECT_EQ(heard_[i].message, static_cast<UINT>(WM_DEVICECHANGE));
    EXPECT_EQ(heard_[i].event, events[i]);
    EXPECT_TRUE(IsEqualGUID(heard_[i].interfaceClass, GUID_RUVOKELM_INTERFACE));
    EXPECT_EQ(heard_[i].name, link) << "the symbolic link as enumeration gives it";
  }
  // The path is the same after the device comes back.
  EXPECT_EQ(InterfacePath(), link);
}

TEST_F(Notifications, NothingAfterUnregisteringOrOnceTheWindowIsGone) {
  HWND unregistered = Window(HWND_MESSAGE);
  HWND destroyed = Window(HWND_MESSAGE);
  // Both windows register for the fixture's class. One is then unregistered and the other
  // destroyed, so the removal below must reach neither.
  HDEVNOTIFY first = Register(unregistered, GUID_RUVOKELM_INTERFACE);
  ASSERT_NE(Register(destroyed, GUID_RUVOKELM_INTERFACE), nullptr);
  EXPECT_TRUE(UnregisterDeviceNotification(first));
  // A second unregistration of the same handle fails with ERROR_INVALID_HANDLE.
  EXPECT_FALSE(UnregisterDeviceNotification(first));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(DestroyWindow(destroyed));
  Machine().Unplug();
  Pump();
  EXPECT_TRUE(heard_.empty());
}

TEST_F(Notifications, FiltersThatAreNotInterfaceClassesAreRefused) {
  HWND window = Window(HWND_MESSAGE);
  DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  DEV_BROADCAST_DEVICEINTERFACE_W shortFilter = filter;
  // A record only as long as the header, so dbcc_classguid is missing.
  shortFilter.dbcc_size = sizeof(DEV_BROADCAST_HDR);
  // A header of handle type, which is not an interface class.
  DEV_BROADCAST_HDR handleFilter{sizeof(DEV_BROADCAST_HDR), DBT_DEVTYP_HANDLE, 0};
  struct Case {
    const char* name;
    HANDLE recipient;
    LPVOID filter;
    DWORD flags;
    DWORD error;
  };
  // The first recipient value names no window.
  const Case cases[] = {
      {"no window", reinterpret_cast<HANDLE>(0x4321), &filter, DEVICE_NOTIFY_WINDOW_HANDLE,
       ERROR_INVALID_WINDOW_HANDLE},
      {"no filter", window, nullptr, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_INVALID_DATA},
      {"filter too short", window, &shortFilter, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_INVALID_DATA},
      {"device handles", window, &handleFilter, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_NOT_SUPPORTED},
      {"services", window, &filter, DEVICE_NOTIFY_SERVICE_HANDLE, ERROR_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case must fail with a null handle and its own error. SCOPED_TRACE names the case that
    // did not.
    EXPECT_EQ(RegisterDeviceNotificationW(c.recipient, c.filter, c.flags), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST_F(Notifications, TopLevelWindowsHearTheMachineSleepAndResume) {
  HWND topLevel = Window(nullptr);
  HWND messageOnly = Window(HWND_MESSAGE);  // broadcasts do not reach message-only windows
  ASSERT_NE(messageOnly, nullptr);
  // Only the suspend broadcast is expected before resuming.
  ASSERT_EQ(ntemu::pnp::Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
  Pump();
  ASSERT_EQ(heard_.size(), 1u) << "told before the machine sleeps";
  ASSERT_EQ(ntemu::pnp::Resume(), STATUS_SUCCESS);
  // The machine settles after resuming so that both resume broadcasts are queued before the pump.
  Machine().Settle();
  Pump();
  // The order is suspend, automatic resume, then resume for the user.
  const WPARAM events[] = {PBT_APMSUSPEND, PBT_APMRESUMEAUTOMATIC, PBT_APMRESUMESUSPEND};
  ASSERT_EQ(heard_.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(heard_[i].window, topLevel);
    EXPECT_EQ(heard_[i].message, static_cast<UINT>(WM_POWERBROADCAST));
    EXPECT_EQ(heard_[i].event, events[i]);
    EXPECT_EQ(heard_[i].data, 0);
  }
}

}  // namespace
}  // namespace win32test
