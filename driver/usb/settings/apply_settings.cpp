// Applying a whole settings record to the engine (and, through the transport, to the device).
#include "transport/class_requests.h"
#include "transport/engine.h"
#include "settings/settings.h"
#include "clock/clock.h"
#include "dsp/blocks.h"
#include "dsp/channels.h"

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

// A volume request carries 16 bits in 1/256 dB, and the device attenuates only: a gain outside
// -32768 (silence) .. 0 dB would reach it cut to its low 16 bits, a very quiet setting as a loud one.
// The monitoring attenuation goes up to 110 dB.
static int32_t LimitGain(int32_t gain) {
  return gain < QEN_MIN_GAIN ? QEN_MIN_GAIN : (gain > QEN_MAX_GAIN ? QEN_MAX_GAIN : gain);
}

static VOID LimitLevels(MixerSettings* s) {
  for (ULONG c = 0; c < RUVO_CHANNELS_PER_DIRECTION; ++c) {
    s->outputGain[c] = LimitGain(s->outputGain[c]);
    s->inputGain[c] = LimitGain(s->inputGain[c]);
  }
  if (s->monitorAttenuation > QEN_MAX_MONITOR_ATTENUATION) {
    s->monitorAttenuation = QEN_MAX_MONITOR_ATTENUATION;
  }
}

// A capture channel that changes between routes and the device input starts clean.
static VOID ResetChangedCaptureSources(StreamEngine* engine, const MixerSettings* next, const MixerSettings* old) {
  for (ULONG kind = 0; kind < RUVO_CLIENT_KINDS; ++kind) {
    for (ULONG channel = 0; channel < RUVO_CHANNELS_PER_DIRECTION; ++channel) {
      const LONG now = next->routing[kind][channel].captureFromRoute;
      if (now != old->routing[kind][channel].captureFromRoute) {
        QenCaptureSourceChanged(engine, kind, channel, now != 0 ? TRUE : FALSE);
      }
    }
  }
}

// Blocks mixed ahead with the old mirrors go, unless a client plays outputs 1/2, whose audio they
// carry.
static VOID DiscardBlocksOfOldMirrors(StreamEngine* engine, const MixerSettings* next, const MixerSettings* old) {
  if (next->mirror34 == old->mirror34 && next->mirror56 == old->mirror56) {
    return;
  }
  static const ULONG kPlayingKinds[] = {RUVO_KIND_WAVERT, RUVO_KIND_RESERVED, RUVO_KIND_ASIO};
  for (ULONG kind : kPlayingKinds) {
    if ((engine->channelMask[kind][QEN_DIRECTION_PLAYBACK] & 0x3u) != 0) {
      return;
    }
  }
  QenDiscardPlaybackBlocks(engine);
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
  LimitLevels(next);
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
  ResetChangedCaptureSources(engine, next, old);
  DiscardBlocksOfOldMirrors(engine, next, old);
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
