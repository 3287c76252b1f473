// A program without a machine (the standalone link), as the 32-bit build tests what needs none:
// pipes between threads and processes, windows and message queues, shell execution. Each test
// program keeps its pipes in a folder of its own (RUVO_PIPE_DIR), which the programs it starts
// inherit.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "win32emu/program.h"
#include "win32emu/standalone_link.h"
#include "windows.h"

namespace win32test {

class Standalone : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override { win32emu::Attach(win32emu::ConnectStandalone("win32-standalone-test", "tester")); }
  void TearDown() override { win32emu::Detach(); }

  // A pipe name of this test ("\\.\pipe\ruvo-test-<n>").
  static std::u16string PipeName(const char* tag);
};

// The test helper program (standalone_program.cpp) with `arguments`, started directly or, when
// RUVO_TEST_EMULATOR is set (a 32-bit test on a host that runs 32-bit code only under an
// emulator), through it. Answers the process id (0 when it could not start).
int StartHelper(const std::vector<std::string>& arguments);
// Its exit code once it has ended (-1 when it did not end normally).
int WaitHelper(int pid);
// The helper program's host path.
std::string HelperPath();

// Waits until `condition` holds, up to `limit` of host time; whether it came to hold.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace win32test
