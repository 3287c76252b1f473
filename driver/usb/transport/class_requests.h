// Class-specific requests to the device's feature units and its vendor command control.
#pragma once

#include "transport/device_context.h"

#define QEN_FEATURE_UNIT_PLAYBACK 3u
#define QEN_FEATURE_UNIT_CAPTURE  6u

_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    sendFeatureMute(StreamEngine* engine, ULONG unit, ULONG channel, BOOLEAN muted);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    sendFeatureVolume(StreamEngine* engine, ULONG unit, ULONG channel, LONG gain);
// Two guard bytes, then the command byte; each only after the previous one succeeded.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS sendDeviceCommand(StreamEngine* engine, UCHAR command);
