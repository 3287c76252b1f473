// The machine's side of the socket link (not a Windows interface): a running machine serves the
// programs that connect to its socket. Each program becomes a process of its own on the kernel;
// its requests run there on its behalf, the kernel reaches its memory in its own Linux process,
// and views of kernel pages appear in that process through the program's side of the link
// (socket_link.h). A program that disconnects or dies is run down as a Windows process is:
// requests cancelled, handles closed, views removed.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ntemu/kernel.h"

namespace win32emu {

class MachineServer {
 public:
  // Programs connected at once (those running down included). One more is refused at once: it
  // hears why (ConnectSocket's error says the machine is full), and nothing of it is kept.
  static constexpr size_t kMaxPrograms = 64;

  // Listens at `socketPath` (a stale socket file of a machine that is gone is replaced). Null, with
  // `error` saying why, when another machine answers there or the socket cannot be made.
  static std::unique_ptr<MachineServer> Start(ntemu::Kernel& kernel, const std::filesystem::path& socketPath,
                                              std::string* error);
  // Stops listening, runs every connected program down, removes the socket file.
  ~MachineServer();
  MachineServer(const MachineServer&) = delete;
  MachineServer& operator=(const MachineServer&) = delete;

  struct Program {
    std::string name;
    int pid;                  // the Linux process, as the socket tells it
    size_t views;             // kernel pages mapped into it
    size_t requestsInFlight;  // device I/O controls not finished
  };
  std::vector<Program> Programs() const;

  struct Impl;

 private:
  explicit MachineServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace win32emu
