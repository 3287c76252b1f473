// MDLs and process views: a view is a second mapping of the arena's pages, so the same bytes
// appear at the kernel address and at an address of the process's own.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

using namespace ntemu::detail;

namespace {
constexpr ULONG kMdlTag = RUVO_POOL_TAG('M', 'd', 'l', ' ');

ULONG PagesOf(PMDL mdl) { return ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), mdl->ByteCount); }

// Fills fresh memory as an MDL for the buffer and chains it to `irp`, if given.
PMDL InitializeMdl(void* memory, SIZE_T size, PVOID address, ULONG length, BOOLEAN secondary, PIRP irp) {
  auto* mdl = static_cast<PMDL>(memory);
  memset(mdl, 0, size);
  mdl->Size = static_cast<CSHORT>(size);
  mdl->StartVa = PAGE_ALIGN(address);
  mdl->ByteOffset = BYTE_OFFSET(address);
  mdl->ByteCount = length;
  if (irp != nullptr) {
    if (!secondary) {
      irp->MdlAddress = mdl;
    } else {
      PMDL last = irp->MdlAddress;
      while (last->Next != nullptr)
        last = last->Next;
      last->Next = mdl;
    }
  }
  return mdl;
}

constexpr size_t kGuardBytes = PAGE_SIZE;

// Unmaps a view with the guard pages around it.
void ReleaseView(unsigned char* base, size_t pages) { munmap(base - kGuardBytes, pages * PAGE_SIZE + 2 * kGuardBytes); }

// A view in this Linux process, with a guard page on each side: all processes share one host
// address space here, so a copy that runs off a view must fault, as it would on unreserved
// addresses of a Windows process, instead of reaching whatever the host mapped next.
unsigned char* MapHere(int fd, off_t offset, size_t pages, bool writable) {
  const size_t bytes = pages * PAGE_SIZE;
  void* reserved =
      mmap(nullptr, bytes + 2 * kGuardBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reserved == MAP_FAILED)
    return nullptr;
  auto* base = static_cast<unsigned char*>(reserved) + kGuardBytes;
  const int protection = writable ? (PROT_READ | PROT_WRITE) : PROT_READ;
  if (mmap(base, bytes, protection, MAP_SHARED | MAP_FIXED, fd, offset) == MAP_FAILED) {
    ReleaseView(base, pages);
    return nullptr;
  }
  return base;
}

// A view in another Linux process: the program gets the file of the block's pages and maps it
// itself. The file holds exactly the block's whole pages, so only a view of all of them is handed
// out (the program could map any part of what it gets), and a view without write access gets a
// descriptor that cannot write.
unsigned char* MapElsewhere(ntemu::AddressSpace* space, int fd, off_t offset, size_t bytes, bool writable) {
  struct stat file {};
  if (fd == ArenaFd() || offset != 0 || fstat(fd, &file) != 0 || static_cast<size_t>(file.st_size) != bytes)
    return nullptr;
  int handedOut = fd;
  if (!writable) {
    handedOut = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    if (handedOut < 0)
      return nullptr;
  }
  auto* base = static_cast<unsigned char*>(space->Map(handedOut, offset, bytes, writable));
  if (handedOut != fd)
    close(handedOut);
  return base;
}

// Removes a view from wherever it lies.
void RemoveView(PEPROCESS process, const View& view) {
  if (view.remote)
    process->space->Unmap(view.base, view.pages * PAGE_SIZE);
  else
    ReleaseView(view.base, view.pages);
}

PVOID MapIntoProcess(PMDL mdl, PEPROCESS process, ULONG priority) {
  const ULONG pages = PagesOf(mdl);
  if (!PagesHeldByOneAllocation(mdl->StartVa, pages)) {
    // A view is whole pages: whatever else lives on them would be exposed to the process.
    VerifierFail("user-mode mapping of pool pages that hold other kernel data (allocate whole pages of its own)",
                 "MDL " + AddressText(mdl) + " address " + AddressText(MmGetMdlVirtualAddress(mdl)));
  }
  const size_t bytes = static_cast<size_t>(pages) * PAGE_SIZE;
  const bool writable = (priority & MdlMappingNoWrite) == 0;
  int fd = -1;
  off_t offset = 0;
  PageBacking(mdl->StartVa, &fd, &offset);
  unsigned char* base = nullptr;
  if (process->space != nullptr) {
    base = MapElsewhere(process->space, fd, offset, bytes, writable);
    if (base == nullptr)
      return nullptr;
  } else {
    base = MapHere(fd, offset, pages, writable);
    if (base == nullptr)
      return nullptr;
  }
  {
    std::lock_guard<std::mutex> guard(*process->lock);
    process->views->push_back(View{base, pages, mdl, process->space != nullptr});
  }
  // As on Windows, the MDL does not record the process: its mapper has to remember it.
  return base + mdl->ByteOffset;
}
}  // namespace

namespace ntemu::detail {
PMDL AllocateDriverMdl(PDRIVER_OBJECT owner, PVOID address, ULONG length, BOOLEAN secondary, PIRP irp) {
  if (length == 0)
    return nullptr;
  const SIZE_T size = MmSizeOfMdl(address, length);
  void* memory = AllocateDriverPool(owner, false, size, kMdlTag);
  if (memory == nullptr)
    return nullptr;
  return InitializeMdl(memory, size, address, length, secondary, irp);
}

PMDL AllocateIoManagerMdl(PVOID address, ULONG length, PIRP irp) {
  const SIZE_T size = MmSizeOfMdl(address, length);
  return InitializeMdl(KernelAllocate(size, kMdlTag), size, address, length, FALSE, irp);
}

void UnmapAllViews(PEPROCESS process) {
  std::lock_guard<std::mutex> guard(*process->lock);
  for (const View& view : *process->views)
    RemoveView(process, view);
  process->views->clear();
}
}  // namespace ntemu::detail

extern "C" {

SIZE_T MmSizeOfMdl(PVOID Base, SIZE_T Length) {
  return sizeof(MDL) + sizeof(PFN_NUMBER) * ADDRESS_AND_SIZE_TO_SPAN_PAGES(Base, Length);
}

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp) {
  UNREFERENCED_PARAMETER(ChargeQuota);
  return AllocateDriverMdl(RUVO_CALLING_DRIVER(), VirtualAddress, Length, SecondaryBuffer, Irp);
}

VOID IoFreeMdl(PMDL Mdl) { ExFreePoolWithTag(Mdl, kMdlTag); }

VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
  PMDL mdl = MemoryDescriptorList;
  auto* start = static_cast<unsigned char*>(MmGetMdlVirtualAddress(mdl));
  const ULONG pages = PagesOf(mdl);
  PPFN_NUMBER pfns = MmGetMdlPfnArray(mdl);
  for (ULONG i = 0; i < pages; ++i) {
    const unsigned char* page = static_cast<unsigned char*>(mdl->StartVa) + static_cast<size_t>(i) * PAGE_SIZE;
    const unsigned char* probe = i == 0 ? start : page;
    bool paged = false;
    if (!ArenaPageOf(probe, &pfns[i], &paged) || paged) {
      VerifierFail("MmBuildMdlForNonPagedPool on memory that is not non-paged pool",
                   "MDL " + AddressText(mdl) + " address " + AddressText(probe));
    }
  }
  mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
  mdl->MappedSystemVa = start;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, MEMORY_CACHING_TYPE CacheType,
                                   PVOID RequestedAddress, ULONG BugCheckOnFailure, ULONG Priority) {
  UNREFERENCED_PARAMETER(CacheType);
  UNREFERENCED_PARAMETER(BugCheckOnFailure);
  PMDL mdl = MemoryDescriptorList;
  if ((mdl->MdlFlags & (MDL_SOURCE_IS_NONPAGED_POOL | MDL_PAGES_LOCKED)) == 0) {
    VerifierFail("MmMapLockedPagesSpecifyCache on an MDL that describes no locked pages", "MDL " + AddressText(mdl));
  }
  if (AccessMode == KernelMode) {
    if (Thread().irql > DISPATCH_LEVEL)
      VerifierFail("MmMapLockedPagesSpecifyCache above DISPATCH_LEVEL", "MDL " + AddressText(mdl));
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return mdl->MappedSystemVa;
  }
  if (Thread().irql > APC_LEVEL)
    VerifierFail("user-mode mapping above APC_LEVEL", "MDL " + AddressText(mdl));
  // A user-mode mapping that fails raises instead of returning null: callers guard it with
  // __try/__except.
  if (RequestedAddress != nullptr)
    ExRaiseStatus(STATUS_INVALID_PARAMETER);
  PEPROCESS process = CurrentProcess();
  if (process == SystemProcessObject())
    ExRaiseStatus(STATUS_INVALID_PARAMETER);  // no user address space
  if (InjectedMappingFailure())
    ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
  PVOID view = MapIntoProcess(mdl, process, Priority);
  if (view == nullptr)
    ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
  return view;
}

VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
  PMDL mdl = MemoryDescriptorList;
  if (BaseAddress == mdl->MappedSystemVa && InKernelArena(BaseAddress, 1))
    return;
  PEPROCESS process = CurrentProcess();
  auto* base = static_cast<unsigned char*>(PAGE_ALIGN(BaseAddress));
  View view{};
  bool found = false;
  {
    std::lock_guard<std::mutex> guard(*process->lock);
    for (auto it = process->views->begin(); it != process->views->end(); ++it) {
      if (it->base == base && it->mdl == mdl) {
        view = *it;
        process->views->erase(it);
        found = true;
        break;
      }
    }
  }
  if (!found) {
    VerifierFail("MmUnmapLockedPages of an address not mapped in the current process",
                 "address " + AddressText(BaseAddress) + " MDL " + AddressText(mdl));
  }
  RemoveView(process, view);
}

PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority) {
  UNREFERENCED_PARAMETER(Priority);
  if ((Mdl->MdlFlags & (MDL_SOURCE_IS_NONPAGED_POOL | MDL_MAPPED_TO_SYSTEM_VA | MDL_PAGES_LOCKED)) == 0)
    return nullptr;
  return Mdl->MappedSystemVa;
}

VOID MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation) {
  UNREFERENCED_PARAMETER(AccessMode);
  UNREFERENCED_PARAMETER(Operation);
  // Caller memory stays where it is; the system address is the buffer itself.
  PMDL mdl = MemoryDescriptorList;
  mdl->MdlFlags |= MDL_PAGES_LOCKED;
  mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
  const ULONG pages = PagesOf(mdl);
  PPFN_NUMBER pfns = MmGetMdlPfnArray(mdl);
  for (ULONG i = 0; i < pages; ++i) {
    bool paged = false;
    if (!ArenaPageOf(static_cast<unsigned char*>(mdl->StartVa) + static_cast<size_t>(i) * PAGE_SIZE, &pfns[i], &paged))
      pfns[i] = 0;
  }
}

VOID MmUnlockPages(PMDL MemoryDescriptorList) { MemoryDescriptorList->MdlFlags &= ~MDL_PAGES_LOCKED; }

}  // extern "C"
