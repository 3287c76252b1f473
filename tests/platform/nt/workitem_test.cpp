// Work items: the routine runs once per queueing, at PASSIVE_LEVEL on a system worker thread, with
// its device object referenced meanwhile; the item is pool of its driver; misuse stops.
#include <future>
#include <thread>

#include "kernel_fixture.h"
#include "ntemu/pnp.h"

namespace {

constexpr ULONG kWorkItemTag = RUVO_POOL_TAG('I', 'o', 'W', 'k');

struct Seen {
  std::promise<void> ran;
  KIRQL irql = HIGH_LEVEL;
  std::thread::id thread;
  PDEVICE_OBJECT device = nullptr;
  LONG_PTR references = 0;
};

VOID RecordRun(PDEVICE_OBJECT device, PVOID context) {
  auto* seen = static_cast<Seen*>(context);
  seen->irql = KeGetCurrentIrql();
  seen->thread = std::this_thread::get_id();
  seen->device = device;
  seen->references = ntemu::ObjectReferenceCount(device);
  seen->ran.set_value();
}

VOID WaitForRelease(PDEVICE_OBJECT device, PVOID context) {
  UNREFERENCED_PARAMETER(device);
  KeWaitForSingleObject(static_cast<PKEVENT>(context), Executive, KernelMode, FALSE, nullptr);
}

NTSTATUS WorkItemLeakingEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  UNREFERENCED_PARAMETER(RegistryPath);
  PDEVICE_OBJECT device = nullptr;
  const NTSTATUS status = IoCreateDevice(DriverObject, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  if (!NT_SUCCESS(status))
    return status;
  IoAllocateWorkItem(device);
  IoDeleteDevice(device);
  return STATUS_SUCCESS;
}

using WorkItemTest = KernelTest;

TEST_F(WorkItemTest, RoutineRunsAtPassiveLevelOnAWorkerThreadWithItsDeviceReferenced) {
  PDEVICE_OBJECT device = testdrv::CreateBottomDevice(bottomDriver_, nullptr, testdrv::BottomMode::Complete);
  const LONG_PTR references = ntemu::ObjectReferenceCount(device);
  PIO_WORKITEM item = IoAllocateWorkItem(device);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(ntemu::PoolOutstanding(kWorkItemTag).blocks, 1u);

  Seen seen;
  std::future<void> ran = seen.ran.get_future();
  ntemu::RunAtDispatchLevel([&] { IoQueueWorkItem(item, RecordRun, DelayedWorkQueue, &seen); });
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ntemu::pnp::WaitUntilSettled();
  EXPECT_EQ(seen.irql, PASSIVE_LEVEL);
  EXPECT_NE(seen.thread, std::this_thread::get_id());
  EXPECT_EQ(seen.device, device);
  EXPECT_EQ(seen.references, references + 1) << "referenced while queued";
  EXPECT_EQ(ntemu::ObjectReferenceCount(device), references);

  IoFreeWorkItem(item);
  EXPECT_EQ(ntemu::PoolOutstanding(kWorkItemTag).blocks, 0u);
  ntemu::FailPoolAllocations(kWorkItemTag, 1);
  EXPECT_EQ(IoAllocateWorkItem(device), nullptr);
}

using WorkItemDeathTest = KernelTest;

TEST_F(WorkItemDeathTest, MisuseStopsWithTheRuleNamed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* rule;
    bool queueTwice;
  };
  for (const Case& c :
       {Case{"work item freed while queued", false}, Case{"work item queued while already queued", true}}) {
    EXPECT_DEATH(
        {
          PDEVICE_OBJECT device = testdrv::CreateBottomDevice(bottomDriver_, nullptr, testdrv::BottomMode::Complete);
          KEVENT release;
          KeInitializeEvent(&release, NotificationEvent, FALSE);
          PIO_WORKITEM blocker = IoAllocateWorkItem(device);
          PIO_WORKITEM item = IoAllocateWorkItem(device);
          IoQueueWorkItem(blocker, WaitForRelease, DelayedWorkQueue, &release);  // keeps the worker busy
          IoQueueWorkItem(item, WaitForRelease, DelayedWorkQueue, &release);
          if (c.queueTwice) {
            IoQueueWorkItem(item, WaitForRelease, DelayedWorkQueue, &release);
          } else {
            IoFreeWorkItem(item);
          }
        },
        c.rule);
  }
}

TEST_F(WorkItemDeathTest, UnloadWithAWorkItemAllocatedIsReportedPerTag) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        PDRIVER_OBJECT driver = kernel_->LoadDriver(u"RuvoWorkLeak", WorkItemLeakingEntry);
        kernel_->UnloadDriver(driver);
      },
      "pool still allocated at driver unload.*RuvoWorkLeak.*IoWk");
}

}  // namespace
