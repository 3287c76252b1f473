// The operations: each starts from a zeroed record, sets its own fields, sends it to the current
// slot and reads back its own fields, whatever the request's outcome (a failed request leaves
// them as sent).
#include <memory>
#include <new>

#include "device_set.h"
#include "record.h"

namespace ruvo::devicelink {

using detail::ClientAddress;
using detail::NewRequest;

ULONG DeviceSet::IsAsioRunning() {
  ControlRequest request = NewRequest(REQ_CLASS_ASIO, ASIO_IS_RUNNING);
  Send(request);
  return request.enable;
}

bool DeviceSet::MapAsioStatus(bool map) {
  ControlRequest request = NewRequest(REQ_CLASS_ASIO, ASIO_MAP_STATUS);
  request.mapFlag = map ? 1 : 0;
  request.statusAddress = asioStatusAddress_;
  request.statusHandle = asioStatusHandle_;
  const bool sent = Send(request);
  asioStatusAddress_ = request.statusAddress;
  asioStatusHandle_ = request.statusHandle;
  return sent;
}

bool DeviceSet::AllocAsioBuffer(ULONG bytes, ULONG64& region) {
  ControlRequest request = NewRequest(REQ_CLASS_ASIO, ASIO_ALLOC_BUFFER);
  request.bufferBytes = bytes;
  request.resultPointer = ClientAddress(&region);
  request.bufferKey = asioStatusHandle_;
  if (bytes == 0) {
    // Releasing the buffer hands over the status mapping too, which the driver drops with it.
    request.mapFlag = 0;
    request.statusAddress = asioStatusAddress_;
    request.statusHandle = asioStatusHandle_;
  }
  return Send(request);
}

bool DeviceSet::SetChannelBuffer(ULONG direction, ULONG channel, ULONG64 address) {
  ControlRequest request = NewRequest(REQ_CLASS_ASIO, ASIO_SET_CHANNEL_BUFFER);
  request.direction = direction;
  request.channel = channel;
  request.channelAddress = address;
  request.option = 1;  // the driver does not look at it
  request.bufferKey = asioStatusHandle_;
  return Send(request);
}

ULONG DeviceSet::StartChannels(ULONG outMask, ULONG inMask, bool start) {
  ControlRequest request = NewRequest(REQ_CLASS_ASIO, ASIO_START_CHANNELS);
  request.maskOut = outMask;
  request.maskIn = inMask;
  request.enable = start ? 1 : 0;
  Send(request);
  return request.enable;
}

bool DeviceSet::SetDeviceRate(ULONG rate) {
  ControlRequest request = NewRequest(REQ_CLASS_ASIO, ASIO_SET_SAMPLE_RATE);
  request.value = rate;
  return Send(request);
}

DWORD DeviceSet::PostNotifyWait(NotifyBlock& block) {
  if (current_ < 0)
    return kNoCurrentDevice;
  block.request = NewRequest(REQ_CLASS_ASIO, NOTIFY_WAIT);
  SetLastError(ERROR_SUCCESS);
  DeviceIoControl(Handle(current_), IOCTL_RUVO_NOTIFY, &block.request, sizeof block.request, &block.request,
                  sizeof block.request, nullptr, &block.overlapped);
  return GetLastError();
}

bool DeviceSet::GetSettings(MixerSettings& settings) {
  ControlRequest request = NewRequest(REQ_CLASS_DEVICE, DEVICE_GET_SETTINGS);
  request.clientPointer = ClientAddress(&settings);
  return Send(request);
}

bool DeviceSet::SetSettings(const MixerSettings& settings) {
  // The driver reads a copy made for the call, never the caller's block.
  const std::unique_ptr<MixerSettings> copy(new (std::nothrow) MixerSettings(settings));
  if (copy == nullptr)
    return false;
  ControlRequest request = NewRequest(REQ_CLASS_DEVICE, DEVICE_SET_SETTINGS);
  request.clientPointer = ClientAddress(copy.get());
  return Send(request);
}

bool DeviceSet::SetBufferSize(ULONG frames) {
  ControlRequest request = NewRequest(REQ_CLASS_DEVICE, DEVICE_SET_BUFFER_SIZE);
  request.value = frames;
  request.direction = 0;  // applied also while channels are active
  return Send(request);
}

ULONG DeviceSet::GetBufferSize() {
  ControlRequest request = NewRequest(REQ_CLASS_DEVICE, DEVICE_GET_BUFFER_SIZE);
  Send(request);
  return request.value;
}

bool DeviceSet::MapPanelStatus(bool map, ULONG64* handle, ULONG64* address) {
  ControlRequest request = NewRequest(REQ_CLASS_DEVICE, DEVICE_MAP_STATUS);
  request.mapFlag = map ? 1 : 0;
  request.statusAddress = address != nullptr ? *address : 0;
  request.statusHandle = handle != nullptr ? *handle : 0;
  if (!Send(request)) {
    if (handle != nullptr)
      *handle = 0;
    if (address != nullptr)
      *address = 0;
    return false;
  }
  if (handle != nullptr && request.statusHandle != 0)
    *handle = request.statusHandle;
  if (address != nullptr && request.statusAddress != 0)
    *address = request.statusAddress;
  return true;
}

}  // namespace ruvo::devicelink
