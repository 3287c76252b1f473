// Playback: when the packing side wants data, one block is mixed from every active client
// channel (with routes into the capture FIFOs and the output-pair mirrors), and playback requests
// are packed from the blocks as 24-bit wire frames. Runs in the playback completion under
// playbackLock.
#include "dsp/blocks.h"
#include "dsp/client_rings.h"

#define QEN_WIRE_SAMPLE_BYTES 3u
#define QEN_WIRE_FRAME_BYTES  (RUVO_CHANNELS_PER_DIRECTION * QEN_WIRE_SAMPLE_BYTES)

// What each (kind, channel) plays this period, read once and used by the block and the mirrors.
struct QenPlaybackSources {
  QenSamples samples[RUVO_CLIENT_KINDS][RUVO_CHANNELS_PER_DIRECTION];
};

// Kinds 0 and 1: a period is played only when the ring holds all of it; a ring that holds less
// plays silence and keeps its frames. The frames taken are counted in the ring's pending-read word.
static VOID ReadLinkSource(const QenRingTable* rings, ULONG kind, ULONG channel, ULONG blockFrames,
                           QenSamples* source) {
  LinkRing* link = rings->link[kind][channel];
  if (link == nullptr) {
    return;
  }
  const QenLinkView* view = &rings->linkView[kind][channel];
  RingRegions regions;
  if (RingViewGrantRead(view->ring, blockFrames, &regions) != blockFrames) {
    link->pendingRead = 0;
    return;
  }
  *source = QenRunsOf(&regions, blockFrames, view->channels, channel % view->channels);
  link->pendingRead = blockFrames;
}

// Kind 2: what the ASIO client's ring holds of a period; the amount goes into its scratch word.
static VOID ReadAsioSource(const QenRingTable* rings, ULONG channel, ULONG blockFrames, QenSamples* source) {
  ChannelRing* header = rings->asio[channel];
  if (header == nullptr) {
    return;
  }
  RingRegions regions;
  const ULONG granted = RingViewGrantRead(rings->asioView[channel], blockFrames, &regions);
  *source = QenRunsOf(&regions, granted, 1, 0);
  header->driverScratch = granted;
}

static VOID ReadSources(const StreamEngine* engine, const QenRingTable* rings, ULONG blockFrames,
                        QenPlaybackSources* sources) {
  RtlZeroMemory(sources, sizeof(*sources));
  for (ULONG kind = 0; kind < RUVO_CLIENT_KINDS; ++kind) {
    const ULONG mask = engine->channelMask[kind][0];
    for (ULONG channel = 0; channel < RUVO_CHANNELS_PER_DIRECTION; ++channel) {
      if ((mask & (1u << channel)) == 0) {
        continue;
      }
      if (kind == RUVO_KIND_ASIO) {
        ReadAsioSource(rings, channel, blockFrames, &sources->samples[kind][channel]);
      } else if (kind != RUVO_KIND_DEVICE_INPUT) {
        ReadLinkSource(rings, kind, channel, blockFrames, &sources->samples[kind][channel]);
      }
    }
  }
}

static BOOLEAN IsExclusiveRoute(const RoutingRecord* record) {
  return record->routeEnabled != 0 && record->exclusive == 1;
}

static VOID MeterOutput(StreamEngine* engine, const LONG* output, ULONG channel, ULONG blockFrames) {
  StatusBlock* status = engine->statusBlock;
  if (status == nullptr || status->metersEnabled == 0) {
    return;
  }
  const BOOLEAN streams = engine->playbackStream != nullptr || engine->captureStream != nullptr;
  status->outputPeaks[channel] = streams ? QenPeakByte(output, blockFrames) : static_cast<UCHAR>(0);
}

// Routes a playback source into the FIFO slot being filled for its target.
static VOID RouteSource(StreamEngine* engine, const RoutingRecord* record, const QenSamples* source,
                        UCHAR counts[RUVO_CLIENT_KINDS][RUVO_CHANNELS_PER_DIRECTION]) {
  ULONG kind;
  ULONG channel;
  if (engine->fifoMemory == nullptr || !QenLiveRouteTarget(engine, record, &kind, &channel)) {
    return;
  }
  counts[kind][channel] += 1;
  const ULONG write = engine->fifoWrite[kind][QEN_FIFO_DIRECTION][channel] % QEN_FIFO_SLOTS;
  QenMixInto(QenFifoSlot(engine, kind, channel, write), source, counts[kind][channel] > 1);
}

static VOID CountInputRoutes(const StreamEngine* engine, UCHAR counts[RUVO_CLIENT_KINDS][RUVO_CHANNELS_PER_DIRECTION]) {
  for (ULONG input = 0; input < RUVO_CHANNELS_PER_DIRECTION; ++input) {
    const RoutingRecord* record = &engine->settings.routing[RUVO_KIND_DEVICE_INPUT][input];
    ULONG kind;
    ULONG channel;
    if (QenLiveRouteTarget(engine, record, &kind, &channel)) {
      counts[kind][channel] += 1;
    }
  }
}

static VOID MixSources(StreamEngine* engine, LONG* block, ULONG blockFrames, const QenPlaybackSources* sources,
                       UCHAR counts[RUVO_CLIENT_KINDS][RUVO_CHANNELS_PER_DIRECTION]) {
  ULONG players[RUVO_CHANNELS_PER_DIRECTION] = {};
  for (ULONG kind = 0; kind < RUVO_CLIENT_KINDS; ++kind) {
    const ULONG mask = engine->channelMask[kind][0];
    for (ULONG channel = 0; channel < RUVO_CHANNELS_PER_DIRECTION; ++channel) {
      if ((mask & (1u << channel)) == 0) {
        continue;
      }
      players[channel] += 1;
      const QenSamples* source = &sources->samples[kind][channel];
      const RoutingRecord* record = &engine->settings.routing[kind][channel];
      LONG* output = QenBlockChannel(block, blockFrames, channel);
      if (IsExclusiveRoute(record)) {
        // Routed away: not played here; the only player of an output leaves it silent.
        if (players[channel] == 1) {
          RtlZeroMemory(output, source->count * sizeof(LONG));
        }
      } else {
        QenMixInto(output, source, players[channel] > 1);
      }
      RouteSource(engine, record, source, counts);
    }
  }
  // Each output's meter shows the output after its last source: read once, when all have played.
  for (ULONG channel = 0; channel < RUVO_CHANNELS_PER_DIRECTION; ++channel) {
    if (players[channel] != 0) {
      MeterOutput(engine, QenBlockChannel(block, blockFrames, channel), channel, blockFrames);
    }
  }
}

// Outputs (s0, s1) also onto outputs 1 and 2, added to whatever plays there already.
static VOID MirrorPair(const StreamEngine* engine, LONG* block, ULONG blockFrames, const QenPlaybackSources* sources,
                       ULONG s0, ULONG s1) {
  const ULONG pair[2] = {s0, s1};
  ULONG mixed[2] = {};
  for (ULONG kind = 0; kind < RUVO_CLIENT_KINDS; ++kind) {
    for (ULONG j = 0; j < 2; ++j) {
      if ((engine->channelMask[kind][0] & (1u << j)) != 0) {
        mixed[j] += 3;
      }
    }
  }
  for (ULONG kind = 0; kind < RUVO_CLIENT_KINDS; ++kind) {
    for (ULONG j = 0; j < 2; ++j) {
      const ULONG source = pair[j];
      if ((engine->channelMask[kind][0] & (1u << source)) == 0) {
        continue;
      }
      mixed[j] += 1;
      const QenSamples* samples = &sources->samples[kind][source];
      LONG* output = QenBlockChannel(block, blockFrames, j);
      if (IsExclusiveRoute(&engine->settings.routing[kind][source])) {
        RtlZeroMemory(output, samples->count * sizeof(LONG));
      } else {
        QenMixInto(output, samples, mixed[j] >= 2);
      }
    }
  }
}

// The frames each client ring gave this period are released to its producer (a ring that several
// channels share counts its frames once, in its pending-read word).
static VOID ReleaseSources(const QenRingTable* rings) {
  for (ULONG channel = 0; channel < RUVO_CHANNELS_PER_DIRECTION; ++channel) {
    for (ULONG kind = RUVO_KIND_WAVERT; kind <= RUVO_KIND_RESERVED; ++kind) {
      LinkRing* link = rings->link[kind][channel];
      if (link != nullptr && link->pendingRead != 0) {
        const ULONG frames = link->pendingRead;
        link->pendingRead = 0;
        RingViewAdvanceRead(rings->linkView[kind][channel].ring, frames);
      }
    }
    ChannelRing* header = rings->asio[channel];
    if (header != nullptr && header->driverScratch != 0) {
      const ULONG samples = header->driverScratch;
      header->driverScratch = 0;
      RingViewAdvanceRead(rings->asioView[channel], samples);
    }
  }
}

VOID producePlaybackBlock(StreamEngine* engine) {
  const ULONG blockFrames = QenBlockFrames(engine);
  if (blockFrames == 0) {
    return;
  }
  UCHAR counts[RUVO_CLIENT_KINDS][RUVO_CHANNELS_PER_DIRECTION] = {};
  CountInputRoutes(engine, counts);
  const RingView ring = RingViewOf(&engine->playbackRing);
  RingRegions regions;
  // A full ring still gets its block computed, into the oldest unread slot, but not committed.
  const ULONG obtained = RingViewGrantWrite(ring, 1, &regions);
  LONG* block =
      obtained != 0
          ? reinterpret_cast<LONG*>(regions.first)
          : reinterpret_cast<LONG*>(engine->playbackBlocks + static_cast<SIZE_T>(engine->playbackRing.writeIndex &
                                                                                 engine->playbackRing.indexMask) *
                                                                 engine->blockBytes);
  RtlZeroMemory(block, engine->blockBytes);

  QenRingTable rings;
  QenSnapshotRings(engine, 0, &rings);
  QenPlaybackSources sources;
  ReadSources(engine, &rings, blockFrames, &sources);
  MixSources(engine, block, blockFrames, &sources, counts);
  for (ULONG kind = 0; kind < RUVO_CLIENT_KINDS; ++kind) {
    for (ULONG channel = 0; channel < RUVO_CHANNELS_PER_DIRECTION; ++channel) {
      if (counts[kind][channel] != 0) {
        ULONG* write = &engine->fifoWrite[kind][QEN_FIFO_DIRECTION][channel];
        *write = (*write + 1) % QEN_FIFO_SLOTS;
      }
    }
  }
  if (engine->settings.mirror34 != 0) {
    MirrorPair(engine, block, blockFrames, &sources, 2, 3);
  }
  if (engine->settings.mirror56 != 0) {
    MirrorPair(engine, block, blockFrames, &sources, 4, 5);
  }
  RingViewAdvanceWrite(ring, obtained);
  ReleaseSources(&rings);
}

// Frames the playback ring holds for packing: its blocks, less what was taken of the current one.
static ULONG PlaybackFramesReady(StreamEngine* engine, ULONG blockFrames) {
  const ULONG blocks = RingViewFilled(RingViewOf(&engine->playbackRing));
  return blocks == 0 ? 0 : blocks * blockFrames - engine->playbackPos;
}

VOID QenProducePlaybackBlocks(StreamEngine* engine, const QenRequest* request) {
  const ULONG blockFrames = QenBlockFrames(engine);
  if (blockFrames == 0) {
    return;
  }
  // As many periods as this request lacks. Counting what the ring holds, rather than keeping a
  // running credit, lets production catch up by itself after a request went out without a
  // production (a channel start clears the request flag).
  ULONG ready = PlaybackFramesReady(engine, blockFrames);
  while (ready < request->framesThis && RingViewFree(RingViewOf(&engine->playbackRing)) != 0) {
    producePlaybackBlock(engine);
    ready += blockFrames;
  }
  engine->needData = 0;
}

// Frames [first, first + frames) of a planar block as interleaved wire frames. Each frame's six
// upper three bytes are assembled into two 64-bit words and a 16-bit tail and stored as three
// pieces rather than eighteen single bytes (Windows runs little-endian only, as the wire is).
static VOID BlockToWire(UCHAR* wire, const LONG* block, ULONG blockFrames, ULONG first, ULONG frames) {
  const LONG* samples = block + first;
  for (ULONG i = 0; i < frames; ++i, wire += QEN_WIRE_FRAME_BYTES) {
    ULONG64 s[RUVO_CHANNELS_PER_DIRECTION];
    for (ULONG channel = 0; channel < RUVO_CHANNELS_PER_DIRECTION; ++channel) {
      s[channel] = static_cast<ULONG>(samples[static_cast<SIZE_T>(channel) * blockFrames + i]) >> 8;
    }
    const ULONG64 low = s[0] | s[1] << 24 | s[2] << 48;
    const ULONG64 high = s[2] >> 16 | s[3] << 8 | s[4] << 32 | s[5] << 56;
    const USHORT tail = static_cast<USHORT>(s[5] >> 8);
    RtlCopyMemory(wire, &low, sizeof(low));
    RtlCopyMemory(wire + 8, &high, sizeof(high));
    RtlCopyMemory(wire + 16, &tail, sizeof(tail));
  }
}

VOID packPlayback(StreamEngine* engine, QenRequest* request) {
  const ULONG blockFrames = QenBlockFrames(engine);
  ULONG frames = request->framesThis;
  if (frames * QEN_WIRE_FRAME_BYTES > request->bufferBytes) {
    frames = request->bufferBytes / QEN_WIRE_FRAME_BYTES;
  }
  const RingView ring = RingViewOf(&engine->playbackRing);
  RingRegions regions;
  if (blockFrames == 0 || RingViewGrantRead(ring, 1, &regions) == 0) {
    RtlZeroMemory(request->buffer, frames * QEN_WIRE_FRAME_BYTES);
    engine->playbackPos = 0;
    engine->needData = 1;
    return;
  }
  UCHAR* wire = request->buffer;
  while (frames != 0) {
    if (RingViewGrantRead(ring, 1, &regions) == 0) {
      RtlZeroMemory(wire, frames * QEN_WIRE_FRAME_BYTES);  // no block left: the rest stays silent
      break;
    }
    const ULONG n = frames < blockFrames - engine->playbackPos ? frames : blockFrames - engine->playbackPos;
    const LONG* block = reinterpret_cast<const LONG*>(regions.first);
    BlockToWire(wire, block, blockFrames, engine->playbackPos, n);
    wire += n * QEN_WIRE_FRAME_BYTES;
    frames -= n;
    engine->playbackPos += n;
    if (engine->playbackPos == blockFrames) {
      engine->playbackPos = 0;
      RingViewAdvanceRead(ring, 1);
    }
  }
  engine->needData = request->framesNext + engine->playbackPos < blockFrames ? 0 : 1;
}
