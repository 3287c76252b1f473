#include "ring_core.h"

#include <cstring>

namespace {

uint32_t FilledBetween(const RingView& ring, uint32_t write, uint32_t read) {
  const uint32_t filled = (write - read) & ring.wrapMask;
  return filled > ring.count ? ring.count : filled;
}

uint32_t SplitGrant(const RingView& ring, uint32_t index, uint32_t granted, RingRegions* regions) {
  const uint32_t slot = index & ring.indexMask;
  regions->first = ring.data + static_cast<uintptr_t>(slot) * ring.elementBytes;
  if (slot + granted > ring.count) {
    regions->firstCount = ring.count - slot;
    regions->second = ring.data;
    regions->secondCount = granted - regions->firstCount;
  } else {
    regions->firstCount = granted;
    regions->second = nullptr;
    regions->secondCount = 0;
  }
  return granted;
}

uint32_t Smaller(uint32_t a, uint32_t b) { return a < b ? a : b; }

size_t RegionBytes(const RingView& ring, uint32_t elements) {
  return static_cast<size_t>(elements) * ring.elementBytes;
}

}  // namespace

uint32_t RingViewFilled(const RingView& ring) {
  return FilledBetween(ring, RingLoadIndex(ring.writeIndex), RingLoadIndex(ring.readIndex));
}

uint32_t RingViewFree(const RingView& ring) { return ring.count - RingViewFilled(ring); }

uint32_t RingViewGrantWrite(const RingView& ring, uint32_t wanted, RingRegions* regions) {
  const uint32_t write = RingLoadIndex(ring.writeIndex);
  const uint32_t free = ring.count - FilledBetween(ring, write, RingLoadIndex(ring.readIndex));
  return SplitGrant(ring, write, Smaller(wanted, free), regions);
}

uint32_t RingViewGrantRead(const RingView& ring, uint32_t wanted, RingRegions* regions) {
  const uint32_t read = RingLoadIndex(ring.readIndex);
  const uint32_t filled = FilledBetween(ring, RingLoadIndex(ring.writeIndex), read);
  return SplitGrant(ring, read, Smaller(wanted, filled), regions);
}

void RingViewAdvanceWrite(const RingView& ring, uint32_t count) {
  RingStoreIndex(ring.writeIndex, (RingLoadIndex(ring.writeIndex) + count) & ring.wrapMask);
}

void RingViewAdvanceRead(const RingView& ring, uint32_t count) {
  RingStoreIndex(ring.readIndex, (RingLoadIndex(ring.readIndex) + count) & ring.wrapMask);
}

uint32_t RingViewCopyIn(const RingView& ring, const void* source, uint32_t wanted) {
  RingRegions regions;
  const uint32_t granted = RingViewGrantWrite(ring, wanted, &regions);
  const auto* from = static_cast<const uint8_t*>(source);
  std::memcpy(regions.first, from, RegionBytes(ring, regions.firstCount));
  if (regions.secondCount != 0) {
    std::memcpy(regions.second, from + RegionBytes(ring, regions.firstCount), RegionBytes(ring, regions.secondCount));
  }
  RingViewAdvanceWrite(ring, granted);
  return granted;
}

uint32_t RingViewCopyOut(const RingView& ring, void* destination, uint32_t wanted) {
  RingRegions regions;
  const uint32_t granted = RingViewGrantRead(ring, wanted, &regions);
  auto* to = static_cast<uint8_t*>(destination);
  std::memcpy(to, regions.first, RegionBytes(ring, regions.firstCount));
  if (regions.secondCount != 0) {
    std::memcpy(to + RegionBytes(ring, regions.firstCount), regions.second, RegionBytes(ring, regions.secondCount));
  }
  RingViewAdvanceRead(ring, granted);
  return granted;
}

void RingViewResetIndices(const RingView& ring) {
  RingStoreIndex(ring.readIndex, 0);
  RingStoreIndex(ring.writeIndex, 0);
}

void RingViewClearData(const RingView& ring) { std::memset(ring.data, 0, RegionBytes(ring, ring.count)); }
