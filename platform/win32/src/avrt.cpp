// The multimedia class scheduler: a thread that joins one of the audio tasks runs with a
// real-time policy where the host permits it, and as before where it does not (quietly, as the
// service gives no guarantee either). The tasks are the ones Windows installs; the others
// ("Games", "Distribution", "Window Manager") change nothing here.
#include <atomic>

#include "avrt.h"
#include "objects.h"

namespace win32emu::detail {
namespace {

struct Task {
  const char16_t* name;
  bool realtime;
};

constexpr Task kTasks[] = {
    {u"AUDIO", true},    {u"CAPTURE", true},   {u"DISTRIBUTION", false},   {u"GAMES", false},
    {u"PLAYBACK", true}, {u"PRO AUDIO", true}, {u"WINDOW MANAGER", false},
};

std::atomic<DWORD> g_nextTaskIndex{1};

// The calling thread's membership of a task, undone by AvRevertMmThreadCharacteristics.
struct SchedulerTask : Object {
  SchedulerTask(std::shared_ptr<ThreadState> t, bool r)
      : Object(Kind::SchedulerTask), thread(std::move(t)), realtime(r) {}
  const std::shared_ptr<ThreadState> thread;
  const bool realtime;
  std::atomic<int> priority{AVRT_PRIORITY_NORMAL};
};

}  // namespace
}  // namespace win32emu::detail

using namespace win32emu::detail;

extern "C" {

HANDLE WINAPI AvSetMmThreadCharacteristicsW(LPCWSTR TaskName, LPDWORD TaskIndex) {
  Checkpoint();
  if (TaskName == nullptr || TaskIndex == nullptr)
    return Fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
  const Task* task = nullptr;
  const std::u16string name = Upcase(TaskName);
  for (const Task& known : kTasks) {
    if (name == known.name)
      task = &known;
  }
  if (task == nullptr)
    return Fail(ERROR_INVALID_TASK_NAME, static_cast<HANDLE>(nullptr));
  if (*TaskIndex >= g_nextTaskIndex.load())
    return Fail(ERROR_INVALID_TASK_INDEX, static_cast<HANDLE>(nullptr));  // not one handed out
  if (*TaskIndex == 0)
    *TaskIndex = g_nextTaskIndex.fetch_add(1);
  std::shared_ptr<ThreadState> thread = CurrentThreadState();
  if (task->realtime)
    SetTaskScheduling(*thread, true);
  return CurrentSession()->Insert(std::make_shared<SchedulerTask>(thread, task->realtime));
}

HANDLE WINAPI AvSetMmThreadCharacteristicsA(LPCSTR TaskName, LPDWORD TaskIndex) {
  Checkpoint();
  if (TaskName == nullptr)
    return Fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
  std::u16string name;
  for (const char* c = TaskName; *c != '\0'; ++c)
    name.push_back(static_cast<char16_t>(static_cast<unsigned char>(*c)));
  return AvSetMmThreadCharacteristicsW(name.c_str(), TaskIndex);
}

BOOL WINAPI AvSetMmThreadPriority(HANDLE AvrtHandle, AVRT_PRIORITY Priority) {
  Checkpoint();
  auto task = CurrentSession()->Find<SchedulerTask>(AvrtHandle, Kind::SchedulerTask);
  if (task == nullptr)
    return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (Priority < AVRT_PRIORITY_VERYLOW || Priority > AVRT_PRIORITY_CRITICAL)
    return Fail(ERROR_INVALID_PARAMETER, FALSE);
  task->priority.store(Priority);
  return TRUE;
}

BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE AvrtHandle) {
  Checkpoint();
  std::shared_ptr<Session> session = CurrentSession();
  auto task = session->Find<SchedulerTask>(AvrtHandle, Kind::SchedulerTask);
  if (task == nullptr)
    return Fail(ERROR_INVALID_HANDLE, FALSE);
  session->Remove(AvrtHandle);
  if (task->realtime)
    SetTaskScheduling(*task->thread, false);
  return TRUE;
}

}  // extern "C"
