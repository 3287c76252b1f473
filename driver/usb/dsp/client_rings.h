// The engine's view of the rings it exchanges samples with, and the sample arithmetic every
// processing step shares. A client's ring is read through a snapshot of its geometry checked once
// per period, so a ring that another driver or a client process rewrites while the engine works
// can at worst carry wrong samples, never move an access outside its own memory.
#pragma once

#include "transport/device_context.h"

// Up to two contiguous runs of 32-bit samples, `stride` samples apart inside each run (a ring
// grant that wraps yields two runs). `count` is the total number of samples.
struct QenSamples {
  LONG* first;
  ULONG firstCount;
  LONG* second;
  ULONG secondCount;
  ULONG stride;
  ULONG count;
};

// A WaveRT frame ring as the engine uses it: its index view and the channel count of its frames.
struct QenLinkView {
  RingView ring;
  ULONG channels;
};

// Block frames B of the current geometry (never taken from the client-visible status block).
inline ULONG QenBlockFrames(const StreamEngine* engine) {
  return engine->blockBytes / (RUVO_CHANNELS_PER_DIRECTION * 4);
}

// Blocks are planar inside the engine: the B samples of channel 0, then those of channel 1, and so
// on, so that every step over one channel (mixing, routing, meters, delivery) walks contiguous
// memory. No client sees a block; frames are interleaved again only on the wire.
inline LONG* QenBlockChannel(LONG* block, ULONG blockFrames, ULONG channel) {
  return block + static_cast<SIZE_T>(channel) * blockFrames;
}
inline const LONG* QenBlockChannel(const LONG* block, ULONG blockFrames, ULONG channel) {
  return block + static_cast<SIZE_T>(channel) * blockFrames;
}

// a + b held at the 32-bit bounds. Inline, as it runs once per sample of every mix: a call per sample
// costs more than the add (and in the stand-in's position-independent build the compiler does not
// inline a routine that its file exports). Without branches, so a mix loop can run on vectors: the
// wrapped sum is wrong only when both operands share a sign that the sum lacks, and then the bound
// of that sign is the answer.
inline LONG QenSaturatingAdd(LONG a, LONG b) {
  const ULONG x = static_cast<ULONG>(a);
  const ULONG sum = x + static_cast<ULONG>(b);
  const ULONG overflow = static_cast<ULONG>(static_cast<LONG>(~(x ^ static_cast<ULONG>(b)) & (x ^ sum)) >> 31);
  const ULONG bound = static_cast<ULONG>(MAXLONG) + (x >> 31);
  return static_cast<LONG>((sum & ~overflow) | (bound & overflow));
}

// |x| with NOT x for negative samples, the largest over `count` contiguous samples, shifted down to
// a meter byte.
UCHAR QenPeakByte(const LONG* samples, ULONG count);

// Copies (add = FALSE) or saturating-adds `source` into the contiguous `destination`.
VOID QenMixInto(LONG* destination, const QenSamples* source, BOOLEAN add);
// Copies `count` contiguous samples of `source` into the runs of `destination`.
VOID QenCopyToRuns(const QenSamples* destination, const LONG* source);

// Every client ring of one direction as one period uses it: each ring's geometry is read and checked
// once, when the period starts, and every step of the period (reading or delivering, mirrors,
// releasing or advancing) goes through this one description. A null ring is absent or malformed.
struct QenRingTable {
  LinkRing* link[RUVO_CLIENT_KINDS][RUVO_CHANNELS_PER_DIRECTION];  // kinds 0, 1 and 3 (the WaveRT side)
  QenLinkView linkView[RUVO_CLIENT_KINDS][RUVO_CHANNELS_PER_DIRECTION];
  ChannelRing* asio[RUVO_CHANNELS_PER_DIRECTION];  // kind 2
  RingView asioView[RUVO_CHANNELS_PER_DIRECTION];
};

VOID QenSnapshotRings(StreamEngine* engine, ULONG direction, QenRingTable* table);

// The runs of a ring grant, as samples of one channel slot of each element.
QenSamples QenRunsOf(const RingRegions* regions, ULONG granted, ULONG samplesPerElement, ULONG slot);

// Routing FIFO slot `slot` of (kind, channel): QEN_FIFO_SAMPLES samples, stride 1.
inline LONG* QenFifoSlot(const StreamEngine* engine, ULONG kind, ULONG channel, ULONG slot) {
  const ULONG index = (kind * RUVO_CHANNELS_PER_DIRECTION + channel) * QEN_FIFO_SLOTS + slot;
  return engine->fifoMemory + static_cast<SIZE_T>(index) * QEN_FIFO_SAMPLES;
}

// A routing record's target, if it names a real (kind, channel).
BOOLEAN QenRouteTarget(const RoutingRecord* record, ULONG* kind, ULONG* channel);
// The target of a route that is on, if that target reads what is routed to it.
BOOLEAN QenLiveRouteTarget(const StreamEngine* engine, const RoutingRecord* record, ULONG* kind, ULONG* channel);

// The client's ring of (kind, direction, channel) back to empty, both indices 0, and with `clear`
// its samples silent. Called with both stream locks held; an absent or malformed ring is left
// alone.
VOID QenResetClientRing(StreamEngine* engine, ULONG kind, ULONG direction, ULONG channel, BOOLEAN clear);
