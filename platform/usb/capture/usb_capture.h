// A traffic capture of the emulated USB bus in the Linux usbmon format (pcap link type
// USB_LINUX_MMAPPED), which tshark and Wireshark decode: control setup packets, class requests,
// isochronous packet descriptors and payloads.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ruvo::usb {

enum class CaptureTransfer : uint8_t { kIsochronous = 0, kInterrupt = 1, kControl = 2, kBulk = 3 };

struct CaptureIsoPacket {
  int32_t status;   // 0 or a negative errno value, as usbmon reports it
  uint32_t offset;  // within the transfer buffer
  uint32_t length;  // bytes transferred (IN: received, OUT: sent)
};

// One event of a request's life: its submission ('S') or its completion ('C').
struct CaptureEvent {
  uint64_t requestId = 0;  // the same for the submission and the completion of one request
  char type = 'S';
  CaptureTransfer transfer = CaptureTransfer::kControl;
  uint8_t endpoint = 0;  // bit 7 set for IN
  uint8_t deviceAddress = 1;
  uint16_t bus = 1;
  std::optional<std::array<uint8_t, 8>> setup;  // control submissions only
  uint64_t timeNs = 0;                          // machine time
  int32_t status = 0;                           // 0 or a negative errno value
  uint32_t requestLength = 0;                   // the request's buffer length
  std::span<const uint8_t> data;                // what travels with this event
  int32_t interval = 0;                         // microframes between packets (isochronous)
  int32_t startFrame = 0;
  std::vector<CaptureIsoPacket> isoPackets;
  int32_t isoErrorCount = 0;
};

class UsbCapture {
 public:
  // Opens `file` for writing; nullptr and a message in `error` when it cannot be created.
  static std::unique_ptr<UsbCapture> Create(const std::filesystem::path& file, std::string* error);
  ~UsbCapture();
  UsbCapture(const UsbCapture&) = delete;
  UsbCapture& operator=(const UsbCapture&) = delete;

  void Write(const CaptureEvent& event);
  void Flush();

 private:
  struct Handles;
  explicit UsbCapture(std::unique_ptr<Handles> handles);
  std::unique_ptr<Handles> handles_;
  std::vector<uint8_t> record_;
};

}  // namespace ruvo::usb
