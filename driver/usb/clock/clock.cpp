// Sample rate and period: where they live and how a change is carried out.
#include "shared/shared.h"
#include "transport/engine.h"
#include "clock/clock.h"
#include "dsp/channels.h"
#include "dsp/client_rings.h"
#include "settings/settings.h"
#include "transport/usb_requests.h"

static const ULONG kRates[] = {44100, 48000, 88200, 96000, 176400, 192000};

BOOLEAN QenIsLegalRate(ULONG rate) {
  for (ULONG legal : kRates) {
    if (legal == rate)
      return TRUE;
  }
  return FALSE;
}

#define QEN_CLOCK_SOURCE_INDEX         0x0100u  // entity 1 on interface 0
#define QEN_SAMPLING_FREQUENCY_CONTROL 0x0100u  // control selector 1, channel 0

NTSTATUS sendDeviceRate(StreamEngine* engine, ULONG rate) {
  PAGED_CODE();
  UCHAR data[4] = {static_cast<UCHAR>(rate), static_cast<UCHAR>(rate >> 8), static_cast<UCHAR>(rate >> 16),
                   static_cast<UCHAR>(rate >> 24)};
  NTSTATUS status =
      QenSendClassSetCur(engine, QEN_SAMPLING_FREQUENCY_CONTROL, QEN_CLOCK_SOURCE_INDEX, data, sizeof(data));
  if (status == STATUS_INSUFFICIENT_RESOURCES) {
    return status;
  }
  if (NT_SUCCESS(status)) {
    engine->statusBlock->sampleRate = rate;
    engine->settings.rate = rate;
    setBufferSize(engine, engine->statusBlock->blockFrames);
  } else {
    status = STATUS_DEVICE_DATA_ERROR;
  }
  // Clients re-read the rate either way: a refused change may still have changed what they see.
  QenSignalEventSlot(engine->owner, QEN_EVENT_RATE, 1);
  return status;
}

NTSTATUS setSampleRate(StreamEngine* engine, ULONG rate, BOOLEAN force) {
  PAGED_CODE();
  if (engine->statusBlock == nullptr) {
    return STATUS_SUCCESS;
  }
  const BOOLEAN active = anyChannelActive(engine);
  if (!force && rate == engine->statusBlock->sampleRate) {
    return STATUS_SUCCESS;
  }
  if (!active && !force) {
    sendDeviceRate(engine, rate);
    return STATUS_SUCCESS;
  }
  stopStreaming(engine);
  if (rate != engine->statusBlock->sampleRate) {
    sendDeviceRate(engine, rate);
  }
  engine->statusBlock->sampleRate = rate;
  engine->settings.rate = rate;
  startStreaming(engine);
  return STATUS_SUCCESS;
}

// After a restart with a new period the WaveRT rings of the channels that were active start empty:
// their clients refill them from a known position instead of finding what the old geometry left.
static VOID ResetWaveRings(StreamEngine* engine, const ULONG (&masks)[RUVO_CLIENT_KINDS][QEN_DIRECTIONS]) {
  KIRQL irql;
  QenLockStreams(engine, &irql);
  static const ULONG kWaveKinds[] = {RUVO_KIND_WAVERT, RUVO_KIND_RESERVED};
  for (ULONG kind : kWaveKinds) {
    for (ULONG direction = 0; direction < QEN_DIRECTIONS; ++direction) {
      for (ULONG channel = 0; channel < RUVO_CHANNELS_PER_DIRECTION; ++channel) {
        if ((masks[kind][direction] & (1u << channel)) != 0) {
          QenResetClientRing(engine, kind, direction, channel, FALSE);
        }
      }
    }
  }
  QenUnlockStreams(engine, irql);
}

VOID setBufferSize(StreamEngine* engine, ULONG frames) {
  PAGED_CODE();
  ULONG masks[RUVO_CLIENT_KINDS][QEN_DIRECTIONS];
  RtlCopyMemory(masks, engine->channelMask, sizeof(masks));
  const BOOLEAN ran = QenRunning(engine);
  if (ran) {
    stopStreaming(engine);
  }
  const ULONG frames32 = frames < QEN_MIN_BLOCK_FRAMES
                             ? QEN_MIN_BLOCK_FRAMES
                             : (frames > QEN_MAX_BLOCK_FRAMES ? QEN_MAX_BLOCK_FRAMES : frames);
  engine->statusBlock->blockFrames = frames32;
  engine->settings.bufferFrames = frames32;
  configureStreams(engine);
  saveSettings(engine);
  if (ran) {
    startStreaming(engine);
    ResetWaveRings(engine, masks);
    RtlCopyMemory(engine->channelMask, masks, sizeof(masks));
  }
}

ULONG proposeRate(const StreamEngine* engine, ULONG rate) {
  if (engine->statusBlock == nullptr) {
    return rate;
  }
  const ULONG current = engine->statusBlock->sampleRate;
  if (rate == 0 || rate == current || anyChannelActive(engine)) {
    return current;
  }
  return QenIsLegalRate(rate) ? rate : current;
}

ULONG QenCurrentBufferSize(const DeviceContext* context) {
  if (context->engine == nullptr) {
    return 0;
  }
  if (context->statusBlock == nullptr) {
    return 256;
  }
  return context->statusBlock->blockFrames;
}
