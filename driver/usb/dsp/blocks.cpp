// Sample blocks and routing, as far as the transport needs them today: the ring geometry is kept,
// captured frames are dropped and playback carries the silence of its cleared buffer. The block
// rings, client rings, metering and routing fill these calls in.
#include "dsp/blocks.h"

NTSTATUS allocateRoutingFifos(StreamEngine* engine) {
  UNREFERENCED_PARAMETER(engine);
  return STATUS_SUCCESS;
}

NTSTATUS configureBlockRings(StreamEngine* engine, ULONG blockBytes, ULONG blockCount) {
  engine->blockBytes = blockBytes;
  engine->blockCount = blockCount;
  return STATUS_SUCCESS;
}

VOID freeBlockMemory(StreamEngine* engine) {
  engine->blockBytes = 0;
  engine->blockCount = 0;
}

VOID resetBlockPositions(StreamEngine* engine) { UNREFERENCED_PARAMETER(engine); }

VOID clearStreamPositions(StreamEngine* engine) { UNREFERENCED_PARAMETER(engine); }

VOID clearPeakMeters(StreamEngine* engine) {
  StatusBlock* block = engine->statusBlock;
  if (block != nullptr) {
    RtlZeroMemory(block->outputPeaks, sizeof(block->outputPeaks));
    RtlZeroMemory(block->inputPeaks, sizeof(block->inputPeaks));
  }
}

VOID unpackCapture(StreamEngine* engine, const QenRequest* request) {
  UNREFERENCED_PARAMETER(engine);
  UNREFERENCED_PARAMETER(request);
}

ULONG processCaptureBlocks(StreamEngine* engine) {
  UNREFERENCED_PARAMETER(engine);
  return 0;
}

VOID packPlayback(StreamEngine* engine, QenRequest* request) {
  UNREFERENCED_PARAMETER(engine);
  UNREFERENCED_PARAMETER(request);
}
