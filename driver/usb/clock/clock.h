// The device's sample clock and the period: the rate table, rate changes and the buffer size.
#pragma once

#include "transport/device_context.h"

_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS setSampleRate(StreamEngine* engine, ULONG rate, BOOLEAN force);
_IRQL_requires_max_(PASSIVE_LEVEL) VOID setBufferSize(StreamEngine* engine, ULONG frames);
// The rate a change to `rate` would end with: nothing changes while a channel is active, and only a
// rate of the table is taken. Changes nothing itself.
ULONG proposeRate(const StreamEngine* engine, ULONG rate);
ULONG QenCurrentBufferSize(const DeviceContext* context);
BOOLEAN QenIsLegalRate(ULONG rate);
// Programs the device clock; on success adopts the rate and rebuilds the geometry.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS sendDeviceRate(StreamEngine* engine, ULONG rate);
