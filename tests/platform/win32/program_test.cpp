// What a program takes from its surroundings: debug output in the machine's log, the scheduler
// module avrt.dll, module files loaded by name with their entry point called.
#include <cstdlib>

#include "avrt.h"
#include "ntemu/debuglog.h"
#include "win32_fixture.h"

namespace win32test {
namespace {

// The tests below act on the machine that Win32Machine sets up for each test.
class Program : public Win32Machine {};

TEST_F(Program, DebugOutputReachesTheMachinesLogMarkedWithTheProcess) {
  OutputDebugStringA("narrow line\n");
  OutputDebugStringW(u"wide line \u00e9\n");
  std::vector<std::string> lines;
  // The log belongs to the machine, so only entries marked with kProcessName are kept. Both lines
  // come back in call order, and the wide one is converted to UTF-8.
  for (const ntemu::DebugEntry& entry : ntemu::DebugLogEntries()) {
    if (entry.process == kProcessName)
      lines.push_back(entry.text);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"narrow line\n", "wide line \xc3\xa9\n"}));
}

// Converts a FARPROC to the function pointer type F. Passing through void (*)() is the form GCC
// exempts from its cast-function-type warning.
template <typename F>
F Function(FARPROC proc) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(proc));
}

TEST_F(Program, SchedulerModuleLoadsAndThreadsJoinAndLeaveTasks) {
  // A name without an extension and in another case finds the module. Loading it again as avrt.dll
  // answers the same handle.
  HMODULE avrt = LoadLibraryW(u"AVRT");
  ASSERT_NE(avrt, nullptr);
  EXPECT_EQ(LoadLibraryW(u"avrt.dll"), avrt);
  auto join = Function<HANDLE(WINAPI*)(LPCWSTR, LPDWORD)>(GetProcAddress(avrt, "AvSetMmThreadCharacteristicsW"));
  auto leave = Function<BOOL(WINAPI*)(HANDLE)>(GetProcAddress(avrt, "AvRevertMmThreadCharacteristics"));
  ASSERT_NE(join, nullptr);
  ASSERT_NE(leave, nullptr);
  // This export is absent, so the lookup fails and sets ERROR_PROC_NOT_FOUND.
  EXPECT_EQ(GetProcAddress(avrt, "AvSetMmMaxThreadCharacteristicsW"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));

  DWORD index = 0;
  // An index of 0 asks for a new task, and the task's nonzero index is written back into it.
  HANDLE task = join(u"Pro Audio", &index);
  ASSERT_NE(task, nullptr);
  EXPECT_NE(index, 0u);
  EXPECT_TRUE(leave(task));
  // The first revert gives up the task handle, so a second revert of the same handle fails with
  // ERROR_INVALID_HANDLE.
  EXPECT_FALSE(leave(task));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  DWORD unknown = 0;
  EXPECT_EQ(join(u"Pro Sound", &unknown), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_TASK_NAME));
  // A nonzero index asks to join an existing task. 0x7FFF was never handed out, so the join fails
  // with ERROR_INVALID_TASK_INDEX.
  DWORD never = 0x7FFF;
  EXPECT_EQ(join(u"Audio", &never), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_TASK_INDEX));

  // The ANSI form, and a priority inside the task.
  auto joinA = Function<HANDLE(WINAPI*)(LPCSTR, LPDWORD)>(GetProcAddress(avrt, "AvSetMmThreadCharacteristicsA"));
  auto priority = Function<BOOL(WINAPI*)(HANDLE, AVRT_PRIORITY)>(GetProcAddress(avrt, "AvSetMmThreadPriority"));
  ASSERT_NE(joinA, nullptr);
  ASSERT_NE(priority, nullptr);
  DWORD indexA = 0;
  HANDLE taskA = joinA("Pro Audio", &indexA);
  ASSERT_NE(taskA, nullptr);
  EXPECT_NE(indexA, 0u);
  EXPECT_TRUE(priority(taskA, AVRT_PRIORITY_CRITICAL));
  // AVRT_PRIORITY_CRITICAL is the highest value of the enum, so 3 is out of range and is refused.
  EXPECT_FALSE(priority(taskA, static_cast<AVRT_PRIORITY>(3)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(leave(taskA));
  // Once the task has been left, its handle no longer accepts a priority.
  EXPECT_FALSE(priority(taskA, AVRT_PRIORITY_NORMAL));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  DWORD unknownA = 0;
  EXPECT_EQ(joinA("Pro Sound", &unknownA), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_TASK_NAME));
  EXPECT_TRUE(FreeLibrary(avrt));
}

TEST_F(Program, ModuleFilesLoadByNameFromTheProgramsFolder) {
  // The bare file name is looked up in the program folder set here. The folder is cleared at the
  // end so later tests do not inherit it.
  win32emu::SetProgramFolder(WIN32_TEST_MODULE_DIR);
  HMODULE module = LoadLibraryW(u"Win32TestModule.dll");
  ASSERT_NE(module, nullptr) << GetLastError();
  auto answer = Function<int (*)()>(GetProcAddress(module, "Win32TestModuleAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 4711);
  auto attaches = Function<int (*)()>(GetProcAddress(module, "Win32TestModuleAttaches"));
  ASSERT_NE(attaches, nullptr);
  EXPECT_EQ(attaches(), 1) << "DllMain saw the process attach once";
  EXPECT_EQ(LoadLibraryW(u"Win32TestModule.dll"), module);
  EXPECT_EQ(attaches(), 1) << "a second load of a loaded module is not announced";
  EXPECT_TRUE(DisableThreadLibraryCalls(module));
  // The module was loaded twice, so this first free only drops one load. It stays loaded, and the
  // lookup below fails only because the name is missing.
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(GetProcAddress(module, "NoSuchExport"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  // The second free unloads the module; a third free has nothing left to free.
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_FALSE(FreeLibrary(module));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(LoadLibraryW(u"NoSuchModule.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  // A module whose DllMain refuses the process attach is not loaded.
  setenv("WIN32_TEST_MODULE_REFUSE", "1", 1);
  EXPECT_EQ(LoadLibraryW(u"Win32TestModule.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
  unsetenv("WIN32_TEST_MODULE_REFUSE");
  // After the unload, the earlier handle no longer names a module.
  EXPECT_FALSE(DisableThreadLibraryCalls(module)) << "the module is gone";
  win32emu::SetProgramFolder({});
}

}  // namespace
}  // namespace win32test
