// Endpoint 0: the standard requests of the USB 2.0 framework and the UAC2 class requests of the
// clock source, the two feature units and the vendor command control.
#include <algorithm>
#include <cstring>

#include "descriptors.h"
#include "ruvo_device.h"

namespace ruvo::device {
namespace {

bool IsIn(const SetupPacket& s) { return (s.bmRequestType & usb::kDirIn) != 0; }
uint8_t Recipient(const SetupPacket& s) { return s.bmRequestType & usb::kRecipientMask; }
uint8_t Type(const SetupPacket& s) { return s.bmRequestType & usb::kTypeMask; }
uint8_t HighByte(uint16_t v) { return static_cast<uint8_t>(v >> 8); }
uint8_t LowByte(uint16_t v) { return static_cast<uint8_t>(v); }

// IN data stage: as much of `bytes` as the host asked for and has room for.
ControlResult Reply(std::span<uint8_t> data, uint16_t wLength, std::span<const uint8_t> bytes) {
  const size_t n = std::min({bytes.size(), static_cast<size_t>(wLength), data.size()});
  std::copy_n(bytes.begin(), n, data.begin());
  return ControlResult::Done(static_cast<uint32_t>(n));
}

template <size_t N>
ControlResult ReplyLe(std::span<uint8_t> data, uint16_t wLength, uint64_t value) {
  std::array<uint8_t, N> bytes{};
  for (size_t i = 0; i < N; ++i)
    bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return Reply(data, wLength, bytes);
}

// OUT data stage of exactly `size` bytes, little-endian.
bool ReadLe(const SetupPacket& s, std::span<const uint8_t> data, size_t size, uint32_t& value) {
  if (s.wLength != size || data.size() < size)
    return false;
  value = 0;
  for (size_t i = 0; i < size; ++i)
    value |= uint32_t{data[i]} << (8 * i);
  return true;
}

}  // namespace

ControlResult RuvoDevice::Control(const SetupPacket& setup, std::span<uint8_t> data) {
  std::lock_guard guard(lock_);
  ++counters_.controlRequests;
  const bool refused = stallFilter_ && stallFilter_(setup);
  const ControlResult result = refused ? ControlResult::Stalled() : Dispatch(setup, data);
  if (!result.completed())
    ++counters_.controlStalls;
  if (controlLog_.size() == kControlLogCapacity)
    controlLog_.pop_front();
  // A request the device refused took no data; an IN request's data is what it answered.
  const size_t logged =
      !result.completed() ? 0 : std::min<size_t>(IsIn(setup) ? result.bytes : setup.wLength, data.size());
  controlLog_.push_back({setup, result.status, result.bytes, clock_.NowNs(), {data.begin(), data.begin() + logged}});
  return result;
}

ControlResult RuvoDevice::Dispatch(const SetupPacket& setup, std::span<uint8_t> data) {
  if (Type(setup) == usb::kTypeStandard)
    return Standard(setup, data);
  if (Type(setup) == usb::kTypeClass && Recipient(setup) == usb::kRecipientInterface) {
    ++counters_.classRequests;
    return ClassInterface(setup, data);
  }
  return ControlResult::Stalled();  // vendor requests, class requests to endpoints
}

// --- standard requests ----------------------------------------------------------------------

ControlResult RuvoDevice::Standard(const SetupPacket& setup, std::span<uint8_t> data) {
  const uint8_t recipient = Recipient(setup);
  switch (setup.bRequest) {
    case usb::kGetStatus:
      return IsIn(setup) ? GetStatus(setup, data) : ControlResult::Stalled();
    case usb::kClearFeature:
    case usb::kSetFeature:
      if (IsIn(setup) || recipient != usb::kRecipientEndpoint)
        return ControlResult::Stalled();
      return EndpointFeature(setup, setup.bRequest == usb::kSetFeature);
    case usb::kSetAddress:
      if (setup.bmRequestType != 0x00 || setup.wValue > 127 || usb_.configuration != 0) {
        return ControlResult::Stalled();
      }
      usb_.address = static_cast<uint8_t>(setup.wValue);
      return ControlResult::Done(0);
    case usb::kGetDescriptor:
      if (setup.bmRequestType != (usb::kDirIn | usb::kRecipientDevice))
        return ControlResult::Stalled();
      return GetDescriptor(setup, data);
    case usb::kGetConfiguration:
      if (setup.bmRequestType != (usb::kDirIn | usb::kRecipientDevice))
        return ControlResult::Stalled();
      return ReplyLe<1>(data, setup.wLength, usb_.configuration);
    case usb::kSetConfiguration:
      if (setup.bmRequestType != 0x00)
        return ControlResult::Stalled();
      return SetConfiguration(setup.wValue);
    case usb::kGetInterface:
      if (setup.bmRequestType != (usb::kDirIn | usb::kRecipientInterface) || usb_.configuration == 0 ||
          setup.wIndex >= kInterfaceCount) {
        return ControlResult::Stalled();
      }
      return ReplyLe<1>(data, setup.wLength, usb_.alternate[setup.wIndex]);
    case usb::kSetInterface:
      if (setup.bmRequestType != usb::kRecipientInterface)
        return ControlResult::Stalled();
      return SetInterface(setup.wIndex, setup.wValue);
    default:
      return ControlResult::Stalled();  // SET_DESCRIPTOR, SYNCH_FRAME, unknown
  }
}

ControlResult RuvoDevice::GetDescriptor(const SetupPacket& setup, std::span<uint8_t> data) {
  const uint8_t type = HighByte(setup.wValue);
  const uint8_t index = LowByte(setup.wValue);
  if (type == usb::kDescDevice && index == 0)
    return Reply(data, setup.wLength, DeviceDescriptor());
  if (type == usb::kDescConfiguration && index == 0) {
    return Reply(data, setup.wLength, ConfigurationDescriptor(options_));
  }
  if (type == usb::kDescString) {
    // Every language ID reads the same (US English) strings.
    if (auto text = StringDescriptor(index, options_))
      return Reply(data, setup.wLength, *text);
  }
  // Device qualifier and other-speed configuration: this emulation runs at high speed only.
  return ControlResult::Stalled();
}

ControlResult RuvoDevice::GetStatus(const SetupPacket& setup, std::span<uint8_t> data) {
  if (setup.wValue != 0 || setup.wLength != 2)
    return ControlResult::Stalled();
  switch (Recipient(setup)) {
    case usb::kRecipientDevice:
      return ReplyLe<2>(data, setup.wLength, 0x0001);  // self-powered
    case usb::kRecipientInterface:
      if (usb_.configuration == 0 || setup.wIndex >= kInterfaceCount)
        return ControlResult::Stalled();
      return ReplyLe<2>(data, setup.wLength, 0);
    case usb::kRecipientEndpoint: {
      const uint8_t endpoint = LowByte(setup.wIndex);
      if ((endpoint & 0x7F) == 0)
        return ReplyLe<2>(data, setup.wLength, 0);
      if (usb_.configuration == 0 || !EndpointExists(endpoint))
        return ControlResult::Stalled();
      const size_t slot = endpoint == kPlaybackEndpoint ? 0 : endpoint == kFeedbackEndpoint ? 1 : 2;
      return ReplyLe<2>(data, setup.wLength, halted_[slot] ? 1 : 0);
    }
    default:
      return ControlResult::Stalled();
  }
}

ControlResult RuvoDevice::EndpointFeature(const SetupPacket& setup, bool set) {
  const uint8_t endpoint = LowByte(setup.wIndex);
  if (setup.wValue != usb::kFeatureEndpointHalt || setup.wLength != 0)
    return ControlResult::Stalled();
  if ((endpoint & 0x7F) == 0)
    return ControlResult::Done(0);
  if (usb_.configuration == 0 || !EndpointExists(endpoint))
    return ControlResult::Stalled();
  const size_t slot = endpoint == kPlaybackEndpoint ? 0 : endpoint == kFeedbackEndpoint ? 1 : 2;
  halted_[slot] = set;
  return ControlResult::Done(0);
}

ControlResult RuvoDevice::SetConfiguration(uint16_t value) {
  if (value > 1)
    return ControlResult::Stalled();
  usb_.configuration = static_cast<uint8_t>(value);
  usb_.alternate = {};
  halted_ = {};
  StopStreams();
  return ControlResult::Done(0);
}

ControlResult RuvoDevice::SetInterface(uint16_t interface, uint16_t alternate) {
  if (usb_.configuration == 0 || interface >= kInterfaceCount)
    return ControlResult::Stalled();
  const uint16_t alternates = interface == kControlInterface ? 1 : 2;
  if (alternate >= alternates)
    return ControlResult::Stalled();
  usb_.alternate[interface] = static_cast<uint8_t>(alternate);
  // Selecting a setting, even the current one, restarts its endpoints.
  if (interface == kPlaybackInterface) {
    halted_[0] = halted_[1] = false;
    // Without a playback endpoint nothing can fill the buffer: leave it idle rather than
    // count the silence as underruns.
    if (alternate == 1 && options_.HasPlaybackEndpoint()) {
      playback_.Start();
    } else {
      playback_.Stop();
    }
  } else if (interface == kCaptureInterface) {
    halted_[2] = false;
    capture_.Clear();
    captureActive_ = alternate == 1;
  }
  return ControlResult::Done(0);
}

// --- audio class requests -------------------------------------------------------------------

ControlResult RuvoDevice::ClassInterface(const SetupPacket& setup, std::span<uint8_t> data) {
  if (usb_.configuration == 0 || LowByte(setup.wIndex) != kControlInterface)
    return ControlResult::Stalled();
  const uint8_t entity = HighByte(setup.wIndex);
  if (entity == kClockSourceId)
    return ClockSource(setup, data);
  if (entity == kPlaybackFeatureUnitId && HighByte(setup.wValue) == kCsVendorCommand) {
    return VendorCommand(setup, data);
  }
  if (entity == kPlaybackFeatureUnitId || entity == kCaptureFeatureUnitId) {
    return FeatureUnitRequest(setup, data);
  }
  return ControlResult::Stalled();
}

ControlResult RuvoDevice::ClockSource(const SetupPacket& setup, std::span<uint8_t> data) {
  const uint8_t selector = HighByte(setup.wValue);
  if (LowByte(setup.wValue) != 0)
    return ControlResult::Stalled();
  if (selector == uac2::kCsClockValid) {
    if (!IsIn(setup) || setup.bRequest != uac2::kRequestCur)
      return ControlResult::Stalled();
    return ReplyLe<1>(data, setup.wLength, 1);
  }
  if (selector != uac2::kCsSamFreq)
    return ControlResult::Stalled();
  if (setup.bRequest == uac2::kRequestRange) {
    if (!IsIn(setup))
      return ControlResult::Stalled();
    // wNumSubRanges, then one (min, max, res) triple per discrete rate.
    std::array<uint8_t, 2 + 12 * kSupportedRates.size()> bytes{};
    bytes[0] = static_cast<uint8_t>(kSupportedRates.size());
    for (size_t i = 0; i < kSupportedRates.size(); ++i) {
      const uint32_t triple[3] = {kSupportedRates[i], kSupportedRates[i], 0};
      for (size_t k = 0; k < 3; ++k) {
        for (size_t b = 0; b < 4; ++b) {
          bytes[2 + 12 * i + 4 * k + b] = static_cast<uint8_t>(triple[k] >> (8 * b));
        }
      }
    }
    return Reply(data, setup.wLength, bytes);
  }
  if (setup.bRequest != uac2::kRequestCur)
    return ControlResult::Stalled();
  if (IsIn(setup))
    return ReplyLe<4>(data, setup.wLength, clock_.NominalRate());
  uint32_t rate = 0;
  if (!ReadLe(setup, data, 4, rate))
    return ControlResult::Stalled();
  if (std::find(kSupportedRates.begin(), kSupportedRates.end(), rate) == kSupportedRates.end()) {
    return ControlResult::Stalled();
  }
  SetRate(rate);
  return ControlResult::Done(4);
}

ControlResult RuvoDevice::FeatureUnitRequest(const SetupPacket& setup, std::span<uint8_t> data) {
  FeatureUnit* unit = Unit(HighByte(setup.wIndex));
  const uint8_t selector = HighByte(setup.wValue);
  const uint8_t channel = LowByte(setup.wValue);
  // Only channels 1..6 carry controls; the master channel has none.
  if (unit == nullptr || channel < 1 || channel > kChannels)
    return ControlResult::Stalled();
  const uint32_t c = channel - 1u;
  if (selector == uac2::kFuMute) {
    if (setup.bRequest != uac2::kRequestCur)
      return ControlResult::Stalled();
    if (IsIn(setup))
      return ReplyLe<1>(data, setup.wLength, unit->mute(c) ? 1 : 0);
    uint32_t value = 0;
    if (!ReadLe(setup, data, 1, value))
      return ControlResult::Stalled();
    unit->SetMute(c, value != 0);
    return ControlResult::Done(1);
  }
  if (selector == uac2::kFuVolume) {
    if (setup.bRequest == uac2::kRequestRange) {
      if (!IsIn(setup))
        return ControlResult::Stalled();
      const uint64_t range = 1u | (uint64_t{static_cast<uint16_t>(kVolumeMin)} << 16) |
                             (uint64_t{static_cast<uint16_t>(kVolumeMax)} << 32) |
                             (uint64_t{static_cast<uint16_t>(kVolumeResolution)} << 48);
      return ReplyLe<8>(data, setup.wLength, range);
    }
    if (setup.bRequest != uac2::kRequestCur)
      return ControlResult::Stalled();
    if (IsIn(setup))
      return ReplyLe<2>(data, setup.wLength, static_cast<uint16_t>(unit->volume(c)));
    uint32_t value = 0;
    if (!ReadLe(setup, data, 2, value))
      return ControlResult::Stalled();
    unit->SetVolume(c, static_cast<int16_t>(static_cast<uint16_t>(value)));
    return ControlResult::Done(2);
  }
  return ControlResult::Stalled();
}

ControlResult RuvoDevice::VendorCommand(const SetupPacket& setup, std::span<uint8_t> data) {
  if (LowByte(setup.wValue) != 0 || setup.bRequest != uac2::kRequestCur)
    return ControlResult::Stalled();
  if (IsIn(setup))
    return ReplyLe<1>(data, setup.wLength, commandPort_.lastCommandByte());
  uint32_t byte = 0;
  if (!ReadLe(setup, data, 1, byte))
    return ControlResult::Stalled();
  if (auto command = commandPort_.Write(static_cast<uint8_t>(byte), clock_.NowNs())) {
    commandLog_.Add(*command);
    ApplyCommand(*command);
  }
  return ControlResult::Done(1);
}

}  // namespace ruvo::device
