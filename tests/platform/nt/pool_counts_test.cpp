// Per-tag pool figures: what a driver allocated since boot and what it still holds.
#include <thread>
#include <vector>

#include "kernel_fixture.h"

namespace {

using testdrv::BottomMode;

constexpr ULONG kTag = RUVO_POOL_TAG('Q', 'e', 'n', '4');
constexpr ULONG kOtherTag = RUVO_POOL_TAG('Q', 'e', 'n', '5');
constexpr ULONG kIrpTag = RUVO_POOL_TAG('I', 'r', 'p', ' ');
constexpr ULONG kMdlTag = RUVO_POOL_TAG('M', 'd', 'l', ' ');
constexpr ULONG kIoctlDirect = CTL_CODE(0x2A, 0x904, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);

void ExpectOutstanding(ULONG tag, uint64_t blocks, uint64_t bytes) {
  const ntemu::PoolUsage usage = ntemu::PoolOutstanding(tag);
  EXPECT_EQ(usage.blocks, blocks);
  EXPECT_EQ(usage.bytes, bytes);
}

using PoolCountTest = KernelTest;

TEST_F(PoolCountTest, CountsGrowByEachAllocationAndFreesLowerWhatIsOutstanding) {
  EXPECT_EQ(ntemu::PoolAllocationCount(kTag), 0u);
  ExpectOutstanding(kTag, 0, 0);

  PVOID a = ExAllocatePoolWithTag(NonPagedPoolNx, 100, kTag);
  PVOID b = ExAllocatePool2(POOL_FLAG_NON_PAGED, 200, kTag);
  PVOID c = ExAllocatePoolWithTag(PagedPool, 3 * PAGE_SIZE, kTag);
  PVOID other = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kOtherTag);
  ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr && other != nullptr);
  EXPECT_EQ(ntemu::PoolAllocationCount(kTag), 3u);
  ExpectOutstanding(kTag, 3, 300 + 3 * PAGE_SIZE);  // bytes as asked for, not as rounded up
  EXPECT_EQ(ntemu::PoolAllocationCount(kOtherTag), 1u);

  ExFreePoolWithTag(b, kTag);
  EXPECT_EQ(ntemu::PoolAllocationCount(kTag), 3u);  // a count of allocations, not of live blocks
  ExpectOutstanding(kTag, 2, 100 + 3 * PAGE_SIZE);
  ExFreePool(c);
  ExFreePoolWithTag(a, kTag);
  ExpectOutstanding(kTag, 0, 0);
  ExpectOutstanding(kOtherTag, 1, 8);
  ExFreePoolWithTag(other, kOtherTag);

  // A new kernel starts from nothing.
  kernel_.reset();
  kernel_ = ntemu::Kernel::Boot();
  EXPECT_EQ(ntemu::PoolAllocationCount(kTag), 0u);
  EXPECT_EQ(ntemu::PoolAllocationCount(kOtherTag), 0u);
  ExpectOutstanding(kOtherTag, 0, 0);
}

TEST_F(PoolCountTest, InjectedFailuresAreNotCounted) {
  struct Case {
    const char* what;
    ULONG tag;
    PVOID (*allocate)();
    void (*release)(PVOID);
  };
  const Case cases[] = {
      {"ExAllocatePoolWithTag", kTag, [] { return ExAllocatePoolWithTag(NonPagedPoolNx, 64, kTag); },
       [](PVOID p) { ExFreePoolWithTag(p, kTag); }},
      {"IoAllocateIrp", kIrpTag, [] { return static_cast<PVOID>(IoAllocateIrp(2, FALSE)); },
       [](PVOID p) { IoFreeIrp(static_cast<PIRP>(p)); }},
      {"IoAllocateMdl", kMdlTag,
       [] { return static_cast<PVOID>(IoAllocateMdl(reinterpret_cast<PVOID>(0x10000), 64, FALSE, FALSE, nullptr)); },
       [](PVOID p) { IoFreeMdl(static_cast<PMDL>(p)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t before = ntemu::PoolAllocationCount(c.tag);
    ntemu::FailPoolAllocations(c.tag, 1);
    EXPECT_EQ(c.allocate(), nullptr);
    EXPECT_EQ(ntemu::PoolAllocationCount(c.tag), before);
    ExpectOutstanding(c.tag, 0, 0);
    PVOID p = c.allocate();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(ntemu::PoolAllocationCount(c.tag), before + 1);
    EXPECT_EQ(ntemu::PoolOutstanding(c.tag).blocks, 1u);
    c.release(p);
    ExpectOutstanding(c.tag, 0, 0);
  }
}

TEST_F(PoolCountTest, RequestsAndMdlsCountUnderTheirTagsUntilFreedOrFinished) {
  PIRP irp = IoAllocateIrp(3, FALSE);
  ASSERT_NE(irp, nullptr);
  EXPECT_EQ(ntemu::PoolAllocationCount(kIrpTag), 1u);
  ExpectOutstanding(kIrpTag, 1, RuvoIoSizeOfIrp(3));
  IoReuseIrp(irp, STATUS_SUCCESS);  // reuse allocates nothing
  EXPECT_EQ(ntemu::PoolAllocationCount(kIrpTag), 1u);
  IoFreeIrp(irp);  // the memory lingers in quarantine, the figures do not
  ExpectOutstanding(kIrpTag, 0, 0);

  // A request built for a driver counts as its allocation until the I/O manager finishes it,
  // and so does the MDL it carries for direct output.
  PDEVICE_OBJECT queue = testdrv::CreateBottomDevice(bottomDriver_, nullptr, BottomMode::Queue);
  UCHAR output[64] = {};
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP built =
      IoBuildDeviceIoControlRequest(kIoctlDirect, queue, nullptr, 0, output, sizeof output, FALSE, &event, &iosb);
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(ntemu::PoolAllocationCount(kIrpTag), 2u);
  EXPECT_EQ(ntemu::PoolAllocationCount(kMdlTag), 1u);
  ExpectOutstanding(kIrpTag, 1, RuvoIoSizeOfIrp(queue->StackSize));
  EXPECT_EQ(IoCallDriver(queue, built), STATUS_PENDING);
  EXPECT_EQ(ntemu::PoolOutstanding(kMdlTag).blocks, 1u);
  ASSERT_TRUE(testdrv::CompleteQueued(queue, STATUS_SUCCESS));
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  ExpectOutstanding(kIrpTag, 0, 0);
  ExpectOutstanding(kMdlTag, 0, 0);

  PIRP fsd = IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, queue, nullptr, 0, nullptr, &event, &iosb);
  ASSERT_NE(fsd, nullptr);
  EXPECT_EQ(ntemu::PoolAllocationCount(kIrpTag), 3u);
  EXPECT_EQ(IoCallDriver(queue, fsd), STATUS_PENDING);
  ASSERT_TRUE(testdrv::CompleteQueued(queue, STATUS_SUCCESS));
  ExpectOutstanding(kIrpTag, 0, 0);
}

NTSTATUS CountRoutineRuns(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  UNREFERENCED_PARAMETER(device);
  UNREFERENCED_PARAMETER(irp);
  ++*static_cast<int*>(context);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// IoSetCompletionRoutineEx allocates (tag 'IoCx') until its routine has run, and can fail.
TEST_F(PoolCountTest, CompletionRoutineExHoldsPoolUntilItsRoutineRan) {
  constexpr ULONG kCompletionTag = RUVO_POOL_TAG('I', 'o', 'C', 'x');
  PDEVICE_OBJECT queue = testdrv::CreateBottomDevice(bottomDriver_, nullptr, BottomMode::Queue);
  PIRP irp = IoAllocateIrp(queue->StackSize, FALSE);
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  int runs = 0;

  ntemu::FailPoolAllocations(kCompletionTag, 1);
  EXPECT_EQ(IoSetCompletionRoutineEx(queue, irp, CountRoutineRuns, &runs, TRUE, TRUE, TRUE),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(ntemu::PoolAllocationCount(kCompletionTag), 0u);

  ASSERT_EQ(IoSetCompletionRoutineEx(queue, irp, CountRoutineRuns, &runs, TRUE, TRUE, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(ntemu::PoolAllocationCount(kCompletionTag), 1u);
  EXPECT_EQ(ntemu::PoolOutstanding(kCompletionTag).blocks, 1u);
  EXPECT_EQ(IoCallDriver(queue, irp), STATUS_PENDING);
  EXPECT_EQ(ntemu::PoolOutstanding(kCompletionTag).blocks, 1u) << "held while the request is out";
  ASSERT_TRUE(testdrv::CompleteQueued(queue, STATUS_SUCCESS));
  EXPECT_EQ(runs, 1);
  ExpectOutstanding(kCompletionTag, 0, 0);
  IoFreeIrp(irp);
}

TEST_F(PoolCountTest, UserModeRequestsAreTheKernelsOwnAndNotCounted) {
  testdrv::CreateBottomDevice(bottomDriver_, RUVO_WSTR("\\Device\\RuvoPool0"), BottomMode::Complete);
  ntemu::Process& client = kernel_->CreateProcess("client");
  HANDLE handle = nullptr;
  ASSERT_EQ(client.OpenDevice(u"\\Device\\RuvoPool0", &handle), STATUS_SUCCESS);
  UCHAR output[64] = {};
  ULONG_PTR information = 0;
  ASSERT_EQ(client.DeviceIoControl(handle, kIoctlDirect, nullptr, 0, output, sizeof output, &information),
            STATUS_SUCCESS);
  ASSERT_EQ(client.DeviceIoControl(handle, testdrv::kIoctlEcho, output, 4, output, 8, &information), STATUS_SUCCESS);
  EXPECT_EQ(ntemu::PoolAllocationCount(kIrpTag), 0u);
  EXPECT_EQ(ntemu::PoolAllocationCount(kMdlTag), 0u);
  EXPECT_EQ(client.Close(handle), STATUS_SUCCESS);
}

TEST_F(PoolCountTest, ThreadsAtDispatchAndPassiveLevelAllCount) {
  constexpr int kRounds = 2000;
  auto churn = [](bool dispatch) {
    for (int i = 0; i < kRounds; ++i) {
      auto once = [] {
        PVOID p = ExAllocatePoolWithTag(NonPagedPoolNx, 32, kTag);
        PIRP irp = IoAllocateIrp(1, FALSE);
        if (irp != nullptr)
          IoFreeIrp(irp);
        if (p != nullptr)
          ExFreePoolWithTag(p, kTag);
      };
      if (dispatch) {
        ntemu::RunAtDispatchLevel(once);
      } else {
        once();
      }
    }
  };
  std::vector<std::thread> threads;
  for (const bool dispatch : {true, false, true, false})
    threads.emplace_back(churn, dispatch);
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(ntemu::PoolAllocationCount(kTag), 4u * kRounds);
  EXPECT_EQ(ntemu::PoolAllocationCount(kIrpTag), 4u * kRounds);
  ExpectOutstanding(kTag, 0, 0);
  ExpectOutstanding(kIrpTag, 0, 0);
}

}  // namespace
