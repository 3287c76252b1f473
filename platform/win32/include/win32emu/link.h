// The link between a program's Win32 calls and the machine they run on (not a Windows
// interface): the few system services the Win32 stand-in asks of the machine, in the kernel's
// terms (NT paths, NTSTATUS, handles in the program's process on the machine). Everything a
// program keeps to itself (the handle table, completion ports, threads, overlapped state) stays
// on this side.
//
// Links implement it: in-process (the program hosts the machine, or a test boots one; the calls
// run as system calls on the calling thread, in_process_link.h), standalone (no machine at all:
// events, waits and a registry of the program's own, standalone_link.h) and a socket to a machine
// in another program (socket_link.h: the same calls as messages; caller buffers stay where they
// are and the machine reaches them in the program's memory). Calls may come from any thread at
// once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nt/types.h"
#include "registry_store.h"

namespace win32emu {

using Duration = std::chrono::nanoseconds;

class MachineLink {
 public:
  // Called once when a request finishes, on whichever thread finished it.
  using Completion = std::function<void(NTSTATUS status, ULONG_PTR information)>;
  // Which requests on a handle a cancel reaches: those the calling thread issued, all of them,
  // or those issued with one request key.
  enum class CancelScope { CallingThread, AllThreads, RequestKey };
  // What the machine tells its programs of: an interface of a class enabled or disabled (its
  // symbolic link in kernel form, \??\...), the system about to sleep, working again, or back at
  // work because a driver refused the sleep.
  struct MachineEvent {
    enum class Kind { InterfaceArrival, InterfaceRemoval, Suspending, Resumed, SleepFailed };
    Kind kind;
    GUID interfaceClass;
    std::u16string symbolicLink;
  };
  using MachineEventListener = std::function<void(const MachineEvent& event)>;

  virtual ~MachineLink() = default;

  // The program's process on the machine, and the user whose HKEY_CURRENT_USER it sees.
  virtual std::string ProcessName() const = 0;
  virtual std::string UserName() const = 0;

  // A device by NT path (\??\<link>, \Device\<name>); the handle is the process's kernel handle.
  virtual NTSTATUS OpenDevice(const std::u16string& ntPath, ACCESS_MASK access, HANDLE* handle) = 0;
  // Any kernel handle of the process (devices, events).
  virtual NTSTATUS Close(HANDLE handle) = 0;
  // Device I/O control, not waited for. The answer is STATUS_PENDING when the driver left the
  // request pending (even if it has finished since), else its final status. `done` runs exactly
  // once in either case. `requestKey` names the request for CancelIo(RequestKey).
  virtual NTSTATUS DeviceIoControl(HANDLE device, ULONG code, const void* input, ULONG inputLength, void* output,
                                   ULONG outputLength, const void* requestKey, Completion done) = 0;
  // STATUS_NOT_FOUND when no request matched.
  virtual NTSTATUS CancelIo(HANDLE device, CancelScope scope, const void* requestKey) = 0;

  // Kernel events of the process, and waits on them in machine time.
  virtual NTSTATUS CreateEvent(bool manualReset, bool initialState, HANDLE* handle) = 0;
  virtual NTSTATUS SetEvent(HANDLE event) = 0;
  virtual NTSTATUS ResetEvent(HANDLE event) = 0;
  // STATUS_WAIT_0 + index (the lowest signalled for a wait on any), STATUS_TIMEOUT, or why the
  // wait could not start. No events: a delay. A signalled `alert` event ends it with
  // STATUS_ALERTED (how a terminated thread's wait stops).
  virtual NTSTATUS WaitForEvents(const HANDLE* events, ULONG count, bool waitAll, std::optional<Duration> timeout,
                                 HANDLE alert) = 0;

  // The symbolic links of the enabled interfaces of a class, kernel form (\??\...).
  virtual std::vector<std::u16string> EnabledDeviceInterfaces(const GUID& interfaceClass) = 0;
  // Machine events from now on, on a thread of the machine's, one at a time. Once Unsubscribe
  // has returned the listener runs no more (so a listener must not unsubscribe itself).
  virtual uint64_t SubscribeMachineEvents(MachineEventListener listener) = 0;
  virtual void UnsubscribeMachineEvents(uint64_t subscription) = 0;

  // The machine's registry (paths as the kernel spells them, \Registry\Machine\...).
  virtual ruvo::registry::Result CreateKey(const std::string& path, bool isVolatile, bool* created) = 0;
  virtual bool KeyExists(const std::string& path) = 0;
  virtual std::vector<std::string> SubKeys(const std::string& path) = 0;
  virtual std::optional<ruvo::registry::Value> GetValue(const std::string& path, const std::string& name) = 0;
  virtual ruvo::registry::Result SetValue(const std::string& path, const std::string& name, uint32_t type,
                                          const std::vector<uint8_t>& data) = 0;
  virtual ruvo::registry::Result DeleteValue(const std::string& path, const std::string& name) = 0;

  // Machine time since boot, and the kernel's performance counter with its frequency.
  virtual Duration Now() = 0;
  virtual LONGLONG PerformanceCounter(LONGLONG* frequency) = 0;

  // A line of the program's debug output, for the machine's debug log.
  virtual void DebugOutput(const std::string& text) = 0;

  // The program's process ends on the machine: requests still in flight are cancelled, handles
  // close (process rundown). Calls after it fail with STATUS_PROCESS_IS_TERMINATING.
  virtual void End() = 0;
};

}  // namespace win32emu
