// Index arithmetic shared by every single-producer, single-consumer ring of the system: the
// WaveRT frame rings, the engine's block rings and the ASIO channel rings. Each layout keeps its
// own descriptor; a RingView names the descriptor's fields so that one implementation serves all.
//
// Indices count modulo 2N so that a full ring (write - read == N) and an empty ring
// (write == read) differ. The producer moves only the write index, the consumer only the read
// index. An index is published with a release store after the element copy it covers, and the
// other side's index is read with an acquire load before elements are touched, so two threads,
// two drivers or a driver and a user process can share a ring without a lock.
#pragma once

#include <cstdint>

#if defined(_KERNEL_MODE)
#include <wdm.h>
#else
#include <atomic>
#endif

struct RingRegions {
  uint8_t* first;        // start of the first contiguous part
  uint32_t firstCount;   // elements in it
  uint8_t* second;       // start of the data area when the grant wraps, else null
  uint32_t secondCount;  // elements there
};

struct RingView {
  uint32_t* writeIndex;
  uint32_t* readIndex;
  uint32_t count;      // N, a power of two
  uint32_t wrapMask;   // 2N - 1
  uint32_t indexMask;  // N - 1
  uint32_t elementBytes;
  uint8_t* data;
};

// The acquire load and the release store of an index. Kernel code (compiled with _KERNEL_MODE, as
// Windows kernel compilers define it) uses the kernel's accessors, user-mode code (the 32-bit build
// too) the standard library's. Both forms have internal linkage, so a test program that links
// kernel and user code keeps in each translation unit the form it was compiled with.
#if defined(_KERNEL_MODE)
// ULONG is unsigned long on Windows and the index a uint32_t: the same 32-bit unsigned variable.
static_assert(sizeof(ULONG) == sizeof(uint32_t), "a ring index is a ULONG");

static inline uint32_t RingLoadIndex(uint32_t* index) {
  return ReadULongAcquire(reinterpret_cast<volatile ULONG*>(index));
}

static inline void RingStoreIndex(uint32_t* index, uint32_t value) {
  WriteULongRelease(reinterpret_cast<volatile ULONG*>(index), value);
}
#else
static inline uint32_t RingLoadIndex(uint32_t* index) {
  return std::atomic_ref<uint32_t>(*index).load(std::memory_order_acquire);
}

static inline void RingStoreIndex(uint32_t* index, uint32_t value) {
  std::atomic_ref<uint32_t>(*index).store(value, std::memory_order_release);
}
#endif

// A ring's element count must be a non-zero power of two.
inline bool RingCountIsValid(uint32_t count) { return count != 0 && (count & (count - 1)) == 0; }

// Elements written and not yet read. Never more than N, even if the other side has scribbled
// over its index: a grant can then not run past the end of the data area.
uint32_t RingViewFilled(const RingView& ring);
uint32_t RingViewFree(const RingView& ring);

// Grant up to `wanted` elements at the write (or read) position as one or two contiguous regions;
// returns the number granted. The caller copies, then advances by that number.
uint32_t RingViewGrantWrite(const RingView& ring, uint32_t wanted, RingRegions* regions);
uint32_t RingViewGrantRead(const RingView& ring, uint32_t wanted, RingRegions* regions);

void RingViewAdvanceWrite(const RingView& ring, uint32_t count);
void RingViewAdvanceRead(const RingView& ring, uint32_t count);

// Grant, copy and advance in one step; return the number of elements moved.
uint32_t RingViewCopyIn(const RingView& ring, const void* source, uint32_t wanted);
uint32_t RingViewCopyOut(const RingView& ring, void* destination, uint32_t wanted);

// Both indices to 0. The data stays as it is.
void RingViewResetIndices(const RingView& ring);

// Zero the whole data area (N elements).
void RingViewClearData(const RingView& ring);
