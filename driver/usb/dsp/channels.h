// Which channels each kind of client has active, per direction.
#pragma once

#include "transport/device_context.h"

VOID setChannelEnabled(StreamEngine* engine, ULONG kind, ULONG direction, ULONG channel, BOOLEAN enable);
BOOLEAN anyChannelActive(const StreamEngine* engine);
ULONG queryActive(const StreamEngine* engine, ULONG kind, LONG direction);
VOID clearBlockFlags(StreamEngine* engine);
