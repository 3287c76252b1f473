// Applying a whole settings record to the engine (and, through the transport, to the device).
#include "transport/class_requests.h"
#include "transport/engine.h"
#include "settings/settings.h"
#include "clock/clock.h"

static VOID ApplyChannelControls(StreamEngine* engine, ULONG unit, const uint32_t* newMute, const int32_t* newGain,
                                 const uint32_t* oldMute, const int32_t* oldGain) {
  for (ULONG c = 0; c < RUVO_CHANNELS_PER_DIRECTION; ++c) {
    if (newGain[c] != oldGain[c]) {
      if (newMute[c] != 0) {
        sendFeatureMute(engine, unit, c, TRUE);
      } else {
        sendFeatureVolume(engine, unit, c, newGain[c]);
      }
    }
    if (newMute[c] != oldMute[c]) {
      sendFeatureMute(engine, unit, c, newMute[c] != 0);
      if (newMute[c] == 0) {
        sendFeatureVolume(engine, unit, c, newGain[c]);
      }
    }
  }
}

static BOOLEAN RoutingConfigured(const MixerSettings* s) {
  if (s->mirror34 != 0 || s->mirror56 != 0) {
    return TRUE;
  }
  for (const auto& kind : s->routing) {
    for (const RoutingRecord& record : kind) {
      if (record.routeEnabled != 0 || record.captureFromRoute != 0)
        return TRUE;
    }
  }
  return FALSE;
}

VOID applySettings(StreamEngine* engine, const MixerSettings* record) {
  PAGED_CODE();
  auto* next = static_cast<MixerSettings*>(ExAllocatePoolWithTag(PagedPool, sizeof(MixerSettings), QEN_TAG_SETTINGS));
  if (next == nullptr) {
    return;
  }
  RtlCopyMemory(next, record, sizeof(MixerSettings));
  const MixerSettings* old = &engine->settings;
  for (ULONG c = 0; c < RUVO_CHANNELS_PER_DIRECTION; ++c) {
    if (next->channelMap[c] >= 6)
      next->channelMap[c] = static_cast<int32_t>(c);
  }
  ApplyChannelControls(engine, QEN_FEATURE_UNIT_PLAYBACK, next->outputMute, next->outputGain, old->outputMute,
                       old->outputGain);
  ApplyChannelControls(engine, QEN_FEATURE_UNIT_CAPTURE, next->inputMute, next->inputGain, old->inputMute,
                       old->inputGain);
  MixerSettingsRepairRouting(next);
  if (engine->statusBlock != nullptr) {
    engine->statusBlock->routingActive = RoutingConfigured(next) ? 1 : 0;
  }
  if (next->urbCount != old->urbCount) {
    if (engine->statusBlock != nullptr) {
      if (next->urbCount < QEN_MIN_PLAYBACK_REQUESTS || next->urbCount > QEN_MAX_PLAYBACK_REQUESTS)
        next->urbCount = QEN_MIN_PLAYBACK_REQUESTS;
      stopStreaming(engine);
      engine->statusBlock->playbackUrbCount = next->urbCount;
      startStreaming(engine);
    } else {
      next->urbCount = old->urbCount;
    }
  }
  if (next->rate != old->rate) {
    if (!QenIsLegalRate(next->rate))
      next->rate = QEN_DEFAULT_RATE;
    setSampleRate(engine, next->rate, FALSE);
  }
  // The sample-block issue adds here the FIFO and ring resets for changed capture routes and the
  // playback ring reset for changed mirrors.
  if (next->deviceReset != 0) {
    next->deviceReset = 0;
    stopStreaming(engine);
    QenSendDeviceCommand(engine, QEN_COMMAND_RESET);
  } else {
    QenSendDeviceCommand(engine,
                         next->monitorRecord != 0 ? QEN_COMMAND_RECORD_MONITOR_ON : QEN_COMMAND_RECORD_MONITOR_OFF);
    QenSendDeviceCommand(engine,
                         next->monitorOutputOff != 0 ? QEN_COMMAND_MONITOR_OUTPUT_OFF : QEN_COMMAND_MONITOR_OUTPUT_ON);
    QenSendDeviceCommand(engine, next->monitorAttenuation);
    QenSendDeviceCommand(engine, next->loopback != 0 ? QEN_COMMAND_LOOPBACK_VIRTUAL : QEN_COMMAND_LOOPBACK_PLAYBACK);
  }
  RtlCopyMemory(&engine->settings, next, sizeof(MixerSettings));
  engine->settingsApplied = 1;
  ExFreePoolWithTag(next, QEN_TAG_SETTINGS);
  saveSettings(engine);
  if (engine->statusBlock != nullptr) {
    RtlZeroMemory(engine->statusBlock->outputPeaks, sizeof(engine->statusBlock->outputPeaks));
    RtlZeroMemory(engine->statusBlock->inputPeaks, sizeof(engine->statusBlock->inputPeaks));
  }
}
