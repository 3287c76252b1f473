// The ASIO shared buffer: one per driver, mapped into the ASIO host's process, in which the ASIO
// driver lays out its channel rings.
#include "shared/shared.h"

#include "transport/engine.h"

static SharedBufferRecord* g_sharedBuffer;

SharedBufferRecord* QenSharedBuffer() { return g_sharedBuffer; }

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

VOID QenReleaseSharedBuffer(StreamEngine* engine) {
  SharedBufferRecord* record = g_sharedBuffer;
  if (record == nullptr) {
    return;
  }
  g_sharedBuffer = nullptr;
  if (engine != nullptr) {
    RtlZeroMemory(engine->asioRings, sizeof(engine->asioRings));
  }
  if (record->mdl != nullptr) {
    if (record->clientAddress != nullptr && record->mdl->Process == IoGetCurrentProcess()) {
      MmUnmapLockedPages(record->clientAddress, record->mdl);
    }
    IoFreeMdl(record->mdl);
  }
  ExFreePoolWithTag(record->kernelAddress, QEN_TAG_SHARED);
  ExFreePoolWithTag(record, QEN_TAG_SHARED);
}

// Allocates and maps a new buffer; null when out of memory. A failed mapping leaves clientAddress null.
static SharedBufferRecord* NewSharedBuffer(ULONG bytes) {
  auto* record = static_cast<SharedBufferRecord*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(SharedBufferRecord), QEN_TAG_SHARED));
  if (record == nullptr) {
    return nullptr;
  }
  RtlZeroMemory(record, sizeof(*record));
  record->bytes = bytes;
  record->kernelAddress = ExAllocatePoolWithTag(NonPagedPoolNx, bytes, QEN_TAG_SHARED);
  if (record->kernelAddress == nullptr) {
    ExFreePoolWithTag(record, QEN_TAG_SHARED);
    return nullptr;
  }
  record->mdl = IoAllocateMdl(record->kernelAddress, bytes, FALSE, FALSE, nullptr);
  if (record->mdl != nullptr) {
    MmBuildMdlForNonPagedPool(record->mdl);
    record->clientAddress = MmMapLockedPagesSpecifyCache(record->mdl, UserMode, MmCached, nullptr, FALSE,
                                                         NormalPagePriority | MdlMappingNoExecute);
  }
  if (record->clientAddress != nullptr) {
    RtlZeroMemory(record->kernelAddress, bytes);
  }
  return record;
}

static NTSTATUS StoreResult(const ControlRequest* request, ULONG64 address) {
  // The client's variable is reached only through the probe-and-copy helper.
  return RuvoCopyToCaller(reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(request->resultPointer)), &address,
                          sizeof(address));
}

NTSTATUS QenAsioAllocBuffer(DeviceContext* context, ControlRequest* request) {
  if (request->mapFlag == 0 && request->statusAddress != 0 && request->statusHandle != 0) {
    QenUnmapStatus(&context->asioMapping);
  }
  SharedBufferRecord* existing = nullptr;
  if (request->bufferKey != 0 && g_sharedBuffer != nullptr) {
    if (g_sharedBuffer->key == request->bufferKey) {
      existing = g_sharedBuffer;
    } else {
      QenReleaseSharedBuffer(context->engine);
    }
  }
  if (request->bufferBytes == 0) {
    QenReleaseSharedBuffer(context->engine);
    return STATUS_SUCCESS;
  }
  if (request->bufferKey == 0) {
    // A buffer without a key could be neither named nor released later.
    return STATUS_INVALID_PARAMETER;
  }
  if (existing != nullptr) {
    if (AsioActivity(context) != 0) {
      StoreResult(request, 0);
      return STATUS_UNSUCCESSFUL;
    }
    QenPrint("ELSE ASIO DEALLOCATE Clear %X\n", static_cast<ULONG>(request->bufferKey));
    QenReleaseSharedBuffer(context->engine);
  }
  SharedBufferRecord* record = NewSharedBuffer(request->bufferBytes);
  if (record == nullptr) {
    return StoreResult(request, 0);
  }
  record->key = request->bufferKey;
  g_sharedBuffer = record;
  const NTSTATUS status = StoreResult(request, reinterpret_cast<ULONG_PTR>(record->clientAddress));
  if (!NT_SUCCESS(status)) {
    QenReleaseSharedBuffer(context->engine);  // the client cannot learn where it is
  }
  return status;
}

VOID QenAsioSetChannelBuffer(DeviceContext* context, const ControlRequest* request) {
  StreamEngine* engine = context->engine;
  if (engine == nullptr || request->direction > 1 || request->channel > 5) {
    return;
  }
  PVOID kernel = nullptr;
  SharedBufferRecord* record = g_sharedBuffer;
  // A ring header of 40 bytes must lie wholly inside the buffer.
  constexpr ULONG64 kRingHeaderBytes = 40;
  if (request->channelAddress != 0 && record != nullptr && record->clientAddress != nullptr &&
      record->key == request->bufferKey && record->bytes >= kRingHeaderBytes) {
    const ULONG64 start = reinterpret_cast<ULONG_PTR>(record->clientAddress);
    if (request->channelAddress >= start && request->channelAddress - start <= record->bytes - kRingHeaderBytes) {
      kernel = static_cast<UCHAR*>(record->kernelAddress) + (request->channelAddress - start);
    }
  }
  engine->asioRings[request->direction][request->channel] = kernel;
}
