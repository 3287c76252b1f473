// The listener window and the check both window procedures start with. Not built until the Win32
// stand-in has windows, message queues and RegisterDeviceNotificationW (see CMakeLists.txt).
#include "device_listener.h"

#include <cstddef>
#include <new>

#include "interface_classes.h"

namespace ruvo::devicelink {

static_assert(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_classguid) == 12, "the class GUID at offset 12");
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) == 32, "the filter record is 32 bytes");

std::unique_ptr<DeviceListener> DeviceListener::Create(HINSTANCE instance, LPCWSTR className, WNDPROC procedure) {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = procedure;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = className;
  if (RegisterClassW(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return nullptr;
  HWND window = CreateWindowExW(0, className, RUVO_WSTR(""), 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
  if (window == nullptr)
    return nullptr;
  DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = GUID_DEVINTERFACE_RUVOKELM_CONTROL;
  RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  std::unique_ptr<DeviceListener> listener(new (std::nothrow) DeviceListener(window));
  if (listener == nullptr)
    DestroyWindow(window);
  return listener;
}

DeviceListener::~DeviceListener() { DestroyWindow(window_); }

bool IsControlInterfaceChange(LPARAM lParam) {
  if (lParam == 0)
    return false;
  // The record comes from whoever broadcast it: its class GUID is read only when it is there.
  const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
  if (header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
      header->dbch_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_classguid) + sizeof(GUID)) {
    return false;
  }
  const auto* record = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
  return IsEqualGUID(record->dbcc_classguid, GUID_DEVINTERFACE_RUVOKELM_CONTROL) != FALSE;
}

}  // namespace ruvo::devicelink
