// A small host for the device tests: control requests by name and enumeration; streaming goes
// through the library's reference host.
#pragma once

#include <cstdint>
#include <vector>

#include "reference_host.h"
#include "ruvo_device.h"

namespace ruvo::device::testing {

// bmRequestType of the standard requests the tests send: recipient and direction.
constexpr uint8_t kDeviceOut = usb::kTypeStandard | usb::kRecipientDevice;
constexpr uint8_t kDeviceIn = usb::kDirIn | usb::kTypeStandard | usb::kRecipientDevice;
constexpr uint8_t kInterfaceOut = usb::kTypeStandard | usb::kRecipientInterface;
constexpr uint8_t kInterfaceIn = usb::kDirIn | usb::kTypeStandard | usb::kRecipientInterface;
constexpr uint8_t kEndpointOut = usb::kTypeStandard | usb::kRecipientEndpoint;
constexpr uint8_t kEndpointIn = usb::kDirIn | usb::kTypeStandard | usb::kRecipientEndpoint;

// Wraps RuvoDevice::Control for the tests. In and Out keep each result in `last`, and the named
// helpers build the standard and audio-class requests the driver sends.
class Host {
 public:
  explicit Host(RuvoDevice& device) : device_(device) {}

  ControlResult Request(uint8_t type, uint8_t request, uint16_t value, uint16_t index, std::vector<uint8_t>& data) {
    // wLength comes from data.size(), so the buffer's size caps what the device can return or
    // read.
    return device_.Control({type, request, value, index, static_cast<uint16_t>(data.size())}, data);
  }
  // IN request; answers the bytes returned, or nothing on a stall (check `last`).
  std::vector<uint8_t> In(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    std::vector<uint8_t> data(length);
    last = Request(type, request, value, index, data);
    // Cut to the bytes the device actually transferred, so a short answer comes back short.
    data.resize(last.bytes);
    return data;
  }
  // data is taken by value so callers can pass temporaries, since Request needs a non-const
  // lvalue.
  ControlResult Out(uint8_t type, uint8_t request, uint16_t value, uint16_t index, std::vector<uint8_t> data) {
    last = Request(type, request, value, index, data);
    return last;
  }

  // SET_ADDRESS, then SET_CONFIGURATION with value 1, the bConfigurationValue the configuration
  // descriptor reports.
  void Enumerate() {
    Out(kDeviceOut, usb::kSetAddress, 5, 0, {});
    Out(kDeviceOut, usb::kSetConfiguration, 1, 0, {});
  }
  ControlResult SelectAlternate(uint8_t interface, uint8_t alternate) {
    // For SET_INTERFACE, wValue carries the alternate and wIndex the interface number.
    return Out(kInterfaceOut, usb::kSetInterface, alternate, interface, {});
  }
  ControlResult SetRate(uint32_t rate) {
    // The sampling frequency goes to the clock source as a 4-byte little-endian CUR value.
    return Out(usb::kClassInterfaceOut, uac2::kRequestCur, ControlValue(uac2::kCsSamFreq), EntityIndex(kClockSourceId),
               LittleEndian(rate, 4));
  }
  uint32_t GetRate() {
    return FromLittleEndian(
        In(usb::kClassInterfaceIn, uac2::kRequestCur, ControlValue(uac2::kCsSamFreq), EntityIndex(kClockSourceId), 4));
  }
  ControlResult SetMute(uint8_t unit, uint8_t channel, bool muted) {
    return Out(usb::kClassInterfaceOut, uac2::kRequestCur, ControlValue(uac2::kFuMute, channel), EntityIndex(unit),
               {static_cast<uint8_t>(muted ? 1 : 0)});
  }
  ControlResult SetVolume(uint8_t unit, uint8_t channel, int16_t volume) {
    // The signed volume is sent as its 16-bit two's-complement bits.
    return Out(usb::kClassInterfaceOut, uac2::kRequestCur, ControlValue(uac2::kFuVolume, channel), EntityIndex(unit),
               LittleEndian(static_cast<uint16_t>(volume), 2));
  }
  ControlResult CommandByte(uint8_t byte) {
    return Out(usb::kClassInterfaceOut, uac2::kRequestCur, ControlValue(kCsVendorCommand),
               EntityIndex(kPlaybackFeatureUnitId), {byte});
  }
  // One device command as the driver sends it: both guard bytes, then the command byte.
  void Command(uint8_t byte) {
    CommandByte(kCommandGuard1);
    CommandByte(kCommandGuard2);
    CommandByte(byte);
  }

  // LittleEndian(48000, 4) gives 0x80, 0xBB, 0x00, 0x00.
  static std::vector<uint8_t> LittleEndian(uint32_t value, size_t bytes) {
    std::vector<uint8_t> out(bytes);
    for (size_t i = 0; i < bytes; ++i)
      out[i] = static_cast<uint8_t>(value >> (8 * i));
    return out;
  }
  static uint32_t FromLittleEndian(const std::vector<uint8_t>& bytes) {
    uint32_t value = 0;
    // Uses at most four bytes; a short answer gives only the bytes present, and an empty one gives
    // 0.
    for (size_t i = 0; i < bytes.size() && i < 4; ++i)
      value |= uint32_t{bytes[i]} << (8 * i);
    return value;
  }

  // Set by In and Out, but not by Request called directly.
  ControlResult last;

 private:
  // The Host only refers to the device, so the device must outlive it.
  RuvoDevice& device_;
};

using StreamingHost = ReferenceHost;

}  // namespace ruvo::device::testing
