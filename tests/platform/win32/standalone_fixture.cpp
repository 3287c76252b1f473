/*
 * Support for the standalone tests. A global test environment makes one temporary pipe folder per
 * test program and publishes it in RUVO_PIPE_DIR, which every helper started here inherits through
 * environ; SetUpTestSuite only checks that this has already happened. PipeName builds distinct
 * names from a counter shared by the whole process. StartHelper and WaitHelper spawn the helper
 * and collect its exit code, and WaitUntil polls a condition against host time.
 */
#include "standalone_fixture.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

extern char** environ;

namespace win32test {

namespace {

// A pipe folder for the test program, gone when it ends.
class PipeFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so afterwards folder holds the name of the folder it
    // made.
    char folder[] = "/tmp/ruvo-win32-pipes-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    setenv("RUVO_PIPE_DIR", folder, 1);
  }
  void TearDown() override {
    std::error_code error;
    // The error_code form does not throw when the folder is already gone.
    std::filesystem::remove_all(folder_, error);
  }

 private:
  std::string folder_;
};

::testing::Environment* const g_pipeFolder = ::testing::AddGlobalTestEnvironment(new PipeFolder);

}  // namespace

// Fails every standalone suite if the pipe-folder environment has not run, since the pipe names
// and the helpers depend on RUVO_PIPE_DIR.
void Standalone::SetUpTestSuite() { ASSERT_NE(std::getenv("RUVO_PIPE_DIR"), nullptr); }

std::u16string Standalone::PipeName(const char* tag) {
  // The counter is shared by all tags and is atomic, so no two calls answer the same name: the
  // first call ends in -0 and the next in -1, whatever the tags.
  static std::atomic<int> next{0};
  std::u16string name = u"\\\\.\\pipe\\ruvo-test-";
  for (const char* c = tag; *c != 0; ++c)
    name += static_cast<char16_t>(*c);
  name += u"-";
  for (char c : std::to_string(next++))
    name += static_cast<char16_t>(c);
  return name;
}

std::string HelperPath() { return WIN32_TEST_PROGRAM; }

int StartHelper(const std::vector<std::string>& arguments) {
  std::vector<std::string> command;
  // When an emulator is set it becomes argv[0], so the emulator is the program spawned and the
  // helper path is its first argument.
  if (const char* emulator = std::getenv("RUVO_TEST_EMULATOR"); emulator != nullptr && *emulator != 0)
    command.push_back(emulator);
  command.push_back(HelperPath());
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& part : command)
    argv.push_back(part.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // argv points into the strings of command, which outlive the call. Any spawn failure answers 0
  // instead of a pid.
  return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : 0;
}

int WaitHelper(int pid) {
  int status = 0;
  // Also answers -1 when waitpid fails or the helper ended by a signal.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is checked before each 2 ms sleep, so one that already holds answers true at
  // once; false comes only once the limit has passed.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace win32test
