// Events, waits on events and threads, and Sleep: kernel events of the program's process, waited
// for in machine time. Every wait of a thread that CreateThread made carries the thread's
// termination event as its alert, so TerminateThread reaches a thread blocked in a wait.
#include <thread>
#include <vector>

#include "nt/status.h"
#include "objects.h"

namespace win32emu::detail {
namespace {

// Status a wait reports when the process is ending. StopsTheThread treats it as a stop only when
// the wait carried an alert.
constexpr NTSTATUS kProcessEnded = RUVO_NTSTATUS(0xC000010A);  // STATUS_PROCESS_IS_TERMINATING

// INFINITE becomes no limit. Any other count, such as 250, becomes that many milliseconds, and 0
// becomes a zero duration, which only polls.
std::optional<Duration> Timeout(DWORD milliseconds) {
  if (milliseconds == INFINITE)
    return std::nullopt;
  return std::chrono::milliseconds(milliseconds);
}

// A wait that TerminateThread ended, or that the process's end ended under a thread of the
// program's own (CreateThread's), stops the thread as a process exit does; any other thread hears
// that its wait failed.
bool StopsTheThread(NTSTATUS status, HANDLE alert) {
  // TerminationAlert returns a non-null alert only for a CreateThread thread of the current
  // session, so `alert != nullptr` is what marks the program's own threads here.
  return status == STATUS_ALERTED || (status == kProcessEnded && alert != nullptr);
}

}  // namespace

// Resolves a handle to the kernel event that a wait blocks on. It fails for unknown handles, for
// kinds with no event, and for threads whose record has no ended event (records made by
// CurrentThreadState leave it null).
bool WaitableKernelEvent(Session& session, HANDLE handle, HANDLE* kernel) {
  // The current-thread pseudo-handle is not in the session table, so it must be checked before
  // Find.
  if (handle == GetCurrentThread()) {
    *kernel = CurrentThreadState()->ended;
    return *kernel != nullptr;
  }
  std::shared_ptr<Object> object = session.Find(handle);
  if (object == nullptr)
    return false;
  // An Event always has a kernel event, because CreateEventW inserts it only after the kernel
  // creation succeeded.
  if (object->kind == Kind::Event) {
    *kernel = static_cast<Event&>(*object).kernel;
    return true;
  }
  if (object->kind == Kind::Thread) {
    *kernel = static_cast<ThreadState&>(*object).ended;
    return *kernel != nullptr;
  }
  // A process handle's event comes from ProcessEndedEvent, which also decides whether there is
  // one.
  if (object->kind == Kind::Process)
    return ProcessEndedEvent(*object, kernel);
  return false;
}

}  // namespace win32emu::detail

using namespace win32emu::detail;

extern "C" {

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCWSTR lpName) {
  // A thread already marked terminated stops here, before doing anything.
  Checkpoint();
  UNREFERENCED_PARAMETER(lpEventAttributes);
  // Named events are refused outright; only unnamed events exist.
  if (lpName != nullptr)
    return Fail(ERROR_NOT_SUPPORTED, static_cast<HANDLE>(nullptr));
  std::shared_ptr<Session> session = CurrentSession();
  HANDLE kernel = nullptr;
  // The BOOL arguments are normalised to bool, so any nonzero value means true.
  const NTSTATUS status = session->Link().CreateEvent(bManualReset != FALSE, bInitialState != FALSE, &kernel);
  if (!NT_SUCCESS(status))
    return Fail(ErrorFromStatus(status), static_cast<HANDLE>(nullptr));
  SetLastError(ERROR_SUCCESS);
  return session->Insert(std::make_shared<Event>(kernel), kernel);
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
  Checkpoint();
  std::shared_ptr<Session> session = CurrentSession();
  // A handle of another kind yields null and is reported as ERROR_INVALID_HANDLE.
  std::shared_ptr<Event> event = session->Find<Event>(hEvent, Kind::Event);
  if (event == nullptr)
    return Fail(ERROR_INVALID_HANDLE, FALSE);
  const NTSTATUS status = session->Link().SetEvent(event->kernel);
  return NT_SUCCESS(status) ? TRUE : Fail(ErrorFromStatus(status), FALSE);
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
  Checkpoint();
  std::shared_ptr<Session> session = CurrentSession();
  std::shared_ptr<Event> event = session->Find<Event>(hEvent, Kind::Event);
  if (event == nullptr)
    return Fail(ERROR_INVALID_HANDLE, FALSE);
  const NTSTATUS status = session->Link().ResetEvent(event->kernel);
  return NT_SUCCESS(status) ? TRUE : Fail(ErrorFromStatus(status), FALSE);
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  Checkpoint();
  // The kernel array holds MAXIMUM_WAIT_OBJECTS entries, so a larger count would overrun it.
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr)
    return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
  std::shared_ptr<Session> session = CurrentSession();
  HANDLE kernel[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < nCount; ++i) {
    // One bad handle fails the whole call before anything waits.
    if (!WaitableKernelEvent(*session, lpHandles[i], &kernel[i]))
      return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
  }
  const HANDLE alert = TerminationAlert(*session);
  const NTSTATUS status =
      session->Link().WaitForEvents(kernel, nCount, bWaitAll != FALSE, Timeout(dwMilliseconds), alert);
  // StopTerminatedThread does not return, so a terminated thread never sees the other results.
  if (StopsTheThread(status, alert))
    StopTerminatedThread();
  if (status == STATUS_TIMEOUT)
    return WAIT_TIMEOUT;
  // Example: status STATUS_WAIT_0 + 2 with nCount 3 gives WAIT_OBJECT_0 + 2. A status outside the
  // range falls through to WAIT_FAILED.
  if (status >= STATUS_WAIT_0 && status < STATUS_WAIT_0 + static_cast<NTSTATUS>(nCount))
    return WAIT_OBJECT_0 + static_cast<DWORD>(status - STATUS_WAIT_0);
  return Fail(ErrorFromStatus(status), WAIT_FAILED);
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  // A single handle is a one-element wait for any.
  return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

VOID WINAPI Sleep(DWORD dwMilliseconds) {
  Checkpoint();
  // Zero only yields and never waits, so a termination reaches it only through the Checkpoint
  // above.
  if (dwMilliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  std::shared_ptr<Session> session = CurrentSession();
  const HANDLE alert = TerminationAlert(*session);
  // With no events, only the timeout or the termination alert can end the wait.
  const NTSTATUS status = session->Link().WaitForEvents(nullptr, 0, false, Timeout(dwMilliseconds), alert);
  if (StopsTheThread(status, alert))
    StopTerminatedThread();
}

}  // extern "C"
