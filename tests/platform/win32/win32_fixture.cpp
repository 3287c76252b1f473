#include "win32_fixture.h"

#include <chrono>

#include "cfgmgr32.h"

namespace win32test {

std::unique_ptr<testsupport::TempFolder> Win32Machine::state_;
std::unique_ptr<ruvo::machine::Machine> Win32Machine::machine_;

void Win32Machine::SetUpTestSuite() {
  state_ = std::make_unique<testsupport::TempFolder>("ruvo-win32");
  ruvo::machine::MachineOptions options;
  options.clock = ntemu::ClockMode::Manual;
  options.stateFolder = state_->Path();
  std::string error;
  machine_ = ruvo::machine::Machine::Boot(options, &error);
  ASSERT_NE(machine_, nullptr) << error;
  ASSERT_TRUE(machine_->Plug(&error)) << error;
}

void Win32Machine::TearDownTestSuite() {
  machine_.reset();
  state_.reset();
}

void Win32Machine::SetUp() {
  ASSERT_NE(machine_, nullptr);
  win32emu::Attach(win32emu::ConnectInProcess(machine_->Kernel(), kProcessName, kUserName));
}

void Win32Machine::TearDown() {
  win32emu::Detach();
  if (machine_ != nullptr && !machine_->Plugged()) {
    std::string error;
    EXPECT_TRUE(machine_->Plug(&error)) << error;
  }
}

std::u16string Win32Machine::InterfacePath() {
  GUID guid = GUID_RUVOKELM_INTERFACE;
  ULONG length = 0;
  if (CM_Get_Device_Interface_List_SizeW(&length, &guid, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT) != CR_SUCCESS)
    return {};
  std::u16string list(length, u'\0');
  if (CM_Get_Device_Interface_ListW(&guid, nullptr, list.data(), length, CM_GET_DEVICE_INTERFACE_LIST_PRESENT) !=
      CR_SUCCESS) {
    return {};
  }
  return std::u16string(list.c_str());
}

HANDLE Win32Machine::OpenInterface(DWORD flags) {
  const std::u16string path = InterfacePath();
  return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
}

ControlRequest Win32Machine::Command(ULONG requestClass, ULONG command) {
  ControlRequest request{};
  request.requestClass = requestClass;
  request.command = command;
  return request;
}

ClockRunning::ClockRunning(ntemu::MachineClock& clock)
    : thread_([this, &clock] {
        while (!stop_.load()) {
          clock.Advance(std::chrono::milliseconds(1));
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }) {}

ClockRunning::~ClockRunning() {
  stop_.store(true);
  thread_.join();
}

}  // namespace win32test
