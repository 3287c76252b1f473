// A machine booted once per test suite on a manual clock, the interface plugged in (Plug and
// Play has loaded and started the USB driver), and per test a program attached to it through the
// in-process link, as the product's user-mode programs will be.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "control_request.h"
#include "machine.h"
#include "ruvokelm.h"
#include "support/temp_folder.h"
#include "win32emu/in_process_link.h"
#include "win32emu/program.h"
#include "windows.h"

namespace win32test {

// The test program's process on the machine, and its user (HKEY_CURRENT_USER).
inline constexpr const char* kProcessName = "win32-test";
inline constexpr const char* kUserName = "tester";

class Win32Machine : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  static ruvo::machine::Machine& Machine() { return *machine_; }
  // The USB driver's interface path as enumeration gives it ("\\?\USB#...#{guid}"), or empty.
  static std::u16string InterfacePath();
  // CreateFileW on that path.
  static HANDLE OpenInterface(DWORD flags = 0);
  // A control record for a command of a class.
  static ControlRequest Command(ULONG requestClass, ULONG command);

 private:
  static std::unique_ptr<testsupport::TempFolder> state_;
  static std::unique_ptr<ruvo::machine::Machine> machine_;
};

// Moves the manual clock on while it lives (1 ms of machine time per 1 ms of real time), for tests
// of time-outs: a wait that ends by its time-out needs machine time to pass.
class ClockRunning {
 public:
  explicit ClockRunning(ntemu::MachineClock& clock);
  ~ClockRunning();

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace win32test
