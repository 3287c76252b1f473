// The module's one link to the USB driver, shared by every driver object of the process (and,
// later, the stream thread and the pipe server): the device set, the mapped status block, the
// buffer size in force and the playback request count L.
#pragma once

#include <memory>

#include "device_set.h"
#include "status_block.h"

namespace ruvo::asio {

inline constexpr int kLinkOpened = 1;
inline constexpr int kLinkNoDevice = -1;
inline constexpr int kLinkBusy = -2;  // another process streams through ASIO, or no memory

struct AsioLink {
  std::unique_ptr<devicelink::DeviceSet> devices;  // exists while the link is open
  LONG bufferSize = 0;                             // frames per period, as last read or set
  LONG urbCount = 10;                              // L: 2..10
};
AsioLink& Link();

// Opens the set on the control interface, refuses when an ASIO client streams already, and maps
// the status block. kLinkOpened (also when it is open already), kLinkNoDevice or kLinkBusy.
int OpenAsioLink();
// Unmaps the status block and closes every device handle; the set goes.
void CloseAsioLink();
bool LinkOpen();
int DeviceCount();
// The status block while mapped, else null. Its view goes with the shared buffer's release: map
// it anew (RemapStatus) before reading it again.
StatusBlock* Status();
// Frees the shared buffer, which unmaps the status block too; RemapStatus maps it again.
void ReleaseSharedBuffer();
void RemapStatus();

// Rate in Hz: the status block's, else the settings', else 0.
double QueryRate();
// L from the settings: 2..10 as read, anything else (or no answer) 10.
LONG ReadUrbCount();
// The device's buffer size (0 when it does not answer).
LONG ReadBufferSize();
// The periods of `bufferSize` frames that one millisecond at `rate` needs, at least 1: what one
// wake-up (one capture request of a millisecond) may carry.
LONG PeriodsPerMillisecond(LONG bufferSize, double rate);

}  // namespace ruvo::asio
