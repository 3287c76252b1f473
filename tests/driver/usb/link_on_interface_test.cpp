// The link as the WaveRT driver will meet it: Plug and Play loads RuvoKelMDRV on the emulated
// interface and the link holder test driver on its child device (QEN\RUVOKELM_01); the holder
// takes the link from its own stack at START, reads the rate and period through it and registers
// a period callback for playback endpoint 0, while the interface streams.
#include <gtest/gtest.h>

#include <chrono>

#include "control_request.h"
#include "link_holder.h"
#include "ntemu/kernel.h"
#include "ntemu/pnp.h"
#include "ntemu/process.h"
#include "ntemu/registry.h"
#include "ruvo_device.h"
#include "ruvokelm.h"
#include "usb_bus.h"

namespace qentest {
namespace {

class LinkOnInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel_ = ntemu::Kernel::Boot();
    ntemu::pnp::SetDriverFolder(RUVO_USB_DRIVER_DIR);
    ASSERT_EQ(ntemu::pnp::InstallDriverPackage(
                  {u"RuvoKelMDRV", "RuvoKelMDRV", {u"USB\\VID_1209&PID_4B52"}, GUID_RUVOKELM_INTERFACE}),
              STATUS_SUCCESS);
    ASSERT_EQ(ntemu::pnp::InstallDriverPackage(
                  {u"RuvoLinkHolder", RUVO_LINK_HOLDER, {u"QEN\\RUVOKELM_01"}, GUID_RUVOKELM_INTERFACE}),
              STATUS_SUCCESS);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    bus_ = ruvo::usb::UsbBus::CreateOnRootBus(*kernel_, &status);
    ASSERT_NE(bus_, nullptr) << std::hex << status;
    ASSERT_NE(bus_->Attach(interface_), nullptr);
    ntemu::pnp::WaitUntilSettled();
    ntemu::pnp::DeviceInfo child{};
    ASSERT_TRUE(ntemu::pnp::FindDevice(u"QEN\\RUVOKELM_01\\0001", &child));
    ASSERT_EQ(child.state, ntemu::pnp::DeviceState::Started);
    holder_ = static_cast<const LinkHolderExtension*>(child.pdo->AttachedDevice->DeviceExtension);
    ASSERT_TRUE(holder_->holding);
  }
  void TearDown() override {
    bus_.reset();
    EXPECT_FALSE(ntemu::pnp::DriverLoaded(u"RuvoLinkHolder"));
    EXPECT_FALSE(ntemu::pnp::DriverLoaded(u"RuvoKelMDRV"));
    kernel_.reset();
  }

  // The buffer size as a client of the function device reads it.
  ULONG BufferSize() {
    ntemu::Process& client = kernel_->CreateProcess("client");
    HANDLE device = nullptr;
    EXPECT_EQ(client.OpenDevice(ntemu::EnabledDeviceInterfaces(GUID_RUVOKELM_INTERFACE).at(0), &device),
              STATUS_SUCCESS);
    ControlRequest request{};
    request.requestClass = REQ_CLASS_DEVICE;
    request.command = DEVICE_GET_BUFFER_SIZE;
    EXPECT_EQ(
        client.DeviceIoControl(device, IOCTL_RUVO_CONTROL, &request, sizeof request, &request, sizeof request, nullptr),
        STATUS_SUCCESS);
    client.Close(device);
    kernel_->DestroyProcess(client);
    return request.value;
  }

  std::unique_ptr<ntemu::Kernel> kernel_;
  std::unique_ptr<ruvo::usb::UsbBus> bus_;
  ruvo::device::RuvoDevice interface_;
  const LinkHolderExtension* holder_ = nullptr;
};

TEST_F(LinkOnInterface, TheChildsDriverReadsTheRateAndThePeriodThroughTheLink) {
  EXPECT_EQ(holder_->rate, 48000u);
  EXPECT_EQ(holder_->period, BufferSize());
  EXPECT_NE(holder_->period, 0u);
}

// Every playback completion counts the frames its next request carries towards the registered
// period, so over a stretch of streaming the callbacks follow the frames the device received.
// Needs the playback completion to call QenLinkPeriodElapsed (the engine's playback path).
TEST_F(LinkOnInterface, PeriodCallbackFiresOncePerPeriodOfPlayedFrames) {
  kernel_->Clock().Advance(std::chrono::milliseconds(50));  // past the first callback at registration
  const LONG callsBefore = holder_->periodCalls;
  const uint64_t framesBefore = interface_.Counters().framesOut;
  kernel_->Clock().Advance(std::chrono::seconds(1));
  const LONG calls = holder_->periodCalls - callsBefore;
  const uint64_t frames = interface_.Counters().framesOut - framesBefore;
  ASSERT_GT(frames, 40000u) << "the interface did not stream";
  // The frames counted lead the frames played by the requests in flight: a period either way.
  const auto periods = static_cast<LONG>(frames / kHolderPeriodFrames);
  EXPECT_GE(calls, periods - 1);
  EXPECT_LE(calls, periods + 1);
}

}  // namespace
}  // namespace qentest
