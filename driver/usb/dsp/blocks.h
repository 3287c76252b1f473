// Sample blocks and routing as the isochronous transport calls them. The transport moves packed
// 24-bit frames of six channels; these calls turn captured packets into blocks for the clients
// and fill playback packets from the clients' blocks.
#pragma once

#include "transport/device_context.h"

// Engine start: the routing FIFOs (STATUS_NO_MEMORY when they cannot be had).
NTSTATUS QenAllocateRoutingFifos(StreamEngine* engine);
// Both block rings with a new geometry; the old rings go first (STATUS_NO_MEMORY on failure).
NTSTATUS QenConfigureBlockRings(StreamEngine* engine, ULONG blockBytes, ULONG blockCount);
// Engine teardown: rings and FIFOs.
VOID QenFreeBlockMemory(StreamEngine* engine);
// Stream start: block positions back to the start.
VOID QenResetBlockPositions(StreamEngine* engine);
// Stream stop: capture and playback positions and the routing FIFO contents.
VOID QenClearStreamPositions(StreamEngine* engine);
VOID QenClearPeakMeters(StreamEngine* engine);

// Capture completion, under captureLock: takes the received packets, then delivers the blocks that
// became complete; answers how many were delivered.
VOID unpackCapture(StreamEngine* engine, const QenRequest* request);
ULONG processCaptureBlocks(StreamEngine* engine);
// Playback request build, under playbackLock: first the blocks the packing side asked for (one,
// or as many periods as the request carries when it carries a period or more), then
// `framesThis` frames into the buffer.
VOID QenProducePlaybackBlocks(StreamEngine* engine, const QenRequest* request);
VOID producePlaybackBlock(StreamEngine* engine);
VOID packPlayback(StreamEngine* engine, QenRequest* request);
// The routing FIFOs' samples (their indices stay).
VOID QenClearRoutingFifos(StreamEngine* engine);
// Capture channel `channel` of client kind `kind` started or stopped taking its samples from
// routes: its FIFO starts empty, and a channel back on the device input starts from an empty,
// silent ring rather than from what the routes left in it.
_IRQL_requires_max_(PASSIVE_LEVEL) VOID
    QenCaptureSourceChanged(StreamEngine* engine, ULONG kind, ULONG channel, BOOLEAN fromRoute);
// The playback blocks mixed ahead go, silent: the output mirrors changed.
_IRQL_requires_max_(PASSIVE_LEVEL) VOID QenDiscardPlaybackBlocks(StreamEngine* engine);
