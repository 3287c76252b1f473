// What the transport calls while the streams run. The transport moves packets and keeps their
// timing; it does not know what the audio is, who listens, or whom to wake. Its client (the
// engine's blocks, routing and the clients' notification) fills and empties the packets through
// this table.
#pragma once

#include "transport/device_context.h"

// Under playbackLock, while a playback request is rebuilt: `request->framesThis` frames go into
// its buffer; the client writes every one of them (silence included), the transport clears nothing.
typedef VOID QEN_PREPARE_PLAYBACK(StreamEngine* engine, QenRequest* request);
// Under captureLock, for a capture request that came back successful: its packets are taken, and
// whoever waits for captured audio is told.
typedef VOID QEN_RETIRE_CAPTURE(StreamEngine* engine, const QenRequest* request);

// Under playbackLock, after a completed playback request was prepared again (not for the
// requests a stream starts with): the frames scheduled so far advance whoever keeps time by them.
typedef VOID QEN_PLAYBACK_ADVANCED(StreamEngine* engine, const QenRequest* request);

// At PASSIVE_LEVEL with the streams stopped: the period changed to `blockBytes` in blocks of
// `blockCount` (STATUS_NO_MEMORY when the client cannot hold them).
typedef NTSTATUS QEN_CONFIGURE_BLOCKS(StreamEngine* engine, ULONG blockBytes, ULONG blockCount);
// Streams are about to start: positions from the beginning.
typedef VOID QEN_STREAMS_STARTING(StreamEngine* engine);
// Under both stream locks, while streams stop: what the completions advanced is dropped.
typedef VOID QEN_STREAMS_STOPPING(StreamEngine* engine);
// Whatever the client shows of the signal (meters) goes back to nothing.
typedef VOID QEN_STREAMS_QUIET(StreamEngine* engine);

struct QenStreamClient {
  QEN_PREPARE_PLAYBACK* preparePlayback;
  QEN_PLAYBACK_ADVANCED* playbackAdvanced;
  QEN_RETIRE_CAPTURE* retireCapture;
  QEN_CONFIGURE_BLOCKS* configureBlocks;
  QEN_STREAMS_STARTING* streamsStarting;
  QEN_STREAMS_STOPPING* streamsStopping;
  QEN_STREAMS_QUIET* streamsQuiet;
};
