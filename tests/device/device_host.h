// A small host for the device tests: control requests by name and enumeration; streaming goes
// through the library's reference host.
#pragma once

#include <cstdint>
#include <vector>

#include "reference_host.h"
#include "ruvo_device.h"

namespace ruvo::device::testing {

constexpr uint8_t kClassOut = 0x21;  // class, interface, host to device
constexpr uint8_t kClassIn = 0xA1;

class Host {
 public:
  explicit Host(RuvoDevice& device) : device_(device) {}

  ControlResult Request(uint8_t type, uint8_t request, uint16_t value, uint16_t index, std::vector<uint8_t>& data) {
    return device_.Control({type, request, value, index, static_cast<uint16_t>(data.size())}, data);
  }
  // IN request; answers the bytes returned, or nothing on a stall (check `last`).
  std::vector<uint8_t> In(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    std::vector<uint8_t> data(length);
    last = Request(type, request, value, index, data);
    data.resize(last.bytes);
    return data;
  }
  ControlResult Out(uint8_t type, uint8_t request, uint16_t value, uint16_t index, std::vector<uint8_t> data) {
    last = Request(type, request, value, index, data);
    return last;
  }

  void Enumerate() {
    Out(0x00, usb::kSetAddress, 5, 0, {});
    Out(0x00, usb::kSetConfiguration, 1, 0, {});
  }
  ControlResult SelectAlternate(uint8_t interface, uint8_t alternate) {
    return Out(0x01, usb::kSetInterface, alternate, interface, {});
  }
  ControlResult SetRate(uint32_t rate) {
    return Out(kClassOut, uac2::kRequestCur, 0x0100, 0x0100, LittleEndian(rate, 4));
  }
  uint32_t GetRate() { return FromLittleEndian(In(kClassIn, uac2::kRequestCur, 0x0100, 0x0100, 4)); }
  ControlResult SetMute(uint8_t unit, uint8_t channel, bool muted) {
    return Out(kClassOut, uac2::kRequestCur, static_cast<uint16_t>(0x0100 | channel), static_cast<uint16_t>(unit << 8),
               {static_cast<uint8_t>(muted ? 1 : 0)});
  }
  ControlResult SetVolume(uint8_t unit, uint8_t channel, int16_t volume) {
    return Out(kClassOut, uac2::kRequestCur, static_cast<uint16_t>(0x0200 | channel), static_cast<uint16_t>(unit << 8),
               LittleEndian(static_cast<uint16_t>(volume), 2));
  }
  ControlResult CommandByte(uint8_t byte) { return Out(kClassOut, uac2::kRequestCur, 0x2000, 0x0300, {byte}); }
  // One device command as the driver sends it: both guard bytes, then the command byte.
  void Command(uint8_t byte) {
    CommandByte(kCommandGuard1);
    CommandByte(kCommandGuard2);
    CommandByte(byte);
  }

  static std::vector<uint8_t> LittleEndian(uint32_t value, size_t bytes) {
    std::vector<uint8_t> out(bytes);
    for (size_t i = 0; i < bytes; ++i)
      out[i] = static_cast<uint8_t>(value >> (8 * i));
    return out;
  }
  static uint32_t FromLittleEndian(const std::vector<uint8_t>& bytes) {
    uint32_t value = 0;
    for (size_t i = 0; i < bytes.size() && i < 4; ++i)
      value |= uint32_t{bytes[i]} << (8 * i);
    return value;
  }

  ControlResult last;

 private:
  RuvoDevice& device_;
};

using StreamingHost = ReferenceHost;

}  // namespace ruvo::device::testing
