// The request trace: channels switched on from the host, lines for a request's call, pending
// return, cancellation and completion through a small stack, and nothing on channels left off.
#include <string>

#include "kernel_fixture.h"
#include "ntemu/trace.h"
#include "support/trace_lines.h"
#include "usbioctl.h"

namespace {

NTSTATUS KeepRequest(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

class TraceTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    bottom_ = testdrv::CreateBottomDevice(bottomDriver_, nullptr, testdrv::BottomMode::Complete);
    top_ = testdrv::CreatePassDevice(passDriver_, bottom_, "T");
  }

  // A USB request, as a function driver sends one down its stack.
  PIRP NewRequest() {
    PIRP irp = IoAllocateIrp(top_->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    IoSetCompletionRoutine(irp, KeepRequest, nullptr, TRUE, TRUE, TRUE);
    return irp;
  }

  testsupport::TraceLines trace_;
  PDEVICE_OBJECT bottom_ = nullptr;
  PDEVICE_OBJECT top_ = nullptr;
};

TEST_F(TraceTest, RequestPathThroughAStackInOrder) {
  ntemu::SetTraceChannels("irp");
  testdrv::Bottom(bottom_)->information = 5;
  PIRP irp = NewRequest();
  const std::string address = "IRP " + testsupport::TraceLines::Pointer(irp);
  ASSERT_EQ(IoCallDriver(top_, irp), STATUS_SUCCESS);
  IoFreeIrp(irp);

  const int callTop = trace_.Find({"ruvo:irp ", " call ", address, "IRP_MJ_INTERNAL_DEVICE_CONTROL 0x220003",
                                   "-> \\Driver\\RuvoPass", "location 2"});
  const int callBottom = trace_.Find({"ruvo:irp ", " call ", address, "-> \\Driver\\RuvoBottom", "location 1"});
  const int complete =
      trace_.Find({"ruvo:irp ", " complete ", address, "STATUS_SUCCESS information 5", "at \\Driver\\RuvoBottom"});
  const int passRoutine =
      trace_.Find({"ruvo:irp ", " routine ", address, "of \\Driver\\RuvoPass", "status STATUS_SUCCESS"});
  const int originator = trace_.Find({"ruvo:irp ", " routine ", address, "of (originator)"});
  const int kept = trace_.Find({"ruvo:irp ", " kept ", address, "STATUS_MORE_PROCESSING_REQUIRED"});
  ASSERT_GE(callTop, 0) << trace_.Dump();
  EXPECT_LT(callTop, callBottom) << trace_.Dump();
  EXPECT_LT(callBottom, complete) << trace_.Dump();
  EXPECT_LT(complete, passRoutine) << trace_.Dump();
  EXPECT_LT(passRoutine, originator) << trace_.Dump();
  EXPECT_LT(originator, kept) << trace_.Dump();
  // The prefix: channel, machine seconds, thread.
  EXPECT_EQ(trace_.Lines()[0].rfind("ruvo:irp      0.000000 t", 0), 0u) << trace_.Dump();
}

TEST_F(TraceTest, PendingAndCancelLines) {
  ntemu::SetTraceChannels("power, irp");
  testdrv::Bottom(bottom_)->mode = testdrv::BottomMode::Queue;
  PIRP irp = NewRequest();
  const std::string address = "IRP " + testsupport::TraceLines::Pointer(irp);
  ASSERT_EQ(IoCallDriver(top_, irp), STATUS_PENDING);
  ASSERT_TRUE(IoCancelIrp(irp));
  IoFreeIrp(irp);

  const int pending = trace_.Find({" pending ", address, "location 1 returned by \\Driver\\RuvoBottom"});
  const int cancel = trace_.Find({" cancel ", address, "cancel routine of \\Driver\\RuvoBottom"});
  const int complete = trace_.Find({" complete ", address, "STATUS_CANCELLED"});
  const int routine = trace_.Find({" routine ", address, "of \\Driver\\RuvoPass", "pending-returned"});
  ASSERT_GE(pending, 0) << trace_.Dump();
  EXPECT_LT(pending, cancel) << trace_.Dump();
  EXPECT_LT(cancel, complete) << trace_.Dump();
  EXPECT_LT(complete, routine) << trace_.Dump();
}

TEST_F(TraceTest, ChannelsNotEnabledPrintNothing) {
  ntemu::SetTraceChannels("pnp,power,usb");
  PIRP irp = NewRequest();
  ASSERT_EQ(IoCallDriver(top_, irp), STATUS_SUCCESS);
  IoFreeIrp(irp);
  EXPECT_TRUE(trace_.Lines().empty()) << trace_.Dump();

  ntemu::SetTraceChannels("");
  irp = NewRequest();
  ASSERT_EQ(IoCallDriver(top_, irp), STATUS_SUCCESS);
  IoFreeIrp(irp);
  EXPECT_TRUE(trace_.Lines().empty()) << trace_.Dump();

  // And "all" takes them every one: the same request now shows.
  ntemu::SetTraceChannels("all");
  irp = NewRequest();
  ASSERT_EQ(IoCallDriver(top_, irp), STATUS_SUCCESS);
  IoFreeIrp(irp);
  EXPECT_GE(trace_.Find({"ruvo:irp ", " call ", "IRP " + testsupport::TraceLines::Pointer(irp)}), 0) << trace_.Dump();
}

}  // namespace
