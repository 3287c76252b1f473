// Pool, MDLs, process views of pool pages and the probe-and-copy helper.
#include <sys/mman.h>

#include "kernel_fixture.h"

namespace {

constexpr ULONG kTag = RUVO_POOL_TAG('Q', 'e', 'n', '2');

using MemoryTest = KernelTest;

// A user-mode mapping raises when it fails; the status of the raise, or success.
NTSTATUS TryMap(PMDL mdl, PVOID* address) {
  RUVO_SEH_TRY {
    *address = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
    return STATUS_SUCCESS;
  }
  RUVO_SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) { return RUVO_SEH_CODE(); }
  return STATUS_UNSUCCESSFUL;
}

PVOID MapInto(ntemu::Process& process, PMDL mdl) {
  PVOID address = nullptr;
  process.RunInContext([&] {
    if (!NT_SUCCESS(TryMap(mdl, &address)))
      address = nullptr;
  });
  return address;
}

TEST_F(MemoryTest, PoolPageMappedIntoTwoProcessesShowsTheSameBytesAtThreeAddresses) {
  auto* kernelView = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, PAGE_SIZE, kTag));
  ASSERT_NE(kernelView, nullptr);
  for (ULONG i = 0; i < PAGE_SIZE; ++i)
    kernelView[i] = static_cast<UCHAR>(i * 7);
  PMDL mdlA = IoAllocateMdl(kernelView, PAGE_SIZE, FALSE, FALSE, nullptr);
  PMDL mdlB = IoAllocateMdl(kernelView, PAGE_SIZE, FALSE, FALSE, nullptr);
  MmBuildMdlForNonPagedPool(mdlA);
  MmBuildMdlForNonPagedPool(mdlB);
  ntemu::Process& a = kernel_->CreateProcess("a");
  ntemu::Process& b = kernel_->CreateProcess("b");
  auto* viewA = static_cast<PUCHAR>(MapInto(a, mdlA));
  auto* viewB = static_cast<PUCHAR>(MapInto(b, mdlB));
  ASSERT_NE(viewA, nullptr);
  ASSERT_NE(viewB, nullptr);
  EXPECT_NE(viewA, kernelView);
  EXPECT_NE(viewB, kernelView);
  EXPECT_NE(viewA, viewB);
  EXPECT_EQ(memcmp(viewA, kernelView, PAGE_SIZE), 0);
  EXPECT_EQ(memcmp(viewB, kernelView, PAGE_SIZE), 0);
  viewA[100] = 0x5A;  // a write through one view shows in the others
  EXPECT_EQ(kernelView[100], 0x5A);
  EXPECT_EQ(viewB[100], 0x5A);
  EXPECT_TRUE(a.HasView(viewA, PAGE_SIZE));
  EXPECT_FALSE(a.HasView(viewB, PAGE_SIZE));
  a.RunInContext([&] { MmUnmapLockedPages(viewA, mdlA); });
  b.RunInContext([&] { MmUnmapLockedPages(viewB, mdlB); });
  EXPECT_EQ(a.ViewCount(), 0u);
  IoFreeMdl(mdlA);
  IoFreeMdl(mdlB);
  ExFreePoolWithTag(kernelView, kTag);
}

TEST_F(MemoryTest, MappingKeepsTheOffsetWithinThePage) {
  auto* block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, 2 * PAGE_SIZE, kTag));
  PUCHAR inner = block + PAGE_SIZE - 8;  // spans two pages
  memset(inner, 0x33, 16);
  PMDL mdl = IoAllocateMdl(inner, 16, FALSE, FALSE, nullptr);
  MmBuildMdlForNonPagedPool(mdl);
  ntemu::Process& a = kernel_->CreateProcess("a");
  auto* view = static_cast<PUCHAR>(MapInto(a, mdl));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(BYTE_OFFSET(view), BYTE_OFFSET(inner));
  EXPECT_EQ(view[15], 0x33);
  a.RunInContext([&] { MmUnmapLockedPages(view, mdl); });
  IoFreeMdl(mdl);
  ExFreePoolWithTag(block, kTag);
}

TEST_F(MemoryTest, UserMappingWithoutAProcessRaises) {
  PVOID p = ExAllocatePoolWithTag(NonPagedPoolNx, 64, kTag);
  PMDL mdl = IoAllocateMdl(p, 64, FALSE, FALSE, nullptr);
  MmBuildMdlForNonPagedPool(mdl);
  PVOID address = nullptr;
  EXPECT_EQ(TryMap(mdl, &address), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(address, nullptr);
  EXPECT_EQ(MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority), p);
  IoFreeMdl(mdl);
  ExFreePoolWithTag(p, kTag);
}

TEST_F(MemoryTest, ProcessEndRemovesItsViews) {
  PVOID p = ExAllocatePoolWithTag(NonPagedPoolNx, PAGE_SIZE, kTag);
  PMDL mdl = IoAllocateMdl(p, PAGE_SIZE, FALSE, FALSE, nullptr);
  MmBuildMdlForNonPagedPool(mdl);
  ntemu::Process& a = kernel_->CreateProcess("a");
  PVOID view = MapInto(a, mdl);
  ASSERT_NE(view, nullptr);
  kernel_->DestroyProcess(a);
  UCHAR byte = 0;
  EXPECT_EQ(RuvoCopyFromCaller(&byte, view, 1), STATUS_ACCESS_VIOLATION);  // the view is gone
  IoFreeMdl(mdl);
  ExFreePoolWithTag(p, kTag);
}

TEST_F(MemoryTest, CopyHelpersTurnBadAddressesIntoStatus) {
  void* page = mmap(nullptr, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  munmap(page, PAGE_SIZE);
  UCHAR good[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  UCHAR copy[8] = {};
  PVOID pool = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
  ntemu::Process& a = kernel_->CreateProcess("a");
  a.RunInContext([&] {
    EXPECT_EQ(RuvoCopyFromCaller(copy, good, sizeof good), STATUS_SUCCESS);
    EXPECT_EQ(copy[7], 8);
    EXPECT_EQ(RuvoCopyFromCaller(copy, page, sizeof copy), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(RuvoCopyToCaller(page, good, sizeof good), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(RuvoCopyFromCaller(copy, nullptr, sizeof copy), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(RuvoCopyToCaller(reinterpret_cast<void*>(0x20), good, sizeof good), STATUS_ACCESS_VIOLATION);
    // A user-mode caller cannot name kernel memory.
    EXPECT_EQ(RuvoCopyFromCaller(copy, pool, 8), STATUS_ACCESS_VIOLATION);
  });
  // Kernel-mode callers may.
  EXPECT_EQ(RuvoCopyFromCaller(copy, pool, 8), STATUS_SUCCESS);
  ExFreePoolWithTag(pool, kTag);
}

TEST_F(MemoryTest, Pool2ZeroesAndFreedPoolIsReusable) {
  auto* p = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 100, kTag));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(p[i], 0);
  ExFreePoolWithTag(p, kTag);
  auto* again = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 100, kTag));
  EXPECT_NE(again, nullptr);
  ExFreePoolWithTag(again, kTag);
}

}  // namespace

namespace {

TEST_F(MemoryTest, InjectedFailuresHitOnlyTheirTagAndCount) {
  const ULONG other = RUVO_POOL_TAG('Q', 'e', 'n', '9');
  ntemu::FailPoolAllocations(kTag, 1);
  PVOID untouched = ExAllocatePoolWithTag(NonPagedPoolNx, 16, other);
  EXPECT_NE(untouched, nullptr);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag), nullptr);
  PVOID next = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag);
  EXPECT_NE(next, nullptr);
  ntemu::FailPoolAllocations(RUVO_POOL_TAG('I', 'r', 'p', ' '), 1);
  EXPECT_EQ(IoAllocateIrp(1, FALSE), nullptr);
  ntemu::FailUserMappings(1);
  PVOID page = ExAllocatePoolWithTag(NonPagedPoolNx, PAGE_SIZE, kTag);
  PMDL mdl = IoAllocateMdl(page, PAGE_SIZE, FALSE, FALSE, nullptr);
  MmBuildMdlForNonPagedPool(mdl);
  ntemu::Process& a = kernel_->CreateProcess("a");
  a.RunInContext([&] {
    PVOID failed = nullptr;
    EXPECT_EQ(TryMap(mdl, &failed), STATUS_INSUFFICIENT_RESOURCES);
  });
  PVOID view = MapInto(a, mdl);
  EXPECT_NE(view, nullptr);
  a.RunInContext([&] { MmUnmapLockedPages(view, mdl); });
  std::uint64_t offset = 0;
  EXPECT_TRUE(ntemu::NonPagedPoolOffset(next, &offset));
  EXPECT_EQ(offset % 16, 0u);
  EXPECT_GE(ntemu::NonPagedPoolFd(), 0);
  IoFreeMdl(mdl);
  ExFreePoolWithTag(page, kTag);
  ExFreePoolWithTag(next, kTag);
  ExFreePoolWithTag(untouched, other);
}

TEST_F(MemoryTest, UserMappingOfPagesSharedWithOtherPoolStops) {
  // Two small blocks on one page: a view of either would show the other.
  PVOID mine = ExAllocatePoolWithTag(NonPagedPoolNx, 88, kTag);
  PVOID neighbour = ExAllocatePoolWithTag(NonPagedPoolNx, 88, kTag);
  PMDL mdl = IoAllocateMdl(mine, 88, FALSE, FALSE, nullptr);
  MmBuildMdlForNonPagedPool(mdl);
  ntemu::Process& a = kernel_->CreateProcess("a");
  EXPECT_DEATH(MapInto(a, mdl), "RUVO VERIFIER: user-mode mapping of pool pages that hold other kernel data");
  // The kernel's own view of it is fine.
  EXPECT_EQ(MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority), mine);
  IoFreeMdl(mdl);
  ExFreePoolWithTag(neighbour, kTag);
  ExFreePoolWithTag(mine, kTag);
}

TEST_F(MemoryTest, MappingDoesNotRecordTheProcessInTheMdl) {
  PVOID page = ExAllocatePoolWithTag(NonPagedPoolNx, PAGE_SIZE, kTag);
  PMDL mdl = IoAllocateMdl(page, PAGE_SIZE, FALSE, FALSE, nullptr);
  MmBuildMdlForNonPagedPool(mdl);
  ntemu::Process& a = kernel_->CreateProcess("a");
  PVOID view = MapInto(a, mdl);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(mdl->Process, nullptr);
  // The mapper has to unmap in the process it mapped into: attached from elsewhere works.
  KAPC_STATE apc;
  KeStackAttachProcess(a.Object(), &apc);
  EXPECT_EQ(IoGetCurrentProcess(), a.Object());
  MmUnmapLockedPages(view, mdl);
  KeUnstackDetachProcess(&apc);
  EXPECT_NE(IoGetCurrentProcess(), a.Object());
  EXPECT_EQ(a.ViewCount(), 0u);
  IoFreeMdl(mdl);
  ExFreePoolWithTag(page, kTag);
}

TEST_F(MemoryTest, DetachOutOfOrderStops) {
  ntemu::Process& a = kernel_->CreateProcess("a");
  ntemu::Process& b = kernel_->CreateProcess("b");
  KAPC_STATE first;
  KAPC_STATE second;
  KeStackAttachProcess(a.Object(), &first);
  KeStackAttachProcess(b.Object(), &second);
  EXPECT_DEATH(KeUnstackDetachProcess(&first), "RUVO VERIFIER: KeUnstackDetachProcess out of order");
  KeUnstackDetachProcess(&second);
  KeUnstackDetachProcess(&first);
}

}  // namespace
