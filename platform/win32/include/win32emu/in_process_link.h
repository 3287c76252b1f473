// The in-process link: the program hosts the machine (or a test boots one), and its Win32 calls
// run as system calls of a process of its own on that kernel, on the calling thread.
#pragma once

#include <memory>
#include <string>

#include "ntemu/kernel.h"
#include "win32emu/link.h"

namespace win32emu {

// Creates the program's process `processName` on `kernel`; it lives until the link's End (or its
// destruction). `userName` is whose HKEY_CURRENT_USER the program sees (empty: the host's login
// name).
std::unique_ptr<MachineLink> ConnectInProcess(ntemu::Kernel& kernel, const std::string& processName,
                                              const std::string& userName = {});

}  // namespace win32emu
