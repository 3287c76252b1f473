// The program's side of the Win32 stand-in (not a Windows interface): which machine the program's
// Win32 calls reach, and the settings a program on Windows would take from its environment.
//
//   win32emu::Attach(win32emu::ConnectInProcess(machine->Kernel(), "my-program"));
//   ... CreateFileW, DeviceIoControl, RegOpenKeyExW ... run on that machine ...
//   win32emu::Detach();   // handles closed, the program's process on the machine runs down
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "win32emu/link.h"

namespace win32emu {

// From now on the program's Win32 calls go through `link`. One machine at a time: a second
// Attach before Detach stops the program with a message, as does a call that needs the machine
// while none is attached.
void Attach(std::unique_ptr<MachineLink> link);
// Ends the session as a process exit does: the handles the program left open are closed, then
// its process on the machine runs down and the link goes. The program's threads should have
// ended: one that calls in afterwards stops with a message.
void Detach();
bool Attached();

// Where HKEY_CURRENT_USER lives in the machine's registry: \Registry\User\<user name of the link>.
std::string CurrentUserKeyPath();

// The folder in which LoadLibraryW looks for a module given by name (default: the folder of the
// program's executable).
void SetProgramFolder(const std::filesystem::path& folder);

// Where named pipes live on the host, one socket per name: $RUVO_PIPE_DIR, else
// $XDG_RUNTIME_DIR/ruvo-pipes, else /tmp/ruvo-pipes-<uid> (see platform/win32/README.md).
std::filesystem::path PipeFolder();

}  // namespace win32emu
