// The block the USB driver maps into its user-mode clients' processes: period, rate, meters and
// the ASIO pending-frames counter. Written by the driver except where a field names a client.
#pragma once

#include <cstdint>

#include "record_layout.h"

struct StatusBlock {
  uint32_t blockFrames;       // 0x00  period B
  uint32_t reserved04;        // 0x04
  uint32_t sampleRate;        // 0x08  Hz
  uint32_t playbackUrbCount;  // 0x0C  2..9
  uint8_t reserved10[12];     // 0x10
  uint32_t asioActivity;      // 0x1C  written by the ASIO driver (20 at every wake-up)
  uint8_t outputPeaks[6];     // 0x20  |peak| >> 24, 0..127
  uint8_t inputPeaks[6];      // 0x26
  uint32_t metersEnabled;     // 0x2C
  uint32_t routingActive;     // 0x30
  uint32_t rateConflict;      // 0x34  a WaveRT format request was refused; never cleared
  int32_t pendingFrames;      // 0x38  changed atomically by the driver and the ASIO client
  uint8_t reserved3C[28];     // 0x3C
};

// The length in milliseconds of the USB driver's isochronous requests for a period of `blockFrames`
// at `sampleRate` Hz: 2 once a period holds two milliseconds of frames (rate div 1000 a
// millisecond), else 1. The driver sizes its requests by it; the ASIO client counts it in its
// latencies.
constexpr uint32_t RequestMilliseconds(uint32_t blockFrames, uint32_t sampleRate) {
  return blockFrames >= 2 * (sampleRate / 1000) ? 2 : 1;
}

RUVO_RECORD_SIZE(StatusBlock, 88);
RUVO_FIELD_AT(StatusBlock, blockFrames, 0x00);
RUVO_FIELD_AT(StatusBlock, reserved04, 0x04);
RUVO_FIELD_AT(StatusBlock, sampleRate, 0x08);
RUVO_FIELD_AT(StatusBlock, playbackUrbCount, 0x0C);
RUVO_FIELD_AT(StatusBlock, reserved10, 0x10);
RUVO_FIELD_AT(StatusBlock, asioActivity, 0x1C);
RUVO_FIELD_AT(StatusBlock, outputPeaks, 0x20);
RUVO_FIELD_AT(StatusBlock, inputPeaks, 0x26);
RUVO_FIELD_AT(StatusBlock, metersEnabled, 0x2C);
RUVO_FIELD_AT(StatusBlock, routingActive, 0x30);
RUVO_FIELD_AT(StatusBlock, rateConflict, 0x34);
RUVO_FIELD_AT(StatusBlock, pendingFrames, 0x38);
RUVO_FIELD_AT(StatusBlock, reserved3C, 0x3C);
