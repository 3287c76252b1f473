#include "channel_ring.h"

#include <cstring>

int ChannelRingInit(ChannelRing* ring, uint32_t capacity) {
  if (!RingCountIsValid(capacity)) {
    return -1;
  }
  std::memset(ring, 0, sizeof(*ring));
  ring->capacity = capacity;
  ring->indexMask = 2 * capacity - 1;
  ring->positionMask = capacity - 1;
  ring->elementSize = sizeof(int32_t);
  ring->dataOffset = CHANNEL_RING_HEADER_BYTES;
  ring->clientData = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ring)) + CHANNEL_RING_HEADER_BYTES;
  RingViewClearData(RingViewOf(ring));
  return 0;
}

RingView RingViewOf(ChannelRing* ring) {
  return RingView{&ring->writeIndex,
                  &ring->readIndex,
                  ring->capacity,
                  ring->indexMask,
                  ring->positionMask,
                  ring->elementSize,
                  reinterpret_cast<uint8_t*>(ring) + ring->dataOffset};
}

void RingReset(ChannelRing* ring) { RingViewResetIndices(RingViewOf(ring)); }
