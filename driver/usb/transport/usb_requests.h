// Synchronous USB requests of the engine: descriptor reads, configuration and interface
// selection, pipe resets and class requests. All run at PASSIVE_LEVEL.
#pragma once

#include "transport/device_context.h"

// Sends one prepared request block down to the engine's USB target and waits for its end.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS submitUrb(StreamEngine* engine, PURB urb);

// Reads `length` bytes of a descriptor; retried twice more when the read fails or answers another
// length or descriptor type, then STATUS_DEVICE_DATA_ERROR.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    readDescriptor(StreamEngine* engine, UCHAR type, UCHAR index, USHORT languageId, PVOID buffer, ULONG length);
// Device descriptor, the whole configuration and the two string descriptors.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS QenReadDeviceDescriptors(StreamEngine* engine);
// Selects configuration 0 with alternate setting 0 of every interface and collects the pipes.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS QenSelectConfiguration(StreamEngine* engine);
// Selects an alternate setting of one interface and rebuilds the pipe list.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    selectInterface(StreamEngine* engine, UCHAR interfaceNumber, UCHAR alternateSetting);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS QenResetPipe(StreamEngine* engine, PUSBD_PIPE_INFORMATION pipe);
// Puts the device back in its unconfigured state and frees descriptors and interface copies.
_IRQL_requires_max_(PASSIVE_LEVEL) VOID QenDeconfigureDevice(StreamEngine* engine);
// A class-specific SET CUR request to an entity on interface 0.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    QenSendClassSetCur(StreamEngine* engine, USHORT value, USHORT index, PVOID data, ULONG length);
