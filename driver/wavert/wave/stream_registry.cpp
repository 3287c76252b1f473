// The streams a wave miniport admits, one at a time per endpoint, and the rights of what its
// render streams play together.
#include "stream/wave_stream.h"

// Render streams take the first free slot of renderStreams. They fail with
// STATUS_INSUFFICIENT_RESOURCES when all maxStreams slots are taken or the array is absent.
// Capture streams are only counted.
NTSTATUS WaveMiniport::RegisterStream(WaveStream* stream, ULONG pin) {
  const PinFormatEntry* entry = PinEntry(pin);
  if (entry == nullptr || (entry->pinKind != QEN_PIN_RENDER_HOST && entry->pinKind != QEN_PIN_CAPTURE_HOST)) {
    return STATUS_INVALID_PARAMETER;
  }
  if (entry->pinKind == QEN_PIN_RENDER_HOST) {
    ULONG slot = 0;
    while (slot < maxStreams && renderStreams != nullptr && renderStreams[slot] != nullptr) {
      ++slot;
    }
    if (renderStreams == nullptr || slot == maxStreams) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    renderStreams[slot] = stream;
  }
  ++streamCount;
  return STATUS_SUCCESS;
}

VOID WaveMiniport::UnregisterStream(WaveStream* stream, ULONG pin) {
  const PinFormatEntry* entry = PinEntry(pin);
  // An unknown pin or a zero count leaves everything unchanged, so the count never wraps below
  // zero.
  if (entry == nullptr || streamCount == 0) {
    return;
  }
  --streamCount;
  if (entry->pinKind != QEN_PIN_RENDER_HOST || renderStreams == nullptr) {
    return;
  }
  for (ULONG slot = 0; slot < maxStreams; ++slot) {
    // Every slot holding the stream is cleared, not just the first.
    if (renderStreams[slot] == stream) {
      renderStreams[slot] = nullptr;
    }
  }
  UpdateContentRights();
}

NTSTATUS WaveMiniport::UpdateContentRights() {
  PAGED_CODE();
  // Without a DRM port or render slots, nothing is computed.
  if (drmPort == nullptr || renderStreams == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  auto* ids = static_cast<PULONG>(
      ExAllocatePoolWithTag(NonPagedPoolNx, static_cast<SIZE_T>(maxStreams) * sizeof(ULONG), QEN_TAG_MINIPORT));
  if (ids == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ULONG count = 0;
  for (ULONG slot = 0; slot < maxStreams; ++slot) {
    if (renderStreams[slot] != nullptr) {
      ids[count++] = renderStreams[slot]->ContentId();
    }
  }
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  ULONG mixed = 0;
  DRMRIGHTS rights{};
  // With no render stream left, status stays STATUS_UNSUCCESSFUL, and the previous mixed content
  // and rights are kept.
  if (count > 0) {
    status = drmPort->CreateContentMixed(ids, count, &mixed);
  }
  if (NT_SUCCESS(status)) {
    status = drmPort->GetContentRights(mixed, &rights);
    if (!NT_SUCCESS(status)) {
      // A new mixed content whose rights cannot be read is destroyed, leaving the old one in
      // place.
      drmPort->DestroyContent(mixed);
    }
  }
  if (NT_SUCCESS(status)) {
    // The old mixed content is destroyed only after its replacement succeeded; 0 marks that none
    // is held.
    if (mixedContentId != 0) {
      drmPort->DestroyContent(mixedContentId);
    }
    mixedContentId = mixed;
    mixedRights = rights;
  }
  ExFreePoolWithTag(ids, QEN_TAG_MINIPORT);
  return status;
}
