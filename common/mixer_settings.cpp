#include "mixer_settings.h"

#include <cstring>

void MixerSettingsSetDefaults(MixerSettings* settings) {
  std::memset(settings, 0, sizeof(*settings));
  settings->rate = 48000;
  settings->bufferFrames = 256;
  settings->urbCount = 4;
  settings->metersOn = 1;
  for (uint32_t c = 0; c < MIXER_CHANNELS; ++c) {
    settings->channelMap[c] = static_cast<int32_t>(c);
  }
  settings->reserved0B8 = 1;
}

bool RoutingRecordRepair(RoutingRecord* record) {
  bool changed = false;
  if (record->targetChannel < 0 || record->targetChannel >= static_cast<int32_t>(MIXER_CHANNELS)) {
    record->targetChannel = 0;
    record->routeEnabled = 0;
    changed = true;
  }
  if (record->targetKind < 0 || record->targetKind >= static_cast<int32_t>(MIXER_ROUTING_KINDS)) {
    record->targetKind = 0;
    record->routeEnabled = 0;
    changed = true;
  }
  return changed;
}

uint32_t MixerSettingsRepairRouting(MixerSettings* settings) {
  uint32_t changed = 0;
  for (auto& kind : settings->routing) {
    for (auto& record : kind) {
      changed += RoutingRecordRepair(&record) ? 1u : 0u;
    }
  }
  return changed;
}
