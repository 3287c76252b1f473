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

// Status block mappings into the calling process.
NTSTATUS QenMapStatus(DeviceContext* context, StatusMapping* slot, ULONG64* clientAddress, ULONG64* handle,
                      BOOLEAN reportFailure);
VOID QenUnmapStatus(StatusMapping* slot);

// The driver-wide ASIO shared buffer.
struct SharedBufferRecord {
  PMDL mdl;
  PVOID kernelAddress;
  PVOID clientAddress;
  ULONG64 key;
  ULONG bytes;
};
NTSTATUS QenAsioAllocBuffer(DeviceContext* context, ControlRequest* request);
VOID QenAsioSetChannelBuffer(DeviceContext* context, const ControlRequest* request);
VOID QenReleaseSharedBuffer(StreamEngine* engine);
SharedBufferRecord* QenSharedBuffer();

// Notification queue (IOCTL_RUVO_NOTIFY).
NTSTATUS QenInitializeNotifyQueue(FunctionExtension* fx);
NTSTATUS QenDispatchNotify(FunctionExtension* fx, PIRP irp);
VOID QenCancelAllNotifications(FunctionExtension* fx);
// One period notification from the capture completion, under captureLock.
VOID QenNotifyPeriod(FunctionExtension* fx, StreamEngine* engine, ULONG blocksDelivered);
