#include "descriptors.h"

#include <string_view>

#include "uac2.h"

namespace ruvo::device {
namespace {

class ByteWriter {
 public:
  ByteWriter& u8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  ByteWriter& u16(uint16_t v) { return u8(static_cast<uint8_t>(v)).u8(static_cast<uint8_t>(v >> 8)); }
  ByteWriter& u32(uint32_t v) { return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16)); }
  size_t size() const { return bytes_.size(); }
  void patch16(size_t at, uint16_t v) {
    bytes_[at] = static_cast<uint8_t>(v);
    bytes_[at + 1] = static_cast<uint8_t>(v >> 8);
  }
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

void InterfaceDesc(ByteWriter& w, uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t subclass) {
  w.u8(9)
      .u8(usb::kDescInterface)
      .u8(number)
      .u8(alternate)
      .u8(endpoints)
      .u8(uac2::kClassAudio)
      .u8(subclass)
      .u8(uac2::kProtocolV2)
      .u8(0);
}

void EndpointDesc(ByteWriter& w, uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval) {
  w.u8(7).u8(usb::kDescEndpoint).u8(address).u8(attributes).u16(maxPacket).u8(interval);
}

void ClassDataEndpointDesc(ByteWriter& w) {
  // EP_GENERAL: no MaxPacketsOnly, no pitch/overrun/underrun controls, no lock delay.
  w.u8(8).u8(uac2::kCsEndpoint).u8(uac2::kEpGeneral).u8(0).u8(0).u8(0).u16(0);
}

void ClockSourceDesc(ByteWriter& w) {
  // Internal programmable clock; frequency read/write (0b11), validity read-only (0b01 << 2).
  w.u8(8).u8(uac2::kCsInterface).u8(uac2::kAcClockSource).u8(kClockSourceId).u8(0x03).u8(0x07).u8(0).u8(0);
}

void InputTerminalDesc(ByteWriter& w, uint8_t id, uint16_t type) {
  w.u8(17)
      .u8(uac2::kCsInterface)
      .u8(uac2::kAcInputTerminal)
      .u8(id)
      .u16(type)
      .u8(0)
      .u8(kClockSourceId)
      .u8(kChannels)
      .u32(0)
      .u8(0)
      .u16(0)
      .u8(0);
}

void OutputTerminalDesc(ByteWriter& w, uint8_t id, uint16_t type, uint8_t source) {
  w.u8(12)
      .u8(uac2::kCsInterface)
      .u8(uac2::kAcOutputTerminal)
      .u8(id)
      .u16(type)
      .u8(0)
      .u8(source)
      .u8(kClockSourceId)
      .u16(0)
      .u8(0);
}

void FeatureUnitDesc(ByteWriter& w, uint8_t id, uint8_t source) {
  // Master channel: no controls. Channels 1..6: mute and volume, both read/write.
  w.u8(static_cast<uint8_t>(6 + 4 * (kChannels + 1)))
      .u8(uac2::kCsInterface)
      .u8(uac2::kAcFeatureUnit)
      .u8(id)
      .u8(source)
      .u32(0);
  for (uint32_t c = 0; c < kChannels; ++c)
    w.u32(0x0000000F);
  w.u8(0);
}

// `dataEndpoint` 0 leaves alternate 1 without a data endpoint (a device variant); the feedback
// endpoint, when present, follows the data endpoint it paces.
void StreamingInterface(ByteWriter& w, uint8_t number, uint8_t terminal, uint8_t dataEndpoint, bool feedback) {
  const uint8_t endpoints = static_cast<uint8_t>((dataEndpoint != 0 ? 1 : 0) + (feedback ? 1 : 0));
  InterfaceDesc(w, number, 0, 0, uac2::kSubclassStreaming);
  InterfaceDesc(w, number, 1, endpoints, uac2::kSubclassStreaming);
  w.u8(16)
      .u8(uac2::kCsInterface)
      .u8(uac2::kAsGeneral)
      .u8(terminal)
      .u8(0)
      .u8(uac2::kFormatTypeI)
      .u32(uac2::kFormatPcm)
      .u8(kChannels)
      .u32(0)
      .u8(0);
  w.u8(6).u8(uac2::kCsInterface).u8(uac2::kAsFormatType).u8(uac2::kFormatTypeI).u8(kSubslotBytes).u8(24);
  if (dataEndpoint != 0) {
    EndpointDesc(w, dataEndpoint, usb::kIsoAsyncData, kDataMaxPacket, 1);
    ClassDataEndpointDesc(w);
  }
  if (feedback)
    EndpointDesc(w, kFeedbackEndpoint, usb::kIsoFeedback, kFeedbackMaxPacket, kFeedbackInterval);
}

std::vector<uint8_t> Utf16String(std::string_view text) {
  ByteWriter w;
  w.u8(static_cast<uint8_t>(2 + 2 * text.size())).u8(usb::kDescString);
  for (char ch : text)
    w.u16(static_cast<uint8_t>(ch));
  return w.take();
}

}  // namespace

std::vector<uint8_t> DeviceDescriptor() {
  ByteWriter w;
  // Miscellaneous class / common class / interface association: the audio function is
  // described by the interface association in the configuration.
  w.u8(18)
      .u8(usb::kDescDevice)
      .u16(0x0200)
      .u8(0xEF)
      .u8(0x02)
      .u8(0x01)
      .u8(64)
      .u16(kVendorId)
      .u16(kProductId)
      .u16(kDeviceRelease)
      .u8(kStringManufacturer)
      .u8(kStringProduct)
      .u8(kStringSerial)
      .u8(1);
  return w.take();
}

std::vector<uint8_t> ConfigurationDescriptor(const DeviceOptions& options) {
  ByteWriter w;
  // Self-powered, 100 mA from the bus.
  w.u8(9).u8(usb::kDescConfiguration).u16(0).u8(kInterfaceCount).u8(1).u8(0).u8(0xC0).u8(50);
  w.u8(8)
      .u8(usb::kDescInterfaceAssociation)
      .u8(kControlInterface)
      .u8(kInterfaceCount)
      .u8(uac2::kClassAudio)
      .u8(0x00)
      .u8(uac2::kProtocolV2)
      .u8(kStringProduct);

  InterfaceDesc(w, kControlInterface, 0, 0, uac2::kSubclassControl);
  const size_t header = w.size();
  w.u8(9).u8(uac2::kCsInterface).u8(uac2::kAcHeader).u16(0x0200).u8(uac2::kCategoryIoBox).u16(0).u8(0);
  ClockSourceDesc(w);
  InputTerminalDesc(w, kPlaybackInputTerminalId, uac2::kTerminalUsbStreaming);
  FeatureUnitDesc(w, kPlaybackFeatureUnitId, kPlaybackInputTerminalId);
  OutputTerminalDesc(w, kPlaybackOutputTerminalId, uac2::kTerminalLineConnector, kPlaybackFeatureUnitId);
  InputTerminalDesc(w, kCaptureInputTerminalId, uac2::kTerminalLineConnector);
  FeatureUnitDesc(w, kCaptureFeatureUnitId, kCaptureInputTerminalId);
  OutputTerminalDesc(w, kCaptureOutputTerminalId, uac2::kTerminalUsbStreaming, kCaptureFeatureUnitId);
  w.patch16(header + 6, static_cast<uint16_t>(w.size() - header));

  StreamingInterface(w, kPlaybackInterface, kPlaybackInputTerminalId,
                     options.HasPlaybackEndpoint() ? kPlaybackEndpoint : uint8_t{0}, options.HasFeedbackEndpoint());
  StreamingInterface(w, kCaptureInterface, kCaptureOutputTerminalId, kCaptureEndpoint, false);
  w.patch16(2, static_cast<uint16_t>(w.size()));
  return w.take();
}

std::optional<std::vector<uint8_t>> StringDescriptor(uint8_t index, const DeviceOptions& options) {
  switch (index) {
    case kStringLanguages: {
      ByteWriter w;
      w.u8(4).u8(usb::kDescString).u16(0x0409);
      return w.take();
    }
    case kStringManufacturer:
      return Utf16String(kManufacturerName);
    case kStringProduct:
      return Utf16String(kProductName);
    case kStringSerial:
      return Utf16String(options.serialNumber != nullptr ? options.serialNumber : kSerialNumber);
    default:
      return std::nullopt;
  }
}

}  // namespace ruvo::device
