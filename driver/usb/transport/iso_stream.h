// The three isochronous streams: their request pools, building and submitting requests, the
// completion routines that turn each completed request into the next one, and stopping a stream.
#pragma once

#include "transport/device_context.h"

// Creates the stream of `kind` on `pipe` with `requests` requests (IRPs from the engine's pool)
// and submits them all. Null when none is in flight afterwards; *status says why.
QenStream* QenStartStream(StreamEngine* engine, ULONG kind, PUSBD_PIPE_INFORMATION pipe, ULONG requests,
                          NTSTATUS* status);
// Cancels the stream's requests, waits until they have drained and frees the stream.
VOID QenStopStream(StreamEngine* engine, QenStream** slot);
// Teardown: the IRPs of all three pools.
VOID QenFreeRequestPools(StreamEngine* engine);

// The request builders, also used by the completion routines.
VOID QenBuildPlaybackRequest(StreamEngine* engine, QenRequest* request);
VOID QenBuildCaptureRequest(StreamEngine* engine, QenRequest* request);
VOID QenBuildFeedbackRequest(StreamEngine* engine, QenRequest* request);
// Sets a built request up for the USB stack with the stream's completion routine (under the
// stream's lock). Allocates nothing and cannot fail: always TRUE.
BOOLEAN QenPrepareSubmission(QenRequest* request);
// Sends a prepared request down; called with no lock held, as the stack may complete it at once.
VOID QenSendRequest(QenRequest* request);
// A request the stack gave back for good: the stream counts it out and may have drained.
VOID QenDropRequest(QenRequest* request);

IO_COMPLETION_ROUTINE playbackComplete;
IO_COMPLETION_ROUTINE captureComplete;
IO_COMPLETION_ROUTINE feedbackComplete;
