// What the rest of the stand-in asks of windows and queues (window.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "windows.h"

namespace win32emu::detail {

// A message the system sends `hwnd` without waiting for it: queued for the window's thread, whose
// next GetMessageW or PeekMessageW hands it to the window procedure, lParam pointing to `payload`
// when there is one. False when there is no such window.
bool SendNotice(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, std::vector<uint8_t> payload = {});
// The program's top-level windows (not message-only), which system broadcasts reach.
std::vector<HWND> TopLevelWindows();
bool IsWindowOfProgram(HWND hwnd);
// At Detach, as at a process exit: every window, class and queue goes without a message.
void EndWindowing();
// At Detach: the device notification registrations go.
void EndDeviceNotifications();

}  // namespace win32emu::detail
