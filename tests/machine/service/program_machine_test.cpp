// The one choice a program makes: the running machine when one answers, else its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "device_set.h"
#include "interface_classes.h"
#include "machine.h"
#include "program_machine.h"
#include "support/temp_folder.h"
#include "win32emu/machine_server.h"
#include "win32emu/socket_link.h"

namespace {

// How many of the driver's control interfaces the program opens through its Win32 calls.
int DevicesTheProgramOpens() {
  ruvo::devicelink::DeviceSet set;
  return set.OpenDevices(ruvo::devicelink::GUID_DEVINTERFACE_RUVOKELM_CONTROL);
}

TEST(AttachProgram, TakesTheRunningMachineWhenOneAnswersAndBootsNoneBesideAFullOne) {
  testsupport::TempFolder state{"ruvo-attach"};
  ruvo::machine::MachineOptions options;
  options.stateFolder = state.Path();
  std::string error;
  auto machine = ruvo::machine::Machine::Boot(options, &error);
  ASSERT_NE(machine, nullptr) << error;
  ASSERT_TRUE(machine->Plug(&error)) << error;
  auto server = win32emu::MachineServer::Start(machine->Kernel(), state.Path() / "machine.sock", &error);
  ASSERT_NE(server, nullptr) << error;
  unsetenv("RUVO_MACHINE");
  {
    auto program = ruvo::machine::AttachProgram("attach-test", options, &error);
    ASSERT_NE(program, nullptr) << error;
    EXPECT_TRUE(program->Shared());
    EXPECT_EQ(DevicesTheProgramOpens(), 1);
    ASSERT_EQ(server->Programs().size(), 1u);
    EXPECT_EQ(server->Programs()[0].name, "attach-test");
  }
  // A full machine is an answer too: the program says so rather than boot another on its folder.
  std::vector<std::unique_ptr<win32emu::MachineLink>> others;
  for (size_t i = 0; i < win32emu::MachineServer::kMaxPrograms; ++i)
    others.push_back(win32emu::ConnectSocket(state.Path() / "machine.sock", "other", {}, &error));
  EXPECT_NE(others.back(), nullptr) << error;
  EXPECT_EQ(ruvo::machine::AttachProgram("attach-test", options, &error), nullptr);
  EXPECT_NE(error.find("the machine is full"), std::string::npos) << error;
  others.clear();
  server.reset();
  machine.reset();
}

TEST(AttachProgram, BootsItsOwnMachineWhenNoneAnswers) {
  testsupport::TempFolder state{"ruvo-attach"};
  ruvo::machine::MachineOptions options;
  options.stateFolder = state.Path();
  unsetenv("RUVO_MACHINE");
  std::string error;
  EXPECT_EQ(ruvo::machine::AttachProgram("alone", options, &error, ruvo::machine::MachineChoice::RunningOnly), nullptr);
  EXPECT_NE(error.find("no machine is running"), std::string::npos) << error;
  auto program = ruvo::machine::AttachProgram("alone", options, &error);
  ASSERT_NE(program, nullptr) << error;
  EXPECT_FALSE(program->Shared());
  ASSERT_NE(program->Embedded(), nullptr);
  EXPECT_TRUE(program->Embedded()->DriverStarted());
  EXPECT_EQ(DevicesTheProgramOpens(), 1);
}

}  // namespace
