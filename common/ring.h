// The ring operations under one set of names for every ring layout (LinkRing, BlockRing,
// ChannelRing): each layout provides RingViewOf and RingReset, the arithmetic is ring_core.
#pragma once

#include "channel_ring.h"
#include "link_ring.h"
#include "ring_core.h"

template <class Ring>
uint32_t RingFilled(Ring* ring) {
  return RingViewFilled(RingViewOf(ring));
}

template <class Ring>
uint32_t RingFree(Ring* ring) {
  return RingViewFree(RingViewOf(ring));
}

template <class Ring>
uint32_t RingGetWriteRegions(Ring* ring, uint32_t wanted, RingRegions* regions) {
  return RingViewGrantWrite(RingViewOf(ring), wanted, regions);
}

template <class Ring>
uint32_t RingGetReadRegions(Ring* ring, uint32_t wanted, RingRegions* regions) {
  return RingViewGrantRead(RingViewOf(ring), wanted, regions);
}

template <class Ring>
void RingAdvanceWrite(Ring* ring, uint32_t count) {
  RingViewAdvanceWrite(RingViewOf(ring), count);
}

template <class Ring>
void RingAdvanceRead(Ring* ring, uint32_t count) {
  RingViewAdvanceRead(RingViewOf(ring), count);
}

template <class Ring>
uint32_t RingWrite(Ring* ring, const void* source, uint32_t count) {
  return RingViewCopyIn(RingViewOf(ring), source, count);
}

template <class Ring>
uint32_t RingRead(Ring* ring, void* destination, uint32_t count) {
  return RingViewCopyOut(RingViewOf(ring), destination, count);
}

template <class Ring>
void RingClear(Ring* ring) {
  RingViewClearData(RingViewOf(ring));
}
