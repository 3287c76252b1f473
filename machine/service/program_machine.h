// How a program reaches a machine: the running one (ruvokel-machine start) when one answers on
// its socket, else one booted inside the program (the embedded default), so every tool also
// works alone. Either way the program's Win32 calls are attached to it.
//
//   std::string error;
//   auto machine = ruvo::machine::AttachProgram("my-program", {}, &error);
//   if (!machine) { ... error says why ... }
//   machine->Shared();   // true: a running machine in another program
//   ... CreateFileW, DeviceIoControl ... ; machine.reset() detaches (and shuts an embedded one down)
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "machine.h"

namespace ruvo::machine {

// Where a running machine's programs connect: $RUVO_MACHINE when set, else `machine.sock` in the
// state folder (empty: DefaultStateFolder()).
std::filesystem::path MachineSocketPath(const std::filesystem::path& stateFolder = {});

enum class MachineChoice { RunningElseEmbedded, RunningOnly, EmbeddedOnly };

class ProgramMachine {
 public:
  ~ProgramMachine();
  ProgramMachine(const ProgramMachine&) = delete;
  ProgramMachine& operator=(const ProgramMachine&) = delete;
  // True when the program reached a running machine; false when it booted its own.
  bool Shared() const { return embedded_ == nullptr; }
  // The embedded machine, or null for a shared one.
  Machine* Embedded() { return embedded_.get(); }

 private:
  friend std::unique_ptr<ProgramMachine> AttachProgram(const std::string&, const MachineOptions&, std::string*,
                                                       MachineChoice);
  ProgramMachine() = default;
  std::unique_ptr<Machine> embedded_;
};

// Attaches the program's Win32 calls (win32emu::Attach) as `processName`. An embedded machine is
// booted from `options` with the interface plugged in, only when no machine answers (one that
// answers and refuses, being full, is an error). Null, with `error`, when neither works.
std::unique_ptr<ProgramMachine> AttachProgram(const std::string& processName, const MachineOptions& options,
                                              std::string* error,
                                              MachineChoice choice = MachineChoice::RunningElseEmbedded);

}  // namespace ruvo::machine
