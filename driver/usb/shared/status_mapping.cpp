// Mapping the status block into the calling process, and removing such a mapping.
//
// A mapping belongs to the process that asked for it: the MDL does not say which one, so the slot
// remembers it (referenced), and the view is always removed in that process's address space, from
// wherever the removal runs. The handle a client gets back is an opaque number, never a kernel
// address.
#include "shared/shared.h"

static volatile LONG64 g_lastMappingHandle;

ULONG64 QenNewMappingHandle() { return static_cast<ULONG64>(InterlockedIncrement64(&g_lastMappingHandle)); }

PVOID QenMapIntoCaller(PMDL mdl, ULONG priority) {
  PAGED_CODE();
  __try {
    return MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, priority);
  } __except (EXCEPTION_EXECUTE_HANDLER) {
    // A user-mode mapping that cannot be made raises; the caller sees a null address.
    QenPrint("user-mode mapping failed %X\n", static_cast<ULONG>(GetExceptionCode()));
  }
  return nullptr;
}

VOID QenUnmapFromProcess(PVOID address, PMDL mdl, PEPROCESS process) {
  PAGED_CODE();
  if (process == IoGetCurrentProcess()) {
    MmUnmapLockedPages(address, mdl);
    return;
  }
  KAPC_STATE apcState;
  KeStackAttachProcess(process, &apcState);
  MmUnmapLockedPages(address, mdl);
  KeUnstackDetachProcess(&apcState);
}

NTSTATUS QenMapStatus(DeviceContext* context, StatusMapping* slot, ULONG64* clientAddress, ULONG64* handle,
                      BOOLEAN reportFailure) {
  PAGED_CODE();
  PMDL mdl = IoAllocateMdl(context->statusBlock, sizeof(StatusBlock), FALSE, FALSE, nullptr);
  if (mdl == nullptr) {
    return STATUS_SUCCESS;  // the client sees its fields unchanged
  }
  MmBuildMdlForNonPagedPool(mdl);
  PVOID address = QenMapIntoCaller(mdl, NormalPagePriority | MdlMappingNoExecute);
  if (address == nullptr) {
    if (reportFailure) {
      QenPrint("failed MmMapLockedPagesSpecifyCache %X\n", 0u);
    }
    IoFreeMdl(mdl);
    return STATUS_SUCCESS;
  }
  slot->mdl = mdl;
  slot->clientAddress = address;
  slot->process = IoGetCurrentProcess();
  ObReferenceObject(slot->process);
  slot->handle = QenNewMappingHandle();
  *clientAddress = reinterpret_cast<ULONG_PTR>(address);
  *handle = slot->handle;
  return STATUS_SUCCESS;
}

VOID QenUnmapStatus(StatusMapping* slot) {
  PAGED_CODE();
  if (slot->mdl == nullptr) {
    return;
  }
  QenUnmapFromProcess(slot->clientAddress, slot->mdl, slot->process);
  ObDereferenceObject(slot->process);
  IoFreeMdl(slot->mdl);
  RtlZeroMemory(slot, sizeof(*slot));
}
