// The per-channel sample ring the ASIO driver lays out in the shared buffer the USB driver maps
// into the host process. The rings lie back to back, CHANNEL_RING_BYTES apart. The data is
// addressed as ring start + dataOffset on both sides; the client address in the header is only
// the client's own bookkeeping and the driver never follows it.
#pragma once

#include <cstdint>

#include "record_layout.h"
#include "ring_core.h"

constexpr uint32_t CHANNEL_RING_SAMPLES = 8192;
constexpr uint32_t CHANNEL_RING_HEADER_BYTES = 40;
constexpr uint32_t CHANNEL_RING_BYTES = CHANNEL_RING_HEADER_BYTES + CHANNEL_RING_SAMPLES * 4;
static_assert(CHANNEL_RING_BYTES == 32808);

struct ChannelRing {
  uint32_t capacity;       // 0x00  N elements
  uint32_t writeIndex;     // 0x04  0 .. 2N-1
  uint32_t readIndex;      // 0x08  0 .. 2N-1
  uint32_t indexMask;      // 0x0C  2N - 1
  uint32_t positionMask;   // 0x10  N - 1
  uint32_t elementSize;    // 0x14  4: one 32-bit sample
  uint32_t dataOffset;     // 0x18  40
  uint32_t driverScratch;  // 0x1C  samples the USB driver is taking from an output ring
  uint64_t clientData;     // 0x20  data address in the client's address space
                           // N elements of data follow.
};

RUVO_RECORD_SIZE(ChannelRing, CHANNEL_RING_HEADER_BYTES);
RUVO_FIELD_AT(ChannelRing, capacity, 0x00);
RUVO_FIELD_AT(ChannelRing, writeIndex, 0x04);
RUVO_FIELD_AT(ChannelRing, readIndex, 0x08);
RUVO_FIELD_AT(ChannelRing, indexMask, 0x0C);
RUVO_FIELD_AT(ChannelRing, positionMask, 0x10);
RUVO_FIELD_AT(ChannelRing, elementSize, 0x14);
RUVO_FIELD_AT(ChannelRing, dataOffset, 0x18);
RUVO_FIELD_AT(ChannelRing, driverScratch, 0x1C);
RUVO_FIELD_AT(ChannelRing, clientData, 0x20);

// Lays out a ring of `capacity` samples at `ring`, which must be followed by capacity * 4 bytes;
// the data is zeroed. Returns 0, or -1 without writing anything when capacity is not a power
// of two.
int ChannelRingInit(ChannelRing* ring, uint32_t capacity);

RingView RingViewOf(ChannelRing* ring);

// Empties the ring (both indices 0); the data is kept.
void RingReset(ChannelRing* ring);
