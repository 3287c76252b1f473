// Mapping the status block into the calling process, and removing such a mapping.
#include "shared/shared.h"

NTSTATUS QenMapStatus(DeviceContext* context, StatusMapping* slot, ULONG64* clientAddress, ULONG64* handle,
                      BOOLEAN reportFailure) {
  PMDL mdl = IoAllocateMdl(context->statusBlock, sizeof(StatusBlock), FALSE, FALSE, nullptr);
  if (mdl == nullptr) {
    return STATUS_SUCCESS;  // the client sees its fields unchanged
  }
  MmBuildMdlForNonPagedPool(mdl);
  PVOID address = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
  if (address == nullptr) {
    if (reportFailure) {
      QenPrint("failed MmMapLockedPagesSpecifyCache %X\n", 0u);
    }
    IoFreeMdl(mdl);
    return STATUS_SUCCESS;
  }
  slot->mdl = mdl;
  slot->clientAddress = address;
  *clientAddress = reinterpret_cast<ULONG_PTR>(address);
  *handle = reinterpret_cast<ULONG_PTR>(mdl);
  return STATUS_SUCCESS;
}

VOID QenUnmapStatus(StatusMapping* slot) {
  if (slot->mdl == nullptr) {
    return;
  }
  // A mapping lives in the process that made it; from another process (a removal running in the
  // system process) only the descriptor can go, and the view ends with its process.
  if (slot->mdl->Process == IoGetCurrentProcess()) {
    MmUnmapLockedPages(slot->clientAddress, slot->mdl);
  }
  IoFreeMdl(slot->mdl);
  slot->mdl = nullptr;
  slot->clientAddress = nullptr;
}
