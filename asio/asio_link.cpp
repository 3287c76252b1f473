// Opening and closing the link, and the reads every method starts from.
#include "asio_link.h"

#include <new>

#include "interface_classes.h"

namespace ruvo::asio {

using devicelink::DeviceSet;
using devicelink::GUID_DEVINTERFACE_RUVOKELM_CONTROL;

// A function-local static, created on first use: every driver object in the process shares this
// one device set.
AsioLink& Link() {
  static AsioLink link;
  return link;
}

// The reads go to device index 0, whatever a loop over the devices selected last.
static DeviceSet* FirstDevice() {
  // Null while the link is closed, and callers then fall back to their defaults.
  DeviceSet* devices = Link().devices.get();
  if (devices != nullptr)
    devices->SelectDevice(0);
  return devices;
}

// A set that exists but counts no device is replaced, not reused; a failed allocation is reported
// as kLinkBusy, the same as a streaming client.
int OpenAsioLink() {
  AsioLink& link = Link();
  if (link.devices != nullptr && link.devices->Count() > 0)
    return kLinkOpened;
  link.devices.reset(new (std::nothrow) DeviceSet());
  if (link.devices == nullptr)
    return kLinkBusy;
  if (link.devices->OpenDevices(GUID_DEVINTERFACE_RUVOKELM_CONTROL) == 0) {
    link.devices.reset();
    return kLinkNoDevice;
  }
  link.devices->SelectDevice(0);
  // Only device index 0 is asked whether ASIO already streams, and a yes drops the whole set.
  if (link.devices->IsAsioRunning() != 0) {
    link.devices.reset();  // closes the handles
    return kLinkBusy;
  }
  link.devices->ClearAsioStatusAddress();
  link.devices->MapAsioStatus(true);
  return kLinkOpened;
}

void CloseAsioLink() {
  AsioLink& link = Link();
  if (link.devices == nullptr)
    return;
  // The status block is unmapped through device 0 before the handles close, the reverse of
  // OpenAsioLink.
  link.devices->SelectDevice(0);
  link.devices->MapAsioStatus(false);
  link.devices->ClearAsioStatusAddress();
  link.devices->CloseDevices();
  link.devices.reset();
}

bool LinkOpen() { return Link().devices != nullptr; }

int DeviceCount() { return Link().devices != nullptr ? Link().devices->Count() : 0; }

StatusBlock* Status() {
  if (Link().devices == nullptr)
    return nullptr;
  return reinterpret_cast<StatusBlock*>(static_cast<ULONG_PTR>(Link().devices->AsioStatusAddress()));
}

void ReleaseSharedBuffer() {
  DeviceSet* devices = FirstDevice();
  if (devices == nullptr)
    return;
  ULONG64 unused = 0;
  // A size of 0 asks the device to release the buffer; the address it returns is ignored.
  devices->AllocAsioBuffer(0, unused);
  devices->ClearAsioStatusAddress();  // the release took the status view with it
}

void RemapStatus() {
  DeviceSet* devices = Link().devices.get();
  if (devices == nullptr)
    return;
  devices->ClearAsioStatusAddress();
  devices->SelectDevice(0);
  devices->MapAsioStatus(true);
}

double QueryRate() {
  if (const StatusBlock* status = Status(); status != nullptr)
    return status->sampleRate;
  DeviceSet* devices = FirstDevice();
  MixerSettings settings{};
  if (devices != nullptr && devices->GetSettings(settings))
    return settings.rate;
  return 0.0;
}

LONG ReadUrbCount() {
  DeviceSet* devices = FirstDevice();
  MixerSettings settings{};
  // Out-of-range values fall back to 10: a count of 1 or 12 gives 10, and a count of 4 gives 4.
  if (devices == nullptr || !devices->GetSettings(settings) || settings.urbCount < 2 || settings.urbCount > 10)
    return 10;
  return static_cast<LONG>(settings.urbCount);
}

LONG ReadBufferSize() {
  DeviceSet* devices = FirstDevice();
  return devices != nullptr ? static_cast<LONG>(devices->GetBufferSize()) : 0;
}

LONG PeriodsPerMillisecond(LONG bufferSize, double rate) {
  // Counts up until the periods hold rate/1000 frames: 32 frames at 48 kHz gives 2 (64 ≥ 48), 256
  // frames gives 1, and a size of 0 gives 1.
  LONG periods = 1;
  while (bufferSize > 0 && periods * bufferSize < rate / 1000.0)
    ++periods;
  return periods;
}

}  // namespace ruvo::asio
