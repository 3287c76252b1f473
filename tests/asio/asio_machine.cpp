#include "asio_machine.h"

#include "objbase.h"
#include "win32emu/in_process_link.h"
#include "win32emu/program.h"

namespace asiotest {

std::unique_ptr<testsupport::TempFolder> AsioMachine::state_;
std::unique_ptr<ruvo::machine::Machine> AsioMachine::machine_;

void AsioMachine::SetUpTestSuite() {
  state_ = std::make_unique<testsupport::TempFolder>("ruvo-asio");
  ruvo::machine::MachineOptions options;
  options.clock = ntemu::ClockMode::Manual;
  options.wavert = false;
  options.stateFolder = state_->Path();
  std::string error;
  machine_ = ruvo::machine::Machine::Boot(options, &error);
  ASSERT_NE(machine_, nullptr) << error;
}

void AsioMachine::TearDownTestSuite() {
  machine_.reset();
  state_.reset();
}

void AsioMachine::SetUp() {
  ASSERT_NE(machine_, nullptr);
  if (!machine_->Plugged()) {
    std::string error;
    ASSERT_TRUE(machine_->Plug(&error)) << error;
  }
  win32emu::Attach(win32emu::ConnectInProcess(machine_->Kernel(), kHostProcess, kHostUser));
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
}

void AsioMachine::TearDown() {
  CoUninitialize();
  win32emu::Detach();
}

std::unique_ptr<ruvo::machine::ControlClient> AsioMachine::OtherProgram() {
  std::string error;
  auto client = ruvo::machine::ControlClient::Open(machine_->Kernel(), "other-program", &error);
  EXPECT_NE(client, nullptr) << error;
  return client;
}

void AsioMachine::SetDevice(uint32_t bufferFrames, uint32_t urbCount) {
  auto client = OtherProgram();
  ASSERT_NE(client, nullptr);
  MixerSettings settings{};
  ASSERT_EQ(client->GetSettings(&settings), STATUS_SUCCESS);
  settings.urbCount = urbCount;
  ASSERT_EQ(client->SetSettings(settings), STATUS_SUCCESS);
  ASSERT_EQ(client->SetBufferSize(bufferFrames), STATUS_SUCCESS);
}

void AsioMachine::Pump() {
  MSG msg{};
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
    DispatchMessageW(&msg);
}

}  // namespace asiotest
