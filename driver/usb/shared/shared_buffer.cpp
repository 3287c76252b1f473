// The ASIO shared buffer: one per driver, mapped into the ASIO host's process, in which the ASIO
// driver lays out its channel rings.
//
// The slot is driver-wide and changed by clients of any device, so it is guarded by a driver-wide
// mutex. Every device's engine may point into the buffer (its asioRings): releasing the buffer
// clears those pointers in every registered engine, under the engine's stream locks, before the
// memory goes.
#include "shared/shared.h"

#define QEN_MAX_DEVICES 16u

static KMUTEX g_sharedLock;
static SharedBufferRecord* g_sharedBuffer;
static DeviceContext* g_devices[QEN_MAX_DEVICES];

VOID QenInitializeSharedBuffer() { KeInitializeMutex(&g_sharedLock, 0); }

static VOID LockShared() { KeWaitForSingleObject(&g_sharedLock, Executive, KernelMode, FALSE, nullptr); }

static VOID UnlockShared() { KeReleaseMutex(&g_sharedLock, FALSE); }

SharedBufferRecord* QenSharedBuffer() { return g_sharedBuffer; }

BOOLEAN QenRegisterDevice(DeviceContext* context) {
  PAGED_CODE();
  BOOLEAN registered = FALSE;
  LockShared();
  for (ULONG i = 0; i < QEN_MAX_DEVICES && !registered; ++i) {
    if (g_devices[i] == nullptr) {
      g_devices[i] = context;
      registered = TRUE;
    }
  }
  UnlockShared();
  return registered;
}

VOID QenUnregisterDevice(DeviceContext* context) {
  PAGED_CODE();
  LockShared();
  for (ULONG i = 0; i < QEN_MAX_DEVICES; ++i) {
    if (g_devices[i] == context) {
      g_devices[i] = nullptr;
    }
  }
  UnlockShared();
}

// The completions read asioRings under the stream locks: clearing under both means no period is
// half way through a ring when its memory goes.
static VOID ClearRings(StreamEngine* engine) {
  KIRQL irql;
  QenLockStreams(engine, &irql);
  RtlZeroMemory(engine->asioRings, sizeof(engine->asioRings));
  QenUnlockStreams(engine, irql);
}

static VOID FreeSharedBuffer(SharedBufferRecord* record) {
  if (record->mdl != nullptr) {
    if (record->clientAddress != nullptr) {
      QenUnmapFromProcess(record->clientAddress, record->mdl, record->process);
    }
    IoFreeMdl(record->mdl);
  }
  if (record->process != nullptr) {
    ObDereferenceObject(record->process);
  }
  ExFreePoolWithTag(record->kernelAddress, QEN_TAG_SHARED);
  ExFreePoolWithTag(record, QEN_TAG_SHARED);
}

// With the shared lock held.
static VOID ReleaseLocked() {
  SharedBufferRecord* record = g_sharedBuffer;
  if (record == nullptr) {
    return;
  }
  g_sharedBuffer = nullptr;
  for (ULONG i = 0; i < QEN_MAX_DEVICES; ++i) {
    if (g_devices[i] != nullptr && g_devices[i]->engine != nullptr) {
      ClearRings(g_devices[i]->engine);
    }
  }
  FreeSharedBuffer(record);
}

VOID QenReleaseSharedBuffer() {
  PAGED_CODE();
  LockShared();
  ReleaseLocked();
  UnlockShared();
}

VOID QenReleaseSharedBufferOf(PEPROCESS process) {
  PAGED_CODE();
  LockShared();
  if (g_sharedBuffer != nullptr && g_sharedBuffer->process == process) {
    ReleaseLocked();
  }
  UnlockShared();
}

// Allocates and maps a new buffer of whole pages; null when out of memory. A failed mapping leaves
// clientAddress null.
static SharedBufferRecord* NewSharedBuffer(ULONG bytes) {
  auto* record = static_cast<SharedBufferRecord*>(
      ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(SharedBufferRecord), QEN_TAG_SHARED));
  if (record == nullptr) {
    return nullptr;
  }
  RtlZeroMemory(record, sizeof(*record));
  record->bytes = bytes;
  // Whole pages of its own: the client's view of them must show nothing but the buffer.
  const SIZE_T pages = ROUND_TO_PAGES(bytes);
  record->kernelAddress = ExAllocatePoolWithTag(NonPagedPoolNx, pages, QEN_TAG_SHARED);
  if (record->kernelAddress == nullptr) {
    ExFreePoolWithTag(record, QEN_TAG_SHARED);
    return nullptr;
  }
  RtlZeroMemory(record->kernelAddress, pages);
  record->mdl = IoAllocateMdl(record->kernelAddress, bytes, FALSE, FALSE, nullptr);
  if (record->mdl != nullptr) {
    MmBuildMdlForNonPagedPool(record->mdl);
    record->clientAddress = QenMapIntoCaller(record->mdl, NormalPagePriority | MdlMappingNoExecute);
  }
  if (record->clientAddress != nullptr) {
    record->process = IoGetCurrentProcess();
    ObReferenceObject(record->process);
  }
  return record;
}

static NTSTATUS StoreResult(const ControlRequest* request, ULONG64 address) {
  // The client's variable is reached only through the probe-and-copy helper.
  return RuvoCopyToCaller(reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(request->resultPointer)), &address,
                          sizeof(address));
}

static ULONG AsioActivity(DeviceContext* context) {
  StreamEngine* engine = context->engine;
  if (engine == nullptr || context->statusBlock == nullptr) {
    return 0;
  }
  if (engine->channelMask[RUVO_KIND_ASIO][0] == 0 && engine->channelMask[RUVO_KIND_ASIO][1] == 0) {
    return 0;
  }
  return context->statusBlock->asioActivity;
}

// With the shared lock held.
static NTSTATUS AllocLocked(DeviceContext* context, ControlRequest* request) {
  SharedBufferRecord* existing = nullptr;
  if (request->bufferKey != 0 && g_sharedBuffer != nullptr) {
    if (g_sharedBuffer->key == request->bufferKey) {
      existing = g_sharedBuffer;
    } else {
      ReleaseLocked();
    }
  }
  if (request->bufferBytes == 0) {
    ReleaseLocked();
    return STATUS_SUCCESS;
  }
  if (request->bufferKey == 0) {
    // A buffer without a key could be neither named nor released later.
    return STATUS_INVALID_PARAMETER;
  }
  if (request->bufferBytes > QEN_SHARED_BUFFER_MAX_BYTES) {
    StoreResult(request, 0);
    return STATUS_INVALID_PARAMETER;
  }
  if (existing != nullptr) {
    if (AsioActivity(context) != 0) {
      StoreResult(request, 0);
      return STATUS_UNSUCCESSFUL;
    }
    QenPrint("ELSE ASIO DEALLOCATE Clear %X\n", static_cast<ULONG>(request->bufferKey));
    ReleaseLocked();
  }
  SharedBufferRecord* record = NewSharedBuffer(request->bufferBytes);
  if (record == nullptr) {
    return StoreResult(request, 0);
  }
  record->key = request->bufferKey;
  g_sharedBuffer = record;
  const NTSTATUS status = StoreResult(request, reinterpret_cast<ULONG_PTR>(record->clientAddress));
  if (!NT_SUCCESS(status)) {
    ReleaseLocked();  // the client cannot learn where it is
  }
  return status;
}

NTSTATUS QenAsioAllocBuffer(DeviceContext* context, ControlRequest* request) {
  PAGED_CODE();
  if (request->mapFlag == 0 && request->statusAddress != 0 && request->statusHandle != 0) {
    QenUnmapStatus(&context->asioMapping);
  }
  LockShared();
  const NTSTATUS status = AllocLocked(context, request);
  UnlockShared();
  return status;
}

VOID QenAsioSetChannelBuffer(DeviceContext* context, const ControlRequest* request) {
  PAGED_CODE();
  StreamEngine* engine = context->engine;
  if (engine == nullptr || request->direction > 1 || request->channel > 5) {
    return;
  }
  PVOID kernel = nullptr;
  ULONG room = 0;
  // A ring header of 40 bytes must lie wholly inside the buffer; the engine checks the samples
  // the header describes against the room behind it. The address is one of the caller's: it names
  // the buffer only in the process whose view it is, and means nothing in any other.
  constexpr ULONG64 kRingHeaderBytes = 40;
  LockShared();
  SharedBufferRecord* record = g_sharedBuffer;
  if (request->channelAddress != 0 && record != nullptr && record->clientAddress != nullptr &&
      record->process == IoGetCurrentProcess() && record->key == request->bufferKey &&
      record->bytes >= kRingHeaderBytes) {
    const ULONG64 start = reinterpret_cast<ULONG_PTR>(record->clientAddress);
    if (request->channelAddress >= start && request->channelAddress - start <= record->bytes - kRingHeaderBytes) {
      kernel = static_cast<UCHAR*>(record->kernelAddress) + (request->channelAddress - start);
      room = static_cast<ULONG>(record->bytes - (request->channelAddress - start));
    }
  }
  // Stored while the buffer cannot go: a release clears it after this, never before.
  KIRQL irql;
  QenLockStreams(engine, &irql);
  engine->asioRings[request->direction][request->channel] = kernel;
  engine->asioRingRoom[request->direction][request->channel] = room;
  QenUnlockStreams(engine, irql);
  UnlockShared();
}
