// The engine's life with the device: built at the first START, restarted on the way back to D0
// and after a STOP, torn down at REMOVE. The frame composes the engine from the transport, the
// settings, the clock and the dsp engine, so these live above all of them.
#pragma once

#include "transport/device_context.h"

// Builds DeviceContext and StreamEngine for a starting device and runs the first engine start.
// Null on any failure; *status is STATUS_INSUFFICIENT_RESOURCES, or the engine start's failure.
_IRQL_requires_max_(PASSIVE_LEVEL) DeviceContext* createDevice(PDEVICE_OBJECT functionDevice,
                                                               PDEVICE_OBJECT physicalDevice, NTSTATUS* status);
// Fills a zeroed engine for `context`: identity, the engine's stream client, the transport's
// widths and channel counts, the stream locks.
VOID QenConstructEngine(StreamEngine* engine, DeviceContext* context, PDEVICE_OBJECT functionDevice,
                        PDEVICE_OBJECT physicalDevice);
// Engine teardown, then frees the DeviceContext.
_IRQL_requires_max_(PASSIVE_LEVEL) VOID destroyDevice(DeviceContext* context);
// First start (descriptors, configuration, settings, FIFOs, streams) or restart (streams again).
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS engineStart(StreamEngine* engine, BOOLEAN restart);
_IRQL_requires_max_(PASSIVE_LEVEL) VOID QenEngineTeardown(StreamEngine* engine);
