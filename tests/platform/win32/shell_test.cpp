// ShellExecuteExW: a program registered under App Paths starts with its arguments and folder, and
// its process handle can be waited for; what is not registered, or another verb, fails.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "standalone_fixture.h"

namespace win32test {
namespace {

// This App Paths entry is written by the fixture before each test; the shell looks registered
// programs up here.
constexpr const char16_t* kAppPaths = u"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\RuvoTestTool.exe";
constexpr const char16_t* kInstalledAt = u"C:\\Program Files\\Ruvo\\RuvoTestTool.exe";

class Shell : public Standalone {
 protected:
  // Registers the tool: the default value gives its installed path, and HostExecutable names the
  // host program actually started, the test helper.
  void SetUp() override {
    Standalone::SetUp();
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAppPaths, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    SetText(key, nullptr, kInstalledAt);
    std::u16string host;
    // Each byte becomes one char16_t, which keeps a path of single-byte characters unchanged.
    for (char c : HelperPath())
      host += static_cast<char16_t>(c);
    SetText(key, u"HostExecutable", host.c_str());
    RegCloseKey(key);
  }
  static void SetText(HKEY key, LPCWSTR name, LPCWSTR text) {
    const std::u16string value(text);
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
  }
  // A 32-bit helper on a host that runs 32-bit code only under an emulator cannot be started
  // directly, as ShellExecuteExW starts programs.
  static bool HelperNeedsEmulator() {
    const char* emulator = std::getenv("RUVO_TEST_EMULATOR");
    return emulator != nullptr && *emulator != 0;
  }
  // Reads the whole file the helper writes in its args mode.
  static std::string Output() {
    std::ostringstream text;
    text << std::ifstream(Out()).rdbuf();
    return text.str();
  }
  // The file is named by the process id, so test programs running at the same time do not share a
  // file.
  static std::string Out() { return "/tmp/ruvo-shell-test-" + std::to_string(getpid()) + ".txt"; }
  static std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }
};

TEST_F(Shell, ARegisteredProgramStartsWithItsArgumentsAndCanBeWaitedFor) {
  if (HelperNeedsEmulator())
    GTEST_SKIP() << "the helper program runs only under the emulator here";
  // The registered name, the same name in lowercase without an extension, and the installed path
  // must all resolve to the one registration.
  const char16_t* names[] = {u"RuvoTestTool.exe", u"ruvotesttool", kInstalledAt};
  for (const char16_t* name : names) {
    SCOPED_TRACE(std::string(name, name + std::char_traits<char16_t>::length(name)));
    std::remove(Out().c_str());
    // Windows command-line quoting applies: "two words" is one argument. In a\\\"b, three
    // backslashes before a quote give one backslash and a literal quote, so the helper sees a\"b.
    const std::u16string parameters = u"args " + Wide(Out()) + u" \"two words\" a\\\\\\\"b";
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = u"open";
    info.lpFile = name;
    info.lpParameters = parameters.c_str();
    info.lpDirectory = u"/tmp";
    info.nShow = SW_SHOWNORMAL;
    ASSERT_TRUE(ShellExecuteExW(&info)) << GetLastError();
    // A value above 32 in hInstApp marks success, as with ShellExecute.
    EXPECT_GT(reinterpret_cast<ULONG_PTR>(info.hInstApp), 32u);
    ASSERT_NE(info.hProcess, nullptr);
    ASSERT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
    DWORD exitCode = 0;
    ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &exitCode));
    // 7 is the exit code of the helper's args mode.
    EXPECT_EQ(exitCode, 7u);
    EXPECT_TRUE(CloseHandle(info.hProcess));
    // The first line is the working folder taken from lpDirectory, followed by the two arguments
    // after the output path, as parsed.
    EXPECT_EQ(Output(), "/tmp\ntwo words\na\\\"b\n");
  }
  std::remove(Out().c_str());
}

TEST_F(Shell, WithoutNoCloseProcessThereIsNoHandle) {
  if (HelperNeedsEmulator())
    GTEST_SKIP() << "the helper program runs only under the emulator here";
  const std::u16string parameters = u"args " + Wide(Out());
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.lpFile = u"RuvoTestTool.exe";
  info.lpParameters = parameters.c_str();
  ASSERT_TRUE(ShellExecuteExW(&info)) << GetLastError();
  // Without SEE_MASK_NOCLOSEPROCESS no handle is returned, so the test polls the output file until
  // the helper has written a whole line.
  EXPECT_EQ(info.hProcess, nullptr);
  EXPECT_TRUE(WaitUntil([] { return Output().find('\n') != std::string::npos; }));
  std::remove(Out().c_str());
}

TEST_F(Shell, WhatIsNotRegisteredFails) {
  struct Case {
    const char16_t* verb;
    const char16_t* file;
    DWORD error;
    ULONG_PTR shellError;
  };
  // The cases are an unregistered name, the registered file name in a folder other than its
  // installed one, and a verb other than open. The second case passes no verb, so its failure
  // comes from the folder alone.
  const Case cases[] = {
      {u"open", u"NoSuchTool.exe", ERROR_FILE_NOT_FOUND, SE_ERR_FNF},
      {nullptr, u"C:\\Elsewhere\\RuvoTestTool.exe", ERROR_FILE_NOT_FOUND, SE_ERR_FNF},
      {u"print", u"RuvoTestTool.exe", ERROR_NO_ASSOCIATION, SE_ERR_NOASSOC},
  };
  for (const Case& c : cases) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = c.verb;
    info.lpFile = c.file;
    EXPECT_FALSE(ShellExecuteExW(&info));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(info.hInstApp), c.shellError);
    EXPECT_EQ(info.hProcess, nullptr);
  }
}

}  // namespace
}  // namespace win32test
