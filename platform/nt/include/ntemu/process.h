// A user process and the system calls a Win32 layer makes on its behalf. Each call runs on the
// calling thread, as a system call does: in the process's context, previous mode UserMode, at
// PASSIVE_LEVEL. Buffers passed here are the process's own memory; the kernel reaches them only
// through its probe-and-copy helper.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <string>

#include "ntemu/clock.h"
#include "wdm.h"

namespace ntemu {

// The memory of a process that is another Linux process (a program on the socket link): what the
// kernel copies from and to its addresses, and where views of kernel pages appear in it. Called
// from any thread; a call answers false (or null) instead of touching anything else when the
// process cannot be reached.
class AddressSpace {
 public:
  virtual ~AddressSpace() = default;
  virtual bool Read(void* destination, const void* processSource, size_t length) = 0;
  virtual bool Write(void* processDestination, const void* source, size_t length) = 0;
  // Maps `bytes` of `fd` from `offset` into the process; its address there, or null.
  virtual void* Map(int fd, off_t offset, size_t bytes, bool writable) = 0;
  virtual void Unmap(void* processAddress, size_t bytes) = 0;
};

class Process {
 public:
  // Called once when an asynchronous request finishes, on the thread that completed it.
  using Completion = std::function<void(NTSTATUS status, ULONG_PTR information)>;

  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  PEPROCESS Object() const;
  const std::string& Name() const;

  // Opens a device by NT path: a device name (\Device\X) or a symbolic link (\??\X, \DosDevices\X,
  // \GLOBAL??\X), optionally followed by "\rest", which the FILE_OBJECT's FileName receives.
  // Sends IRP_MJ_CREATE down the device's stack.
  NTSTATUS OpenDevice(const std::u16string& path, HANDLE* handle, ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE);
  // Opens `name` relative to an open file (an object attributes' RootDirectory): the new file
  // object is on the same device, with RelatedFileObject = that file and FileName = `name`, which
  // may carry binary creation parameters (as a kernel-streaming pin create does).
  NTSTATUS OpenRelative(HANDLE root, const std::u16string& name, HANDLE* handle,
                        ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE);
  // Any handle; for a file: IRP_MJ_CLEANUP when its last handle goes, IRP_MJ_CLOSE when its last
  // reference goes.
  NTSTATUS Close(HANDLE handle);

  // Device I/O control on an open device, waited for. METHOD_BUFFERED copies the input into a
  // system buffer and `information` bytes of it back into the output buffer.
  NTSTATUS DeviceIoControl(HANDLE device, ULONG code, const void* input, ULONG inputLength, void* output,
                           ULONG outputLength, ULONG_PTR* information);
  // Same, not waited for: answers STATUS_PENDING when the driver's dispatch routine did (the
  // request may have finished since; `done` tells), otherwise the request's final status.
  // `done` runs exactly once, also for a request finished at once. `requestKey` names the request
  // for a later CancelIo of that one request (the Win32 layer passes the caller's OVERLAPPED).
  NTSTATUS DeviceIoControlAsync(HANDLE device, ULONG code, const void* input, ULONG inputLength, void* output,
                                ULONG outputLength, Completion done, const void* requestKey = nullptr);
  // Cancels every request issued through `device` that is still in flight.
  NTSTATUS CancelIo(HANDLE device);
  // Which requests issued through a handle a cancel reaches, as the Windows calls choose them:
  // those the calling thread issued, all of them, or those issued with one request key.
  enum class CancelScope { CallingThread, AllThreads, RequestKey };
  // STATUS_NOT_FOUND when no request in flight matched.
  NTSTATUS CancelIo(HANDLE device, CancelScope scope, const void* requestKey = nullptr);

  // Events owned by this process (kernel objects reachable by handle).
  NTSTATUS CreateEvent(bool manualReset, bool initialState, HANDLE* handle, ACCESS_MASK access = EVENT_ALL_ACCESS);
  NTSTATUS SetEvent(HANDLE event);
  NTSTATUS ResetEvent(HANDLE event);
  // STATUS_SUCCESS when signalled, STATUS_TIMEOUT after `timeout` of machine time.
  NTSTATUS WaitForEvent(HANDLE event, std::optional<Duration> timeout = std::nullopt);
  // Waits for any one of the events behind `handles` (the answer is STATUS_WAIT_0 + the lowest
  // index signalled) or for all of them at once; an auto-reset event that ends the wait is reset.
  // STATUS_TIMEOUT after `timeout` of machine time; with no handles, a delay of `timeout`. A handle
  // that is not an event of this process with SYNCHRONIZE access fails the wait before it starts.
  // `alert`, an event too, ends the wait with STATUS_ALERTED once it is signalled (it stays so),
  // whatever the other events do: the Win32 layer stops a terminated thread's wait with it.
  NTSTATUS WaitForEvents(const HANDLE* handles, ULONG count, bool waitAll,
                         std::optional<Duration> timeout = std::nullopt, HANDLE alert = nullptr);
  // The first step of a rundown, as the end of a process's threads: every wait of the process in
  // progress ends, and every later one fails at once, with STATUS_PROCESS_IS_TERMINATING, whatever
  // its handles and its alert (the process may have closed those).
  void TerminateWaits();

  // Runs `fn` in this process's context with previous mode UserMode (for tests of kernel code
  // that looks at the current process).
  void RunInContext(const std::function<void()>& fn);

  // True when [address, address + length) lies in one of this process's views of kernel memory.
  bool HasView(const void* address, size_t length) const;
  size_t ViewCount() const;

  // The process's memory when it is another Linux process, else null.
  AddressSpace* Space() const;

  struct Impl;
  explicit Process(std::unique_ptr<Impl> impl);
  Impl& Internals() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ntemu
