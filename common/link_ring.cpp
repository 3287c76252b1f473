#include "link_ring.h"

#include <cstring>

namespace {

uint64_t AddressOf(const void* pointer) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer)); }

uint8_t* PointerOf(uint64_t address) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address)); }

// Both descriptors share one layout; the engine's block ring is filled in through this one.
int InitDescriptor(LinkRing* ring, uint32_t elementSize, uint32_t count, void* storage, uint32_t channels,
                   uint32_t bytesPerSample, bool clearFlag) {
  if (!RingCountIsValid(count)) {
    return -1;
  }
  std::memset(ring, 0, sizeof(*ring));
  ring->elementCount = count;
  ring->data = AddressOf(storage);
  ring->bigMask = 2 * count - 1;
  ring->smallMask = count - 1;
  ring->channels = channels;
  ring->bytesPerSample = bytesPerSample;
  ring->elementSize = elementSize;
  ring->dataEnd = ring->data + static_cast<uint64_t>(count) * elementSize;
  ring->resetFlag = 1;
  if (clearFlag) {
    RingViewClearData(RingViewOf(ring));
  }
  return 0;
}

}  // namespace

int LinkRingInit(LinkRing* ring, uint32_t elementSize, uint32_t count, void* storage, uint32_t channels,
                 uint32_t bytesPerSample, bool clearFlag) {
  return InitDescriptor(ring, elementSize, count, storage, channels, bytesPerSample, clearFlag);
}

int BlockRingInit(BlockRing* ring, uint32_t elementBytes, uint32_t count, void* storage, bool clearFlag) {
  if (!RingCountIsValid(count)) {
    return -1;
  }
  LinkRing descriptor;
  InitDescriptor(&descriptor, elementBytes, count, storage, 1, 1, clearFlag);
  std::memcpy(ring, &descriptor, sizeof(*ring));
  return 0;
}

RingView RingViewOf(LinkRing* ring) {
  return RingView{&ring->writeIndex, &ring->readIndex,  ring->elementCount,   ring->bigMask,
                  ring->smallMask,   ring->elementSize, PointerOf(ring->data)};
}

RingView RingViewOf(BlockRing* ring) {
  return RingView{&ring->writeIndex, &ring->readIndex,   ring->count,          ring->wrapMask,
                  ring->indexMask,   ring->elementBytes, PointerOf(ring->data)};
}

void RingReset(LinkRing* ring) {
  ring->resetFlag = 1;
  RingViewResetIndices(RingViewOf(ring));
}

void RingReset(BlockRing* ring) {
  ring->valid = 1;
  RingViewResetIndices(RingViewOf(ring));
}
