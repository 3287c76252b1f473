// The commands of the direct-call link between the WaveRT driver and the USB driver, and the
// record each one carries. The WaveRT driver builds a LinkRequest and calls WaveLinkCall (from the
// interface it got with QUERY_INTERFACE on the USB driver's child device) with a command code; the
// USB driver reads and writes only the fields of that command, so a reading command's record may
// be as short as 16 bytes. Both drivers are 64-bit kernel code; addresses still travel in 8-byte
// fields, as in the other shared records, so that the layout does not depend on the compiler.
#pragma once

#include <cstdint>

#include "record_layout.h"

constexpr uint32_t LINK_REGISTER_BUFFER = 0;  // accepted, no effect on streaming
constexpr uint32_t LINK_REGISTER_STREAM = 1;  // accepted, no effect on streaming
constexpr uint32_t LINK_NOP = 2;
constexpr uint32_t LINK_START_CHANNELS = 3;
constexpr uint32_t LINK_STOP_CHANNELS = 4;
constexpr uint32_t LINK_SET_FORMAT = 5;
constexpr uint32_t LINK_GET_STATE = 6;
constexpr uint32_t LINK_GET_PERIOD = 12;
constexpr uint32_t LINK_GET_RESERVED = 18;
constexpr uint32_t LINK_GET_CHANNEL_COUNTS = 19;
constexpr uint32_t LINK_GET_SAMPLE_BITS = 20;
constexpr uint32_t LINK_POLL_STARTED = 22;
constexpr uint32_t LINK_SET_RATE = 23;
constexpr uint32_t LINK_SET_RING = 24;
constexpr uint32_t LINK_SET_NOTIFY = 25;
constexpr uint32_t LINK_COMMANDS = 26;  // codes 0 .. 25; the ones not named above only print

// LINK_STOP_CHANNELS with this direction clears the engine's block flags and stops no channel.
constexpr uint32_t LINK_DIRECTION_BLOCK_FLAGS = 4;
// Endpoint e of a direction carries the device channels 2e and 2e + 1.
constexpr uint32_t LINK_CHANNELS_PER_ENDPOINT = 2;

// LINK_SET_FORMAT width codes: which directions' transport widths are set (always 3 bytes).
constexpr uint32_t LINK_WIDTH_PLAYBACK = 0;
constexpr uint32_t LINK_WIDTH_CAPTURE = 1;
constexpr uint32_t LINK_WIDTH_BOTH = 3;

// LINK_REGISTER_BUFFER's endpoint and slot run 0..15, LINK_REGISTER_STREAM's stream 0..14.
constexpr uint32_t LINK_REGISTER_ENDPOINTS = 16;
constexpr uint32_t LINK_REGISTER_SLOTS = 16;
constexpr uint32_t LINK_REGISTER_STREAMS = 15;

// Period-callback registrations: direction * 16 + endpoint.
constexpr uint32_t LINK_NOTIFY_DIRECTIONS = 2;
constexpr uint32_t LINK_NOTIFY_ENDPOINTS = 16;

// The callback a LINK_SET_NOTIFY registers: called with a null first argument and the registered
// context, at DISPATCH_LEVEL, from the USB driver's completion of the registered direction.
typedef void LinkPeriodCallback(void* reserved, void* context);

// LINK_REGISTER_BUFFER.
struct LinkBufferRecord {
  uint32_t direction;   // 0x00  0..1
  uint32_t endpoint;    // 0x04  0..15
  uint32_t slot;        // 0x08  0..15
  uint32_t reserved0C;  // 0x0C
  uint64_t value;       // 0x10
  uint64_t address;     // 0x18
};

// LINK_REGISTER_STREAM.
struct LinkStreamRecord {
  uint32_t stream;      // 0x00  0..14
  uint32_t reserved04;  // 0x04
  uint64_t value;       // 0x08
  uint64_t address;     // 0x10
};

// LINK_START_CHANNELS, LINK_STOP_CHANNELS and LINK_SET_RING: an endpoint's channels.
struct LinkEndpointRecord {
  uint32_t direction;     // 0x00  0 playback (render), 1 capture
  uint32_t endpoint;      // 0x04  its channels are 2e .. 2e + count - 1
  uint32_t pin;           // 0x08  the WaveRT filter's pin; not read here
  uint32_t count;         // 0x0C  channels from 2e on
  uint64_t ring;          // 0x10  LINK_SET_RING: address of the stream's LinkRing, 0 withdraws it
  uint32_t ringChannels;  // 0x18  LINK_SET_RING: the ring's channels; not read here
  uint32_t reserved1C;    // 0x1C
};

// LINK_SET_FORMAT.
struct LinkFormatRecord {
  uint32_t reserved00;  // 0x00
  uint32_t rate;        // 0x04  Hz
  uint32_t reserved08;  // 0x08
  uint32_t reserved0C;  // 0x0C
  uint32_t unused10;    // 0x10
  uint32_t widthCode;   // 0x14  LINK_WIDTH_*
  int32_t status;       // 0x18  out: 0, or why the format was refused (an NTSTATUS)
};

// LINK_GET_STATE (all three out) and LINK_GET_RESERVED (zero08 only).
struct LinkStateRecord {
  uint32_t reserved00;  // 0x00
  uint32_t zero04;      // 0x04  out: 0
  uint32_t zero08;      // 0x08  out: 0
  uint32_t rate;        // 0x0C  out: the device's rate, 0 without an engine
};

// LINK_GET_PERIOD, LINK_POLL_STARTED (out) and LINK_SET_RATE (in): one value.
struct LinkValueRecord {
  uint32_t value;  // 0x00
};

// LINK_GET_CHANNEL_COUNTS and LINK_GET_SAMPLE_BITS: one value per direction.
struct LinkPairRecord {
  uint32_t playback;  // 0x00
  uint32_t capture;   // 0x04
};

// LINK_SET_NOTIFY. A null callback withdraws the registration.
struct LinkNotifyRecord {
  uint32_t direction;        // 0x00  0..1
  uint32_t periodFrames;     // 0x04
  uint32_t endpoint;         // 0x08  0..15
  uint32_t reserved0C;       // 0x0C
  uint64_t value;            // 0x10
  uint64_t callback;         // 0x18  a LinkPeriodCallback
  uint64_t callbackContext;  // 0x20
};

// The record of a call: one view per command.
union LinkRequest {
  LinkBufferRecord buffer;
  LinkStreamRecord stream;
  LinkEndpointRecord endpoint;
  LinkFormatRecord format;
  LinkStateRecord state;
  LinkValueRecord single;
  LinkPairRecord pair;
  LinkNotifyRecord notify;
};

RUVO_RECORD_SIZE(LinkBufferRecord, 0x20);
RUVO_FIELD_AT(LinkBufferRecord, direction, 0x00);
RUVO_FIELD_AT(LinkBufferRecord, endpoint, 0x04);
RUVO_FIELD_AT(LinkBufferRecord, slot, 0x08);
RUVO_FIELD_AT(LinkBufferRecord, value, 0x10);
RUVO_FIELD_AT(LinkBufferRecord, address, 0x18);

RUVO_RECORD_SIZE(LinkStreamRecord, 0x18);
RUVO_FIELD_AT(LinkStreamRecord, stream, 0x00);
RUVO_FIELD_AT(LinkStreamRecord, value, 0x08);
RUVO_FIELD_AT(LinkStreamRecord, address, 0x10);

RUVO_RECORD_SIZE(LinkEndpointRecord, 0x20);
RUVO_FIELD_AT(LinkEndpointRecord, direction, 0x00);
RUVO_FIELD_AT(LinkEndpointRecord, endpoint, 0x04);
RUVO_FIELD_AT(LinkEndpointRecord, pin, 0x08);
RUVO_FIELD_AT(LinkEndpointRecord, count, 0x0C);
RUVO_FIELD_AT(LinkEndpointRecord, ring, 0x10);
RUVO_FIELD_AT(LinkEndpointRecord, ringChannels, 0x18);

RUVO_RECORD_SIZE(LinkFormatRecord, 0x1C);
RUVO_FIELD_AT(LinkFormatRecord, rate, 0x04);
RUVO_FIELD_AT(LinkFormatRecord, unused10, 0x10);
RUVO_FIELD_AT(LinkFormatRecord, widthCode, 0x14);
RUVO_FIELD_AT(LinkFormatRecord, status, 0x18);

RUVO_RECORD_SIZE(LinkStateRecord, 0x10);
RUVO_FIELD_AT(LinkStateRecord, zero04, 0x04);
RUVO_FIELD_AT(LinkStateRecord, zero08, 0x08);
RUVO_FIELD_AT(LinkStateRecord, rate, 0x0C);

RUVO_RECORD_SIZE(LinkValueRecord, 0x04);
RUVO_FIELD_AT(LinkValueRecord, value, 0x00);

RUVO_RECORD_SIZE(LinkPairRecord, 0x08);
RUVO_FIELD_AT(LinkPairRecord, playback, 0x00);
RUVO_FIELD_AT(LinkPairRecord, capture, 0x04);

RUVO_RECORD_SIZE(LinkNotifyRecord, 0x28);
RUVO_FIELD_AT(LinkNotifyRecord, direction, 0x00);
RUVO_FIELD_AT(LinkNotifyRecord, periodFrames, 0x04);
RUVO_FIELD_AT(LinkNotifyRecord, endpoint, 0x08);
RUVO_FIELD_AT(LinkNotifyRecord, value, 0x10);
RUVO_FIELD_AT(LinkNotifyRecord, callback, 0x18);
RUVO_FIELD_AT(LinkNotifyRecord, callbackContext, 0x20);

RUVO_RECORD_SIZE(LinkRequest, 0x28);
