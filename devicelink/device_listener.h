// The hidden window through which a deliverable hears the USB driver's control interface arrive
// and go. Each deliverable brings its window procedure; both treat WM_DEVICECHANGE the same way
// first (IsControlInterfaceChange), then react as their own parts say.
//
//   LRESULT CALLBACK ListenerProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
//     if (message == WM_DEVICECHANGE) {
//       if (!IsControlInterfaceChange(lParam))
//         return 0;
//       ... DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE ...
//     }
//     return DefWindowProcW(window, message, wParam, lParam);
//   }
//   auto listener = DeviceListener::Create(module, kAsioListenerClass, ListenerProcedure);
#pragma once

#include <memory>

#include "dbt.h"
#include "windows.h"

namespace ruvo::devicelink {

inline constexpr LPCWSTR kAsioListenerClass = RUVO_WSTR("QENASIODeviceListener");
inline constexpr LPCWSTR kPanelListenerClass = RUVO_WSTR("QENDeviceListener");

class DeviceListener {
 public:
  // Registers the window class (one registered before is used as it is), creates the window and
  // asks for the control interface's device-change notices on it. Null when the class or the
  // window cannot be made; a failed notice registration leaves a window that hears nothing.
  static std::unique_ptr<DeviceListener> Create(HINSTANCE instance, LPCWSTR className, WNDPROC procedure);
  // Destroys the window; the notice registration is not revoked apart from it.
  ~DeviceListener();
  DeviceListener(const DeviceListener&) = delete;
  DeviceListener& operator=(const DeviceListener&) = delete;

  HWND Window() const { return window_; }

 private:
  explicit DeviceListener(HWND window) : window_(window) {}
  HWND window_;
};

// False for a WM_DEVICECHANGE that is not about the control interface class: a null lParam
// (DBT_DEVNODES_CHANGED and the like) or a broadcast record of another class. Such a message is
// answered 0 and handled no further.
bool IsControlInterfaceChange(LPARAM lParam);

}  // namespace ruvo::devicelink
