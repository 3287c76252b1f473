#include "usb_capture.h"

#include <cstring>
#include <pcap/pcap.h>

namespace ruvo::usb {

namespace {

constexpr int kLinkTypeUsbLinuxMmapped = 220;
constexpr int kSnapLength = 1 << 20;
constexpr size_t kHeaderBytes = 64;
constexpr size_t kIsoDescriptorBytes = 16;

// Multi-byte fields of the usbmon header are in the capturing host's byte order; this writer
// always produces little-endian records, as an x86 host would.
template <class T>
void Put(std::vector<uint8_t>& out, size_t offset, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    out[offset + i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
  }
}

void PutHeader(std::vector<uint8_t>& out, const CaptureEvent& e, uint32_t capturedData) {
  Put<uint64_t>(out, 0, e.requestId);
  out[8] = static_cast<uint8_t>(e.type);
  out[9] = static_cast<uint8_t>(e.transfer);
  out[10] = e.endpoint;
  out[11] = e.deviceAddress;
  Put<uint16_t>(out, 12, e.bus);
  out[14] = e.setup ? 0 : '-';                                          // setup packet present
  out[15] = capturedData != 0 ? 0 : ((e.endpoint & 0x80) ? '<' : '>');  // data present
  Put<int64_t>(out, 16, static_cast<int64_t>(e.timeNs / 1000000000u));
  Put<int32_t>(out, 24, static_cast<int32_t>(e.timeNs % 1000000000u / 1000u));
  Put<int32_t>(out, 28, e.status);
  Put<uint32_t>(out, 32, e.requestLength);
  Put<uint32_t>(out, 36, capturedData);
  if (e.setup) {
    std::memcpy(&out[40], e.setup->data(), 8);
  } else if (e.transfer == CaptureTransfer::kIsochronous) {
    Put<int32_t>(out, 40, e.isoErrorCount);
    Put<int32_t>(out, 44, static_cast<int32_t>(e.isoPackets.size()));
  }
  Put<int32_t>(out, 48, e.interval);
  Put<int32_t>(out, 52, e.startFrame);
  Put<uint32_t>(out, 56, 0);  // transfer flags
  Put<uint32_t>(out, 60, static_cast<uint32_t>(e.isoPackets.size()));
}

}  // namespace

struct UsbCapture::Handles {
  pcap_t* pcap = nullptr;
  pcap_dumper_t* dumper = nullptr;
  ~Handles() {
    if (dumper) {
      pcap_dump_close(dumper);
    }
    if (pcap) {
      pcap_close(pcap);
    }
  }
};

UsbCapture::UsbCapture(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}
UsbCapture::~UsbCapture() = default;

std::unique_ptr<UsbCapture> UsbCapture::Create(const std::filesystem::path& file, std::string* error) {
  auto handles = std::make_unique<Handles>();
  handles->pcap = pcap_open_dead(kLinkTypeUsbLinuxMmapped, kSnapLength);
  if (!handles->pcap) {
    *error = "cannot set up a pcap writer";
    return nullptr;
  }
  handles->dumper = pcap_dump_open(handles->pcap, file.c_str());
  if (!handles->dumper) {
    *error = "cannot create capture file " + file.string() + ": " + pcap_geterr(handles->pcap) +
             " (check that the folder exists and is writable)";
    return nullptr;
  }
  return std::unique_ptr<UsbCapture>(new UsbCapture(std::move(handles)));
}

void UsbCapture::Write(const CaptureEvent& event) {
  const auto dataBytes = static_cast<uint32_t>(event.data.size());
  const size_t descriptors = event.isoPackets.size() * kIsoDescriptorBytes;
  record_.assign(kHeaderBytes + descriptors + dataBytes, 0);
  PutHeader(record_, event, dataBytes);
  size_t at = kHeaderBytes;
  for (const auto& packet : event.isoPackets) {
    Put<int32_t>(record_, at, packet.status);
    Put<uint32_t>(record_, at + 4, packet.offset);
    Put<uint32_t>(record_, at + 8, packet.length);
    at += kIsoDescriptorBytes;
  }
  if (dataBytes != 0) {
    std::memcpy(&record_[at], event.data.data(), dataBytes);
  }

  pcap_pkthdr header{};
  header.ts.tv_sec = static_cast<time_t>(event.timeNs / 1000000000u);
  header.ts.tv_usec = static_cast<suseconds_t>(event.timeNs % 1000000000u / 1000u);
  header.caplen = static_cast<bpf_u_int32>(record_.size());
  header.len = header.caplen;
  pcap_dump(reinterpret_cast<u_char*>(handles_->dumper), &header, record_.data());
}

void UsbCapture::Flush() { pcap_dump_flush(handles_->dumper); }

}  // namespace ruvo::usb
