// Class-specific requests to the device. The USB control transfers themselves (CUR requests to
// Feature Units 3 and 6 and to the command control, sent through submitUrb) are added with the
// transport; until then every request reports that the device did not take it, which the
// settings apply tolerates as it tolerates a failing device.
#include "transport/class_requests.h"

NTSTATUS sendFeatureMute(StreamEngine* engine, ULONG unit, ULONG channel, BOOLEAN muted) {
  UNREFERENCED_PARAMETER(engine);
  UNREFERENCED_PARAMETER(unit);
  UNREFERENCED_PARAMETER(channel);
  UNREFERENCED_PARAMETER(muted);
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS sendFeatureVolume(StreamEngine* engine, ULONG unit, ULONG channel, LONG gain) {
  UNREFERENCED_PARAMETER(engine);
  UNREFERENCED_PARAMETER(unit);
  UNREFERENCED_PARAMETER(channel);
  UNREFERENCED_PARAMETER(gain);
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS sendDeviceCommand(StreamEngine* engine, UCHAR command) {
  UNREFERENCED_PARAMETER(engine);
  UNREFERENCED_PARAMETER(command);
  return STATUS_DEVICE_DATA_ERROR;
}
