// Configuration and control requests through URBs: what the function driver gets back from
// selecting the configuration and the streaming alternates, class requests reaching the device,
// and failures with their USBD status.
#include "bus_fixture.h"

using namespace busfix;

namespace {

namespace device = ruvo::device;

TEST_F(BusTest, ConfigurationGivesTheThreeStreamingPipes) {
  ASSERT_EQ(usbfn::Configure(dev_), STATUS_SUCCESS);
  EXPECT_NE(dev_->configHandle, nullptr);
  EXPECT_EQ(dev_->deviceDescriptor.idVendor, device::kVendorId);

  EXPECT_EQ(dev_->feedbackPipe.EndpointAddress, device::kFeedbackEndpoint);
  EXPECT_EQ(dev_->feedbackPipe.MaximumPacketSize, device::kFeedbackMaxPacket);
  EXPECT_EQ(dev_->feedbackPipe.Interval, device::kFeedbackInterval);
  EXPECT_EQ(dev_->capturePipe.EndpointAddress, device::kCaptureEndpoint);
  EXPECT_EQ(dev_->capturePipe.MaximumPacketSize, device::kDataMaxPacket);
  EXPECT_EQ(dev_->playbackPipe.EndpointAddress, device::kPlaybackEndpoint);
  EXPECT_EQ(dev_->playbackPipe.MaximumPacketSize, device::kDataMaxPacket);
  for (const auto* pipe : {&dev_->feedbackPipe, &dev_->capturePipe, &dev_->playbackPipe}) {
    EXPECT_EQ(pipe->PipeType, UsbdPipeTypeIsochronous);
    EXPECT_NE(pipe->PipeHandle, nullptr);
  }
  const auto usb = device_.Usb();
  EXPECT_EQ(usb.configuration, 1);
  EXPECT_EQ(usb.alternate[device::kPlaybackInterface], 1);
  EXPECT_EQ(usb.alternate[device::kCaptureInterface], 1);
}

TEST_F(BusTest, DeconfigureInvalidatesThePipes) {
  Configure();
  ASSERT_EQ(usbfn::Deconfigure(dev_), STATUS_SUCCESS);
  EXPECT_EQ(device_.Usb().configuration, 0);
  usbfn::IsoTransfer* t = NewIso(8, 8 * device::kDataMaxPacket);
  std::vector<ULONG> sizes(8, device::kDataMaxPacket);
  usbfn::BuildIso(t, &dev_->capturePipe, TRUE, sizes.data(), 0, TRUE);
  EXPECT_EQ(usbfn::SubmitIso(dev_, t), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(t->urbStatus, USBD_STATUS_INVALID_PIPE_HANDLE);
}

TEST_F(BusTest, SetCurOfTheSamplingFrequencyReachesTheDevice) {
  ASSERT_EQ(usbfn::Configure(dev_), STATUS_SUCCESS);
  USBD_STATUS usbd = -1;
  ASSERT_EQ(usbfn::SetSampleRate(dev_, 96000, &usbd), STATUS_SUCCESS);
  EXPECT_EQ(usbd, USBD_STATUS_SUCCESS);
  EXPECT_EQ(device_.Counters().currentRate, 96000u);

  UCHAR rate[4] = {};
  ASSERT_EQ(usbfn::ClassRequest(dev_, TRUE, device::uac2::kRequestCur, device::ControlValue(device::uac2::kCsSamFreq),
                                device::EntityIndex(device::kClockSourceId), rate, sizeof(rate), &usbd),
            STATUS_SUCCESS);
  EXPECT_EQ(rate[0] | rate[1] << 8 | rate[2] << 16, 96000);
}

struct FailureCase {
  const char* name;
  bool injected;  // through the bus's control fault, else the device stalls by itself
  USBD_STATUS injectedStatus;
  USBD_STATUS expectedUsbd;
  NTSTATUS expectedNt;
};

class ControlFailure : public BusTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ControlFailure, ComesBackWithItsUsbdStatus) {
  const FailureCase& c = GetParam();
  ASSERT_EQ(usbfn::Configure(dev_), STATUS_SUCCESS);
  ULONG rate = 48000;
  if (c.injected) {
    bus_->SetControlFault([&](const ruvo::device::SetupPacket& setup) -> std::optional<USBD_STATUS> {
      if (setup.bmRequestType == device::usb::kClassInterfaceOut) {
        return c.injectedStatus;
      }
      return std::nullopt;
    });
  } else {
    rate = 12345;  // not one of the device's rates: it stalls the request
  }
  USBD_STATUS usbd = 0;
  EXPECT_EQ(usbfn::SetSampleRate(dev_, rate, &usbd), c.expectedNt);
  EXPECT_EQ(usbd, c.expectedUsbd);
  EXPECT_NE(device_.Counters().currentRate, 12345u);
  EXPECT_EQ(bus_->Counters().controlFailures, 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ControlFailure,
                         ::testing::Values(FailureCase{"DeviceStall", false, 0, USBD_STATUS_STALL_PID,
                                                       STATUS_UNSUCCESSFUL},
                                           FailureCase{"InjectedStall", true, USBD_STATUS_STALL_PID,
                                                       USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL},
                                           FailureCase{"NotResponding", true, USBD_STATUS_DEV_NOT_RESPONDING,
                                                       USBD_STATUS_DEV_NOT_RESPONDING, STATUS_UNSUCCESSFUL}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(BusTest, UnknownUrbFunctionIsRejected) {
  URB urb;
  RtlZeroMemory(&urb, sizeof(urb));
  urb.UrbHeader.Length = sizeof(_URB_HEADER);
  urb.UrbHeader.Function = 0x0030;
  EXPECT_EQ(usbfn::SubmitUrbSync(dev_, &urb), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_INVALID_URB_FUNCTION);
}

}  // namespace
