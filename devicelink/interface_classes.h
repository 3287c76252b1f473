// The two device interface classes the layer talks to.
#pragma once

#include "windows.h"

namespace ruvo::devicelink {

// The USB driver's control interface: enumerated, opened for every control and notification
// request, and the class of the device-change notices the listener asks for.
DEFINE_GUID(GUID_DEVINTERFACE_RUVOKELM_CONTROL, 0xB3EF9474, 0x7407, 0x4116, 0x95, 0x2C, 0xFF, 0x92, 0x10, 0xAF, 0x14,
            0x74);
// The WaveRT driver's notification interface: only the two rate-change messages go there.
DEFINE_GUID(GUID_DEVINTERFACE_WAVE_CONTROL, 0x6FB04697, 0xEDFE, 0x43F4, 0x8D, 0x0B, 0x9E, 0xED, 0x6D, 0x12, 0x78, 0xD3);

}  // namespace ruvo::devicelink
