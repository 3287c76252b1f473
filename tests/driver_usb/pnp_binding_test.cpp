// RuvoKelMDRV as the Plug and Play manager runs it: loaded from its module by binding, started,
// its child enumerated with the child's IDs, its interface enabled; unplug removes it all and
// unloads the module, and a replug loads it again.
#include <gtest/gtest.h>

#include <string>

#include "control_request.h"
#include "ntemu/kernel.h"
#include "ntemu/pnp.h"
#include "ntemu/process.h"
#include "ntemu/registry.h"
#include "frame/extension.h"
#include "ruvokelm.h"

namespace {

const std::u16string kHardwareId = u"ROOT\\RUVOKELMTEST";
const std::u16string kChildInstance = u"QEN\\RUVOKELM_01\\0001";

class PnpBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel_ = ntemu::Kernel::Boot();
    ntemu::pnp::SetDriverFolder(RUVO_USB_DRIVER_DIR);
    ASSERT_EQ(ntemu::pnp::InstallDriverPackage({u"RuvoKelMDRV", "RuvoKelMDRV", {kHardwareId}, GUID_RUVOKELM_INTERFACE}),
              STATUS_SUCCESS);
  }
  void TearDown() override { kernel_.reset(); }

  std::u16string Plug() {
    const std::u16string instance = ntemu::pnp::PlugRootDevice(kHardwareId);
    ntemu::pnp::WaitUntilSettled();
    return instance;
  }

  std::unique_ptr<ntemu::Kernel> kernel_;
};

TEST_F(PnpBinding, LoadsStartsEnumeratesItsChildAndAnswersItsClients) {
  const std::u16string instance = Plug();
  ntemu::pnp::DeviceInfo device{};
  ASSERT_TRUE(ntemu::pnp::FindDevice(instance, &device));
  EXPECT_EQ(device.state, ntemu::pnp::DeviceState::Started);
  EXPECT_EQ(device.service, u"RuvoKelMDRV");
  EXPECT_TRUE(ntemu::pnp::DriverLoaded(u"RuvoKelMDRV"));

  ntemu::pnp::DeviceInfo child{};
  ASSERT_TRUE(ntemu::pnp::FindDevice(kChildInstance, &child));
  EXPECT_EQ(child.parentInstancePath, instance);
  EXPECT_EQ(child.state, ntemu::pnp::DeviceState::NoDriver);  // the WaveRT driver is not installed here

  const auto links = ntemu::EnabledDeviceInterfaces(GUID_RUVOKELM_INTERFACE);
  ASSERT_EQ(links.size(), 1u);
  ntemu::Process& client = kernel_->CreateProcess("client");
  HANDLE handle = nullptr;
  ASSERT_EQ(client.OpenDevice(links[0], &handle), STATUS_SUCCESS);
  ControlRequest request{};
  request.requestClass = REQ_CLASS_INFO;
  request.command = INFO_GET_VERSION;
  request.mapFlag = 0xFF;
  request.clientPointer = 0xFF;
  ULONG_PTR information = 0;
  ASSERT_EQ(client.DeviceIoControl(handle, IOCTL_RUVO_CONTROL, &request, sizeof request, &request, sizeof request,
                                   &information),
            STATUS_SUCCESS);
  EXPECT_EQ(request.mapFlag, 1u);
  EXPECT_EQ(request.clientPointer, 1u);
  EXPECT_EQ(information, sizeof request);
  client.Close(handle);
  kernel_->DestroyProcess(client);
}

TEST_F(PnpBinding, UnplugRemovesEverythingAndUnloadsAndReplugLoadsAgain) {
  const std::u16string instance = Plug();
  ntemu::pnp::UnplugRootDevice(instance);
  ntemu::pnp::WaitUntilSettled();
  EXPECT_FALSE(ntemu::pnp::DriverLoaded(u"RuvoKelMDRV"));  // unloaded after its last device: no pool left
  EXPECT_TRUE(ntemu::EnabledDeviceInterfaces(GUID_RUVOKELM_INTERFACE).empty());
  ntemu::pnp::DeviceInfo child{};
  EXPECT_TRUE(!ntemu::pnp::FindDevice(kChildInstance, &child) || child.state == ntemu::pnp::DeviceState::Deleted);

  const std::u16string again = Plug();
  ntemu::pnp::DeviceInfo device{};
  ASSERT_TRUE(ntemu::pnp::FindDevice(again, &device));
  EXPECT_EQ(device.state, ntemu::pnp::DeviceState::Started);
  EXPECT_TRUE(ntemu::pnp::DriverLoaded(u"RuvoKelMDRV"));
  EXPECT_EQ(ntemu::EnabledDeviceInterfaces(GUID_RUVOKELM_INTERFACE).size(), 1u);
}

TEST_F(PnpBinding, SleepAndResumeRunThroughThePowerStateMachine) {
  const std::u16string instance = Plug();
  ntemu::pnp::DeviceInfo device{};
  ASSERT_TRUE(ntemu::pnp::FindDevice(instance, &device));
  const FunctionExtension* fx = QenFunction(device.pdo->AttachedDevice);
  ASSERT_EQ(fx->kind, QEN_KIND_FUNCTION);

  EXPECT_EQ(ntemu::pnp::Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(fx->systemPowerState, ULONG(PowerSystemSleeping3));
  EXPECT_EQ(fx->devicePowerState, ULONG(PowerDeviceD3));
  EXPECT_EQ(ntemu::pnp::Resume(), STATUS_SUCCESS);
  ntemu::pnp::WaitUntilSettled();
  EXPECT_EQ(fx->systemPowerState, ULONG(PowerSystemWorking));
  EXPECT_EQ(fx->devicePowerState, ULONG(PowerDeviceD0));
  ASSERT_TRUE(ntemu::pnp::FindDevice(instance, &device));
  EXPECT_EQ(device.state, ntemu::pnp::DeviceState::Started);
}

}  // namespace
