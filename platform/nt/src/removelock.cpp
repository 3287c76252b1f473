// Remove locks, with per-tag bookkeeping so that a release without its acquire is caught.
#include "internal.h"

using namespace ntemu::detail;

namespace {
std::mutex g_lock;
std::map<PIO_REMOVE_LOCK, std::multiset<PVOID>> g_holders;

void NoteAcquire(PIO_REMOVE_LOCK lock, PVOID tag) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_holders[lock].insert(tag);
}

void NoteRelease(PIO_REMOVE_LOCK lock, PVOID tag) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto& holders = g_holders[lock];
  auto it = holders.find(tag);
  if (it == holders.end()) {
    VerifierFail("remove lock released more often than acquired",
                 "lock " + AddressText(lock) + " tag " + AddressText(tag));
  }
  holders.erase(it);
}

void CheckSize(ULONG size, PIO_REMOVE_LOCK lock) {
  if (size != sizeof(IO_REMOVE_LOCK))
    VerifierFail("remove lock of the wrong size", "lock " + AddressText(lock));
}
}  // namespace

extern "C" {

VOID IoInitializeRemoveLockEx(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes, ULONG HighWatermark,
                              ULONG RemlockSize) {
  UNREFERENCED_PARAMETER(AllocateTag);
  UNREFERENCED_PARAMETER(MaxLockedMinutes);
  UNREFERENCED_PARAMETER(HighWatermark);
  CheckSize(RemlockSize, Lock);
  Lock->Common.Removed = FALSE;
  Lock->Common.IoCount = 1;
  KeInitializeEvent(&Lock->Common.RemoveEvent, NotificationEvent, FALSE);
  std::lock_guard<std::mutex> guard(g_lock);
  g_holders.erase(Lock);
}

NTSTATUS IoAcquireRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, PCSTR File, ULONG Line, ULONG RemlockSize) {
  UNREFERENCED_PARAMETER(File);
  UNREFERENCED_PARAMETER(Line);
  CheckSize(RemlockSize, RemoveLock);
  InterlockedIncrement(&RemoveLock->Common.IoCount);
  if (__atomic_load_n(&RemoveLock->Common.Removed, __ATOMIC_SEQ_CST)) {
    if (InterlockedDecrement(&RemoveLock->Common.IoCount) == 0)
      KeSetEvent(&RemoveLock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_DELETE_PENDING;
  }
  NoteAcquire(RemoveLock, Tag);
  return STATUS_SUCCESS;
}

VOID IoReleaseRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize) {
  CheckSize(RemlockSize, RemoveLock);
  NoteRelease(RemoveLock, Tag);
  const LONG count = InterlockedDecrement(&RemoveLock->Common.IoCount);
  if (count < 0 || (count == 0 && !__atomic_load_n(&RemoveLock->Common.Removed, __ATOMIC_SEQ_CST))) {
    VerifierFail("remove lock released more often than acquired", "lock " + AddressText(RemoveLock));
  }
  if (count == 0)
    KeSetEvent(&RemoveLock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
}

VOID IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize) {
  CheckSize(RemlockSize, RemoveLock);
  if (Thread().irql > PASSIVE_LEVEL)
    VerifierFail("wait above APC_LEVEL", "IoReleaseRemoveLockAndWait on lock " + AddressText(RemoveLock));
  NoteRelease(RemoveLock, Tag);
  __atomic_store_n(&RemoveLock->Common.Removed, TRUE, __ATOMIC_SEQ_CST);
  // One count for the caller's own acquisition, one for the lock's initial bias.
  if (InterlockedDecrement(&RemoveLock->Common.IoCount) <= 0) {
    VerifierFail("remove lock released more often than acquired", "lock " + AddressText(RemoveLock));
  }
  if (InterlockedDecrement(&RemoveLock->Common.IoCount) > 0) {
    KeWaitForSingleObject(&RemoveLock->Common.RemoveEvent, Executive, KernelMode, FALSE, nullptr);
  }
  std::lock_guard<std::mutex> guard(g_lock);
  g_holders.erase(RemoveLock);
}

}  // extern "C"
