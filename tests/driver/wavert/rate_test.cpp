// Rates. The endpoints never change the device's rate: a format at another rate sent on the link
// while WaveRT channels run is refused and flags the conflict in the status block. The ASIO driver
// and the panel announce their rate changes on the driver's private interface; only class 1
// RateChangeBegin and RateChangeEnd raise the format-change event, every message completes with
// success and nothing copied back.
#include "control_request.h"
#include "link/wave_link.h"
#include "ntemu/registry.h"
#include "ntemu/process.h"
#include "ruvokelwdmrt.h"
#include "status_view.h"
#include "wavert_machine.h"
#include "wavert_package.h"

namespace wavert_test {
namespace {

// Hands the test the wave link directly and changes the link's format, with no WaveRT filter
// involved.
class Rates : public WaveRtMachine {
 protected:
  // The link as the WaveRT driver takes it: QUERY_INTERFACE sent to the top of the child's stack.
  NTSTATUS TakeLink(WaveLinkInterface* link) {
    ntemu::pnp::DeviceInfo child{};
    // If the child device is not present, this returns STATUS_NO_SUCH_DEVICE before any IRP is
    // built.
    if (!ntemu::pnp::FindDevice(ruvo::machine::kChildInstancePath, &child)) {
      return STATUS_NO_SUCH_DEVICE;
    }
    // Takes a reference on the top device of the stack, which is released only after the IRP
    // completes.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(child.pdo);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    // A synchronous PnP IRP with no buffer. `done` is signalled and `ioStatus` filled when it
    // completes.
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &done, &ioStatus);
    // PnP IRPs must start with STATUS_NOT_SUPPORTED so that a stack nobody handles the query on
    // reports it as such.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
    stack->Parameters.QueryInterface.InterfaceType = &GUID_WAVE_LINK;
    // Size and Version describe the caller's WaveLinkInterface, which the answering driver fills
    // through Interface.
    stack->Parameters.QueryInterface.Size = sizeof(WaveLinkInterface);
    stack->Parameters.QueryInterface.Version = 1;
    stack->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(link);
    NTSTATUS status = IoCallDriver(top, irp);
    // If the IRP is pending, the real result is known only after `done` is signalled, and it is
    // read from `ioStatus`.
    if (status == STATUS_PENDING) {
      KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
      status = ioStatus.Status;
    }
    ObDereferenceObject(top);
    return status;
  }

  // Asks the link for `rate` at LINK_WIDTH_BOTH. The call's own return value is not used; the
  // outcome is read from request.format.status.
  static int32_t SetFormat(const WaveLinkInterface& link, ULONG rate) {
    LinkRequest request{};
    request.format.rate = rate;
    request.format.widthCode = LINK_WIDTH_BOTH;
    link.WaveLinkCall(link.linkContext, LINK_SET_FORMAT, &request);
    return request.format.status;
  }
};

TEST_F(Rates, AFormatAtAnotherRateWhileWaveRtChannelsRunIsRefusedAndFlagsTheConflict) {
  auto stream = Open(u"WaveSpeaker2", Pcm(48000, 2, 16), 19200, 0);
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(stream->Run(), STATUS_SUCCESS);
  // Lets the WaveRT stream run for 50 ms, so that a channel is active when the rate request
  // arrives.
  Step(50ms, {stream.get()});
  std::string error;
  auto status = ruvo::machine::StatusView::Open(machine_->Kernel(), &error);
  ASSERT_NE(status, nullptr) << error;
  WaveLinkInterface link{};
  ASSERT_EQ(TakeLink(&link), STATUS_SUCCESS);
  ASSERT_NE(link.WaveLinkCall, nullptr);

  // The same rate as the running stream passes and leaves rateConflict at 0. 96000 is refused and
  // raises it to 1.
  EXPECT_EQ(SetFormat(link, 48000), STATUS_SUCCESS) << "the running rate is no conflict";
  EXPECT_EQ(status->Block().rateConflict, 0u);
  EXPECT_EQ(SetFormat(link, 96000), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(status->Block().rateConflict, 1u);
  EXPECT_EQ(status->Block().sampleRate, 48000u) << "the device keeps its rate";
  // Steps again after the refusal to show the running stream was not disturbed.
  Step(50ms, {stream.get()});
  KSAUDIO_POSITION position{};
  EXPECT_EQ(stream->Position(&position), STATUS_SUCCESS) << "the stream goes on";
  // Releases the reference that the QUERY_INTERFACE took on the link.
  link.InterfaceDereference(link.Context);
}

// `bytes` is how much of the ControlRequest is sent as input. `raised` says whether the
// format-change event must fire.
struct MessageCase {
  const char* what;
  uint32_t requestClass;
  uint32_t command;
  ULONG bytes;
  bool raised;
};

class RateChangeMessages : public WaveRtMachine, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(RateChangeMessages, RaiseTheFormatChangeEventOnlyForBeginAndEnd) {
  const MessageCase& c = GetParam();
  // The watch is on one wave filter, WaveMic2, so `raised` shows that the message reaches the
  // audio endpoints.
  ASSERT_EQ(engine_->WatchFormatChange(Find(u"WaveMic2")), STATUS_SUCCESS);
  const auto links = ntemu::EnabledDeviceInterfaces(GUID_DEVINTERFACE_WAVE_CONTROL);
  // Exactly one control interface must be enabled. The message goes through it from a user
  // process, not to a kernel-streaming filter.
  ASSERT_EQ(links.size(), 1u);
  EXPECT_TRUE(links[0].ends_with(u"\\QENRUVOKELMPortClassRefName"));
  ntemu::Process& panel = machine_->Kernel().CreateProcess("panel");
  HANDLE device = nullptr;
  ASSERT_EQ(panel.OpenDevice(links[0], &device), STATUS_SUCCESS) << "no kernel-streaming filter behind it";
  ControlRequest message{};
  message.requestClass = c.requestClass;
  message.command = c.command;
  ControlRequest answer{};
  // The answer is seeded with 0x5A5A5A5A and `copied` with 99, so the checks below prove the
  // driver wrote nothing back.
  answer.value = 0x5A5A5A5A;
  ULONG_PTR copied = 99;
  EXPECT_EQ(panel.DeviceIoControl(device, IOCTL_RUVO_NOTIFY, &message, c.bytes, &answer, sizeof answer, &copied),
            STATUS_SUCCESS);
  EXPECT_EQ(copied, 0u);
  EXPECT_EQ(answer.value, 0x5A5A5A5Au);
  EXPECT_EQ(engine_->FormatChanged(), c.raised);
  panel.Close(device);
  machine_->Kernel().DestroyProcess(panel);
}

// The full message length. The rows below also send 12 and 11 bytes.
constexpr ULONG kWhole = sizeof(ControlRequest);

// 12 bytes is enough for End to raise the event, while 11 bytes stops even Begin. Another command
// or class completes without raising it.
INSTANTIATE_TEST_SUITE_P(
    PrivateInterface, RateChangeMessages,
    ::testing::Values(MessageCase{"Begin", REQ_CLASS_INFO, RateChangeBegin, kWhole, true},
                      MessageCase{"End", REQ_CLASS_INFO, RateChangeEnd, kWhole, true},
                      MessageCase{"HeadOnly", REQ_CLASS_INFO, RateChangeEnd, 12, true},
                      MessageCase{"OtherCommand", REQ_CLASS_INFO, 14, kWhole, false},
                      MessageCase{"OtherClass", REQ_CLASS_DEVICE, RateChangeBegin, kWhole, false},
                      MessageCase{"ShorterThanTheHead", REQ_CLASS_INFO, RateChangeBegin, 11, false}),
    [](const ::testing::TestParamInfo<MessageCase>& param) { return std::string(param.param.what); });

}  // namespace
}  // namespace wavert_test
