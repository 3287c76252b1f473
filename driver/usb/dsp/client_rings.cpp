// Ring views, mixing and metering shared by the capture and playback processing.
#include "dsp/client_rings.h"

UCHAR QenPeakByte(const LONG* samples, ULONG count) {
  LONG peak = 0;
  for (ULONG i = 0; i < count; ++i) {
    // NOT x rather than -x: the most negative sample has a magnitude too. x XOR (x >> 31) is NOT x
    // for a negative x and x otherwise, without a branch, and never negative, so the signed
    // maximum (a shorter vector sequence than the unsigned one) gives the same peak.
    const LONG magnitude = samples[i] ^ (samples[i] >> 31);
    peak = magnitude > peak ? magnitude : peak;
  }
  return static_cast<UCHAR>(peak >> 24);
}

// Copy and add are separate loops, so neither decides per sample; a contiguous source (an ASIO ring,
// a FIFO slot, a block channel) gets loops of its own that the compiler can run on vectors.
static VOID CopyRun(LONG* destination, const LONG* source, ULONG sourceStride, ULONG count) {
  if (sourceStride == 1) {
    RtlCopyMemory(destination, source, static_cast<SIZE_T>(count) * sizeof(LONG));
    return;
  }
  for (ULONG i = 0; i < count; ++i) {
    destination[i] = source[static_cast<SIZE_T>(i) * sourceStride];
  }
}

static VOID AddRun(LONG* destination, const LONG* source, ULONG sourceStride, ULONG count) {
  if (sourceStride == 1) {
    for (ULONG i = 0; i < count; ++i) {
      destination[i] = QenSaturatingAdd(destination[i], source[i]);
    }
    return;
  }
  for (ULONG i = 0; i < count; ++i) {
    destination[i] = QenSaturatingAdd(destination[i], source[static_cast<SIZE_T>(i) * sourceStride]);
  }
}

static VOID MixRun(LONG* destination, const LONG* source, ULONG sourceStride, ULONG count, BOOLEAN add) {
  if (add) {
    AddRun(destination, source, sourceStride, count);
  } else {
    CopyRun(destination, source, sourceStride, count);
  }
}

VOID QenMixInto(LONG* destination, const QenSamples* source, BOOLEAN add) {
  MixRun(destination, source->first, source->stride, source->firstCount, add);
  if (source->secondCount != 0) {
    MixRun(destination + source->firstCount, source->second, source->stride, source->secondCount, add);
  }
}

// Into a ring: the destination has the stride, the source is contiguous.
static VOID SpreadRun(LONG* destination, ULONG destinationStride, const LONG* source, ULONG count) {
  if (destinationStride == 1) {
    RtlCopyMemory(destination, source, static_cast<SIZE_T>(count) * sizeof(LONG));
    return;
  }
  for (ULONG i = 0; i < count; ++i) {
    destination[static_cast<SIZE_T>(i) * destinationStride] = source[i];
  }
}

VOID QenCopyToRuns(const QenSamples* destination, const LONG* source) {
  SpreadRun(destination->first, destination->stride, source, destination->firstCount);
  if (destination->secondCount != 0) {
    SpreadRun(destination->second, destination->stride, source + destination->firstCount, destination->secondCount);
  }
}

QenSamples QenRunsOf(const RingRegions* regions, ULONG granted, ULONG samplesPerElement, ULONG slot) {
  QenSamples runs;
  runs.first = reinterpret_cast<LONG*>(regions->first) + slot;
  runs.firstCount = regions->firstCount;
  runs.second = regions->secondCount != 0 ? reinterpret_cast<LONG*>(regions->second) + slot : nullptr;
  runs.secondCount = regions->secondCount;
  runs.stride = samplesPerElement;
  runs.count = granted;
  return runs;
}

static ULONG ReadOnce(const uint32_t* value) { return *static_cast<const volatile uint32_t*>(value); }

static BOOLEAN LinkRingView(StreamEngine* engine, ULONG kind, ULONG direction, ULONG channel, LinkRing** ring,
                            QenLinkView* view) {
  LinkRing* link = engine->linkRings[kind][direction][channel];
  if (link == nullptr) {
    return FALSE;
  }
  // The link refuses malformed rings when they are handed over; the geometry is read once here
  // all the same, so every access of this period agrees with one description of the ring.
  const ULONG count = ReadOnce(&link->elementCount);
  const ULONG channels = ReadOnce(&link->channels);
  const ULONG elementBytes = ReadOnce(&link->elementSize);
  auto* data = reinterpret_cast<UCHAR*>(static_cast<ULONG_PTR>(*static_cast<volatile uint64_t*>(&link->data)));
  if (!RingCountIsValid(count) || channels == 0 || channels > RUVO_CHANNELS_PER_DIRECTION ||
      elementBytes != channels * sizeof(LONG) || data == nullptr) {
    return FALSE;
  }
  view->ring = RingView{&link->writeIndex, &link->readIndex, count, 2 * count - 1, count - 1, elementBytes, data};
  view->channels = channels;
  *ring = link;
  return TRUE;
}

static BOOLEAN AsioRingView(StreamEngine* engine, ULONG direction, ULONG channel, ChannelRing** ring, RingView* view) {
  auto* header = static_cast<ChannelRing*>(engine->asioRings[direction][channel]);
  if (header == nullptr) {
    return FALSE;
  }
  // The header lives in memory the client's process writes: capacity and data offset are taken
  // once and must describe samples inside the part of the shared buffer behind this header.
  const ULONG capacity = ReadOnce(&header->capacity);
  const ULONG dataOffset = ReadOnce(&header->dataOffset);
  const ULONG64 room = engine->asioRingRoom[direction][channel];
  if (!RingCountIsValid(capacity) || dataOffset < sizeof(ChannelRing) || (dataOffset % sizeof(LONG)) != 0 ||
      static_cast<ULONG64>(dataOffset) + static_cast<ULONG64>(capacity) * sizeof(LONG) > room) {
    return FALSE;
  }
  *view = RingView{&header->writeIndex,
                   &header->readIndex,
                   capacity,
                   2 * capacity - 1,
                   capacity - 1,
                   sizeof(LONG),
                   reinterpret_cast<UCHAR*>(header) + dataOffset};
  *ring = header;
  return TRUE;
}

VOID QenSnapshotRings(StreamEngine* engine, ULONG direction, QenRingTable* table) {
  for (ULONG channel = 0; channel < RUVO_CHANNELS_PER_DIRECTION; ++channel) {
    for (ULONG kind = 0; kind < RUVO_CLIENT_KINDS; ++kind) {
      table->link[kind][channel] = nullptr;
      if (kind != RUVO_KIND_ASIO && !LinkRingView(engine, kind, direction, channel, &table->link[kind][channel],
                                                  &table->linkView[kind][channel])) {
        table->link[kind][channel] = nullptr;
      }
    }
    if (!AsioRingView(engine, direction, channel, &table->asio[channel], &table->asioView[channel])) {
      table->asio[channel] = nullptr;
    }
  }
}

VOID QenResetClientRing(StreamEngine* engine, ULONG kind, ULONG direction, ULONG channel, BOOLEAN clear) {
  RingView view;
  if (kind == RUVO_KIND_ASIO) {
    ChannelRing* ring = nullptr;
    if (!AsioRingView(engine, direction, channel, &ring, &view)) {
      return;
    }
  } else {
    LinkRing* ring = nullptr;
    QenLinkView link;
    if (!LinkRingView(engine, kind, direction, channel, &ring, &link)) {
      return;
    }
    view = link.ring;
    ring->resetFlag = 1;
  }
  RingViewResetIndices(view);
  if (clear) {
    RtlZeroMemory(view.data, static_cast<SIZE_T>(view.count) * view.elementBytes);
  }
}

BOOLEAN QenRouteTarget(const RoutingRecord* record, ULONG* kind, ULONG* channel) {
  if (record->targetKind < 0 || record->targetKind >= static_cast<LONG>(RUVO_CLIENT_KINDS) ||
      record->targetChannel < 0 || record->targetChannel >= static_cast<LONG>(RUVO_CHANNELS_PER_DIRECTION)) {
    return FALSE;
  }
  *kind = static_cast<ULONG>(record->targetKind);
  *channel = static_cast<ULONG>(record->targetChannel);
  return TRUE;
}

BOOLEAN QenLiveRouteTarget(const StreamEngine* engine, const RoutingRecord* record, ULONG* kind, ULONG* channel) {
  if (record->routeEnabled == 0 || !QenRouteTarget(record, kind, channel)) {
    return FALSE;
  }
  // Only a capture channel that is on and takes its samples from the route empties its FIFO
  // slots. Routed anywhere else, a source would pile up in a slot nobody reads (the input routes
  // add into it at every block), and the channel would start with that pile, at full scale.
  return (engine->channelMask[*kind][1] & (1u << *channel)) != 0 &&
         engine->settings.routing[*kind][*channel].captureFromRoute != 0;
}
