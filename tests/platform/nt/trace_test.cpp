// The request trace: channels switched on from the host, lines for a request's call, pending
// return, cancellation and completion through a small stack, and nothing on channels left off.
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "ntemu/trace.h"

namespace {

NTSTATUS KeepRequest(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

class TraceTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    bottom_ = testdrv::CreateBottomDevice(bottomDriver_, nullptr, testdrv::BottomMode::Complete);
    top_ = testdrv::CreatePassDevice(passDriver_, bottom_, "T");
    ntemu::SetTraceSink([this](const std::string& line) {
      std::lock_guard<std::mutex> guard(linesLock_);
      lines_.push_back(line);
    });
  }
  void TearDown() override {
    ntemu::SetTraceChannels("");
    ntemu::SetTraceSink(nullptr);
    KernelTest::TearDown();
  }

  PIRP NewRequest() {
    PIRP irp = IoAllocateIrp(top_->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = 0x220003;
    IoSetCompletionRoutine(irp, KeepRequest, nullptr, TRUE, TRUE, TRUE);
    return irp;
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(linesLock_);
    return lines_;
  }

  // Index of the first line holding every one of `parts`, or -1.
  int Find(const std::vector<std::string>& parts) {
    const auto lines = Lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (std::all_of(parts.begin(), parts.end(),
                      [&](const std::string& part) { return lines[i].find(part) != std::string::npos; })) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  static std::string Address(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
  }

  std::string Dump() {
    std::string text;
    for (const auto& line : Lines())
      text += line + "\n";
    return text;
  }

  PDEVICE_OBJECT bottom_ = nullptr;
  PDEVICE_OBJECT top_ = nullptr;
  std::mutex linesLock_;
  std::vector<std::string> lines_;
};

TEST_F(TraceTest, RequestPathThroughAStackInOrder) {
  ntemu::SetTraceChannels("irp");
  testdrv::Bottom(bottom_)->information = 5;
  PIRP irp = NewRequest();
  const std::string address = "IRP " + Address(irp);
  ASSERT_EQ(IoCallDriver(top_, irp), STATUS_SUCCESS);
  IoFreeIrp(irp);

  const int callTop = Find({"ruvo:irp ", " call ", address, "IRP_MJ_INTERNAL_DEVICE_CONTROL 0x220003",
                            "-> \\Driver\\RuvoPass", "location 2"});
  const int callBottom = Find({"ruvo:irp ", " call ", address, "-> \\Driver\\RuvoBottom", "location 1"});
  const int complete =
      Find({"ruvo:irp ", " complete ", address, "STATUS_SUCCESS information 5", "at \\Driver\\RuvoBottom"});
  const int passRoutine = Find({"ruvo:irp ", " routine ", address, "of \\Driver\\RuvoPass", "status STATUS_SUCCESS"});
  const int originator = Find({"ruvo:irp ", " routine ", address, "of (originator)"});
  const int kept = Find({"ruvo:irp ", " kept ", address, "STATUS_MORE_PROCESSING_REQUIRED"});
  ASSERT_GE(callTop, 0) << Dump();
  EXPECT_LT(callTop, callBottom) << Dump();
  EXPECT_LT(callBottom, complete) << Dump();
  EXPECT_LT(complete, passRoutine) << Dump();
  EXPECT_LT(passRoutine, originator) << Dump();
  EXPECT_LT(originator, kept) << Dump();
  // The prefix: channel, machine seconds, thread.
  EXPECT_EQ(Lines()[0].rfind("ruvo:irp      0.000000 t", 0), 0u) << Dump();
}

TEST_F(TraceTest, PendingAndCancelLines) {
  ntemu::SetTraceChannels("power, irp");
  testdrv::Bottom(bottom_)->mode = testdrv::BottomMode::Queue;
  PIRP irp = NewRequest();
  const std::string address = "IRP " + Address(irp);
  ASSERT_EQ(IoCallDriver(top_, irp), STATUS_PENDING);
  ASSERT_TRUE(IoCancelIrp(irp));
  IoFreeIrp(irp);

  const int pending = Find({" pending ", address, "location 1 returned by \\Driver\\RuvoBottom"});
  const int cancel = Find({" cancel ", address, "cancel routine of \\Driver\\RuvoBottom"});
  const int complete = Find({" complete ", address, "STATUS_CANCELLED"});
  const int routine = Find({" routine ", address, "of \\Driver\\RuvoPass", "pending-returned"});
  ASSERT_GE(pending, 0) << Dump();
  EXPECT_LT(pending, cancel) << Dump();
  EXPECT_LT(cancel, complete) << Dump();
  EXPECT_LT(complete, routine) << Dump();
}

TEST_F(TraceTest, ChannelsNotEnabledPrintNothing) {
  ntemu::SetTraceChannels("pnp,power,usb");
  PIRP irp = NewRequest();
  ASSERT_EQ(IoCallDriver(top_, irp), STATUS_SUCCESS);
  IoFreeIrp(irp);
  EXPECT_TRUE(Lines().empty()) << Dump();

  ntemu::SetTraceChannels("");
  irp = NewRequest();
  ASSERT_EQ(IoCallDriver(top_, irp), STATUS_SUCCESS);
  IoFreeIrp(irp);
  EXPECT_TRUE(Lines().empty()) << Dump();

  // And "all" takes them every one: the same request now shows.
  ntemu::SetTraceChannels("all");
  irp = NewRequest();
  ASSERT_EQ(IoCallDriver(top_, irp), STATUS_SUCCESS);
  IoFreeIrp(irp);
  EXPECT_GE(Find({"ruvo:irp ", " call ", "IRP " + Address(irp)}), 0) << Dump();
}

}  // namespace
