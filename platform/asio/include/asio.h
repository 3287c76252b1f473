// The types and constants an ASIO host and driver exchange, as the published host contract names
// them. Sized as on 64-bit Windows: the contract's `long` is 32 bits there, so it is LONG here.
// Only what the driver and the hosts of this project use is declared.
#pragma once

#include "windows.h"

typedef LONG ASIOBool;
enum { ASIOFalse = 0, ASIOTrue = 1 };

typedef LONG ASIOError;
enum {
  ASE_OK = 0,
  ASE_SUCCESS = 0x3f4847a0,  // answer of future() for a selector that was carried out
  ASE_NotPresent = -1000,    // no hardware, or the call is not supported
  ASE_HWMalfunction = -999,
  ASE_InvalidParameter = -998,
  ASE_InvalidMode = -997,
  ASE_SPNotAdvancing = -996,
  ASE_NoClock = -995,
  ASE_NoMemory = -994,
};

typedef double ASIOSampleRate;

// A 64-bit count as two 32-bit words.
typedef struct ASIOSamples {
  ULONG hi;
  ULONG lo;
} ASIOSamples;

// Nanoseconds as two 32-bit words.
typedef struct ASIOTimeStamp {
  ULONG hi;
  ULONG lo;
} ASIOTimeStamp;

typedef LONG ASIOSampleType;
enum {
  ASIOSTInt16MSB = 0,
  ASIOSTInt24MSB = 1,
  ASIOSTInt32MSB = 2,
  ASIOSTFloat32MSB = 3,
  ASIOSTFloat64MSB = 4,
  ASIOSTInt16LSB = 16,
  ASIOSTInt24LSB = 17,
  ASIOSTInt32LSB = 18,
  ASIOSTFloat32LSB = 19,
  ASIOSTFloat64LSB = 20,
};

typedef struct ASIOChannelInfo {
  LONG channel;         // in: the channel number
  ASIOBool isInput;     // in
  ASIOBool isActive;    // out
  LONG channelGroup;    // out
  ASIOSampleType type;  // out
  char name[32];        // out
} ASIOChannelInfo;

typedef struct ASIOClockSource {
  LONG index;
  LONG associatedChannel;
  LONG associatedGroup;
  ASIOBool isCurrentSource;
  char name[32];
} ASIOClockSource;

typedef struct ASIOBufferInfo {
  ASIOBool isInput;  // in
  LONG channelNum;   // in
  void* buffers[2];  // out: the two halves of the channel's double buffer
} ASIOBufferInfo;

enum AsioTimeInfoFlags {
  kSystemTimeValid = 1,
  kSamplePositionValid = 1 << 1,
  kSampleRateValid = 1 << 2,
  kSpeedValid = 1 << 3,
  kSampleRateChanged = 1 << 4,
  kClockSourceChanged = 1 << 5,
};

typedef struct AsioTimeInfo {
  double speed;
  ASIOTimeStamp systemTime;
  ASIOSamples samplePosition;
  ASIOSampleRate sampleRate;
  ULONG flags;
  char reserved[12];
} AsioTimeInfo;

typedef struct ASIOTimeCode {
  double speed;
  ASIOSamples timeCodeSamples;
  ULONG flags;
  char future[64];
} ASIOTimeCode;

typedef struct ASIOTime {
  LONG reserved[4];
  AsioTimeInfo timeInfo;
  ASIOTimeCode timeCode;
} ASIOTime;

// What the driver asks the host through asioMessage.
enum {
  kAsioSelectorSupported = 1,
  kAsioEngineVersion = 2,
  kAsioResetRequest = 3,
  kAsioBufferSizeChange = 4,
  kAsioResyncRequest = 5,
  kAsioLatenciesChanged = 6,
  kAsioSupportsTimeInfo = 7,
  kAsioSupportsTimeCode = 8,
};

// The host's routines, called by the driver.
typedef struct ASIOCallbacks {
  void (*bufferSwitch)(LONG doubleBufferIndex, ASIOBool directProcess);
  void (*sampleRateDidChange)(ASIOSampleRate sRate);
  LONG (*asioMessage)(LONG selector, LONG value, void* message, double* opt);
  ASIOTime* (*bufferSwitchTimeInfo)(ASIOTime* params, LONG doubleBufferIndex, ASIOBool directProcess);
} ASIOCallbacks;

// Selectors of IASIO::future.
enum {
  kAsioEnableTimeCodeRead = 1,
  kAsioDisableTimeCodeRead = 2,
  kAsioSetInputMonitor = 3,
  kAsioTransport = 4,
  kAsioSetInputGain = 5,
  kAsioGetInputMeter = 6,
  kAsioSetOutputGain = 7,
  kAsioGetOutputMeter = 8,
  kAsioCanInputMonitor = 9,
  kAsioCanTimeInfo = 10,
  kAsioCanTimeCode = 11,
};

#ifdef __cplusplus
static_assert(sizeof(ASIOChannelInfo) == 52, "ASIOChannelInfo layout");
static_assert(sizeof(ASIOClockSource) == 48, "ASIOClockSource layout");
static_assert(sizeof(ASIOBufferInfo) == (sizeof(void*) == 8 ? 24 : 16), "ASIOBufferInfo layout");
static_assert(sizeof(AsioTimeInfo) == 48, "AsioTimeInfo layout");
static_assert(sizeof(ASIOTimeCode) == 88, "ASIOTimeCode layout");
static_assert(sizeof(ASIOTime) == 152, "ASIOTime layout");
#endif
