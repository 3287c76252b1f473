// The recorder: a test upper filter for the USB driver's device that keeps a copy of every
// request it passes (a device control's input bytes), so a test sees exactly what a client sent.
// The device's parameters (its Enum key's "Device Parameters", read at AddDevice) make it a
// different device for a test:
//
//   RecorderVersionAnswer (DWORD)  how INFO_GET_VERSION is answered (RecorderVersionMode); the
//                                  filter answers it itself unless it is kPassVersion
//   RecorderAnswerOffsets (DWORD)  non-zero: every other control request is answered by the
//                                  filter with a record whose u32 at offset n holds n
//   RecorderWaveControl (DWORD)    non-zero: the filter registers the WaveRT driver's notification
//                                  interface on the device and answers its rate-change messages
//                                  as that driver does (success, no data)
//
// Built into the test program (a built-in driver of the stand-in kernel), so the test reads the
// records through the functions below.
#pragma once

#include "wdm.h"

#define RECORDER_SERVICE RUVO_WSTR("RuvoTestRecorder")
#define RECORDER_MODULE  "RuvoTestRecorder"
#define RECORDER_BYTES   256

enum RecorderVersionMode : ULONG {
  kPassVersion = 0,   // down to the USB driver
  kLeaveVersion = 1,  // success, the record back as it came (a driver that knows no version)
  kVersionTwoOne = 2,
  kVersionOneZero = 3,
  kFailVersion = 4,  // STATUS_INVALID_DEVICE_REQUEST
};

typedef struct _RECORDER_ENTRY {
  PDEVICE_OBJECT pdo;   // the device whose stack the request came down
  UCHAR majorFunction;  // IRP_MJ_CREATE, IRP_MJ_CLEANUP or IRP_MJ_DEVICE_CONTROL
  BOOLEAN waveControl;  // opened through the WaveRT notification interface
  ULONG ioControlCode;  // device controls
  ULONG inputLength;    // as the request gave it; the first RECORDER_BYTES are kept
  UCHAR input[RECORDER_BYTES];
} RECORDER_ENTRY, *PRECORDER_ENTRY;

DRIVER_INITIALIZE RecorderDriverEntry;

// Copies up to `capacity` entries, oldest first, and forgets every entry kept; answers how many
// were kept (more than `capacity` means some were not copied).
ULONG RecorderTakeEntries(PRECORDER_ENTRY entries, ULONG capacity);
// The next IOCTL_RUVO_CONTROL that reaches a recorder waits there until RecorderReleaseHeld
// (or until it is cancelled).
VOID RecorderHoldNextControl(VOID);
BOOLEAN RecorderHolding(VOID);
// Sends the held request on down; FALSE when none was held.
BOOLEAN RecorderReleaseHeld(VOID);
