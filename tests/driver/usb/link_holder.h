// The link holder test driver (link_holder_driver.cpp) stands on the USB driver's child device
// where the WaveRT driver will: what it keeps in its device extension, for the tests that look.
#pragma once

#include "link/wave_link.h"

namespace qentest {

// The period the holder registers for playback endpoint 0.
constexpr ULONG kHolderPeriodFrames = 480;

struct LinkHolderExtension {
  PDEVICE_OBJECT lower;
  WaveLinkInterface link;
  BOOLEAN holding;            // took the link at START; gives it back at REMOVE
  ULONG rate;                 // LINK_GET_STATE at START
  ULONG period;               // LINK_GET_PERIOD at START
  volatile LONG periodCalls;  // the period callback so far
};

}  // namespace qentest
