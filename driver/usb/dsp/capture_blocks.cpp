// Capture: the packets of a completed capture request become frames of the current capture
// block; each completed block goes to the clients' capture rings and feeds the input routes.
// Runs in the capture completion under captureLock.
#include "dsp/blocks.h"
#include "dsp/client_rings.h"

#define QEN_WIRE_SAMPLE_BYTES 3u
#define QEN_WIRE_FRAME_BYTES  (RUVO_CHANNELS_PER_DIRECTION * QEN_WIRE_SAMPLE_BYTES)

// Moves each packet's received bytes down behind the previous packet's; answers the byte count.
// A device may report more than a slot holds: what lies past the slot is not the packet's.
static ULONG CompactPackets(const StreamEngine* engine, const QenRequest* request) {
  const struct _URB_ISOCH_TRANSFER* iso = &request->urb->UrbIsochronousTransfer;
  const ULONG slot = engine->capturePacketBytes;
  ULONG received = 0;
  for (ULONG i = 0; i < iso->NumberOfPackets; ++i) {
    ULONG length = iso->IsoPacket[i].Length;
    if (length > slot) {
      length = slot;
    }
    const ULONG offset = i * slot;
    if (offset + length > request->bufferBytes) {
      break;
    }
    if (offset != received) {
      RtlMoveMemory(request->buffer + received, request->buffer + offset, length);
    }
    received += length;
  }
  return received;
}

// Interleaved wire frames into frames [first, first + frames) of a planar block. Each 18-byte frame
// is read as two 64-bit words and a 16-bit tail rather than byte by byte (Windows runs
// little-endian only, as the wire is); each sample is its three bytes with a zero low byte.
static VOID WireToBlock(LONG* block, ULONG blockFrames, ULONG first, const UCHAR* wire, ULONG frames) {
  LONG* samples = block + first;
  for (ULONG i = 0; i < frames; ++i, wire += QEN_WIRE_FRAME_BYTES) {
    ULONG64 low;
    ULONG64 high;
    USHORT tail;
    RtlCopyMemory(&low, wire, sizeof(low));
    RtlCopyMemory(&high, wire + 8, sizeof(high));
    RtlCopyMemory(&tail, wire + 16, sizeof(tail));
    const ULONG64 s[RUVO_CHANNELS_PER_DIRECTION] = {
        low, low >> 24, low >> 48 | high << 16, high >> 8, high >> 32, high >> 56 | static_cast<ULONG64>(tail) << 8};
    for (ULONG channel = 0; channel < RUVO_CHANNELS_PER_DIRECTION; ++channel) {
      samples[static_cast<SIZE_T>(channel) * blockFrames + i] = static_cast<LONG>(static_cast<ULONG>(s[channel]) << 8);
    }
  }
}

VOID unpackCapture(StreamEngine* engine, const QenRequest* request) {
  const ULONG blockFrames = QenBlockFrames(engine);
  if (blockFrames == 0 || request->urb->UrbIsochronousTransfer.NumberOfPackets != engine->packetsPerUrb) {
    return;
  }
  const ULONG received = CompactPackets(engine, request);
  ULONG frames = received / QEN_WIRE_FRAME_BYTES;
  const UCHAR* wire = request->buffer;
  const RingView ring = RingViewOf(&engine->captureRing);
  while (frames != 0 && RingViewFree(ring) != 0) {
    RingRegions regions;
    RingViewGrantWrite(ring, 1, &regions);
    const ULONG n = frames < blockFrames - engine->capturePos ? frames : blockFrames - engine->capturePos;
    LONG* block = reinterpret_cast<LONG*>(regions.first);
    WireToBlock(block, blockFrames, engine->capturePos, wire, n);
    wire += n * QEN_WIRE_FRAME_BYTES;
    frames -= n;
    engine->capturePos += n;
    if (engine->capturePos == blockFrames) {
      engine->capturePos = 0;
      RingViewAdvanceWrite(ring, 1);
      engine->blockReady = 1;
    }
  }
  RtlZeroMemory(request->buffer, received);
}

// Kind 2: one period into the ASIO client's ring, as much as it has room for.
static VOID DeliverToAsio(const QenRingTable* rings, ULONG channel, const LONG* source, ULONG frames) {
  if (rings->asio[channel] == nullptr) {
    return;
  }
  const RingView ring = rings->asioView[channel];
  RingRegions regions;
  const ULONG granted = RingViewGrantWrite(ring, frames, &regions);
  const QenSamples runs = QenRunsOf(&regions, granted, 1, 0);
  QenCopyToRuns(&runs, source);
  RingViewAdvanceWrite(ring, granted);
}

// Kinds 0 and 1: one period into slot (channel mod channels) of a WaveRT capture ring. The
// frames are counted in the ring's pending-write word; the ring advances once for all its
// channels after the block (AdvanceLinkCaptureRings). Answers FALSE when the ring had no room.
static BOOLEAN DeliverToLink(const QenRingTable* rings, ULONG kind, ULONG channel, const LONG* source, ULONG frames) {
  LinkRing* link = rings->link[kind][channel];
  if (link == nullptr) {
    return TRUE;
  }
  const QenLinkView* view = &rings->linkView[kind][channel];
  RingRegions regions;
  const ULONG granted = RingViewGrantWrite(view->ring, frames, &regions);
  if (granted == 0) {
    return FALSE;
  }
  const QenSamples runs = QenRunsOf(&regions, granted, view->channels, channel % view->channels);
  QenCopyToRuns(&runs, source);
  link->pendingWrite = granted;
  return TRUE;
}

// The source of capture channel (kind, channel): the device input, or what was routed to it.
static const LONG* CaptureSource(StreamEngine* engine, const LONG* block, ULONG blockFrames, ULONG kind, ULONG channel,
                                 LONG** fifoSlot) {
  const RoutingRecord* record = &engine->settings.routing[kind][channel];
  *fifoSlot = nullptr;
  if (record->captureFromRoute == 0 || engine->fifoMemory == nullptr) {
    return QenBlockChannel(block, blockFrames, channel);
  }
  ULONG* read = &engine->fifoRead[kind][QEN_FIFO_DIRECTION][channel];
  const ULONG slot = *read % QEN_FIFO_SLOTS;
  *fifoSlot = QenFifoSlot(engine, kind, channel, slot);
  if (slot != engine->fifoWrite[kind][QEN_FIFO_DIRECTION][channel] % QEN_FIFO_SLOTS) {
    *read = (slot + 1) % QEN_FIFO_SLOTS;
  }
  return *fifoSlot;
}

static VOID DeliverCaptureChannels(StreamEngine* engine, const QenRingTable* rings, const LONG* block,
                                   ULONG blockFrames) {
  for (ULONG kind = 0; kind < RUVO_CLIENT_KINDS; ++kind) {
    const ULONG mask = engine->channelMask[kind][1];
    for (ULONG channel = 0; channel < RUVO_CHANNELS_PER_DIRECTION; ++channel) {
      if ((mask & (1u << channel)) == 0) {
        continue;
      }
      LONG* fifoSlot;
      const LONG* source = CaptureSource(engine, block, blockFrames, kind, channel, &fifoSlot);
      BOOLEAN delivered = TRUE;
      if (kind == RUVO_KIND_ASIO) {
        DeliverToAsio(rings, channel, source, blockFrames);
      } else {
        delivered = DeliverToLink(rings, kind, channel, source, blockFrames);
      }
      // A slot whose period found no room is kept for the next one.
      if (fifoSlot != nullptr && delivered) {
        RtlZeroMemory(fifoSlot, blockFrames * sizeof(LONG));
      }
    }
  }
}

// Device inputs routed to a client's capture channel: the first source of a period writes its
// slot (unless a playback source already wrote the slot being filled), later ones add to it.
static VOID RouteInputs(StreamEngine* engine, const LONG* block, ULONG blockFrames) {
  if (engine->fifoMemory == nullptr) {
    return;
  }
  UCHAR counts[RUVO_CLIENT_KINDS][RUVO_CHANNELS_PER_DIRECTION] = {};
  for (ULONG input = 0; input < RUVO_CHANNELS_PER_DIRECTION; ++input) {
    const RoutingRecord* record = &engine->settings.routing[RUVO_KIND_DEVICE_INPUT][input];
    ULONG kind;
    ULONG channel;
    if (!QenLiveRouteTarget(engine, record, &kind, &channel)) {
      continue;
    }
    counts[kind][channel] += 1;
    const ULONG read = engine->fifoRead[kind][QEN_FIFO_DIRECTION][channel] % QEN_FIFO_SLOTS;
    const ULONG write = engine->fifoWrite[kind][QEN_FIFO_DIRECTION][channel] % QEN_FIFO_SLOTS;
    const BOOLEAN add = counts[kind][channel] > 1 || read != write;
    const QenSamples source = {
        const_cast<LONG*>(QenBlockChannel(block, blockFrames, input)), blockFrames, nullptr, 0, 1, blockFrames};
    QenMixInto(QenFifoSlot(engine, kind, channel, read), &source, add);
  }
}

// Several channels share one WaveRT ring: it advances once, by what they wrote.
static VOID AdvanceLinkCaptureRings(const QenRingTable* rings) {
  for (ULONG kind = RUVO_KIND_WAVERT; kind <= RUVO_KIND_RESERVED; ++kind) {
    for (ULONG channel = 0; channel < RUVO_CHANNELS_PER_DIRECTION; ++channel) {
      LinkRing* link = rings->link[kind][channel];
      if (link == nullptr || link->pendingWrite == 0) {
        continue;
      }
      const ULONG frames = link->pendingWrite;
      link->pendingWrite = 0;
      RingViewAdvanceWrite(rings->linkView[kind][channel].ring, frames);
    }
  }
}

static VOID MeterInputs(StreamEngine* engine, const LONG* block, ULONG blockFrames) {
  StatusBlock* status = engine->statusBlock;
  if (status == nullptr || status->metersEnabled == 0) {
    return;
  }
  const BOOLEAN streams = engine->playbackStream != nullptr || engine->captureStream != nullptr;
  for (ULONG channel = 0; channel < RUVO_CHANNELS_PER_DIRECTION; ++channel) {
    status->inputPeaks[channel] =
        streams ? QenPeakByte(QenBlockChannel(block, blockFrames, channel), blockFrames) : static_cast<UCHAR>(0);
  }
}

static VOID ProcessCaptureBlock(StreamEngine* engine, const LONG* block, ULONG blockFrames) {
  QenRingTable rings;
  QenSnapshotRings(engine, 1, &rings);
  MeterInputs(engine, block, blockFrames);
  DeliverCaptureChannels(engine, &rings, block, blockFrames);
  RouteInputs(engine, block, blockFrames);
  AdvanceLinkCaptureRings(&rings);
}

ULONG processCaptureBlocks(StreamEngine* engine) {
  if (engine->blockReady == 0) {
    return 0;
  }
  engine->blockReady = 0;
  const ULONG blockFrames = QenBlockFrames(engine);
  const RingView ring = RingViewOf(&engine->captureRing);
  ULONG processed = 0;
  RingRegions regions;
  while (RingViewGrantRead(ring, 1, &regions) == 1) {
    ProcessCaptureBlock(engine, reinterpret_cast<const LONG*>(regions.first), blockFrames);
    RingViewAdvanceRead(ring, 1);
    processed += 1;
  }
  return processed;
}
