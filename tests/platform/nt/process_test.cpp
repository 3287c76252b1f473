// User processes: opening devices by link, buffered control requests, cancel-safe queues with
// cancellation, and kernel objects reached by handle.
#include <atomic>
#include <thread>

#include "kernel_fixture.h"

namespace {

using testdrv::BottomMode;
using testdrv::kIoctlQueued;

class ProcessTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    bottom_ = testdrv::CreateBottomDevice(bottomDriver_, RUVO_WSTR("\\Device\\RuvoTest0"), BottomMode::Queue);
    ASSERT_NE(bottom_, nullptr);
    ASSERT_EQ(ntemu::CreateSymbolicLink(u"\\??\\RUVO#TEST#{b3ef9474}", u"\\Device\\RuvoTest0"), STATUS_SUCCESS);
    process_ = &kernel_->CreateProcess("client");
    ASSERT_EQ(process_->OpenDevice(u"\\??\\ruvo#test#{b3ef9474}", &handle_), STATUS_SUCCESS);
  }

  PDEVICE_OBJECT bottom_ = nullptr;
  ntemu::Process* process_ = nullptr;
  HANDLE handle_ = nullptr;
};

TEST_F(ProcessTest, OpenThroughLinkCarriesTheReferenceString) {
  HANDLE second = nullptr;
  ASSERT_EQ(process_->OpenDevice(u"\\??\\RUVO#TEST#{b3ef9474}\\RefName", &second), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(testdrv::Bottom(bottom_)->lastFileName), u"\\RefName");
  EXPECT_EQ(testdrv::Bottom(bottom_)->creates, 2);
  EXPECT_EQ(process_->Close(second), STATUS_SUCCESS);
  EXPECT_EQ(testdrv::Bottom(bottom_)->cleanups, 1);
  EXPECT_EQ(testdrv::Bottom(bottom_)->closes, 1);
  EXPECT_EQ(process_->Close(second), STATUS_INVALID_HANDLE);
}

TEST_F(ProcessTest, OpenOfAnUnknownNameFails) {
  HANDLE handle = nullptr;
  EXPECT_EQ(process_->OpenDevice(u"\\??\\NoSuchDevice", &handle), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(testdrv::Bottom(bottom_)->creates, 1);
}

TEST_F(ProcessTest, BufferedControlCopiesInformationBytesBack) {
  UCHAR input[4] = {10, 20, 30, 40};
  UCHAR output[16];
  memset(output, 0xEE, sizeof output);
  ULONG_PTR information = 0;
  EXPECT_EQ(
      process_->DeviceIoControl(handle_, testdrv::kIoctlEcho, input, sizeof input, output, sizeof output, &information),
      STATUS_SUCCESS);
  EXPECT_EQ(information, 4u);
  EXPECT_EQ(output[0], 11);
  EXPECT_EQ(output[3], 41);
  EXPECT_EQ(output[4], 0xEE);  // beyond the information length nothing is copied back
  EXPECT_EQ(testdrv::Bottom(bottom_)->lastInput[2], 30);
}

TEST_F(ProcessTest, CompletionInsideDispatchReachesTheCallerAfterTheDispatchReturns) {
  UCHAR input[2] = {1, 2};
  UCHAR output[2] = {};
  int calls = 0;
  BOOLEAN sawDispatch = TRUE;
  EXPECT_EQ(process_->DeviceIoControlAsync(handle_, testdrv::kIoctlEcho, input, sizeof input, output, sizeof output,
                                           [&](NTSTATUS, ULONG_PTR) {
                                             ++calls;
                                             sawDispatch = testdrv::Bottom(bottom_)->inDispatch;
                                           }),
            STATUS_SUCCESS);  // finished before the call returned
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(sawDispatch);
  EXPECT_EQ(output[1], 3);
}

TEST_F(ProcessTest, BadCallerBufferFailsBeforeTheDriverSeesIt) {
  UCHAR output[8];
  ULONG_PTR information = 0;
  const void* bad = reinterpret_cast<const void*>(0x10);
  EXPECT_EQ(process_->DeviceIoControl(handle_, testdrv::kIoctlEcho, bad, 4, output, sizeof output, &information),
            STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(testdrv::Bottom(bottom_)->lastIoctl, 0u);
}

TEST_F(ProcessTest, QueuedRequestsCompleteOldestFirst) {
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(process_->DeviceIoControlAsync(handle_, kIoctlQueued, nullptr, 0, nullptr, 0,
                                             [&order, i](NTSTATUS status, ULONG_PTR) {
                                               if (NT_SUCCESS(status))
                                                 order.push_back(i);
                                             }),
              STATUS_PENDING);
  }
  while (testdrv::CompleteQueued(bottom_, STATUS_SUCCESS)) {
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST_F(ProcessTest, CancelledQueuedRequestCompletesWithCancelledThroughTheQueue) {
  NTSTATUS finalStatus = STATUS_PENDING;
  int calls = 0;
  EXPECT_EQ(process_->DeviceIoControlAsync(handle_, kIoctlQueued, nullptr, 0, nullptr, 0,
                                           [&](NTSTATUS status, ULONG_PTR) {
                                             finalStatus = status;
                                             ++calls;
                                           }),
            STATUS_PENDING);
  EXPECT_EQ(process_->CancelIo(handle_), STATUS_SUCCESS);
  EXPECT_EQ(finalStatus, STATUS_CANCELLED);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(testdrv::CompleteQueued(bottom_, STATUS_SUCCESS));  // the queue is empty again
}

TEST_F(ProcessTest, ClosingTheLastHandleWaitsForPendingRequestsBeforeClose) {
  NTSTATUS finalStatus = STATUS_PENDING;
  process_->DeviceIoControlAsync(handle_, kIoctlQueued, nullptr, 0, nullptr, 0,
                                 [&](NTSTATUS status, ULONG_PTR) { finalStatus = status; });
  EXPECT_EQ(process_->Close(handle_), STATUS_SUCCESS);
  EXPECT_EQ(testdrv::Bottom(bottom_)->cleanups, 1);
  EXPECT_EQ(testdrv::Bottom(bottom_)->closes, 0);  // the request still references the file
  ASSERT_TRUE(testdrv::CompleteQueued(bottom_, STATUS_SUCCESS));
  EXPECT_EQ(finalStatus, STATUS_SUCCESS);
  EXPECT_EQ(testdrv::Bottom(bottom_)->closes, 1);
}

TEST_F(ProcessTest, RequestCompletedAtDispatchLevelReachesTheCallerAtPassiveLevel) {
  UCHAR output[8] = {};
  KIRQL callbackIrql = HIGH_LEVEL;
  ULONG_PTR reported = 0;
  ASSERT_EQ(process_->DeviceIoControlAsync(handle_, kIoctlQueued, nullptr, 0, output, sizeof output,
                                           [&](NTSTATUS, ULONG_PTR information) {
                                             callbackIrql = KeGetCurrentIrql();
                                             reported = information;
                                           }),
            STATUS_PENDING);
  EXPECT_EQ(process_->Close(handle_), STATUS_SUCCESS);
  // The device completes it from the clock, at DISPATCH_LEVEL, as a USB completion would.
  kernel_->Clock().ScheduleAfter(std::chrono::milliseconds(1), [&] {
    PIRP irp = IoCsqRemoveNextIrp(&testdrv::Bottom(bottom_)->csq, nullptr);
    ASSERT_NE(irp, nullptr);
    memset(irp->AssociatedIrp.SystemBuffer, 0x6B, 8);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 8;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  });
  kernel_->Clock().Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(reported, 8u);
  EXPECT_EQ(output[7], 0x6B);
  EXPECT_EQ(callbackIrql, PASSIVE_LEVEL);
  EXPECT_EQ(testdrv::Bottom(bottom_)->closes, 1);
  EXPECT_EQ(testdrv::Bottom(bottom_)->closeIrql, PASSIVE_LEVEL);
}

TEST_F(ProcessTest, CompletionUnderASpinLockReachesTheCallerAfterTheRelease) {
  bool heard = false;
  KIRQL heardAt = HIGH_LEVEL;
  process_->DeviceIoControlAsync(handle_, kIoctlQueued, nullptr, 0, nullptr, 0, [&](NTSTATUS, ULONG_PTR) {
    heard = true;
    heardAt = KeGetCurrentIrql();
  });
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  ASSERT_TRUE(testdrv::CompleteQueued(bottom_, STATUS_SUCCESS));
  EXPECT_FALSE(heard);
  KeReleaseSpinLock(&lock, old);
  EXPECT_TRUE(heard);
  EXPECT_EQ(heardAt, PASSIVE_LEVEL);
}

TEST_F(ProcessTest, EndingTheProcessCancelsItsRequestsAndClosesItsHandles) {
  NTSTATUS finalStatus = STATUS_PENDING;
  process_->DeviceIoControlAsync(handle_, kIoctlQueued, nullptr, 0, nullptr, 0,
                                 [&](NTSTATUS status, ULONG_PTR) { finalStatus = status; });
  kernel_->DestroyProcess(*process_);
  EXPECT_EQ(finalStatus, STATUS_CANCELLED);
  EXPECT_EQ(testdrv::Bottom(bottom_)->cleanups, 1);
  EXPECT_EQ(testdrv::Bottom(bottom_)->closes, 1);
}

TEST_F(ProcessTest, EventCreatedInProcessIsSignalledByKernelCode) {
  HANDLE event = nullptr;
  ASSERT_EQ(process_->CreateEvent(false, false, &event), STATUS_SUCCESS);
  EXPECT_EQ(process_->WaitForEvent(event, std::chrono::milliseconds(0)), STATUS_TIMEOUT);
  process_->RunInContext([&] {
    PVOID object = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(event, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr),
              STATUS_SUCCESS);
    KeSetEvent(static_cast<PKEVENT>(object), IO_NO_INCREMENT, FALSE);
    ObDereferenceObject(object);
  });
  EXPECT_EQ(process_->WaitForEvent(event, std::chrono::milliseconds(0)), STATUS_SUCCESS);
  EXPECT_EQ(process_->WaitForEvent(event, std::chrono::milliseconds(0)), STATUS_TIMEOUT);  // auto-reset
}

struct HandleCase {
  const char* name;
  ACCESS_MASK granted;
  ACCESS_MASK desired;
  bool fileType;  // ask for the wrong type
  KPROCESSOR_MODE mode;
  NTSTATUS expected;
};

class HandleChecks : public ProcessTest, public ::testing::WithParamInterface<HandleCase> {};

TEST_P(HandleChecks, ReferenceByHandleChecksAccessTypeAndMode) {
  const HandleCase& c = GetParam();
  HANDLE event = nullptr;
  ASSERT_EQ(process_->CreateEvent(true, false, &event, c.granted), STATUS_SUCCESS);
  process_->RunInContext([&] {
    PVOID object = nullptr;
    const NTSTATUS status = ObReferenceObjectByHandle(
        event, c.desired, c.fileType ? *IoFileObjectType : *ExEventObjectType, c.mode, &object, nullptr);
    EXPECT_EQ(status, c.expected);
    if (NT_SUCCESS(status))
      ObDereferenceObject(object);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandleChecks,
    ::testing::Values(
        HandleCase{"granted", EVENT_ALL_ACCESS, EVENT_MODIFY_STATE, false, UserMode, STATUS_SUCCESS},
        HandleCase{"denied_to_user", SYNCHRONIZE, EVENT_MODIFY_STATE, false, UserMode, STATUS_ACCESS_DENIED},
        HandleCase{"kernel_skips_access", SYNCHRONIZE, EVENT_MODIFY_STATE, false, KernelMode, STATUS_SUCCESS},
        HandleCase{"wrong_type", EVENT_ALL_ACCESS, EVENT_MODIFY_STATE, true, UserMode, STATUS_OBJECT_TYPE_MISMATCH}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(ProcessTest, KernelHandlesAreNotReachableFromUserMode) {
  HANDLE kernelEvent = nullptr;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  ASSERT_EQ(ZwCreateEvent(&kernelEvent, EVENT_ALL_ACCESS, &attributes, NotificationEvent, FALSE), STATUS_SUCCESS);
  process_->RunInContext([&] {
    PVOID object = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(kernelEvent, SYNCHRONIZE, *ExEventObjectType, UserMode, &object, nullptr),
              STATUS_INVALID_HANDLE);
    ASSERT_EQ(ObReferenceObjectByHandle(kernelEvent, SYNCHRONIZE, *ExEventObjectType, KernelMode, &object, nullptr),
              STATUS_SUCCESS);
    ObDereferenceObject(object);
  });
  PVOID object = nullptr;
  EXPECT_EQ(
      ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(0x7777), SYNCHRONIZE, nullptr, KernelMode, &object, nullptr),
      STATUS_INVALID_HANDLE);
  EXPECT_EQ(ZwClose(kernelEvent), STATUS_SUCCESS);
}

TEST_F(ProcessTest, RequestCarriesTheProcessItCameFrom) {
  ntemu::Process& other = kernel_->CreateProcess("other");
  HANDLE otherHandle = nullptr;
  ASSERT_EQ(other.OpenDevice(u"\\Device\\RuvoTest0", &otherHandle), STATUS_SUCCESS);
  other.DeviceIoControlAsync(otherHandle, kIoctlQueued, nullptr, 0, nullptr, 0, nullptr);
  PIRP irp = IoCsqRemoveNextIrp(&testdrv::Bottom(bottom_)->csq, nullptr);
  ASSERT_NE(irp, nullptr);
  EXPECT_EQ(IoGetRequestorProcess(irp), other.Object());
  EXPECT_EQ(irp->RequestorMode, UserMode);
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

TEST_F(ProcessTest, BufferedOutputPastTheInputHoldsWhatThePoolHeldNotZeroes) {
  // A driver that reports more output than it wrote hands out the system buffer's old contents.
  PDEVICE_OBJECT careless =
      testdrv::CreateBottomDevice(bottomDriver_, RUVO_WSTR("\\Device\\RuvoCareless"), BottomMode::Complete);
  testdrv::Bottom(careless)->status = STATUS_SUCCESS;
  testdrv::Bottom(careless)->information = 64;
  HANDLE handle = nullptr;
  ASSERT_EQ(process_->OpenDevice(u"\\Device\\RuvoCareless", &handle), STATUS_SUCCESS);
  UCHAR input[16] = {1, 2, 3};
  UCHAR output[64] = {};
  ULONG_PTR information = 0;
  ASSERT_EQ(process_->DeviceIoControl(handle, kIoctlQueued, input, sizeof input, output, sizeof output, &information),
            STATUS_SUCCESS);
  ASSERT_EQ(information, 64u);
  EXPECT_EQ(output[2], 3);
  for (size_t i = sizeof input; i < sizeof output; ++i)
    ASSERT_NE(output[i], 0) << "byte " << i;
  process_->Close(handle);
}

TEST_F(ProcessTest, ImpossibleBufferLengthsFailTheRequestBeforeAnyPoolIsTaken) {
  static UCHAR page[PAGE_SIZE] __attribute__((aligned(PAGE_SIZE)));
  struct Case {
    const char* name;
    void* buffer;
    ULONG length;
    NTSTATUS expected;
  };
  const Case cases[] = {
      {"2 GiB, no buffer", nullptr, 0x80000000u, STATUS_ACCESS_VIOLATION},
      {"64 MiB, one page behind it", page, 64u << 20, STATUS_ACCESS_VIOLATION},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(process_->DeviceIoControl(handle_, kIoctlQueued, c.buffer, c.length, c.buffer, c.length, nullptr),
              c.expected)
        << c.name;
  }
  EXPECT_EQ(testdrv::Bottom(bottom_)->lastIoctl, 0u);  // neither reached the driver
}

TEST_F(ProcessTest, RequestPendedByItsDispatchAnswersPendingThoughItFinishedInside) {
  PDEVICE_OBJECT bottom =
      testdrv::CreateBottomDevice(bottomDriver_, RUVO_WSTR("\\Device\\RuvoPendFirst"), BottomMode::Complete);
  testdrv::Bottom(bottom)->status = STATUS_SUCCESS;
  testdrv::Pass(testdrv::CreatePassDevice(passDriver_, bottom, "P"))->pendBeforeForward = TRUE;
  HANDLE handle = nullptr;
  ASSERT_EQ(process_->OpenDevice(u"\\Device\\RuvoPendFirst", &handle), STATUS_SUCCESS);
  NTSTATUS finalStatus = STATUS_PENDING;
  EXPECT_EQ(process_->DeviceIoControlAsync(handle, kIoctlQueued, nullptr, 0, nullptr, 0,
                                           [&](NTSTATUS status, ULONG_PTR) { finalStatus = status; }),
            STATUS_PENDING);
  EXPECT_EQ(finalStatus, STATUS_SUCCESS) << "completed before the call returned";
  process_->Close(handle);
}

// Cancels of one thread's requests and of one named request, as CancelIo and CancelIoEx choose.
TEST_F(ProcessTest, CancelReachesOnlyTheRequestsItsScopeNames) {
  struct Issued {
    NTSTATUS status = STATUS_PENDING;
  };
  Issued mine, keyed, otherThread;
  const int key = 0;
  auto issue = [&](Issued& issued, const void* requestKey) {
    EXPECT_EQ(process_->DeviceIoControlAsync(
                  handle_, kIoctlQueued, nullptr, 0, nullptr, 0,
                  [&issued](NTSTATUS status, ULONG_PTR) { issued.status = status; }, requestKey),
              STATUS_PENDING);
  };
  issue(mine, nullptr);
  std::thread([&] { issue(otherThread, nullptr); }).join();
  std::thread([&] { issue(keyed, &key); }).join();
  using Scope = ntemu::Process::CancelScope;

  EXPECT_EQ(process_->CancelIo(handle_, Scope::CallingThread), STATUS_SUCCESS);
  EXPECT_EQ(mine.status, STATUS_CANCELLED);
  EXPECT_EQ(otherThread.status, STATUS_PENDING);
  EXPECT_EQ(process_->CancelIo(handle_, Scope::CallingThread), STATUS_NOT_FOUND);

  EXPECT_EQ(process_->CancelIo(handle_, Scope::RequestKey, &key), STATUS_SUCCESS);
  EXPECT_EQ(keyed.status, STATUS_CANCELLED);
  EXPECT_EQ(otherThread.status, STATUS_PENDING);
  EXPECT_EQ(process_->CancelIo(handle_, Scope::RequestKey, &key), STATUS_NOT_FOUND);
  EXPECT_EQ(process_->CancelIo(handle_, Scope::AllThreads), STATUS_SUCCESS);
  EXPECT_EQ(otherThread.status, STATUS_CANCELLED);
  EXPECT_EQ(process_->CancelIo(handle_, Scope::AllThreads), STATUS_NOT_FOUND);
}

struct MultiWaitCase {
  const char* name;
  bool firstSignalled, secondSignalled;
  bool waitAll;
  NTSTATUS expected;
  bool firstStillSignalled;  // the first event (auto-reset) after the wait
};

class MultiWait : public ProcessTest, public ::testing::WithParamInterface<MultiWaitCase> {};

TEST_P(MultiWait, EndsOnTheEventsItNamesAndResetsOnlyThoseThatEndedIt) {
  const MultiWaitCase& c = GetParam();
  HANDLE events[2] = {};
  ASSERT_EQ(process_->CreateEvent(false, c.firstSignalled, &events[0]), STATUS_SUCCESS);
  ASSERT_EQ(process_->CreateEvent(false, c.secondSignalled, &events[1]), STATUS_SUCCESS);
  EXPECT_EQ(process_->WaitForEvents(events, 2, c.waitAll, std::chrono::milliseconds(0)), c.expected);
  EXPECT_EQ(process_->WaitForEvent(events[0], std::chrono::milliseconds(0)),
            c.firstStillSignalled ? STATUS_SUCCESS : STATUS_TIMEOUT);
}

INSTANTIATE_TEST_SUITE_P(Cases, MultiWait,
                         ::testing::Values(MultiWaitCase{"any_second", false, true, false, STATUS_WAIT_0 + 1, false},
                                           MultiWaitCase{"any_lowest_first", true, true, false, STATUS_WAIT_0, false},
                                           MultiWaitCase{"all_but_one", true, false, true, STATUS_TIMEOUT, true},
                                           MultiWaitCase{"all", true, true, true, STATUS_WAIT_0, false},
                                           MultiWaitCase{"none", false, false, false, STATUS_TIMEOUT, false}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(ProcessTest, MultipleWaitRefusesWhatItCannotWaitFor) {
  HANDLE event = nullptr;
  ASSERT_EQ(process_->CreateEvent(true, true, &event), STATUS_SUCCESS);
  const HANDLE twice[2] = {event, event};
  EXPECT_EQ(process_->WaitForEvents(twice, 2, true, std::chrono::milliseconds(0)), STATUS_INVALID_PARAMETER_MIX);
  EXPECT_EQ(process_->WaitForEvents(twice, 2, false, std::chrono::milliseconds(0)), STATUS_WAIT_0);
  const HANDLE withFile[2] = {event, handle_};
  EXPECT_EQ(process_->WaitForEvents(withFile, 2, false, std::chrono::milliseconds(0)), STATUS_OBJECT_TYPE_MISMATCH);
  const HANDLE unknown[1] = {reinterpret_cast<HANDLE>(0x7770)};
  EXPECT_EQ(process_->WaitForEvents(unknown, 1, false, std::chrono::milliseconds(0)), STATUS_INVALID_HANDLE);
}

TEST_F(ProcessTest, AlertEndsAWaitForAllThatCouldNotEnd) {
  HANDLE events[2] = {};
  HANDLE alert = nullptr;
  ASSERT_EQ(process_->CreateEvent(false, true, &events[0]), STATUS_SUCCESS);
  ASSERT_EQ(process_->CreateEvent(false, false, &events[1]), STATUS_SUCCESS);
  ASSERT_EQ(process_->CreateEvent(true, true, &alert), STATUS_SUCCESS);
  EXPECT_EQ(process_->WaitForEvents(events, 2, true, std::nullopt, alert), STATUS_ALERTED);
  EXPECT_EQ(process_->WaitForEvent(events[0], std::chrono::milliseconds(0)), STATUS_SUCCESS) << "not acquired";
}

TEST_F(ProcessTest, MultipleWaitTimesOutInMachineTime) {
  HANDLE event = nullptr;
  ASSERT_EQ(process_->CreateEvent(false, false, &event), STATUS_SUCCESS);
  std::atomic<NTSTATUS> result{STATUS_PENDING};
  std::thread waiter([&] { result = process_->WaitForEvents(&event, 1, false, std::chrono::milliseconds(5)); });
  while (result.load() == STATUS_PENDING) {
    kernel_->Clock().Advance(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  waiter.join();
  EXPECT_EQ(result.load(), STATUS_TIMEOUT);
}

}  // namespace
