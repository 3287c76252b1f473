// Class 2: the ASIO client's commands.
#include "control/control.h"
#include "shared/shared.h"
#include "transport/engine.h"
#include "clock/clock.h"
#include "dsp/channels.h"

static NTSTATUS SetEvent(DeviceContext* context, ControlRequest* request) {
  const ULONG slot = static_cast<ULONG>(request->statusAddress) == 1 ? QEN_EVENT_ASIO_START_1 : QEN_EVENT_ASIO_START_2;
  if (request->clientPointer == 0) {
    QenClearEventSlot(context, slot);
    return STATUS_SUCCESS;
  }
  return QenSetEventSlot(context, slot, request->clientPointer);
}

static VOID EnableChannelsWide(StreamEngine* engine, ControlRequest* request) {
  for (ULONG n = 0; n < RUVO_CHANNELS_PER_DIRECTION; ++n) {  // bits of channels 6 to 15 mean nothing
    if (request->wideMask & (1u << n)) {
      setChannelEnabled(engine, RUVO_KIND_ASIO, RUVO_DIRECTION_PLAYBACK, n, request->enable != 0);
    }
    if (request->wideMask & (1u << (16 + n))) {
      setChannelEnabled(engine, RUVO_KIND_ASIO, RUVO_DIRECTION_CAPTURE, n, request->enable != 0);
    }
  }
  request->enable = 0;
}

static VOID StartChannels(DeviceContext* context, ControlRequest* request) {
  StreamEngine* engine = context->engine;
  for (ULONG n = 0; n < RUVO_CHANNELS_PER_DIRECTION; ++n) {
    if (request->maskOut & (1u << n)) {
      setChannelEnabled(engine, RUVO_KIND_ASIO, RUVO_DIRECTION_PLAYBACK, n, request->enable != 0);
    }
    if (request->maskIn & (1u << n)) {
      setChannelEnabled(engine, RUVO_KIND_ASIO, RUVO_DIRECTION_CAPTURE, n, request->enable != 0);
    }
  }
  if (request->enable != 0 && engine != nullptr) {
    engine->channelMask[RUVO_KIND_ASIO][RUVO_DIRECTION_PLAYBACK] = request->maskOut & 0x3Fu;
    engine->channelMask[RUVO_KIND_ASIO][RUVO_DIRECTION_CAPTURE] = request->maskIn & 0x3Fu;
    QenSignalEventSlot(context, QEN_EVENT_ASIO_START_1, 1);
    QenSignalEventSlot(context, QEN_EVENT_ASIO_START_2, 1);
  }
  request->enable = 0;
}

static ULONG IsRunning(const DeviceContext* context) {
  const StreamEngine* engine = context->engine;
  if (engine == nullptr || context->statusBlock == nullptr) {
    return 0;
  }
  if (engine->channelMask[RUVO_KIND_ASIO][0] == 0 && engine->channelMask[RUVO_KIND_ASIO][1] == 0) {
    return 0;
  }
  return context->statusBlock->asioActivity;
}

static NTSTATUS SetSampleRate(DeviceContext* context, ControlRequest* request) {
  StreamEngine* engine = context->engine;
  if (engine == nullptr) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  engine->playbackSampleBytes = 3;
  engine->captureSampleBytes = 3;
  return setSampleRate(engine, request->value, TRUE);
}

static NTSTATUS EnableWide(DeviceContext* context, ControlRequest* request) {
  EnableChannelsWide(context->engine, request);
  return STATUS_SUCCESS;
}

static NTSTATUS AllocBuffer(DeviceContext* context, ControlRequest* request) {
  return QenAsioAllocBuffer(context, request);
}

static NTSTATUS Start(DeviceContext* context, ControlRequest* request) {
  StartChannels(context, request);
  return STATUS_SUCCESS;
}

static NTSTATUS Run(DeviceContext* context, ControlRequest* request) {
  StreamEngine* engine = context->engine;
  if (engine != nullptr) {
    QenClearBlockFlags(engine);
    if (request->enable != 0) {
      startStreaming(engine);
    }
  }
  return STATUS_SUCCESS;
}

static NTSTATUS Running(DeviceContext* context, ControlRequest* request) {
  request->enable = IsRunning(context);
  return STATUS_SUCCESS;
}

static NTSTATUS MapStatus(DeviceContext* context, ControlRequest* request) {
  QenUnmapStatus(&context->asioMapping);
  if (request->mapFlag == 1) {
    return QenMapStatus(context, &context->asioMapping, &request->statusAddress, &request->statusHandle, TRUE);
  }
  return STATUS_SUCCESS;
}

static NTSTATUS SetChannelBuffer(DeviceContext* context, ControlRequest* request) {
  QenAsioSetChannelBuffer(context, request);
  return STATUS_SUCCESS;
}

static const CommandEntry kAsio[] = {
    {ASIO_SET_EVENT, SetEvent},
    {ASIO_SET_SAMPLE_RATE, SetSampleRate},
    {ASIO_NOP_3, QenCommandNop},
    {ASIO_ENABLE_CHANNELS_WIDE, EnableWide},
    {ASIO_ALLOC_BUFFER, AllocBuffer},
    {ASIO_START_CHANNELS, Start},
    {ASIO_RUN, Run},
    {ASIO_IS_RUNNING, Running},
    {ASIO_NOP_10, QenCommandNop},
    {ASIO_MAP_STATUS, MapStatus},
    {ASIO_SET_CHANNEL_BUFFER, SetChannelBuffer},
    {ASIO_WAIT, QenCommandNop},  // the wait proper is IOCTL_RUVO_NOTIFY; here it queues nothing
    {ASIO_NOP_16, QenCommandNop},
};

const CommandTable QenAsioCommands = {kAsio, sizeof(kAsio) / sizeof(kAsio[0])};
