// The bus capture decoded by a standard analyser: tshark must see the class request's setup
// packet and the isochronous packet descriptors as written.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "usb_capture.h"

using namespace ruvo::usb;

namespace {

std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    return output;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    output.append(buffer, n);
  }
  pclose(pipe);
  return output;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

TEST(UsbCapture, TsharkDecodesClassRequestAndIsochronousPackets) {
  ASSERT_EQ(std::system("command -v tshark >/dev/null 2>&1"), 0) << "tshark is missing: run ./ruvo setup";
  const auto file = std::filesystem::temp_directory_path() / ("ruvo-capture-" + std::to_string(getpid()) + ".pcap");
  {
    std::string error;
    auto capture = UsbCapture::Create(file, &error);
    ASSERT_TRUE(capture) << error;

    // SET CUR of the sampling frequency of clock source 1 on interface 0: 48000 Hz.
    const std::vector<uint8_t> rate = {0x80, 0xBB, 0x00, 0x00};
    CaptureEvent setCur;
    setCur.requestId = 0x1000;
    setCur.type = 'S';
    setCur.setup = std::array<uint8_t, 8>{0x21, 0x01, 0x00, 0x01, 0x00, 0x01, 0x04, 0x00};
    setCur.requestLength = 4;
    setCur.data = rate;
    setCur.timeNs = 1'000'000;
    capture->Write(setCur);
    CaptureEvent setCurDone = setCur;
    setCurDone.type = 'C';
    setCurDone.setup.reset();
    setCurDone.data = {};
    setCurDone.timeNs = 1'125'000;
    capture->Write(setCurDone);

    // A completed isochronous IN transfer of four packets with uneven sizes.
    std::vector<uint8_t> payload(4 * 1024, 0xAB);
    CaptureEvent iso;
    iso.requestId = 0x2000;
    iso.type = 'C';
    iso.transfer = CaptureTransfer::kIsochronous;
    iso.endpoint = 0x82;
    iso.requestLength = 4096;
    iso.interval = 1;
    iso.timeNs = 2'000'000;
    iso.isoPackets = {{0, 0, 108}, {0, 1024, 108}, {0, 2048, 126}, {-18, 3072, 0}};
    iso.isoErrorCount = 1;
    iso.data = std::span<const uint8_t>(payload.data(), 3072);
    capture->Write(iso);
  }

  const auto fields = Lines(RunCommand("tshark -r " + file.string() +
                                       " -T fields -E separator=';' -e usb.urb_type -e usb.transfer_type"
                                       " -e usb.bmRequestType -e usb.setup.bRequest -e usb.setup.wValue"
                                       " -e usb.setup.wIndex -e usb.setup.wLength -e usb.endpoint_address"
                                       " -e usb.iso.numdesc -e usb.iso.iso_len 2>/dev/null"));
  std::filesystem::remove(file);
  ASSERT_EQ(fields.size(), 3u) << "tshark decoded " << fields.size() << " records";
  EXPECT_EQ(fields[0], "'S';0x02;0x21;1;0x0100;256;4;0x00;0;") << fields[0];  // SET CUR, SAM_FREQ of entity 1
  EXPECT_EQ(fields[1].substr(0, 9), "'C';0x02;") << fields[1];
  // tshark shows the descriptor count twice: from the header union and from the trailer word.
  EXPECT_EQ(fields[2], "'C';0x00;;;;;;0x82;4,4;108,108,126,0") << fields[2];
}
