// Pool from one memfd-backed arena. Its pages can be mapped again (into user processes) by
// mapping the same file offsets. A block of whole pages lives in a memfd of its own, mapped over
// its place in the arena, so that a link can hand exactly those pages to another Linux process.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

#include "internal.h"

namespace ntemu::detail {

namespace {

constexpr size_t kSmallAlignment = 16;
constexpr unsigned char kFreshFill = 0xA5;
constexpr unsigned char kFreedFill = 0xDD;

// Per-tag figures of the pool drivers allocate (see ntemu::PoolAllocationCount).
struct TagCounts {
  uint64_t allocations = 0;
  uint64_t blocks = 0;
  uint64_t bytes = 0;
};

struct Arena {
  int fd = -1;
  unsigned char* base = nullptr;
  size_t size = 0;
  std::mutex lock;
  std::map<size_t, size_t> freeBlocks;       // offset -> size
  std::map<size_t, Allocation> allocations;  // offset -> record (offset of the caller's pointer)
  std::map<size_t, size_t> blockSize;        // block offset -> block size
  std::map<ULONG, TagCounts> counts;         // tag -> figures, since boot
};
Arena g_arena;

struct Injection {
  std::mutex lock;
  ULONG poolTag = 0;
  unsigned poolFailures = 0;
  unsigned mappingFailures = 0;
};
Injection g_injection;

size_t AlignUp(size_t value, size_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

// Both with the arena lock held.
void CountAllocated(Allocation& record) {
  TagCounts& counts = g_arena.counts[record.tag];
  ++counts.allocations;
  ++counts.blocks;
  counts.bytes += record.size;
  record.counted = true;
}

void CountFreed(Allocation& record) {
  if (!record.counted)
    return;
  TagCounts& counts = g_arena.counts[record.tag];
  --counts.blocks;
  counts.bytes -= record.size;
  record.counted = false;
}

void AddFree(size_t offset, size_t size) {
  auto next = g_arena.freeBlocks.lower_bound(offset);
  if (next != g_arena.freeBlocks.end() && offset + size == next->first) {
    size += next->second;
    next = g_arena.freeBlocks.erase(next);
  }
  if (next != g_arena.freeBlocks.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == offset) {
      prev->second += size;
      return;
    }
  }
  g_arena.freeBlocks.emplace(offset, size);
}

// First fit; returns the offset of the caller's pointer or SIZE_MAX.
size_t Carve(size_t size, size_t alignment) {
  for (auto it = g_arena.freeBlocks.begin(); it != g_arena.freeBlocks.end(); ++it) {
    const size_t start = AlignUp(it->first, alignment);
    const size_t end = start + size;
    if (end > it->first + it->second)
      continue;
    const size_t blockStart = it->first;
    const size_t blockEnd = it->first + it->second;
    g_arena.freeBlocks.erase(it);
    if (start > blockStart)
      AddFree(blockStart, start - blockStart);
    if (blockEnd > end)
      AddFree(end, blockEnd - end);
    g_arena.blockSize[start] = size;
    return start;
  }
  return SIZE_MAX;
}

// Puts the whole pages of a new block at `offset` in a file of their own; -1 when the host
// refuses (the block then stays in the arena and cannot be shown to another Linux process).
int GivePagesAFile(size_t offset, size_t size) {
  const size_t bytes = size / PAGE_SIZE * PAGE_SIZE;
  const int fd = memfd_create("ruvo-pool-pages", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0)
    return -1;
  // Sealed at its size: a program that gets the file cannot shrink it under the kernel's feet.
  if (ftruncate(fd, static_cast<off_t>(bytes)) != 0 ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0 ||
      mmap(g_arena.base + offset, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
    close(fd);
    return -1;
  }
  return fd;
}

// Puts the arena's own pages back under a block's whole pages.
void TakePagesBack(size_t offset, size_t size, int fd) {
  const size_t bytes = size / PAGE_SIZE * PAGE_SIZE;
  if (mmap(g_arena.base + offset, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, g_arena.fd,
           static_cast<off_t>(offset)) == MAP_FAILED) {
    VerifierFail("cannot put the arena back under freed pool pages", AddressText(g_arena.base + offset));
  }
  close(fd);
}

void* Allocate(size_t bytes, ULONG tag, bool paged, PDRIVER_OBJECT driver, bool counted) {
  if (g_arena.base == nullptr)
    VerifierFail("pool allocation without a running kernel", "tag " + TagText(tag));
  const size_t size = AlignUp(bytes == 0 ? 1 : bytes, kSmallAlignment);
  const size_t alignment = size >= PAGE_SIZE ? PAGE_SIZE : kSmallAlignment;
  std::lock_guard<std::mutex> guard(g_arena.lock);
  const size_t offset = Carve(size, alignment);
  if (offset == SIZE_MAX)
    return nullptr;
  Allocation& record = g_arena.allocations[offset] = Allocation{bytes, tag, paged, driver, false};
  if (size >= PAGE_SIZE)
    record.pagesFd = GivePagesAFile(offset, size);
  if (counted)
    CountAllocated(record);
  memset(g_arena.base + offset, kFreshFill, size);
  return g_arena.base + offset;
}

Allocation Release(void* p, const char* what) {
  auto* address = static_cast<unsigned char*>(p);
  std::lock_guard<std::mutex> guard(g_arena.lock);
  if (address < g_arena.base || address >= g_arena.base + g_arena.size) {
    VerifierFail(std::string(what) + " of memory that is not pool", AddressText(p));
  }
  const size_t offset = static_cast<size_t>(address - g_arena.base);
  auto it = g_arena.allocations.find(offset);
  if (it == g_arena.allocations.end())
    VerifierFail(std::string(what) + " of pool that is not allocated", AddressText(p));
  CountFreed(it->second);
  const Allocation record = it->second;
  g_arena.allocations.erase(it);
  const size_t size = g_arena.blockSize[offset];
  g_arena.blockSize.erase(offset);
  if (record.pagesFd >= 0)
    TakePagesBack(offset, size, record.pagesFd);
  memset(address, kFreedFill, size);
  AddFree(offset, size);
  return record;
}

}  // namespace

bool InjectedPoolFailure(ULONG tag) {
  std::lock_guard<std::mutex> guard(g_injection.lock);
  if (g_injection.poolFailures == 0 || (g_injection.poolTag != 0 && g_injection.poolTag != tag))
    return false;
  --g_injection.poolFailures;
  return true;
}

bool InjectedMappingFailure() {
  std::lock_guard<std::mutex> guard(g_injection.lock);
  if (g_injection.mappingFailures == 0)
    return false;
  --g_injection.mappingFailures;
  return true;
}

void PoolInit(size_t bytes) {
  {
    std::lock_guard<std::mutex> guard(g_injection.lock);
    g_injection.poolFailures = 0;
    g_injection.mappingFailures = 0;
  }
  g_arena.size = AlignUp(bytes, PAGE_SIZE);
  g_arena.fd = memfd_create("ruvo-nonpaged-pool", MFD_CLOEXEC);
  if (g_arena.fd < 0 || ftruncate(g_arena.fd, static_cast<off_t>(g_arena.size)) != 0) {
    VerifierFail("cannot create the pool arena", "memfd");
  }
  void* base = mmap(nullptr, g_arena.size, PROT_READ | PROT_WRITE, MAP_SHARED, g_arena.fd, 0);
  if (base == MAP_FAILED)
    VerifierFail("cannot map the pool arena", "memfd");
  g_arena.base = static_cast<unsigned char*>(base);
  g_arena.freeBlocks.clear();
  g_arena.allocations.clear();
  g_arena.blockSize.clear();
  g_arena.counts.clear();
  // Page 0 stays unused so that no allocation has offset 0.
  AddFree(PAGE_SIZE, g_arena.size - PAGE_SIZE);
}

void PoolShutdown() {
  for (const auto& [offset, record] : g_arena.allocations) {
    if (record.pagesFd >= 0)
      close(record.pagesFd);
  }
  if (g_arena.base != nullptr)
    munmap(g_arena.base, g_arena.size);
  if (g_arena.fd >= 0)
    close(g_arena.fd);
  g_arena.base = nullptr;
  g_arena.fd = -1;
  g_arena.allocations.clear();
  g_arena.freeBlocks.clear();
  g_arena.blockSize.clear();
}

void* KernelAllocate(size_t size, ULONG tag) {
  void* p = Allocate(size, tag, false, nullptr, false);
  if (p == nullptr)
    VerifierFail("kernel pool exhausted", "tag " + TagText(tag));
  memset(p, 0, size);
  return p;
}

void* KernelTryAllocate(size_t size, ULONG tag) { return Allocate(size, tag, false, nullptr, false); }

void KernelFree(void* p) { Release(p, "kernel free"); }

bool InKernelArena(const void* address, size_t length) {
  const auto* a = static_cast<const unsigned char*>(address);
  return a < g_arena.base + g_arena.size && a + length > g_arena.base;
}

bool ArenaPageOf(const void* address, PFN_NUMBER* pfn, bool* paged) {
  const auto* a = static_cast<const unsigned char*>(address);
  if (g_arena.base == nullptr || a < g_arena.base || a >= g_arena.base + g_arena.size)
    return false;
  const size_t offset = static_cast<size_t>(a - g_arena.base);
  *pfn = static_cast<PFN_NUMBER>(offset / PAGE_SIZE);
  std::lock_guard<std::mutex> guard(g_arena.lock);
  auto it = g_arena.allocations.upper_bound(offset);
  if (it == g_arena.allocations.begin())
    return false;
  --it;
  if (offset >= it->first + g_arena.blockSize[it->first])
    return false;
  *paged = it->second.paged;
  return true;
}

bool PagesHeldByOneAllocation(const void* pageStart, size_t pages) {
  const auto* a = static_cast<const unsigned char*>(pageStart);
  if (g_arena.base == nullptr || a < g_arena.base || a + pages * PAGE_SIZE > g_arena.base + g_arena.size)
    return false;
  const size_t first = static_cast<size_t>(a - g_arena.base);
  std::lock_guard<std::mutex> guard(g_arena.lock);
  auto it = g_arena.allocations.upper_bound(first);
  if (it == g_arena.allocations.begin())
    return false;
  --it;
  // Nothing else can lie on pages that one block covers from their first byte to their last.
  const size_t blockStart = it->first;
  return blockStart % PAGE_SIZE == 0 && blockStart + g_arena.blockSize[blockStart] >= first + pages * PAGE_SIZE;
}

void ChargeDriver(void* p, PDRIVER_OBJECT driver) {
  std::lock_guard<std::mutex> guard(g_arena.lock);
  auto it = g_arena.allocations.find(static_cast<size_t>(static_cast<unsigned char*>(p) - g_arena.base));
  if (it != g_arena.allocations.end())
    it->second.driver = driver;
}

void ReleaseDriverCharge(void* p) { ChargeDriver(p, nullptr); }

namespace {
Allocation* RecordOf(void* p) {
  auto it = g_arena.allocations.find(static_cast<size_t>(static_cast<unsigned char*>(p) - g_arena.base));
  return it != g_arena.allocations.end() ? &it->second : nullptr;
}
}  // namespace

void CountForDriver(void* p) {
  std::lock_guard<std::mutex> guard(g_arena.lock);
  Allocation* record = RecordOf(p);
  if (record != nullptr && !record->counted)
    CountAllocated(*record);
}

void CountAsFreed(void* p) {
  std::lock_guard<std::mutex> guard(g_arena.lock);
  if (Allocation* record = RecordOf(p))
    CountFreed(*record);
}

void PageBacking(const void* pageAddress, int* fd, off_t* offset) {
  const size_t at = static_cast<size_t>(static_cast<const unsigned char*>(pageAddress) - g_arena.base);
  *fd = g_arena.fd;
  *offset = static_cast<off_t>(at);
  std::lock_guard<std::mutex> guard(g_arena.lock);
  auto it = g_arena.allocations.upper_bound(at);
  if (it == g_arena.allocations.begin())
    return;
  --it;
  const size_t wholePages = g_arena.blockSize[it->first] / PAGE_SIZE * PAGE_SIZE;
  if (it->second.pagesFd >= 0 && at >= it->first && at < it->first + wholePages) {
    *fd = it->second.pagesFd;
    *offset = static_cast<off_t>(at - it->first);
  }
}

int ArenaFd() { return g_arena.fd; }
unsigned char* ArenaBase() { return g_arena.base; }

void CheckDriverPool(PDRIVER_OBJECT driver) {
  std::map<ULONG, std::pair<size_t, size_t>> perTag;  // tag -> (count, bytes)
  {
    std::lock_guard<std::mutex> guard(g_arena.lock);
    for (const auto& [offset, record] : g_arena.allocations) {
      if (record.driver != driver)
        continue;
      auto& entry = perTag[record.tag];
      entry.first += 1;
      entry.second += record.size;
    }
  }
  if (perTag.empty() || !VerifierEnabled())
    return;
  std::string text = "driver " + ToUtf8(FromUnicodeString(&driver->DriverName)) + ":";
  for (const auto& [tag, entry] : perTag) {
    text += " tag '" + TagText(tag) + "' " + std::to_string(entry.first) + " allocation(s) " +
            std::to_string(entry.second) + " bytes;";
  }
  VerifierFail("pool still allocated at driver unload", text);
}

void* AllocateDriverPool(PDRIVER_OBJECT owner, bool paged, size_t bytes, ULONG tag) {
  const KIRQL irql = Thread().irql;
  if (irql > DISPATCH_LEVEL || (paged && irql > APC_LEVEL)) {
    VerifierFail(paged ? "paged pool allocated above APC_LEVEL" : "pool allocated above DISPATCH_LEVEL",
                 "tag '" + TagText(tag) + "' at IRQL " + std::to_string(irql));
  }
  if (InjectedPoolFailure(tag))
    return nullptr;
  return Allocate(bytes, tag, paged, owner, true);
}

}  // namespace ntemu::detail

using namespace ntemu::detail;

namespace {
bool IsPagedType(POOL_TYPE type) { return (static_cast<int>(type) & 1) != 0; }
}  // namespace

namespace ntemu {
void FailPoolAllocations(ULONG tag, unsigned count) {
  std::lock_guard<std::mutex> guard(g_injection.lock);
  g_injection.poolTag = tag;
  g_injection.poolFailures = count;
}

void FailUserMappings(unsigned count) {
  std::lock_guard<std::mutex> guard(g_injection.lock);
  g_injection.mappingFailures = count;
}

uint64_t PoolAllocationCount(ULONG tag) {
  std::lock_guard<std::mutex> guard(g_arena.lock);
  auto it = g_arena.counts.find(tag);
  return it != g_arena.counts.end() ? it->second.allocations : 0;
}

PoolUsage PoolOutstanding(ULONG tag) {
  std::lock_guard<std::mutex> guard(g_arena.lock);
  auto it = g_arena.counts.find(tag);
  if (it == g_arena.counts.end())
    return {0, 0};
  return {it->second.blocks, it->second.bytes};
}

PoolUsage DriverPoolOutstanding() {
  std::lock_guard<std::mutex> guard(g_arena.lock);
  PoolUsage total{0, 0};
  for (const auto& [tag, counts] : g_arena.counts) {
    total.blocks += counts.blocks;
    total.bytes += counts.bytes;
  }
  return total;
}

int NonPagedPoolFd() { return ArenaFd(); }

bool NonPagedPoolOffset(const void* kernelAddress, std::uint64_t* offset) {
  const auto* a = static_cast<const unsigned char*>(kernelAddress);
  if (ArenaBase() == nullptr || !InKernelArena(a, 1))
    return false;
  *offset = static_cast<std::uint64_t>(a - ArenaBase());
  return true;
}
}  // namespace ntemu

extern "C" {

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
  return AllocateDriverPool(RUVO_CALLING_DRIVER(), IsPagedType(PoolType), NumberOfBytes, Tag);
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
  return AllocateDriverPool(RUVO_CALLING_DRIVER(), IsPagedType(PoolType), NumberOfBytes,
                            RUVO_POOL_TAG('N', 'o', 'n', 'e'));
}

PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag) {
  PDRIVER_OBJECT owner = RUVO_CALLING_DRIVER();
  const bool paged = (Flags & POOL_FLAG_PAGED) != 0;
  if (paged == ((Flags & (POOL_FLAG_NON_PAGED | POOL_FLAG_NON_PAGED_EXECUTE)) != 0)) {
    VerifierFail("ExAllocatePool2 needs exactly one of paged and non-paged", "tag '" + TagText(Tag) + "'");
  }
  PVOID p = AllocateDriverPool(owner, paged, NumberOfBytes, Tag);
  if (p != nullptr && (Flags & POOL_FLAG_UNINITIALIZED) == 0)
    memset(p, 0, NumberOfBytes);
  return p;
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) {
  if (Thread().irql > DISPATCH_LEVEL)
    VerifierFail("pool freed above DISPATCH_LEVEL", AddressText(P));
  const Allocation record = Release(P, "ExFreePool");
  if (Tag != 0 && record.tag != Tag) {
    VerifierFail("pool freed with the wrong tag",
                 AddressText(P) + " allocated as '" + TagText(record.tag) + "', freed as '" + TagText(Tag) + "'");
  }
  if (record.paged && Thread().irql > APC_LEVEL)
    VerifierFail("paged pool freed above APC_LEVEL", AddressText(P));
}

VOID ExFreePool(PVOID P) { ExFreePoolWithTag(P, 0); }

}  // extern "C"
