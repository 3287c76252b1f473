// Class-specific requests to the device's feature units and its vendor command control.
#pragma once

#include "transport/device_context.h"

#define QEN_FEATURE_UNIT_PLAYBACK 3u
#define QEN_FEATURE_UNIT_CAPTURE  6u
// The gains a volume request may carry: 0x8000 (silence) up to 0 dB, in 1/256 dB.
#define QEN_MIN_GAIN                (-32768)
#define QEN_MAX_GAIN                0
#define QEN_MAX_MONITOR_ATTENUATION 110u  // dB

_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    sendFeatureMute(StreamEngine* engine, ULONG unit, ULONG channel, BOOLEAN muted);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    sendFeatureVolume(StreamEngine* engine, ULONG unit, ULONG channel, LONG gain);
// The device's command bytes (the monitor attenuation is sent as its own byte, in dB).
#define QEN_COMMAND_RESET              0x01u
#define QEN_COMMAND_MONITOR_OUTPUT_ON  0x04u
#define QEN_COMMAND_MONITOR_OUTPUT_OFF 0x05u
#define QEN_COMMAND_RECORD_MONITOR_OFF 0x06u
#define QEN_COMMAND_RECORD_MONITOR_ON  0x07u
#define QEN_COMMAND_LOOPBACK_PLAYBACK  0x08u  // capture 5/6 carries playback 1/2
#define QEN_COMMAND_LOOPBACK_VIRTUAL   0x09u  // capture 5/6 carries playback 5/6

// Two guard bytes, then the command byte; each only after the previous one succeeded.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS QenSendDeviceCommand(StreamEngine* engine, UCHAR command);
