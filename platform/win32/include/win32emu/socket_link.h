// The socket link: a program reaches a machine that runs in another program (ruvokel-machine)
// through a local socket. The program's process on the machine is its own; its buffers stay in
// its memory, where the machine reads and writes them; views of kernel pages (a driver's status
// block) arrive as files that the link maps into an area it reserved, so the program sees the
// very pages the driver writes. Builds as 32-bit code too: addresses travel as 64-bit numbers.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "win32emu/link.h"

namespace win32emu {

// Null, with `error` saying why, when no machine answers at `socketPath`.
std::unique_ptr<MachineLink> ConnectSocket(const std::filesystem::path& socketPath, const std::string& processName,
                                           const std::string& userName, std::string* error);

}  // namespace win32emu
