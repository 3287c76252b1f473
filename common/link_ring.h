// The frame ring one WaveRT stream shares with the USB driver, and the engine's block rings,
// which use the same descriptor layout with one block per element. Both drivers build this code
// from this definition, so the descriptor is a memory format: its offsets are fixed.
#pragma once

#include <cstdint>

#include "record_layout.h"
#include "ring_core.h"

constexpr uint32_t LINK_RING_ELEMENTS = 32768;  // every WaveRT stream
constexpr uint32_t LINK_RING_CHANNELS = 2;

struct LinkRing {
  uint32_t elementCount;    // 0x00  N, a power of two
  uint32_t writeIndex;      // 0x04  producer, 0 .. 2N-1
  uint32_t readIndex;       // 0x08  consumer, 0 .. 2N-1
  uint32_t bigMask;         // 0x0C  2N - 1
  uint32_t smallMask;       // 0x10  N - 1
  uint32_t elementSize;     // 0x14  channels * 4
  uint64_t data;            // 0x18  element storage, non-paged
  uint32_t channels;        // 0x20
  uint32_t pendingRead;     // 0x24  USB driver's scratch when it consumes a render ring
  uint32_t pendingWrite;    // 0x28  USB driver's scratch when it appends to a capture ring
  uint32_t reserved2C;      // 0x2C
  uint32_t bytesPerSample;  // 0x30  of the stream's format, 2 or 4
  uint32_t unused34;        // 0x34  never written
  uint64_t dataEnd;         // 0x38  data + N * elementSize
  uint32_t resetFlag;       // 0x40  1 after Init and every Reset
  uint32_t reserved44;      // 0x44
  uint64_t reserved48;      // 0x48
};

RUVO_RECORD_SIZE(LinkRing, 80);
RUVO_FIELD_AT(LinkRing, elementCount, 0x00);
RUVO_FIELD_AT(LinkRing, writeIndex, 0x04);
RUVO_FIELD_AT(LinkRing, readIndex, 0x08);
RUVO_FIELD_AT(LinkRing, bigMask, 0x0C);
RUVO_FIELD_AT(LinkRing, smallMask, 0x10);
RUVO_FIELD_AT(LinkRing, elementSize, 0x14);
RUVO_FIELD_AT(LinkRing, data, 0x18);
RUVO_FIELD_AT(LinkRing, channels, 0x20);
RUVO_FIELD_AT(LinkRing, pendingRead, 0x24);
RUVO_FIELD_AT(LinkRing, pendingWrite, 0x28);
RUVO_FIELD_AT(LinkRing, reserved2C, 0x2C);
RUVO_FIELD_AT(LinkRing, bytesPerSample, 0x30);
RUVO_FIELD_AT(LinkRing, unused34, 0x34);
RUVO_FIELD_AT(LinkRing, dataEnd, 0x38);
RUVO_FIELD_AT(LinkRing, resetFlag, 0x40);
RUVO_FIELD_AT(LinkRing, reserved44, 0x44);
RUVO_FIELD_AT(LinkRing, reserved48, 0x48);

// The engine's capture and playback block rings: the LinkRing layout under the engine's names,
// one element = one block of B frames of six 32-bit samples.
struct BlockRing {
  uint32_t count;         // 0x00
  uint32_t writeIndex;    // 0x04
  uint32_t readIndex;     // 0x08
  uint32_t wrapMask;      // 0x0C
  uint32_t indexMask;     // 0x10
  uint32_t elementBytes;  // 0x14  B * 24
  uint64_t data;          // 0x18
  uint32_t channels;      // 0x20  1
  uint32_t pendingRead;   // 0x24
  uint32_t pendingWrite;  // 0x28
  uint32_t reserved2C;    // 0x2C
  uint32_t sampleBytes;   // 0x30  1
  uint32_t unused34;      // 0x34
  uint64_t dataEnd;       // 0x38
  uint32_t valid;         // 0x40  1 after Init and every Reset
  uint32_t reserved44;    // 0x44
  uint64_t reserved48;    // 0x48
};

RUVO_RECORD_SIZE(BlockRing, 80);
RUVO_FIELD_AT(BlockRing, count, offsetof(LinkRing, elementCount));
RUVO_FIELD_AT(BlockRing, writeIndex, offsetof(LinkRing, writeIndex));
RUVO_FIELD_AT(BlockRing, readIndex, offsetof(LinkRing, readIndex));
RUVO_FIELD_AT(BlockRing, wrapMask, offsetof(LinkRing, bigMask));
RUVO_FIELD_AT(BlockRing, indexMask, offsetof(LinkRing, smallMask));
RUVO_FIELD_AT(BlockRing, elementBytes, offsetof(LinkRing, elementSize));
RUVO_FIELD_AT(BlockRing, data, offsetof(LinkRing, data));
RUVO_FIELD_AT(BlockRing, channels, offsetof(LinkRing, channels));
RUVO_FIELD_AT(BlockRing, sampleBytes, offsetof(LinkRing, bytesPerSample));
RUVO_FIELD_AT(BlockRing, dataEnd, offsetof(LinkRing, dataEnd));
RUVO_FIELD_AT(BlockRing, valid, offsetof(LinkRing, resetFlag));

// Initialises a frame ring over `storage` (count * elementSize bytes). Returns 0, or -1 without
// writing anything when count is not a power of two. With clearFlag the storage is zeroed.
int LinkRingInit(LinkRing* ring, uint32_t elementSize, uint32_t count, void* storage, uint32_t channels,
                 uint32_t bytesPerSample, bool clearFlag);

// Initialises a block ring of `count` blocks of `elementBytes` each. Same result rule.
int BlockRingInit(BlockRing* ring, uint32_t elementBytes, uint32_t count, void* storage, bool clearFlag);

RingView RingViewOf(LinkRing* ring);
RingView RingViewOf(BlockRing* ring);

// Empties the ring (both indices 0) and sets its reset/valid flag; the storage is kept.
void RingReset(LinkRing* ring);
void RingReset(BlockRing* ring);
