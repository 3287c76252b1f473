// Class 3: settings, buffer size, status mapping and device state.
#include "control/control.h"
#include "shared/shared.h"
#include "transport/engine.h"

static PVOID ClientAddress(ULONG64 address) { return reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(address)); }

static NTSTATUS GetSettings(StreamEngine* engine, const ControlRequest* request) {
  if (engine == nullptr) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  return RuvoCopyToCaller(ClientAddress(request->clientPointer), &engine->settings, sizeof(MixerSettings));
}

static NTSTATUS SetSettings(StreamEngine* engine, const ControlRequest* request, BOOLEAN save) {
  if (engine == nullptr) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  auto* record = static_cast<MixerSettings*>(ExAllocatePoolWithTag(PagedPool, sizeof(MixerSettings), QEN_TAG_SETTINGS));
  if (record == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const NTSTATUS status = RuvoCopyFromCaller(record, ClientAddress(request->clientPointer), sizeof(MixerSettings));
  if (NT_SUCCESS(status)) {
    applySettings(engine, record);
    if (save) {
      saveSettings(engine);
    }
  }
  ExFreePoolWithTag(record, QEN_TAG_SETTINGS);
  return status;
}

static NTSTATUS MapStatus(DeviceContext* context, ControlRequest* request) {
  // A second map replaces the first: the earlier view goes, so no descriptor is left untracked.
  QenUnmapStatus(&context->panelMapping);
  if (request->mapFlag == 1) {
    return QenMapStatus(context, &context->panelMapping, &request->statusAddress, &request->statusHandle, FALSE);
  }
  return STATUS_SUCCESS;
}

static NTSTATUS SetBufferSize(StreamEngine* engine, const ControlRequest* request) {
  if (engine == nullptr) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  if (request->direction == 1 && anyChannelActive(engine)) {
    return STATUS_INVALID_PARAMETER;
  }
  if (request->value < 32) {
    return STATUS_INVALID_PARAMETER;
  }
  setBufferSize(engine, request->value > 2048 ? 2048 : request->value);
  return STATUS_SUCCESS;
}

static NTSTATUS SetEventSlot(DeviceContext* context, ULONG slot, ULONG64 handle) {
  if (handle == 0) {
    QenClearEventSlot(context, slot);
    return STATUS_SUCCESS;
  }
  return QenSetEventSlot(context, slot, handle);
}

NTSTATUS QenDeviceCommand(DeviceContext* context, ControlRequest* request) {
  StreamEngine* engine = context->engine;
  switch (request->command) {
    case DEVICE_GET_SETTINGS:
      return GetSettings(engine, request);
    case DEVICE_SET_SETTINGS:
      return SetSettings(engine, request, FALSE);
    case DEVICE_SET_SETTINGS_SAVE:
      return SetSettings(engine, request, TRUE);
    case DEVICE_MAP_STATUS:
      return MapStatus(context, request);
    case DEVICE_SET_BUFFER_SIZE:
      return SetBufferSize(engine, request);
    case DEVICE_GET_BUFFER_SIZE:
      request->value = currentBufferSize(context);
      return STATUS_SUCCESS;
    case DEVICE_SET_EVENT_RATE:
      return SetEventSlot(context, QEN_EVENT_RATE, request->resultPointer);
    case DEVICE_SET_EVENT_REMOVAL:
      return SetEventSlot(context, QEN_EVENT_REMOVAL, request->resultPointer);
    case DEVICE_QUERY_ACTIVE:
      request->result = engine != nullptr ? queryActive(engine, request->channel, request->queryDirection) : 0;
      return STATUS_SUCCESS;
    case DEVICE_STOP_STREAMS:
      if (engine != nullptr) {
        stopStreaming(engine);
      }
      return STATUS_SUCCESS;
    case DEVICE_NOP_6:
    case DEVICE_NOP_8:
    case DEVICE_NOP_17:
    case DEVICE_NOP_18:
    case DEVICE_NOP_19:
    case DEVICE_NOP_20:
      return STATUS_SUCCESS;
    default:
      return STATUS_INVALID_PARAMETER;
  }
}
