// The copy routines between the cyclic buffer and the frame ring, at DISPATCH_LEVEL with the
// position lock held. They start at linearPosition mod bufferSize and work in pieces that do not
// cross the end of the buffer; the ring grants at most what it can take or holds, in one or two
// regions. A ring element holds one 32-bit slot per channel: a 16-bit sample is the slot's upper
// half, a 32-bit container (24 valid bits, left-justified) is the slot itself.
#include "stream/wave_stream.h"

namespace {

struct Piece {
  ULONG offset;
  ULONG bytes;
};

Piece NextPiece(const WaveStream* stream, ULONG offset, ULONG remaining) {
  const ULONG room = stream->bufferSize - offset;
  return Piece{offset, remaining < room ? remaining : room};
}

ULONG StartOffset(const WaveStream* stream) { return static_cast<ULONG>(stream->linearPosition % stream->bufferSize); }

VOID ToSlots(const SHORT* samples, PUCHAR region, ULONG frames, ULONG channels) {
  auto* slots = reinterpret_cast<LONG*>(region);
  for (ULONG k = 0; k < frames * channels; ++k) {
    slots[k] = static_cast<LONG>(static_cast<ULONG>(static_cast<LONG>(samples[k])) << 16);
  }
}

VOID FromSlots(PUCHAR region, SHORT* samples, ULONG frames, ULONG channels) {
  const auto* slots = reinterpret_cast<const LONG*>(region);
  for (ULONG k = 0; k < frames * channels; ++k) {
    samples[k] = static_cast<SHORT>(slots[k] >> 16);
  }
}

// Converts `granted` frames between the buffer at `at` and the ring's regions, in either direction.
VOID Convert16(WaveStream* stream, PUCHAR at, const RingRegions& regions, BOOLEAN toRing) {
  auto* samples = reinterpret_cast<SHORT*>(at);
  const ULONG channels = stream->channels;
  if (toRing) {
    ToSlots(samples, regions.first, regions.firstCount, channels);
    ToSlots(samples + regions.firstCount * channels, regions.second, regions.secondCount, channels);
  } else {
    FromSlots(regions.first, samples, regions.firstCount, channels);
    FromSlots(regions.second, samples + regions.firstCount * channels, regions.secondCount, channels);
  }
}

VOID Copy16(WaveStream* stream, ULONG bytes, BOOLEAN toRing) {
  const RingView ring = RingViewOf(&stream->ring);
  ULONG offset = StartOffset(stream);
  ULONG remaining = bytes;
  while (remaining > 0) {
    const Piece piece = NextPiece(stream, offset, remaining);
    const ULONG frames = piece.bytes / stream->frameBytes;
    if (frames == 0) {
      return;
    }
    RingRegions regions;
    const ULONG granted =
        toRing ? RingViewGrantWrite(ring, frames, &regions) : RingViewGrantRead(ring, frames, &regions);
    Convert16(stream, stream->buffer + piece.offset, regions, toRing);
    if (toRing) {
      RingViewAdvanceWrite(ring, granted);
    } else {
      RingViewAdvanceRead(ring, granted);
    }
    if (granted < frames) {
      return;
    }
    const ULONG moved = toRing ? granted * stream->frameBytes : piece.bytes;
    offset = (offset + moved) % stream->bufferSize;
    remaining -= moved < remaining ? moved : remaining;
  }
}

// Whole elements: the buffer's frames are the ring's elements as they are.
VOID Copy32(WaveStream* stream, ULONG bytes, BOOLEAN toRing) {
  const RingView ring = RingViewOf(&stream->ring);
  ULONG offset = StartOffset(stream);
  ULONG remaining = bytes;
  for (int pieces = 0; pieces < 3 && remaining > 0; ++pieces) {
    const Piece piece = NextPiece(stream, offset, remaining);
    const ULONG frames = piece.bytes / stream->frameBytes;
    if (toRing) {
      RingViewCopyIn(ring, stream->buffer + piece.offset, frames);
    } else {
      RingViewCopyOut(ring, stream->buffer + piece.offset, frames);
    }
    offset = (offset + piece.bytes) % stream->bufferSize;
    remaining -= piece.bytes;
  }
}

}  // namespace

VOID QenRenderCopy16(WaveStream* stream, ULONG bytes) { Copy16(stream, bytes, TRUE); }
VOID QenCaptureCopy16(WaveStream* stream, ULONG bytes) { Copy16(stream, bytes, FALSE); }
VOID QenRenderCopy32(WaveStream* stream, ULONG bytes) { Copy32(stream, bytes, TRUE); }
VOID QenCaptureCopy32(WaveStream* stream, ULONG bytes) { Copy32(stream, bytes, FALSE); }
