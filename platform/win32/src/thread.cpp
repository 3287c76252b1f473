// Threads: creation, identity, priorities and their host mapping, termination, exit codes.
//
// Priorities are remembered as the program set them. On the host, THREAD_PRIORITY_TIME_CRITICAL
// (and a scheduler task, avrt.cpp) runs the thread SCHED_FIFO where the host permits it and
// quietly leaves it in the default policy where it does not; other priorities keep the default
// policy. The process's priority class is remembered only.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <thread>

#include "nt/status.h"
#include "objects.h"

namespace win32emu::detail {
namespace {

constexpr int kRealtimePriority = 10;  // SCHED_FIFO level of a time-critical thread

thread_local std::shared_ptr<ThreadState> t_self;
std::atomic<DWORD> g_nextThreadId{0x1004};
std::atomic<DWORD> g_priorityClass{NORMAL_PRIORITY_CLASS};

// The scheduling the thread's record asks for, applied to the running thread.
void ApplyHostScheduling(ThreadState& thread) {
  std::lock_guard<std::mutex> guard(thread.scheduling);
  if (!thread.started || !thread.running.load())
    return;
  sched_param param{};
  if (thread.realtimeByPriority || thread.realtimeByTask) {
    param.sched_priority = kRealtimePriority;
    if (pthread_setschedparam(thread.native, SCHED_FIFO, &param) == 0)
      return;
    param.sched_priority = 0;  // not permitted: the default policy, quietly
  }
  int policy = SCHED_OTHER;
  sched_param current{};
  if (pthread_getschedparam(thread.native, &policy, &current) == 0 && policy != SCHED_OTHER)
    pthread_setschedparam(thread.native, SCHED_OTHER, &param);
}

bool ValidPriority(int priority) {
  switch (priority) {
    case THREAD_PRIORITY_IDLE:
    case THREAD_PRIORITY_LOWEST:
    case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL:
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST:
    case THREAD_PRIORITY_TIME_CRITICAL:
      return true;
    default:
      // The real-time class has the levels in between as well.
      return g_priorityClass.load() == REALTIME_PRIORITY_CLASS && priority >= -7 && priority <= 6;
  }
}

bool ValidPriorityClass(DWORD priorityClass) {
  switch (priorityClass) {
    case NORMAL_PRIORITY_CLASS:
    case IDLE_PRIORITY_CLASS:
    case HIGH_PRIORITY_CLASS:
    case REALTIME_PRIORITY_CLASS:
    case BELOW_NORMAL_PRIORITY_CLASS:
    case ABOVE_NORMAL_PRIORITY_CLASS:
      return true;
    default:
      return false;
  }
}

std::shared_ptr<ThreadState> ThreadOf(HANDLE handle) {
  if (handle == GetCurrentThread())
    return CurrentThreadState();
  return CurrentSession()->Find<ThreadState>(handle, Kind::Thread);
}

// The thread's end: its exit code, then its handle is signalled.
void EndThread(ThreadState& thread, DWORD exitCode) {
  thread.exitCode.store(exitCode);
  thread.running.store(false);
  if (std::shared_ptr<Session> session = thread.session.lock(); session != nullptr && thread.ended != nullptr)
    session->Link().SetEvent(thread.ended);
}

void* RunThread(void* argument) {
  auto* handedOver = static_cast<std::shared_ptr<ThreadState>*>(argument);
  std::shared_ptr<ThreadState> self = std::move(*handedOver);
  delete handedOver;
  t_self = self;
  {
    std::lock_guard<std::mutex> guard(self->scheduling);
    self->native = pthread_self();
    self->started = true;
  }
  ApplyHostScheduling(*self);
  Checkpoint();  // terminated before it ran
  const DWORD exitCode = self->start(self->parameter);
  EndThread(*self, exitCode);
  t_self.reset();
  return nullptr;
}

}  // namespace

ThreadState::~ThreadState() {
  if (std::shared_ptr<Session> live = session.lock()) {
    if (ended != nullptr)
      live->Link().Close(ended);
    if (terminate != nullptr)
      live->Link().Close(terminate);
  }
}

std::shared_ptr<ThreadState> CurrentThreadState() {
  if (t_self == nullptr) {
    auto self = std::make_shared<ThreadState>();
    self->id = g_nextThreadId.fetch_add(4);
    self->native = pthread_self();
    self->started = true;
    t_self = std::move(self);
  }
  return t_self;
}

void Checkpoint() {
  if (t_self != nullptr && t_self->terminated.load())
    StopTerminatedThread();
}

HANDLE TerminationAlert(Session& session) {
  if (t_self == nullptr || t_self->terminate == nullptr)
    return nullptr;
  // A thread of an earlier session (the program attached again) has no alert on this machine.
  return t_self->session.lock().get() == &session ? t_self->terminate : nullptr;
}

void StopTerminatedThread() {
  std::shared_ptr<ThreadState> self = CurrentThreadState();
  EndThread(*self, self->terminateCode.load());
  // Never scheduled again: no stack unwinding, nothing of the program runs on this thread.
  for (;;)
    std::this_thread::sleep_for(std::chrono::hours(24));
}

void SetTaskScheduling(ThreadState& thread, bool realtime) {
  {
    std::lock_guard<std::mutex> guard(thread.scheduling);
    thread.realtimeByTask = realtime;
  }
  ApplyHostScheduling(thread);
}

bool HostAllowsRealtime() {
  // Tried on the calling thread, then put back.
  const pthread_t self = pthread_self();
  int policy = SCHED_OTHER;
  sched_param saved{};
  if (pthread_getschedparam(self, &policy, &saved) != 0)
    return false;
  sched_param probe{};
  probe.sched_priority = sched_get_priority_min(SCHED_FIFO);
  if (pthread_setschedparam(self, SCHED_FIFO, &probe) != 0)
    return false;
  pthread_setschedparam(self, policy, &saved);
  return true;
}

}  // namespace win32emu::detail

using namespace win32emu::detail;

extern "C" {

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                           LPDWORD lpThreadId) {
  Checkpoint();
  UNREFERENCED_PARAMETER(lpThreadAttributes);
  if (lpStartAddress == nullptr || (dwCreationFlags & ~static_cast<DWORD>(STACK_SIZE_PARAM_IS_A_RESERVATION)) != 0)
    return Fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
  std::shared_ptr<Session> session = CurrentSession();
  auto thread = std::make_shared<ThreadState>();
  thread->session = session;
  thread->start = lpStartAddress;
  thread->parameter = lpParameter;
  NTSTATUS status = session->Link().CreateEvent(true, false, &thread->ended);
  if (NT_SUCCESS(status))
    status = session->Link().CreateEvent(true, false, &thread->terminate);
  if (!NT_SUCCESS(status))
    return Fail(ErrorFromStatus(status), static_cast<HANDLE>(nullptr));
  thread->id = g_nextThreadId.fetch_add(4);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (dwStackSize != 0) {
    const size_t page = 4096;
    const auto least = static_cast<size_t>(PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&attributes, std::max((dwStackSize + page - 1) / page * page, least));
  }
  // The handle exists before the thread runs, so that it can be waited for at once.
  HANDLE handle = session->Insert(thread);
  auto* handedOver = new std::shared_ptr<ThreadState>(thread);
  pthread_t native;
  const int created = pthread_create(&native, &attributes, RunThread, handedOver);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    delete handedOver;
    session->Remove(handle);
    return Fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HANDLE>(nullptr));
  }
  if (lpThreadId != nullptr)
    *lpThreadId = thread->id;
  return handle;
}

HANDLE WINAPI GetCurrentThread(VOID) { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)); }

DWORD WINAPI GetCurrentThreadId(VOID) {
  Checkpoint();
  return CurrentThreadState()->id;
}

HANDLE WINAPI GetCurrentProcess(VOID) { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }

BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority) {
  Checkpoint();
  std::shared_ptr<ThreadState> thread = ThreadOf(hThread);
  if (thread == nullptr)
    return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (!ValidPriority(nPriority))
    return Fail(ERROR_INVALID_PARAMETER, FALSE);
  thread->priority.store(nPriority);
  {
    std::lock_guard<std::mutex> guard(thread->scheduling);
    thread->realtimeByPriority = nPriority == THREAD_PRIORITY_TIME_CRITICAL;
  }
  ApplyHostScheduling(*thread);
  return TRUE;
}

int WINAPI GetThreadPriority(HANDLE hThread) {
  Checkpoint();
  std::shared_ptr<ThreadState> thread = ThreadOf(hThread);
  if (thread == nullptr)
    return Fail(ERROR_INVALID_HANDLE, static_cast<int>(THREAD_PRIORITY_ERROR_RETURN));
  return thread->priority.load();
}

BOOL WINAPI SetPriorityClass(HANDLE hProcess, DWORD dwPriorityClass) {
  Checkpoint();
  if (hProcess != GetCurrentProcess())
    return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (!ValidPriorityClass(dwPriorityClass))
    return Fail(ERROR_INVALID_PARAMETER, FALSE);
  // Without the privilege to run in real time, Windows gives the high class instead.
  if (dwPriorityClass == REALTIME_PRIORITY_CLASS && !HostAllowsRealtime())
    dwPriorityClass = HIGH_PRIORITY_CLASS;
  g_priorityClass.store(dwPriorityClass);
  return TRUE;
}

DWORD WINAPI GetPriorityClass(HANDLE hProcess) {
  Checkpoint();
  if (hProcess != GetCurrentProcess())
    return Fail(ERROR_INVALID_HANDLE, static_cast<DWORD>(0));
  return g_priorityClass.load();
}

BOOL WINAPI TerminateThread(HANDLE hThread, DWORD dwExitCode) {
  Checkpoint();
  std::shared_ptr<ThreadState> thread = ThreadOf(hThread);
  if (thread == nullptr)
    return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (!thread->running.load() || thread->terminated.load())
    return TRUE;
  thread->terminateCode.store(dwExitCode);
  thread->terminated.store(true);
  if (thread == t_self)
    StopTerminatedThread();
  if (std::shared_ptr<Session> session = thread->session.lock(); session != nullptr && thread->terminate != nullptr)
    session->Link().SetEvent(thread->terminate);
  return TRUE;
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  Checkpoint();
  std::shared_ptr<ThreadState> thread = ThreadOf(hThread);
  if (thread == nullptr)
    return Fail(ERROR_INVALID_HANDLE, FALSE);
  *lpExitCode = thread->exitCode.load();
  return TRUE;
}

}  // extern "C"
