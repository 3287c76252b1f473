// What this driver tells a host about its stream beyond the ASIO interface: future() with the
// selector below and a StreamStatistics to fill answers ASE_SUCCESS (ASE_InvalidParameter for a
// null one). Counted since the last createBuffers; safe to ask from any thread, the stream
// thread's callbacks included.
#pragma once

#include "asio.h"

namespace ruvo::asio {

// "RKS1": far from the selectors of the host interface.
constexpr LONG kFutureStreamStatistics = 0x524B5331;

struct StreamStatistics {
  ULONG64 wakeUps;         // completed notification requests the stream thread took
  ULONG64 missedWakeUps;   // capture completions that found no request waiting (the USB driver's count)
  ULONG64 resyncRequests;  // wake-ups on which the device ran another period than the host's buffers
  ULONG64 periods;         // buffer switches called
  // The performance counter at which the USB driver completed the request of the wake-up in
  // progress (inside a buffer switch: the one that called it), or of the last one.
  ULONG64 lastCompletion;
  // Where a stream loses samples on this side of the USB driver: output rings found more than a
  // period ahead and emptied (the samples in them never play), and periods in which an input ring
  // did not hold a whole period (the host's half of that input kept its old samples).
  ULONG64 outputRingsEmptied;
  ULONG64 inputPeriodsShort;
};

}  // namespace ruvo::asio
