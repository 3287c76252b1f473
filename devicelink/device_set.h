// The device set: every instance of the USB driver's control interface that answered the
// version query, opened, and the slot each request goes to. Both user-mode deliverables keep one
// per process and reach the driver only through it: one 136-byte ControlRequest per operation,
// zeroed first, carrying only the operation's own fields, of which only its own are read back.
//
//   DeviceSet set;
//   if (set.OpenDevices(GUID_DEVINTERFACE_RUVOKELM_CONTROL) > 0) {
//     set.SelectDevice(0);                 // device index 0: the device accepted last
//     ULONG frames = set.GetBufferSize();  // 0 when the request failed
//   }
//
// Accepted devices fill slots 0 to Count()-1 in enumeration order; device index k is slot
// Count()-1-k, and an index outside 0..Count()-1 is slot Count()-1. The set holds no lock: a
// caller that selects a device and then sends must not be interleaved with another selection.
// Every operation but PostNotifyWait waits for its answer; none throws.
#pragma once

#include <array>

#include "control_request.h"
#include "mixer_settings.h"
#include "notify_block.h"
#include "windows.h"

namespace ruvo::devicelink {

inline constexpr int kMaxDevices = 8;
// PostNotifyWait's answer, without a request, when the set has no current slot.
inline constexpr DWORD kNoCurrentDevice = 779;

class DeviceSet {
 public:
  DeviceSet();
  ~DeviceSet();  // CloseDevices
  DeviceSet(const DeviceSet&) = delete;
  DeviceSet& operator=(const DeviceSet&) = delete;

  // Enumerates the present interfaces of the class, opens each for overlapped I/O and keeps those
  // whose driver answers the version query with 1 and 1; answers the count. A set that holds
  // devices already answers its count and enumerates nothing.
  int OpenDevices(const GUID& interfaceClass);
  void SelectDevice(int index);
  // Closes every handle; the set is empty and enumerates again at the next OpenDevices.
  void CloseDevices();

  int Count() const { return count_; }
  int Current() const { return current_; }
  // The handle in a slot; INVALID_HANDLE_VALUE for a slot without a device.
  HANDLE Handle(int slot) const;

  // The ASIO driver's operations. Results read back from a failed request are what was sent
  // (mostly 0).
  ULONG IsAsioRunning();  // non-zero: an ASIO client streams
  // Maps (true) or unmaps the ASIO client's status block; the address and handle the driver
  // answers are kept (AsioStatusAddress, AsioStatusHandle) and sent with the next call.
  bool MapAsioStatus(bool map);
  // Allocates (bytes > 0) or releases the shared ASIO buffer, keyed by the status mapping's
  // handle; the driver writes the buffer's address into `region`. Releasing also drops the
  // status mapping.
  bool AllocAsioBuffer(ULONG bytes, ULONG64& region);
  // A channel's ring inside the shared buffer (address 0 detaches it); direction 1 input, 0 output.
  bool SetChannelBuffer(ULONG direction, ULONG channel, ULONG64 address);
  // Channel masks of the selected device (bit i: channel i), started or stopped; answers the
  // record's enable field as the driver left it (0 once it took the request).
  ULONG StartChannels(ULONG outMask, ULONG inMask, bool start);
  bool SetDeviceRate(ULONG rate);
  // Queues a notification wait with the block's OVERLAPPED (its record is zeroed and filled
  // here; the OVERLAPPED is the caller's). Answers the last error after the call,
  // ERROR_IO_PENDING when queued, or kNoCurrentDevice without a call.
  DWORD PostNotifyWait(NotifyBlock& block);

  ULONG64 AsioStatusAddress() const { return asioStatusAddress_; }
  ULONG64 AsioStatusHandle() const { return asioStatusHandle_; }
  // Forgets the status block's address (before mapping anew, after unmapping).
  void ClearAsioStatusAddress() { asioStatusAddress_ = 0; }

  // Operations of both deliverables.
  bool GetSettings(MixerSettings& settings);  // the driver copies its settings into `settings`
  bool SetSettings(const MixerSettings& settings);
  bool SetBufferSize(ULONG frames);
  ULONG GetBufferSize();  // frames
  // Maps (true) or unmaps the panel's status block. Sends what the variables hold (0 for a null
  // one); on success a non-zero answer is stored into them, on failure both are set to 0.
  bool MapPanelStatus(bool map, ULONG64* handle, ULONG64* address);

 private:
  bool Send(ControlRequest& request);

  std::array<HANDLE, kMaxDevices> handles_;
  int count_ = 0;
  int current_ = 0;
  ULONG64 asioStatusAddress_ = 0;
  ULONG64 asioStatusHandle_ = 0;
};

}  // namespace ruvo::devicelink
