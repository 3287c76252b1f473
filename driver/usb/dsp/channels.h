// Which channels each kind of client has active, per direction.
#pragma once

#include "transport/device_context.h"

VOID setChannelEnabled(StreamEngine* engine, ULONG kind, ULONG direction, ULONG channel, BOOLEAN enable);
BOOLEAN anyChannelActive(const StreamEngine* engine);
ULONG QenQueryActive(const StreamEngine* engine, ULONG kind, LONG direction);
VOID QenClearBlockFlags(StreamEngine* engine);
