// Requests down a device stack and completion back up through the completion routines.
#include "kernel_fixture.h"

namespace {

using testdrv::BottomMode;
using testdrv::Calls;

NTSTATUS OriginatorCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  Calls().push_back(testdrv::RoutineCall{"O", Irp->PendingReturned, Irp->Cancel, Irp->IoStatus.Status, DeviceObject});
  KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

class IrpTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    bottom_ = testdrv::CreateBottomDevice(bottomDriver_, nullptr, BottomMode::Complete);
    middle_ = testdrv::CreatePassDevice(passDriver_, bottom_, "M");
    top_ = testdrv::CreatePassDevice(passDriver_, middle_, "T");
    KeInitializeEvent(&done_, NotificationEvent, FALSE);
  }

  // A driver-allocated request to the top of the stack, with the originator's own routine.
  PIRP NewRequest() {
    PIRP irp = IoAllocateIrp(top_->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, OriginatorCompletion, &done_, TRUE, TRUE, TRUE);
    return irp;
  }

  std::string Order() const {
    std::string order;
    for (const auto& call : Calls())
      order += call.name;
    return order;
  }

  PDEVICE_OBJECT bottom_ = nullptr;
  PDEVICE_OBJECT middle_ = nullptr;
  PDEVICE_OBJECT top_ = nullptr;
  KEVENT done_;
};

TEST_F(IrpTest, StackSizesGrowWithAttachment) {
  EXPECT_EQ(bottom_->StackSize, 1);
  EXPECT_EQ(top_->StackSize, 3);
  EXPECT_EQ(IoGetAttachedDevice(bottom_), top_);
  PDEVICE_OBJECT referenced = IoGetAttachedDeviceReference(bottom_);
  EXPECT_EQ(referenced, top_);
  EXPECT_EQ(ntemu::ObjectReferenceCount(top_), 2);
  ObDereferenceObject(referenced);
  EXPECT_EQ(ntemu::ObjectReferenceCount(top_), 1);
}

TEST_F(IrpTest, CompletionRoutinesRunBottomUpWithTheUpperDevice) {
  testdrv::Bottom(bottom_)->information = 7;
  PIRP irp = NewRequest();
  EXPECT_EQ(IoCallDriver(top_, irp), STATUS_SUCCESS);
  EXPECT_EQ(Order(), "MTO");
  EXPECT_EQ(Calls()[0].device, middle_);
  EXPECT_EQ(Calls()[1].device, top_);
  EXPECT_EQ(Calls()[2].device, nullptr);
  EXPECT_FALSE(Calls()[0].pendingReturned);
  EXPECT_EQ(irp->IoStatus.Information, 7u);
  IoFreeIrp(irp);
}

struct FlagCase {
  const char* name;
  BOOLEAN onSuccess, onError, onCancel;
  NTSTATUS outcome;  // STATUS_CANCELLED: the request is queued and cancelled
  bool invoked;
};

class CompletionFlags : public IrpTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(CompletionFlags, RoutineRunsOnlyForItsOutcome) {
  const FlagCase& c = GetParam();
  testdrv::PassExtension* top = testdrv::Pass(top_);
  top->invokeOnSuccess = c.onSuccess;
  top->invokeOnError = c.onError;
  top->invokeOnCancel = c.onCancel;
  testdrv::Bottom(bottom_)->status = c.outcome;
  if (c.outcome == STATUS_CANCELLED)
    testdrv::Bottom(bottom_)->mode = BottomMode::Queue;
  PIRP irp = NewRequest();
  const NTSTATUS status = IoCallDriver(top_, irp);
  if (c.outcome == STATUS_CANCELLED) {
    EXPECT_EQ(status, STATUS_PENDING);
    EXPECT_TRUE(IoCancelIrp(irp));
  }
  EXPECT_EQ(irp->IoStatus.Status, c.outcome);
  EXPECT_EQ(Order(), c.invoked ? "MTO" : "MO");
  IoFreeIrp(irp);
}

INSTANTIATE_TEST_SUITE_P(Cases, CompletionFlags,
                         ::testing::Values(FlagCase{"success_on_success", TRUE, FALSE, FALSE, STATUS_SUCCESS, true},
                                           FlagCase{"success_on_error_cancel", FALSE, TRUE, TRUE, STATUS_SUCCESS,
                                                    false},
                                           FlagCase{"error_on_error", FALSE, TRUE, FALSE, STATUS_UNSUCCESSFUL, true},
                                           FlagCase{"error_on_success", TRUE, FALSE, FALSE, STATUS_UNSUCCESSFUL, false},
                                           FlagCase{"cancel_on_cancel", FALSE, FALSE, TRUE, STATUS_CANCELLED, true},
                                           FlagCase{"cancel_on_success", TRUE, FALSE, FALSE, STATUS_CANCELLED, false}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(IrpTest, PendingPropagatesToEveryRoutineAndTheCaller) {
  testdrv::Bottom(bottom_)->mode = BottomMode::Queue;
  PIRP irp = NewRequest();
  EXPECT_EQ(IoCallDriver(top_, irp), STATUS_PENDING);
  EXPECT_TRUE(Calls().empty());
  ASSERT_TRUE(testdrv::CompleteQueued(bottom_, STATUS_SUCCESS));
  ASSERT_EQ(Order(), "MTO");
  for (const auto& call : Calls())
    EXPECT_TRUE(call.pendingReturned) << call.name;
  EXPECT_EQ(KeReadStateEvent(&done_), 1);
  IoFreeIrp(irp);
}

TEST_F(IrpTest, RequestCancelledBeforeItIsQueuedCompletesAsCancelled) {
  testdrv::Bottom(bottom_)->mode = BottomMode::Queue;
  PIRP irp = NewRequest();
  EXPECT_FALSE(IoCancelIrp(irp));  // no cancel routine yet: only marks it
  EXPECT_TRUE(irp->Cancel);
  EXPECT_EQ(IoCallDriver(top_, irp), STATUS_PENDING);
  EXPECT_EQ(Order(), "MTO");
  EXPECT_EQ(irp->IoStatus.Status, STATUS_CANCELLED);
  EXPECT_FALSE(testdrv::CompleteQueued(bottom_, STATUS_SUCCESS));
  IoFreeIrp(irp);
}

TEST_F(IrpTest, DeviceObjectPointerOpensTheNamedDevice) {
  PDEVICE_OBJECT named =
      testdrv::CreateBottomDevice(bottomDriver_, RUVO_WSTR("\\Device\\RuvoNamed"), BottomMode::Complete);
  PDEVICE_OBJECT above = testdrv::CreatePassDevice(passDriver_, named, "A");
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, RUVO_WSTR("\\Device\\RuvoNamed"));
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &device), STATUS_SUCCESS);
  EXPECT_EQ(device, above);
  EXPECT_EQ(testdrv::Bottom(named)->creates, 1);
  ObDereferenceObject(file);
  EXPECT_EQ(testdrv::Bottom(named)->closes, 1);
  RtlInitUnicodeString(&name, RUVO_WSTR("\\Device\\Missing"));
  EXPECT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &device), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(IrpTest, PendingReturnedIsFalseWhenNobodyPended) {
  PIRP irp = NewRequest();
  IoCallDriver(top_, irp);
  for (const auto& call : Calls())
    EXPECT_FALSE(call.pendingReturned) << call.name;
  IoFreeIrp(irp);
}

// A forwarder that waits for the lower drivers and then completes the request itself.
NTSTATUS SignalAndKeep(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  UNREFERENCED_PARAMETER(DeviceObject);
  Calls().push_back(testdrv::RoutineCall{"S", Irp->PendingReturned, Irp->Cancel, Irp->IoStatus.Status, DeviceObject});
  KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(IrpTest, MoreProcessingRequiredStopsTheWalkUntilCompletedAgain) {
  PIRP irp = NewRequest();
  // Act as the top driver's dispatch: forward synchronously, then complete.
  IoSetNextIrpStackLocation(irp);
  IoGetCurrentIrpStackLocation(irp)->DeviceObject = top_;
  IoCopyCurrentIrpStackLocationToNext(irp);
  KEVENT forwarded;
  KeInitializeEvent(&forwarded, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, SignalAndKeep, &forwarded, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(middle_, irp);
  if (status == STATUS_PENDING)
    KeWaitForSingleObject(&forwarded, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(Order(), "MS");
  EXPECT_EQ(KeReadStateEvent(&done_), 0);
  irp->IoStatus.Information = 3;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  EXPECT_EQ(Order(), "MSO");
  EXPECT_EQ(irp->IoStatus.Information, 3u);
  IoFreeIrp(irp);
}

TEST_F(IrpTest, ReusedRequestTravelsAgain) {
  PIRP irp = NewRequest();
  IoCallDriver(top_, irp);
  IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(irp->CurrentLocation, top_->StackSize + 1);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  IoSetCompletionRoutine(irp, OriginatorCompletion, &done_, TRUE, TRUE, TRUE);
  Calls().clear();
  EXPECT_EQ(IoCallDriver(top_, irp), STATUS_SUCCESS);
  EXPECT_EQ(Order(), "MTO");
  IoFreeIrp(irp);
}

TEST_F(IrpTest, BuiltControlRequestFillsStatusBlockAndSignalsEvent) {
  UCHAR input[4] = {1, 2, 3, 4};
  UCHAR output[8] = {};
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(testdrv::kIoctlEcho, top_, input, sizeof input, output, sizeof output, FALSE,
                                           &event, &iosb);
  ASSERT_NE(irp, nullptr);
  NTSTATUS status = IoCallDriver(top_, irp);
  if (status == STATUS_PENDING)
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 4u);
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  EXPECT_EQ(output[0], 2);
  EXPECT_EQ(output[3], 5);
  EXPECT_EQ(output[4], 0);
}

TEST_F(IrpTest, BuiltRequestThatPendsIsFinishedByItsCompletion) {
  testdrv::Bottom(bottom_)->mode = BottomMode::Queue;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  iosb.Status = STATUS_PENDING;
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top_, nullptr, 0, nullptr, &event, &iosb);
  IoGetNextIrpStackLocation(irp)->MinorFunction = IRP_MN_QUERY_INTERFACE;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  EXPECT_EQ(IoCallDriver(top_, irp), STATUS_PENDING);
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  ASSERT_TRUE(testdrv::CompleteQueued(bottom_, STATUS_SUCCESS));
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
}

}  // namespace
