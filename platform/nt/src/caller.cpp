// Probe and copy of caller memory. process_vm_readv/writev on our own pid fail with EFAULT on an
// unmapped address instead of faulting, which is what lets a bad address become a status. A
// process that is another Linux process (the socket link's programs) is reached through its
// address space, never through this one's memory.
#include <sys/uio.h>
#include <unistd.h>

#include "internal.h"

using namespace ntemu::detail;

namespace {
bool RangeIsValid(const void* address, SIZE_T length) {
  const auto start = reinterpret_cast<uintptr_t>(address);
  if (start == 0 || start + length < start)
    return false;
  // A user-mode caller never names kernel memory.
  if (Thread().previousMode == UserMode && CurrentProcess()->space == nullptr && InKernelArena(address, length))
    return false;
  return true;
}

// The caller's memory is another Linux process's when a user-mode request came from one.
ntemu::AddressSpace* CallerSpace() { return Thread().previousMode == UserMode ? CurrentProcess()->space : nullptr; }

bool CopyRemote(void* local, const void* remote, SIZE_T length, bool write) {
  iovec localVec{local, length};
  iovec remoteVec{const_cast<void*>(remote), length};
  const ssize_t done = write ? process_vm_writev(getpid(), &localVec, 1, &remoteVec, 1, 0)
                             : process_vm_readv(getpid(), &localVec, 1, &remoteVec, 1, 0);
  return done == static_cast<ssize_t>(length);
}
}  // namespace

namespace ntemu::detail {
bool CopyToProcess(PEPROCESS process, void* destination, const void* source, size_t length) {
  if (process->space == nullptr)
    return !InKernelArena(destination, length) && CopyUnchecked(destination, source, length);
  const auto start = reinterpret_cast<uintptr_t>(destination);
  if (length == 0)
    return true;
  if (start == 0 || start + length < start)
    return false;
  return process->space->Write(destination, source, length);
}

bool CopyUnchecked(void* destination, const void* source, size_t length) {
  if (length == 0)
    return true;
  const auto start = reinterpret_cast<uintptr_t>(destination);
  if (start == 0 || start + length < start)
    return false;
  return CopyRemote(const_cast<void*>(source), destination, length, true);
}
}  // namespace ntemu::detail

extern "C" {

NTSTATUS RuvoCopyFromCaller(PVOID KernelDestination, const VOID* CallerSource, SIZE_T Length) {
  if (Length == 0)
    return STATUS_SUCCESS;
  if (Thread().irql > APC_LEVEL)
    VerifierFail("caller memory touched above APC_LEVEL", AddressText(CallerSource));
  if (!RangeIsValid(CallerSource, Length))
    return STATUS_ACCESS_VIOLATION;
  if (ntemu::AddressSpace* space = CallerSpace())
    return space->Read(KernelDestination, CallerSource, Length) ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
  return CopyRemote(KernelDestination, CallerSource, Length, false) ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}

NTSTATUS RuvoCopyToCaller(PVOID CallerDestination, const VOID* KernelSource, SIZE_T Length) {
  if (Length == 0)
    return STATUS_SUCCESS;
  if (Thread().irql > APC_LEVEL)
    VerifierFail("caller memory touched above APC_LEVEL", AddressText(CallerDestination));
  if (!RangeIsValid(CallerDestination, Length))
    return STATUS_ACCESS_VIOLATION;
  if (ntemu::AddressSpace* space = CallerSpace())
    return space->Write(CallerDestination, KernelSource, Length) ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
  return CopyRemote(const_cast<PVOID>(KernelSource), CallerDestination, Length, true) ? STATUS_SUCCESS
                                                                                      : STATUS_ACCESS_VIOLATION;
}

}  // extern "C"
