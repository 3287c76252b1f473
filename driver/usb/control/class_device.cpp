// Class 3: settings, buffer size, status mapping and device state.
#include "control/control.h"
#include "shared/shared.h"
#include "transport/engine.h"
#include "clock/clock.h"
#include "dsp/channels.h"
#include "settings/settings.h"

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
  if (request->value < QEN_MIN_BLOCK_FRAMES) {
    return STATUS_INVALID_PARAMETER;
  }
  setBufferSize(engine, request->value > QEN_MAX_BLOCK_FRAMES ? QEN_MAX_BLOCK_FRAMES : request->value);
  return STATUS_SUCCESS;
}

static NTSTATUS SetEventSlot(DeviceContext* context, ULONG slot, ULONG64 handle) {
  if (handle == 0) {
    QenClearEventSlot(context, slot);
    return STATUS_SUCCESS;
  }
  return QenSetEventSlot(context, slot, handle);
}

static NTSTATUS GetSettingsCommand(DeviceContext* context, ControlRequest* request) {
  return GetSettings(context->engine, request);
}

static NTSTATUS SetSettingsCommand(DeviceContext* context, ControlRequest* request) {
  return SetSettings(context->engine, request, FALSE);
}

static NTSTATUS SetSettingsSaveCommand(DeviceContext* context, ControlRequest* request) {
  return SetSettings(context->engine, request, TRUE);
}

static NTSTATUS SetBufferSizeCommand(DeviceContext* context, ControlRequest* request) {
  return SetBufferSize(context->engine, request);
}

static NTSTATUS GetBufferSize(DeviceContext* context, ControlRequest* request) {
  request->value = QenCurrentBufferSize(context);
  return STATUS_SUCCESS;
}

static NTSTATUS SetEventRate(DeviceContext* context, ControlRequest* request) {
  return SetEventSlot(context, QEN_EVENT_RATE, request->resultPointer);
}

static NTSTATUS SetEventRemoval(DeviceContext* context, ControlRequest* request) {
  return SetEventSlot(context, QEN_EVENT_REMOVAL, request->resultPointer);
}

static NTSTATUS QueryActive(DeviceContext* context, ControlRequest* request) {
  request->result =
      context->engine != nullptr ? QenQueryActive(context->engine, request->channel, request->queryDirection) : 0;
  return STATUS_SUCCESS;
}

static NTSTATUS StopStreams(DeviceContext* context, ControlRequest* request) {
  UNREFERENCED_PARAMETER(request);
  if (context->engine != nullptr) {
    stopStreaming(context->engine);
  }
  return STATUS_SUCCESS;
}

static const CommandEntry kDevice[] = {
    {DEVICE_GET_SETTINGS, GetSettingsCommand},
    {DEVICE_SET_SETTINGS, SetSettingsCommand},
    {DEVICE_MAP_STATUS, MapStatus},
    {DEVICE_SET_BUFFER_SIZE, SetBufferSizeCommand},
    {DEVICE_GET_BUFFER_SIZE, GetBufferSize},
    {DEVICE_NOP_6, QenCommandNop},
    {DEVICE_SET_EVENT_RATE, SetEventRate},
    {DEVICE_NOP_8, QenCommandNop},
    {DEVICE_SET_SETTINGS_SAVE, SetSettingsSaveCommand},
    {DEVICE_QUERY_ACTIVE, QueryActive},
    {DEVICE_SET_EVENT_REMOVAL, SetEventRemoval},
    {DEVICE_NOP_17, QenCommandNop},
    {DEVICE_NOP_18, QenCommandNop},
    {DEVICE_NOP_19, QenCommandNop},
    {DEVICE_NOP_20, QenCommandNop},
    {DEVICE_STOP_STREAMS, StopStreams},
};

const CommandTable QenDeviceCommands = {kDevice, sizeof(kDevice) / sizeof(kDevice[0])};
