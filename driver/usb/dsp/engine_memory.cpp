// The engine's sample memory: the two block rings, carved from the engine buffer behind the
// transfer buffers (so a rate or period change allocates nothing), and the routing FIFOs, one
// allocation made at the first engine start and sized for the largest period.
#include "dsp/blocks.h"
#include "dsp/client_rings.h"

#define QEN_BLOCK_RING_BYTES (8u * QEN_MAX_BLOCK_FRAMES * RUVO_CHANNELS_PER_DIRECTION * sizeof(LONG))
#define QEN_FIFO_BYTES \
  (RUVO_CLIENT_KINDS * RUVO_CHANNELS_PER_DIRECTION * QEN_FIFO_SLOTS * QEN_FIFO_SAMPLES * sizeof(LONG))
static_assert(QEN_FIFO_BYTES == 6 * 0x50000, "ten 8 KB slots per kind and channel");
static_assert(QEN_TRANSFER_BUFFERS * QEN_TRANSFER_BUFFER_BYTES + 2 * QEN_BLOCK_RING_BYTES <= QEN_ENGINE_BUFFER_BYTES,
              "both block rings fit behind the transfer buffers");

_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS QenAllocateRoutingFifos(StreamEngine* engine) {
  PAGED_CODE();
  if (engine->fifoMemory == nullptr) {
    engine->fifoMemory = static_cast<LONG*>(ExAllocatePoolWithTag(NonPagedPoolNx, QEN_FIFO_BYTES, QEN_TAG_BUFFER));
    if (engine->fifoMemory == nullptr) {
      return STATUS_NO_MEMORY;
    }
  }
  RtlZeroMemory(engine->fifoMemory, QEN_FIFO_BYTES);
  RtlZeroMemory(engine->fifoWrite, sizeof(engine->fifoWrite));
  RtlZeroMemory(engine->fifoRead, sizeof(engine->fifoRead));
  return STATUS_SUCCESS;
}

NTSTATUS QenConfigureBlockRings(StreamEngine* engine, ULONG blockBytes, ULONG blockCount) {
  const ULONG64 ringBytes = static_cast<ULONG64>(blockBytes) * blockCount;
  if (blockBytes == 0 || ringBytes > QEN_BLOCK_RING_BYTES) {
    return STATUS_NO_MEMORY;
  }
  UCHAR* base = engine->owner->engineBuffer + QEN_TRANSFER_BUFFERS * QEN_TRANSFER_BUFFER_BYTES;
  engine->captureBlocks = base;
  engine->playbackBlocks = base + QEN_BLOCK_RING_BYTES;
  if (BlockRingInit(&engine->captureRing, blockBytes, blockCount, engine->captureBlocks, true) != 0 ||
      BlockRingInit(&engine->playbackRing, blockBytes, blockCount, engine->playbackBlocks, true) != 0) {
    engine->blockBytes = 0;
    engine->blockCount = 0;
    return STATUS_INVALID_PARAMETER;
  }
  engine->blockBytes = blockBytes;
  engine->blockCount = blockCount;
  engine->capturePos = 0;
  engine->playbackPos = 0;
  return STATUS_SUCCESS;
}

_IRQL_requires_max_(PASSIVE_LEVEL) VOID QenFreeBlockMemory(StreamEngine* engine) {
  PAGED_CODE();
  engine->blockBytes = 0;
  engine->blockCount = 0;
  RtlZeroMemory(&engine->captureRing, sizeof(engine->captureRing));
  RtlZeroMemory(&engine->playbackRing, sizeof(engine->playbackRing));
  if (engine->fifoMemory != nullptr) {
    ExFreePoolWithTag(engine->fifoMemory, QEN_TAG_BUFFER);
    engine->fifoMemory = nullptr;
  }
}

VOID QenResetBlockPositions(StreamEngine* engine) {
  engine->capturePos = 0;
  engine->playbackPos = 0;
  engine->blockReady = 0;
  engine->needData = 0;
  if (engine->blockBytes != 0) {
    RingReset(&engine->captureRing);
    RingReset(&engine->playbackRing);
  }
}

VOID QenClearRoutingFifos(StreamEngine* engine) {
  if (engine->fifoMemory != nullptr) {
    RtlZeroMemory(engine->fifoMemory, QEN_FIFO_BYTES);
  }
}

VOID QenCaptureSourceChanged(StreamEngine* engine, ULONG kind, ULONG channel, BOOLEAN fromRoute) {
  KIRQL irql;
  QenLockStreams(engine, &irql);
  engine->fifoWrite[kind][QEN_FIFO_DIRECTION][channel] = 0;
  engine->fifoRead[kind][QEN_FIFO_DIRECTION][channel] = 0;
  if (!fromRoute) {
    QenResetClientRing(engine, kind, QEN_DIRECTION_CAPTURE, channel, TRUE);
  }
  QenUnlockStreams(engine, irql);
}

VOID QenDiscardPlaybackBlocks(StreamEngine* engine) {
  KIRQL irql;
  QenLockStreams(engine, &irql);
  if (engine->blockBytes != 0) {
    RingReset(&engine->playbackRing);
    RtlZeroMemory(engine->playbackBlocks, static_cast<SIZE_T>(engine->blockBytes) * engine->blockCount);
  }
  engine->playbackPos = 0;
  QenUnlockStreams(engine, irql);
}

VOID QenClearStreamPositions(StreamEngine* engine) {
  QenResetBlockPositions(engine);
  QenClearRoutingFifos(engine);
}

VOID QenClearPeakMeters(StreamEngine* engine) {
  StatusBlock* block = engine->statusBlock;
  if (block != nullptr) {
    RtlZeroMemory(block->outputPeaks, sizeof(block->outputPeaks));
    RtlZeroMemory(block->inputPeaks, sizeof(block->inputPeaks));
  }
}
