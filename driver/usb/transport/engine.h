// Operations of the stream engine that the frame, the control protocol and the link call. Each is
// implemented in the folder of its concern (transport/, clock/, settings/, shared/, dsp/).
#pragma once

#include "transport/device_context.h"

// transport/
NTSTATUS engineStart(StreamEngine* engine, BOOLEAN restart);
NTSTATUS startStreaming(StreamEngine* engine);
VOID stopStreaming(StreamEngine* engine);
NTSTATUS configureStreams(StreamEngine* engine);
VOID engineTeardown(StreamEngine* engine);

// clock/
NTSTATUS setSampleRate(StreamEngine* engine, ULONG rate, BOOLEAN force);
VOID setBufferSize(StreamEngine* engine, ULONG frames);
ULONG currentBufferSize(const DeviceContext* context);
BOOLEAN isLegalRate(ULONG rate);
// Programs the device clock; on success adopts the rate and rebuilds the geometry.
NTSTATUS sendDeviceRate(StreamEngine* engine, ULONG rate);

// settings/
VOID loadSettings(StreamEngine* engine, MixerSettings* record);
VOID saveSettings(StreamEngine* engine);
VOID applySettings(StreamEngine* engine, const MixerSettings* record);

// dsp/
VOID setChannelEnabled(StreamEngine* engine, ULONG kind, ULONG direction, ULONG channel, BOOLEAN enable);
BOOLEAN anyChannelActive(const StreamEngine* engine);
ULONG queryActive(const StreamEngine* engine, ULONG kind, LONG direction);
VOID clearBlockFlags(StreamEngine* engine);
