// The settings record: applied to the device by the USB driver, stored in its registry key,
// read and written whole by the panel and the ASIO driver, and the body of preset files.
#pragma once

#include <cstdint>

#include "record_layout.h"

// One routing matrix entry: where source (kind, channel) is copied, and how.
struct RoutingRecord {
  int32_t routeEnabled;      // 0   non-zero: copy the source to (targetKind, targetChannel)
  int32_t captureFromRoute;  // 4   non-zero: capture channel takes what is routed to it
  int32_t targetKind;        // 8   0..3
  int32_t reserved3;         // 12  written as 0
  int32_t targetChannel;     // 16  0..5
  int32_t exclusive;         // 20  1: a routed playback source is not also played directly
  int32_t reserved6;         // 24  written as 0
};

RUVO_RECORD_SIZE(RoutingRecord, 28);
RUVO_FIELD_AT(RoutingRecord, routeEnabled, 0);
RUVO_FIELD_AT(RoutingRecord, captureFromRoute, 4);
RUVO_FIELD_AT(RoutingRecord, targetKind, 8);
RUVO_FIELD_AT(RoutingRecord, reserved3, 12);
RUVO_FIELD_AT(RoutingRecord, targetChannel, 16);
RUVO_FIELD_AT(RoutingRecord, exclusive, 20);
RUVO_FIELD_AT(RoutingRecord, reserved6, 24);

constexpr uint32_t MIXER_CHANNELS = 6;
constexpr uint32_t MIXER_ROUTING_KINDS = 4;

struct MixerSettings {
  uint32_t rate;                                               // 0x000  Hz: 44100, 48000, 88200, 96000, 176400, 192000
  uint32_t bufferFrames;                                       // 0x004  period B, 32..2048
  uint32_t urbCount;                                           // 0x008  playback requests in flight, 2..9
  uint32_t reserved00C;                                        // 0x00C
  uint32_t outputMute[MIXER_CHANNELS];                         // 0x010  non-zero = muted
  int32_t outputGain[MIXER_CHANNELS];                          // 0x028  1/256 dB, non-positive
  uint32_t inputMute[MIXER_CHANNELS];                          // 0x040
  int32_t inputGain[MIXER_CHANNELS];                           // 0x058
  uint32_t metersOn;                                           // 0x070
  uint8_t reserved074[16];                                     // 0x074
  uint32_t mirror34;                                           // 0x084  outputs 3/4 also onto 1/2
  uint32_t mirror56;                                           // 0x088  outputs 5/6 also onto 1/2
  uint32_t deviceReset;                                        // 0x08C  reset at next apply; stored back as 0
  uint32_t loopback;                                           // 0x090  0: playback 1/2, non-zero: virtual 5/6
  uint32_t monitorOutputOff;                                   // 0x094
  uint32_t monitorRecord;                                      // 0x098
  uint8_t monitorAttenuation;                                  // 0x09C  dB, 0..110
  uint8_t reserved09D[3];                                      // 0x09D
  int32_t channelMap[MIXER_CHANNELS];                          // 0x0A0  identity by default
  uint32_t reserved0B8;                                        // 0x0B8  1 by default
  RoutingRecord routing[MIXER_ROUTING_KINDS][MIXER_CHANNELS];  // 0x0BC  (kind, channel)
};

RUVO_RECORD_SIZE(MixerSettings, 860);
RUVO_FIELD_AT(MixerSettings, rate, 0x000);
RUVO_FIELD_AT(MixerSettings, bufferFrames, 0x004);
RUVO_FIELD_AT(MixerSettings, urbCount, 0x008);
RUVO_FIELD_AT(MixerSettings, reserved00C, 0x00C);
RUVO_FIELD_AT(MixerSettings, outputMute, 0x010);
RUVO_FIELD_AT(MixerSettings, outputGain, 0x028);
RUVO_FIELD_AT(MixerSettings, inputMute, 0x040);
RUVO_FIELD_AT(MixerSettings, inputGain, 0x058);
RUVO_FIELD_AT(MixerSettings, metersOn, 0x070);
RUVO_FIELD_AT(MixerSettings, reserved074, 0x074);
RUVO_FIELD_AT(MixerSettings, mirror34, 0x084);
RUVO_FIELD_AT(MixerSettings, mirror56, 0x088);
RUVO_FIELD_AT(MixerSettings, deviceReset, 0x08C);
RUVO_FIELD_AT(MixerSettings, loopback, 0x090);
RUVO_FIELD_AT(MixerSettings, monitorOutputOff, 0x094);
RUVO_FIELD_AT(MixerSettings, monitorRecord, 0x098);
RUVO_FIELD_AT(MixerSettings, monitorAttenuation, 0x09C);
RUVO_FIELD_AT(MixerSettings, reserved09D, 0x09D);
RUVO_FIELD_AT(MixerSettings, channelMap, 0x0A0);
RUVO_FIELD_AT(MixerSettings, reserved0B8, 0x0B8);
RUVO_FIELD_AT(MixerSettings, routing, 0x0BC);
static_assert(offsetof(MixerSettings, routing) + (6 * 3 + 5) * sizeof(RoutingRecord) == 0x340,
              "routing record (3, 5) must start at 0x340");

// Fills settings with the factory defaults: 48 kHz, 256 frames, 4 requests, meters on, identity
// channel map, everything else unmuted at 0 dB with no routing.
void MixerSettingsSetDefaults(MixerSettings* settings);

// Repairs a routing record the way the driver does on every apply: a target channel outside 0..5
// or a target kind outside 0..3 becomes 0 and disables the route. Returns true when it changed.
bool RoutingRecordRepair(RoutingRecord* record);

// Repairs every record of the matrix; returns the number of records changed.
uint32_t MixerSettingsRepairRouting(MixerSettings* settings);
