// The program's side of the stand-in: the session with the machine it is attached to, its
// handle table, and the helpers every call uses.
//
// Handles: an object that is a kernel object on the machine (a device, an event) keeps the
// kernel's handle number, so the program can hand it to a driver (an event for the driver to
// signal) exactly as on Windows. Objects this side keeps itself (completion ports, threads,
// registry keys, scheduler tasks) are numbered from kFirstLocalHandle up, a range the kernel's
// numbers (4, 8, ... per process) never reach.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "win32emu/link.h"
#include "windows.h"

namespace win32emu::detail {

enum class Kind { File, Pipe, Event, Thread, Process, CompletionPort, RegistryKey, SchedulerTask };

struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  const Kind kind;
};

inline constexpr ULONG_PTR kFirstLocalHandle = 0x40000000;

class Session {
 public:
  explicit Session(std::unique_ptr<MachineLink> link) : link_(std::move(link)) {}

  MachineLink& Link() { return *link_; }
  // The subscription that brings the machine's events to the program's windows.
  uint64_t machineEvents = 0;

  // Enters `object` under its kernel handle, or under a number of this side's when `kernel` is
  // null; answers the program's handle.
  HANDLE Insert(std::shared_ptr<Object> object, HANDLE kernel = nullptr);
  std::shared_ptr<Object> Find(HANDLE handle) const;
  template <typename T>
  std::shared_ptr<T> Find(HANDLE handle, Kind kind) const {
    std::shared_ptr<Object> object = Find(handle);
    return object != nullptr && object->kind == kind ? std::static_pointer_cast<T>(object) : nullptr;
  }
  std::shared_ptr<Object> Remove(HANDLE handle);
  std::vector<std::pair<HANDLE, std::shared_ptr<Object>>> RemoveAll();

 private:
  std::unique_ptr<MachineLink> link_;
  mutable std::mutex lock_;
  std::map<ULONG_PTR, std::shared_ptr<Object>> handles_;
  ULONG_PTR nextLocal_ = kFirstLocalHandle;
};

// The attached session; stops the program with a message when there is none.
std::shared_ptr<Session> CurrentSession();
// The attached session, or null (for work that may come after the program detached).
std::shared_ptr<Session> AttachedSession();

// Stops the program with a message: misuse that Windows would answer with a crash, or a call that
// needs a machine while none is attached.
[[noreturn]] void Stop(const std::string& what);

// The Win32 error a kernel status becomes (what RtlNtStatusToDosError answers).
DWORD ErrorFromStatus(NTSTATUS status);
// Sets the last error and answers `result`: return Fail(ERROR_INVALID_HANDLE, FALSE).
template <typename T>
T Fail(DWORD error, T result) {
  SetLastError(error);
  return result;
}

// UTF-16 and UTF-8, for names that cross into the machine's registry and debug log.
std::string Utf8(const std::u16string& text);
std::u16string Utf16(const std::string& text);
std::u16string Upcase(std::u16string text);

// Every exported call starts here: a thread that TerminateThread marked stops at its next call.
void Checkpoint();
// The calling thread's termination event (a kernel event of the session), or null: waits pass it
// as their alert, so a terminated thread's wait ends.
HANDLE TerminationAlert(Session& session);
// The calling thread was terminated: it never returns.
[[noreturn]] void StopTerminatedThread();

}  // namespace win32emu::detail
