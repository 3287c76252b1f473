// Device notifications and power broadcasts: what the machine tells the program (interface
// arrivals and removals, sleep and resume) becomes WM_DEVICECHANGE for the windows registered for
// that interface class and WM_POWERBROADCAST for every top-level window. Both are sent the way
// the system sends them (to the window procedure on the window's thread, inside its message
// loop), without waiting for the answer: the machine does not stop for a program.
#include <cstring>
#include <set>

#include "dbt.h"
#include "objects.h"
#include "window_internal.h"

namespace win32emu::detail {
namespace {

struct Registration {
  HWND window;
  GUID interfaceClass;
  bool allClasses;
};

std::mutex g_registrationsLock;
std::set<Registration*> g_registrations;

// DEV_BROADCAST_DEVICEINTERFACE_W with the user-mode link (\\?\...) as enumeration gives it.
std::vector<uint8_t> Broadcast(const GUID& interfaceClass, const std::u16string& kernelLink) {
  const std::u16string name = u"\\\\?\\" + kernelLink.substr(4);
  const size_t size =
      std::max(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W),
               offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (name.size() + 1) * sizeof(WCHAR));
  std::vector<uint8_t> payload(size, 0);
  auto* record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(payload.data());
  record->dbcc_size = static_cast<DWORD>(size);
  record->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  record->dbcc_reserved = 0;
  record->dbcc_classguid = interfaceClass;
  std::memcpy(record->dbcc_name, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
  return payload;
}

void BroadcastPower(WPARAM event, LPARAM data) {
  for (HWND window : TopLevelWindows())
    SendNotice(window, WM_POWERBROADCAST, event, data);
}

}  // namespace

void DeliverMachineEvent(const MachineLink::MachineEvent& event) {
  using EventKind = MachineLink::MachineEvent::Kind;
  switch (event.kind) {
    case EventKind::InterfaceArrival:
    case EventKind::InterfaceRemoval: {
      std::vector<HWND> windows;
      {
        std::lock_guard<std::mutex> guard(g_registrationsLock);
        for (const Registration* r : g_registrations) {
          if (r->allClasses || IsEqualGUID(r->interfaceClass, event.interfaceClass))
            windows.push_back(r->window);
        }
      }
      const WPARAM what = event.kind == EventKind::InterfaceArrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
      for (HWND window : windows)
        SendNotice(window, WM_DEVICECHANGE, what, 0, Broadcast(event.interfaceClass, event.symbolicLink));
      break;
    }
    case EventKind::Suspending:
      BroadcastPower(PBT_APMSUSPEND, 0);
      break;
    case EventKind::Resumed:
      // A resume the machine's user asked for: the automatic one, then the one with a user.
      BroadcastPower(PBT_APMRESUMEAUTOMATIC, 0);
      BroadcastPower(PBT_APMRESUMESUSPEND, 0);
      break;
    case EventKind::SleepFailed:
      BroadcastPower(PBT_APMRESUMEAUTOMATIC, PBTF_APMRESUMEFROMFAILURE);
      break;
  }
}

void EndDeviceNotifications() {
  std::lock_guard<std::mutex> guard(g_registrationsLock);
  for (Registration* r : g_registrations)
    delete r;
  g_registrations.clear();
}

}  // namespace win32emu::detail

using namespace win32emu::detail;

extern "C" {

HDEVNOTIFY WINAPI RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags) {
  Checkpoint();
  CurrentSession();
  if ((Flags & DEVICE_NOTIFY_SERVICE_HANDLE) != 0)
    return Fail(ERROR_NOT_SUPPORTED, static_cast<HDEVNOTIFY>(nullptr));  // services are not provided
  if ((Flags & ~static_cast<DWORD>(DEVICE_NOTIFY_SERVICE_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES)) != 0)
    return Fail(ERROR_INVALID_PARAMETER, static_cast<HDEVNOTIFY>(nullptr));
  const auto window = static_cast<HWND>(hRecipient);
  if (!IsWindowOfProgram(window))
    return Fail(ERROR_INVALID_WINDOW_HANDLE, static_cast<HDEVNOTIFY>(nullptr));
  const auto* header = static_cast<const DEV_BROADCAST_HDR*>(NotificationFilter);
  if (header == nullptr || header->dbch_size < sizeof(DEV_BROADCAST_HDR))
    return Fail(ERROR_INVALID_DATA, static_cast<HDEVNOTIFY>(nullptr));
  if (header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
    // Handles (DBT_DEVTYP_HANDLE) are not provided; other types are no filter.
    return Fail(header->dbch_devicetype == DBT_DEVTYP_HANDLE ? ERROR_NOT_SUPPORTED : ERROR_INVALID_DATA,
                static_cast<HDEVNOTIFY>(nullptr));
  }
  if (header->dbch_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W))
    return Fail(ERROR_INVALID_DATA, static_cast<HDEVNOTIFY>(nullptr));
  const auto* filter = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(NotificationFilter);
  auto* registration =
      new Registration{window, filter->dbcc_classguid, (Flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0};
  std::lock_guard<std::mutex> guard(g_registrationsLock);
  g_registrations.insert(registration);
  return registration;
}

BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle) {
  Checkpoint();
  std::lock_guard<std::mutex> guard(g_registrationsLock);
  auto* registration = static_cast<Registration*>(Handle);
  if (g_registrations.erase(registration) == 0)
    return Fail(ERROR_INVALID_HANDLE, FALSE);
  delete registration;
  return TRUE;
}

}  // extern "C"
