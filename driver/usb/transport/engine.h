// Bringing the streams up and down: the operations of the transport that the frame, the control
// protocol, the clock, the settings and the channels call.
#pragma once

#include "transport/device_context.h"

_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS startStreaming(StreamEngine* engine);
_IRQL_requires_max_(PASSIVE_LEVEL) VOID stopStreaming(StreamEngine* engine);
NTSTATUS configureStreams(StreamEngine* engine);
