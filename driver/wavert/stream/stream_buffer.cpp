// The cyclic buffer (pages of the port stream, mapped for this driver) and what goes with it: the
// stream's frame ring, handed to the USB driver while the buffer exists, and the quanta one advance
// moves. The port allocates and frees buffers only in KSSTATE_STOP, when no advance runs.
#include "stream/wave_stream.h"

LinkEndpoint WaveStream::Endpoint() const {
  return LinkEndpoint{capture ? RUVO_DIRECTION_CAPTURE : RUVO_DIRECTION_PLAYBACK, endpointIndex, pin, channels};
}

VOID WaveStream::ReadUsbPeriod() {
  const ULONG period = QenLinkPeriodFrames(&link);
  const KIRQL irql = LockPosition();
  usbPeriodFrames = period;
  lowWaterFrames = QenLowWaterFrames(period);
  UnlockPosition(irql);
}

// One quantum is 10 ms of render or 5 ms of capture. Polled streams also catch up 1 ms per advance
// while the ring runs low, and stop filling it beyond a limit (3 x F x (R / 100), compared with the
// ring's frame count). RegisterNotificationEvent replaces the quanta by the notification period.
VOID WaveStream::SetQuanta(BOOLEAN notifications) {
  const ULONG tenMs = format->nSamplesPerSec / 100;
  const KIRQL irql = LockPosition();
  renderQuantumFrames = tenMs;
  renderQuantumBytes = frameBytes * tenMs;
  captureQuantumFrames = tenMs / 2 + tenMs % 2;
  captureQuantumBytes = frameBytes * captureQuantumFrames;
  catchUpBytes = 0;
  if (!notifications) {
    catchUpBytes = frameBytes * (format->nSamplesPerSec / 1000);
    renderFillLimit = 3 * frameBytes * tenMs;
    lowWaterFrames = QenLowWaterFrames(usbPeriodFrames);
  }
  UnlockPosition(irql);
}

NTSTATUS WaveStream::PrepareLink() {
  ReleaseLink();  // a buffer allocated again comes with a new ring
  const ULONG elementBytes = channels * sizeof(LONG);
  const SIZE_T bytes = static_cast<SIZE_T>(QEN_RING_ELEMENTS) * elementBytes;
  PVOID storage = ExAllocatePoolWithTag(NonPagedPoolNx, bytes, QEN_TAG_RING);
  if (storage == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;  // no ring is handed over
  }
  LinkRingInit(&ring, elementBytes, QEN_RING_ELEMENTS, storage, channels, format->wBitsPerSample / 8, true);
  ringStorage = storage;
  const LinkEndpoint endpoint = Endpoint();
  QenLinkSetRing(&link, &endpoint, &ring);
  ringHandedOver = TRUE;
  QenPrint("RuvoKelMWdmRt: %s endpoint %u: ring handed over\n", capture ? "capture" : "render", endpointIndex);
  SetQuanta(notificationCount > 0);
  return STATUS_SUCCESS;
}

// The ring is withdrawn before its storage goes: once the call returns the USB driver no longer
// reads or writes it.
VOID WaveStream::ReleaseLink() {
  if (ringHandedOver) {
    const LinkEndpoint endpoint = Endpoint();
    QenLinkSetRing(&link, &endpoint, nullptr);
    ringHandedOver = FALSE;
    QenPrint("RuvoKelMWdmRt: %s endpoint %u: ring withdrawn\n", capture ? "capture" : "render", endpointIndex);
  }
  if (ringStorage != nullptr) {
    ExFreePoolWithTag(ringStorage, QEN_TAG_RING);
    ringStorage = nullptr;
  }
}

NTSTATUS WaveStream::AllocatePages(ULONG size, PMDL* mdl) {
  PHYSICAL_ADDRESS highest;
  highest.QuadPart = 0xFFFFFFFF;
  *mdl = portStream->AllocatePagesForMdl(highest, size);
  if (*mdl == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  buffer = static_cast<PUCHAR>(portStream->MapAllocatedPages(*mdl, MmCached));
  if (buffer == nullptr) {
    portStream->FreePagesFromMdl(*mdl);
    *mdl = nullptr;
    return STATUS_UNSUCCESSFUL;
  }
  bufferMdl = *mdl;
  return STATUS_SUCCESS;
}

VOID WaveStream::FreePages(PMDL mdl) {
  if (mdl == nullptr || mdl != bufferMdl) {
    return;  // not the buffer this stream handed out
  }
  if (buffer != nullptr) {
    portStream->UnmapAllocatedPages(buffer, mdl);
  }
  portStream->FreePagesFromMdl(mdl);
  const KIRQL irql = LockPosition();
  buffer = nullptr;
  bufferMdl = nullptr;
  bufferSize = 0;
  notificationCount = 0;
  UnlockPosition(irql);
}

static VOID HandOut(PMDL mdl, ULONG size, PMDL* audioBufferMdl, ULONG* actualSize, ULONG* offsetFromFirstPage,
                    MEMORY_CACHING_TYPE* cacheType) {
  *audioBufferMdl = mdl;
  *actualSize = size;
  *offsetFromFirstPage = 0;
  *cacheType = MmCached;
}

STDMETHODIMP_(NTSTATUS)
WaveStream::AllocateAudioBuffer(ULONG RequestedSize, PMDL* AudioBufferMdl, ULONG* ActualSize,
                                ULONG* OffsetFromFirstPage, MEMORY_CACHING_TYPE* CacheType) {
  PAGED_CODE();
  ReadUsbPeriod();
  if (RequestedSize == 0 || RequestedSize < format->nBlockAlign) {
    return STATUS_UNSUCCESSFUL;
  }
  notificationCount = 0;
  notificationMs = 0;
  bufferSize = RequestedSize - RequestedSize % format->nBlockAlign;
  NTSTATUS status = PrepareLink();
  PMDL mdl = nullptr;
  if (NT_SUCCESS(status)) {
    status = AllocatePages(bufferSize, &mdl);
  }
  if (!NT_SUCCESS(status)) {
    ReleaseLink();
    bufferSize = 0;
    return status;
  }
  HandOut(mdl, bufferSize, AudioBufferMdl, ActualSize, OffsetFromFirstPage, CacheType);
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
WaveStream::AllocateBufferWithNotification(ULONG NotificationCount, ULONG RequestedSize, PMDL* AudioBufferMdl,
                                           ULONG* ActualSize, ULONG* OffsetFromFirstPage,
                                           MEMORY_CACHING_TYPE* CacheType) {
  PAGED_CODE();
  if (RequestedSize == 0 || RequestedSize < format->nBlockAlign) {
    return STATUS_UNSUCCESSFUL;
  }
  if (NotificationCount == 0 || RequestedSize % NotificationCount != 0) {
    return STATUS_INVALID_PARAMETER;
  }
  const ULONG size = RequestedSize - RequestedSize % format->nBlockAlign;
  // Every notification period is a whole number of frames, at least one.
  const ULONG period = size / NotificationCount;
  if (period < frameBytes || period % frameBytes != 0) {
    return STATUS_INVALID_PARAMETER;
  }
  bufferSize = size;
  PMDL mdl = nullptr;
  NTSTATUS status = AllocatePages(size, &mdl);
  if (!NT_SUCCESS(status)) {
    bufferSize = 0;
    return status;
  }
  notificationCount = NotificationCount;
  notificationMs = static_cast<ULONG>(static_cast<ULONG64>(bufferSize) * 1000 / avgBytesPerSec / NotificationCount);
  status = PrepareLink();
  if (!NT_SUCCESS(status)) {
    FreePages(mdl);  // the port frees only buffers it was given
    return status;
  }
  HandOut(mdl, bufferSize, AudioBufferMdl, ActualSize, OffsetFromFirstPage, CacheType);
  return STATUS_SUCCESS;
}

STDMETHODIMP_(VOID) WaveStream::FreeAudioBuffer(PMDL AudioBufferMdl, ULONG BufferSize) {
  PAGED_CODE();
  UNREFERENCED_PARAMETER(BufferSize);
  ReleaseLink();
  FreePages(AudioBufferMdl);
  const KIRQL irql = LockPosition();
  bufferSize = 0;
  notificationCount = 0;
  UnlockPosition(irql);
}

STDMETHODIMP_(VOID) WaveStream::FreeBufferWithNotification(PMDL AudioBufferMdl, ULONG BufferSize) {
  FreeAudioBuffer(AudioBufferMdl, BufferSize);
}
