// The standalone link: a program without a machine (a 32-bit program until the socket link
// comes, tools, tests of what needs no machine). Its events and waits are the program's own and
// count host time; its registry is a store in the program's memory, empty at first; it has no
// devices, no device interfaces and no machine events.
#pragma once

#include <memory>
#include <string>

#include "win32emu/link.h"

namespace win32emu {

// `userName` is whose HKEY_CURRENT_USER the program sees (empty: the host's login name).
std::unique_ptr<MachineLink> ConnectStandalone(const std::string& processName, const std::string& userName = {});

}  // namespace win32emu
