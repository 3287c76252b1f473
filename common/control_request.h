// The record and codes of the USB driver's two device I/O controls. The same 136 bytes serve as
// input and output; 32-bit clients store addresses and handles zero-extended in the 8-byte fields.
#pragma once

#include <cstdint>

#include "record_layout.h"

// CTL_CODE(0x2A, function, METHOD_BUFFERED, FILE_ANY_ACCESS)
constexpr uint32_t RuvoControlCode(uint32_t function) { return (0x2Au << 16) | (function << 2); }

constexpr uint32_t IOCTL_RUVO_CONTROL = RuvoControlCode(0xEEE);  // commands of classes 1, 2, 3
constexpr uint32_t IOCTL_RUVO_NOTIFY = RuvoControlCode(0xEEA);   // buffer-switch notification
static_assert(IOCTL_RUVO_CONTROL == 0x2A3BB8 && IOCTL_RUVO_NOTIFY == 0x2A3BA8);

// Command classes (requestClass).
constexpr uint32_t REQ_CLASS_INFO = 1;
constexpr uint32_t REQ_CLASS_ASIO = 2;
constexpr uint32_t REQ_CLASS_DEVICE = 3;

// Class 1: information, no side effects.
constexpr uint32_t INFO_GET_VERSION = 1;
constexpr uint32_t INFO_NOP_4 = 4;
constexpr uint32_t INFO_NOP_5 = 5;
constexpr uint32_t INFO_GET_CHANNEL_COUNTS = 6;
constexpr uint32_t INFO_GET_VERSION_ALT = 7;
constexpr uint32_t INFO_NOP_8 = 8;
constexpr uint32_t INFO_NOP_10 = 10;
constexpr uint32_t INFO_GET_OPTION_BYTE = 11;
constexpr uint32_t INFO_NOP_12 = 12;
constexpr uint32_t INFO_NOP_13 = 13;
constexpr uint32_t INFO_GET_CAPABILITY = 14;

// Class 2: the ASIO client.
constexpr uint32_t ASIO_SET_EVENT = 1;
constexpr uint32_t ASIO_SET_SAMPLE_RATE = 2;
constexpr uint32_t ASIO_NOP_3 = 3;
constexpr uint32_t ASIO_ENABLE_CHANNELS_WIDE = 4;
constexpr uint32_t ASIO_ALLOC_BUFFER = 5;
constexpr uint32_t ASIO_START_CHANNELS = 7;
constexpr uint32_t ASIO_RUN = 8;
constexpr uint32_t ASIO_IS_RUNNING = 9;
constexpr uint32_t ASIO_NOP_10 = 10;
constexpr uint32_t ASIO_MAP_STATUS = 13;
constexpr uint32_t ASIO_SET_CHANNEL_BUFFER = 14;
constexpr uint32_t ASIO_WAIT = 15;
constexpr uint32_t ASIO_NOP_16 = 16;

// Class 3: device settings and state.
constexpr uint32_t DEVICE_GET_SETTINGS = 1;
constexpr uint32_t DEVICE_SET_SETTINGS = 2;
constexpr uint32_t DEVICE_MAP_STATUS = 3;
constexpr uint32_t DEVICE_SET_BUFFER_SIZE = 4;
constexpr uint32_t DEVICE_GET_BUFFER_SIZE = 5;
constexpr uint32_t DEVICE_NOP_6 = 6;
constexpr uint32_t DEVICE_SET_EVENT_RATE = 7;
constexpr uint32_t DEVICE_NOP_8 = 8;  // codes 17 to 20 behave the same
constexpr uint32_t DEVICE_SET_SETTINGS_SAVE = 9;
constexpr uint32_t DEVICE_QUERY_ACTIVE = 10;
constexpr uint32_t DEVICE_SET_EVENT_REMOVAL = 16;
constexpr uint32_t DEVICE_NOP_17 = 17;
constexpr uint32_t DEVICE_NOP_18 = 18;
constexpr uint32_t DEVICE_NOP_19 = 19;
constexpr uint32_t DEVICE_NOP_20 = 20;
constexpr uint32_t DEVICE_STOP_STREAMS = 21;

// IOCTL_RUVO_NOTIFY commands on the USB driver.
constexpr uint32_t NOTIFY_WAIT = 15;
constexpr uint32_t NOTIFY_SIGNAL = 16;

// IOCTL_RUVO_NOTIFY commands (class 1) on the WaveRT driver's private interface.
constexpr uint32_t RateChangeBegin = 15;
constexpr uint32_t RateChangeEnd = 16;

// Directions and client kinds used in the records.
constexpr uint32_t RUVO_DIRECTION_PLAYBACK = 0;
constexpr uint32_t RUVO_DIRECTION_CAPTURE = 1;
constexpr uint32_t RUVO_CHANNELS_PER_DIRECTION = 6;
constexpr uint32_t RUVO_KIND_WAVERT = 0;
constexpr uint32_t RUVO_KIND_RESERVED = 1;
constexpr uint32_t RUVO_KIND_ASIO = 2;
constexpr uint32_t RUVO_KIND_DEVICE_INPUT = 3;
constexpr uint32_t RUVO_CLIENT_KINDS = 4;

struct ControlRequest {
  uint32_t requestClass;   // 0x00
  uint32_t reserved04;     // 0x04
  uint32_t command;        // 0x08
  uint32_t mapFlag;        // 0x0C  in: map/unmap; out: major version
  uint64_t clientPointer;  // 0x10  in: client buffer or event handle; out (low 32 bits): minor version
  union {
    uint64_t statusAddress;  // 0x18  client address of the mapped StatusBlock; event-slot selector
    uint32_t missedCount;    // 0x18  notification reply
  };
  union {
    uint64_t statusHandle;  // 0x20  handle of the StatusBlock mapping
    uint64_t timestamp;     // 0x20  notification reply: performance counter
  };
  uint32_t value;           // 0x28  rate, buffer size
  uint32_t direction;       // 0x2C
  uint32_t channel;         // 0x30
  int32_t queryDirection;   // 0x34
  uint64_t channelAddress;  // 0x38
  uint32_t option;          // 0x40
  uint32_t wideMask;        // 0x44
  uint32_t enable;          // 0x48
  uint32_t bufferBytes;     // 0x4C
  uint64_t resultPointer;   // 0x50  client address receiving the shared buffer's address; event handle
  uint32_t result;          // 0x58
  uint32_t reserved5C;      // 0x5C
  uint32_t maskOut;         // 0x60
  uint32_t maskIn;          // 0x64
  uint64_t reserved68;      // 0x68
  uint64_t bufferKey;       // 0x70
  uint8_t reserved78[16];   // 0x78
};

RUVO_RECORD_SIZE(ControlRequest, 136);
RUVO_FIELD_AT(ControlRequest, requestClass, 0x00);
RUVO_FIELD_AT(ControlRequest, reserved04, 0x04);
RUVO_FIELD_AT(ControlRequest, command, 0x08);
RUVO_FIELD_AT(ControlRequest, mapFlag, 0x0C);
RUVO_FIELD_AT(ControlRequest, clientPointer, 0x10);
RUVO_FIELD_AT(ControlRequest, statusAddress, 0x18);
RUVO_FIELD_AT(ControlRequest, missedCount, 0x18);
RUVO_FIELD_AT(ControlRequest, statusHandle, 0x20);
RUVO_FIELD_AT(ControlRequest, timestamp, 0x20);
RUVO_FIELD_AT(ControlRequest, value, 0x28);
RUVO_FIELD_AT(ControlRequest, direction, 0x2C);
RUVO_FIELD_AT(ControlRequest, channel, 0x30);
RUVO_FIELD_AT(ControlRequest, queryDirection, 0x34);
RUVO_FIELD_AT(ControlRequest, channelAddress, 0x38);
RUVO_FIELD_AT(ControlRequest, option, 0x40);
RUVO_FIELD_AT(ControlRequest, wideMask, 0x44);
RUVO_FIELD_AT(ControlRequest, enable, 0x48);
RUVO_FIELD_AT(ControlRequest, bufferBytes, 0x4C);
RUVO_FIELD_AT(ControlRequest, resultPointer, 0x50);
RUVO_FIELD_AT(ControlRequest, result, 0x58);
RUVO_FIELD_AT(ControlRequest, reserved5C, 0x5C);
RUVO_FIELD_AT(ControlRequest, maskOut, 0x60);
RUVO_FIELD_AT(ControlRequest, maskIn, 0x64);
RUVO_FIELD_AT(ControlRequest, reserved68, 0x68);
RUVO_FIELD_AT(ControlRequest, bufferKey, 0x70);
RUVO_FIELD_AT(ControlRequest, reserved78, 0x78);
