// A machine booted once per test suite on a manual clock, the interface plugged in and the product
// installed at its first boot (so the driver's class id names the built module); per test a
// program attached through the in-process link, with COM initialised, as an ASIO host is.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "asio_host.h"
#include "control_client.h"
#include "machine.h"
#include "support/temp_folder.h"

namespace asiotest {

inline constexpr const char* kHostProcess = "asio-host";
inline constexpr const char* kHostUser = "tester";

class AsioMachine : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;     // plugs the interface in when a test left it out
  void TearDown() override;  // COM, then the program, ends

  static ruvo::machine::Machine& Machine() { return *machine_; }
  // Another program on the machine talking to the USB driver directly.
  static std::unique_ptr<ruvo::machine::ControlClient> OtherProgram();
  // Period B and playback request count L as the driver keeps them (its settings).
  static void SetDevice(uint32_t bufferFrames, uint32_t urbCount);
  // Hands the messages sent and posted to this thread to their windows (the listener's).
  static void Pump();

 private:
  static std::unique_ptr<testsupport::TempFolder> state_;
  static std::unique_ptr<ruvo::machine::Machine> machine_;
};

}  // namespace asiotest
