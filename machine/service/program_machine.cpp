// The one choice every program makes: a running machine, else an embedded one.
#include "program_machine.h"

#include <cstdlib>

#include "win32emu/in_process_link.h"
#include "win32emu/program.h"
#include "win32emu/socket_link.h"

namespace ruvo::machine {

std::filesystem::path MachineSocketPath(const std::filesystem::path& stateFolder) {
  if (const char* path = std::getenv("RUVO_MACHINE"); path != nullptr && *path != '\0')
    return path;
  return (stateFolder.empty() ? DefaultStateFolder() : stateFolder) / "machine.sock";
}

ProgramMachine::~ProgramMachine() {
  win32emu::Detach();
  embedded_.reset();
}

std::unique_ptr<ProgramMachine> AttachProgram(const std::string& processName, const MachineOptions& options,
                                              std::string* error, MachineChoice choice) {
  std::unique_ptr<ProgramMachine> program(new ProgramMachine());
  if (choice != MachineChoice::EmbeddedOnly) {
    std::string socketError;
    auto link = win32emu::ConnectSocket(MachineSocketPath(options.stateFolder), processName, {}, &socketError);
    if (link != nullptr) {
      win32emu::Attach(std::move(link));
      return program;
    }
    // A machine that answered and refused (it is full) keeps its state folder: booting another
    // there would write the same registry.
    const bool noneRunning = socketError.rfind("no machine is running", 0) == 0;
    if (choice == MachineChoice::RunningOnly || !noneRunning) {
      *error = socketError;
      return nullptr;
    }
  }
  program->embedded_ = Machine::Boot(options, error);
  if (program->embedded_ == nullptr)
    return nullptr;
  if (!program->embedded_->Plug(error))
    return nullptr;
  win32emu::Attach(win32emu::ConnectInProcess(program->embedded_->Kernel(), processName));
  return program;
}

}  // namespace ruvo::machine
