// The two messages that tell the WaveRT driver a sample-rate change is coming and has been made,
// sent to the first present instance of its notification interface. They never stop the change:
// both answer the u32 at +0x0C of the reply (0 from the WaveRT driver), 0 when nothing could be
// sent. RateChangeEnd prints "Failed to open device. Error <n>" on the standard output when the
// interface cannot be opened.
#pragma once

#include "windows.h"

namespace ruvo::devicelink {

ULONG RateChangeBegin(ULONG oldRate, ULONG newRate);
ULONG RateChangeEnd(ULONG newRate);

}  // namespace ruvo::devicelink
