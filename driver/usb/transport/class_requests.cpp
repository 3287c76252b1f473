// Class-specific requests to the device's feature units and its vendor command control.
#include "transport/class_requests.h"

#include "transport/usb_requests.h"

#define QEN_CONTROL_MUTE    0x0100u
#define QEN_CONTROL_VOLUME  0x0200u
#define QEN_CONTROL_COMMAND 0x2000u
// The device takes a command byte only behind these two bytes, so a stray write cannot act.
#define QEN_COMMAND_GUARD_1 0x52u
#define QEN_COMMAND_GUARD_2 0xA7u

static USHORT EntityIndex(ULONG unit) { return static_cast<USHORT>(unit << 8); }

NTSTATUS sendFeatureMute(StreamEngine* engine, ULONG unit, ULONG channel, BOOLEAN muted) {
  PAGED_CODE();
  UCHAR data = muted ? 1 : 0;
  return QenSendClassSetCur(engine, static_cast<USHORT>(QEN_CONTROL_MUTE + channel + 1), EntityIndex(unit), &data,
                            sizeof(data));
}

NTSTATUS sendFeatureVolume(StreamEngine* engine, ULONG unit, ULONG channel, LONG gain) {
  PAGED_CODE();
  const USHORT low = static_cast<USHORT>(static_cast<ULONG>(gain) & 0xFFFFu);
  UCHAR data[2] = {static_cast<UCHAR>(low & 0xFF), static_cast<UCHAR>(low >> 8)};
  return QenSendClassSetCur(engine, static_cast<USHORT>(QEN_CONTROL_VOLUME + channel + 1), EntityIndex(unit), data,
                            sizeof(data));
}

static NTSTATUS SendCommandByte(StreamEngine* engine, UCHAR value) {
  return QenSendClassSetCur(engine, QEN_CONTROL_COMMAND, EntityIndex(QEN_FEATURE_UNIT_PLAYBACK), &value, sizeof(value));
}

NTSTATUS QenSendDeviceCommand(StreamEngine* engine, UCHAR command) {
  PAGED_CODE();
  const UCHAR bytes[3] = {QEN_COMMAND_GUARD_1, QEN_COMMAND_GUARD_2, command};
  for (UCHAR value : bytes) {
    if (!NT_SUCCESS(SendCommandByte(engine, value))) {
      return STATUS_DEVICE_DATA_ERROR;
    }
  }
  return STATUS_SUCCESS;
}
