// The objects behind the program's handles.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "session.h"

namespace win32emu::detail {

class CompletionPort;

// An event: a kernel event of the program's process on the machine.
struct Event : Object {
  explicit Event(HANDLE k) : Object(Kind::Event), kernel(k) {}
  const HANDLE kernel;
};

// A handle that overlapped requests go through (a device, a pipe end): where they report besides
// their OVERLAPPED, the completion port that CreateIoCompletionPort associated once and for good.
struct IoObject : Object {
  IoObject(Kind k, bool isOverlapped) : Object(k), overlapped(isOverlapped) {}
  const bool overlapped;  // opened with FILE_FLAG_OVERLAPPED
  std::mutex completionLock;
  std::shared_ptr<CompletionPort> port;
  ULONG_PTR key = 0;
};

// An open device. Requests in flight hold what they need themselves, so closing the handle
// changes nothing for them.
struct File : IoObject {
  File(HANDLE k, bool isOverlapped) : IoObject(Kind::File, isOverlapped), kernel(k) {}
  const HANDLE kernel;
};

// How one overlapped request reports its end, as Windows does: the OVERLAPPED's Internal (status)
// and InternalHigh (bytes) first, then its event, then a packet to the handle's port.
struct OverlappedReport {
  std::weak_ptr<Session> session;
  LPOVERLAPPED overlapped = nullptr;
  HANDLE event = nullptr;  // kernel event to set, if any
  std::shared_ptr<CompletionPort> port;
  ULONG_PTR key = 0;
  void Report(NTSTATUS status, ULONG_PTR information) const;
};
// Prepares the report of a request issued on `target` with `overlapped`: its event (reset now),
// the handle's port unless the event's low bit keeps the packet away, Internal set to
// STATUS_PENDING. False, with the last error set, when hEvent is not an event.
bool BeginOverlapped(const std::shared_ptr<Session>& session, IoObject& target, LPOVERLAPPED overlapped,
                     OverlappedReport* report);

// What a completion port hands out: a finished request or a posted packet.
struct Packet {
  ULONG_PTR bytes;
  ULONG_PTR key;
  LPOVERLAPPED overlapped;
  NTSTATUS status;
};

// A queue of packets. Waiters block on a kernel auto-reset event of the session (so their
// time-outs count machine time and a terminated thread's wait ends); a waiter that takes a packet
// and leaves more behind wakes the next one.
class CompletionPort : public Object {
 public:
  CompletionPort(std::weak_ptr<Session> session, HANDLE wake)
      : Object(Kind::CompletionPort), session_(std::move(session)), wake_(wake) {}
  ~CompletionPort() override;

  // False once the port's handle is closed: the packet is dropped.
  bool Post(const Packet& packet);
  // The oldest packet, or nothing after `timeout` (machine time; nullopt: none). `error`
  // receives WAIT_TIMEOUT, ERROR_ABANDONED_WAIT_0 (the handle was closed meanwhile) or the wait's.
  std::optional<Packet> Take(Session& session, std::optional<Duration> timeout, DWORD* error);
  // The handle closed: waiters leave with ERROR_ABANDONED_WAIT_0.
  void Close(Session& session);

 private:
  std::weak_ptr<Session> session_;
  const HANDLE wake_;
  std::mutex lock_;
  std::deque<Packet> packets_;
  bool closed_ = false;
};

// A thread as Win32 sees it. Threads made by CreateThread have two kernel events: signalled at
// their end (what waits on the thread handle wait for) and at TerminateThread (the alert of
// their own waits). Other threads of the program (its main thread, threads of libraries) get a
// record when they first need one, without events.
struct ThreadState : Object {
  ThreadState() : Object(Kind::Thread) {}
  ~ThreadState() override;
  DWORD id = 0;
  pthread_t native{};
  std::atomic<bool> running{true};
  std::atomic<DWORD> exitCode{STILL_ACTIVE};
  std::atomic<int> priority{THREAD_PRIORITY_NORMAL};
  std::atomic<bool> terminated{false};
  std::atomic<DWORD> terminateCode{0};
  // Host scheduling: real-time while a time-critical priority or a scheduler task asks for it.
  std::mutex scheduling;
  bool started = false;  // `native` names the running thread
  bool realtimeByPriority = false;
  bool realtimeByTask = false;
  std::weak_ptr<Session> session;
  HANDLE ended = nullptr;      // kernel, manual reset
  HANDLE terminate = nullptr;  // kernel, manual reset
  LPTHREAD_START_ROUTINE start = nullptr;
  LPVOID parameter = nullptr;
};

// The calling thread's record (made on first use).
std::shared_ptr<ThreadState> CurrentThreadState();
// A scheduler task joined (real time where the host allows it) or left.
void SetTaskScheduling(ThreadState& thread, bool realtime);
// Whether the host lets this program's threads run with a real-time policy.
bool HostAllowsRealtime();

// A registry key opened by the program: a path in the machine's store and the access granted.
struct RegistryKey : Object {
  RegistryKey(std::string p, REGSAM a) : Object(Kind::RegistryKey), path(std::move(p)), access(a) {}
  const std::string path;
  const REGSAM access;
};

// Undoes what a handle held on the machine (kernel handles close, ports release their waiters).
void CloseObject(Session& session, Object& object);

// Requests that finished signal here, for GetOverlappedResult on a request without an event.
void NotifyOverlappedDone();
void WaitOverlappedDone(const OVERLAPPED* overlapped);

// Pipes (pipe.cpp): the client end that CreateFileW opens for "\\.\pipe\<name>" (`isPipe` false
// for other paths), cancelling a pipe end's requests (whether any matched), closing its handle.
HANDLE OpenPipe(LPCWSTR path, DWORD flags, bool* isPipe);
bool CancelPipe(Object& pipe, bool callingThreadOnly, const void* key);
void ClosePipe(Object& pipe);

// What the machine tells the program, turned into window messages (device_notify.cpp).
void DeliverMachineEvent(const MachineLink::MachineEvent& event);

// A process started by ShellExecuteExW (shell.cpp): its handle closed, the kernel event its end
// signals, its exit code (STILL_ACTIVE while it runs).
void CloseProcess(Session& session, Object& process);
bool ProcessEndedEvent(Object& process, HANDLE* kernel);
bool ProcessExitCode(Object& process, DWORD* exitCode);

// The kernel events that stand for a waitable handle (an event, a thread, a process); false
// otherwise.
bool WaitableKernelEvent(Session& session, HANDLE handle, HANDLE* kernel);

}  // namespace win32emu::detail
