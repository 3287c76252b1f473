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

// a + b held at the 32-bit bounds. Inline, as it runs once per sample of every mix: a call per sample
// costs more than the add (and in the stand-in's position-independent build the compiler does not
// inline a routine that its file exports).
inline LONG QenSaturatingAdd(LONG a, LONG b) {
  const LONG64 sum = static_cast<LONG64>(a) + b;
  if (sum > MAXLONG) {
    return MAXLONG;
  }
  if (sum < MINLONG) {
    return MINLONG;
  }
  return static_cast<LONG>(sum);
}

// |x| with NOT x for negative samples, the largest over the run, shifted down to a meter byte.
UCHAR QenPeakByte(const LONG* samples, ULONG stride, ULONG count);

// Copies (add = FALSE) or saturating-adds `source` into `destination` (stride `destinationStride`).
VOID QenMixInto(LONG* destination, ULONG destinationStride, const QenSamples* source, BOOLEAN add);
// Copies `count` samples of `source` (its stride) into the runs of `destination`.
VOID QenCopyToRuns(const QenSamples* destination, const LONG* source, ULONG sourceStride);

// The ring of (kind, direction, channel) of the WaveRT side, if one is attached and well formed.
BOOLEAN QenLinkRingView(StreamEngine* engine, ULONG kind, ULONG direction, ULONG channel, LinkRing** ring,
                        QenLinkView* view);
// The ASIO client's ring of (direction, channel), if attached and lying wholly inside the shared
// buffer as its header describes it now.
BOOLEAN QenAsioRingView(StreamEngine* engine, ULONG direction, ULONG channel, ChannelRing** ring, RingView* view);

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
