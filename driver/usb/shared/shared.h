// What the driver shares with its user-mode clients: event slots, the status block mappings, the
// ASIO shared buffer and the queue of pended notification requests.
#pragma once

#include "frame/extension.h"
#include "transport/device_context.h"

// Event slots. Registering references the caller's event handle (user-mode checks) and releases
// the event the slot held before; clearing releases it too.
NTSTATUS QenSetEventSlot(DeviceContext* context, ULONG slot, ULONG64 handle);
VOID QenClearEventSlot(DeviceContext* context, ULONG slot);
VOID QenSignalEventSlot(DeviceContext* context, ULONG slot, ULONG times);
VOID QenForgetEventSlots(DeviceContext* context);

// Mappings into a client's process. QenMapIntoCaller maps into the calling process and answers
// null when the mapping cannot be made; QenUnmapFromProcess removes a view in the process it was
// made in, attaching to it when called from another one.
PVOID QenMapIntoCaller(PMDL mdl, ULONG priority);
VOID QenUnmapFromProcess(PVOID address, PMDL mdl, PEPROCESS process);
// A new opaque mapping handle for a client: never a kernel address, never 0.
ULONG64 QenNewMappingHandle();

// Status block mappings into the calling process.
NTSTATUS QenMapStatus(DeviceContext* context, StatusMapping* slot, ULONG64* clientAddress, ULONG64* handle,
                      BOOLEAN reportFailure);
VOID QenUnmapStatus(StatusMapping* slot);

// The driver-wide ASIO shared buffer. Its size is capped at what the ASIO driver can use: 32808
// bytes per channel, twelve channels, eight devices.
#define QEN_SHARED_BUFFER_MAX_BYTES (32808u * 12u * 8u)
struct SharedBufferRecord {
  PMDL mdl;
  PVOID kernelAddress;
  PVOID clientAddress;
  PEPROCESS process;  // where the view lives (referenced)
  ULONG64 key;
  ULONG bytes;
};
VOID QenInitializeSharedBuffer();  // once, at driver entry
// Every device's engine is known here, so a release can clear the ring pointers of all of them.
BOOLEAN QenRegisterDevice(DeviceContext* context);
VOID QenUnregisterDevice(DeviceContext* context);
NTSTATUS QenAsioAllocBuffer(DeviceContext* context, ControlRequest* request);
VOID QenAsioSetChannelBuffer(DeviceContext* context, const ControlRequest* request);
VOID QenReleaseSharedBuffer();
// Releases the buffer if `process` owns it (its handle on the device is being cleaned up).
VOID QenReleaseSharedBufferOf(PEPROCESS process);
SharedBufferRecord* QenSharedBuffer();

// IRP_MJ_CLEANUP on the function device: a process closing its handle loses its views, and the
// notification requests queued through that handle complete as cancelled.
DRIVER_DISPATCH QenDispatchCleanup;

// Notification queue (IOCTL_RUVO_NOTIFY).
NTSTATUS QenInitializeNotifyQueue(FunctionExtension* fx);
NTSTATUS QenDispatchNotify(FunctionExtension* fx, PIRP irp);
VOID QenCancelAllNotifications(FunctionExtension* fx);
// The queued notification requests that came through `file` (its last handle is closing).
VOID QenCancelNotificationsOf(FunctionExtension* fx, PFILE_OBJECT file);
// One period notification from the capture completion, under captureLock.
VOID QenNotifyPeriod(FunctionExtension* fx, StreamEngine* engine, ULONG blocksDelivered);
