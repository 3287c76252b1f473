// A short session recorded by the bus and decoded by tshark: the descriptors, the SET CUR of the sampling
// frequency and isochronous packets of the sizes that travelled.
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <unistd.h>

#include "bus_fixture.h"

using namespace busfix;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> CommandLines(const std::string& command) {
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return lines;
  }
  std::string output;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
    output.append(buffer, n);
  }
  pclose(pipe);
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

TEST_F(BusTest, CaptureShowsSetCurAndIsochronousPacketSizes) {
  ASSERT_EQ(std::system("command -v tshark >/dev/null 2>&1"), 0) << "tshark is missing: run ./ruvo setup";
  const auto file = std::filesystem::temp_directory_path() / ("ruvo-hcd-" + std::to_string(getpid()) + ".pcap");
  std::string error;
  ASSERT_TRUE(bus_->StartCapture(file, &error)) << error;
  ASSERT_EQ(usbfn::Configure(dev_), STATUS_SUCCESS);
  USBD_STATUS usbd = 0;
  ASSERT_EQ(usbfn::SetSampleRate(dev_, 44100, &usbd), STATUS_SUCCESS);
  AlignToMicroframe();
  usbfn::IsoTransfer* capture = SubmitCapture(8);
  usbfn::IsoTransfer* playback = NewIso(8, 8 * ruvo::device::kDataMaxPacket);
  const std::vector<ULONG> sizes = {90, 108, 90, 108, 90, 108, 90, 90};
  usbfn::BuildIso(playback, &dev_->playbackPipe, FALSE, sizes.data(), 0, TRUE);
  ASSERT_EQ(usbfn::SubmitIso(dev_, playback), STATUS_PENDING);
  Advance(1ms);
  ASSERT_EQ(capture->completions, 1);
  ASSERT_EQ(playback->completions, 1);
  bus_->StopCapture();

  const auto setCur =
      CommandLines("tshark -r " + file.string() +
                   " -Y 'usb.bmRequestType == 0x21' -T fields -E separator=';'"
                   " -e usb.urb_type -e usb.setup.bRequest -e usb.setup.wValue -e usb.setup.wIndex -e usb.setup.wLength"
                   " -e usb.data_fragment 2>/dev/null");
  ASSERT_EQ(setCur.size(), 1u) << [&] {
    std::string all;
    for (const auto& line : CommandLines("tshark -r " + file.string() +
                                         " -T fields -E separator=';' -e usb.urb_type -e usb.transfer_type"
                                         " -e usb.bmRequestType -e usb.setup.bRequest -e _ws.col.Info 2>&1")) {
      all += line + "\n";
    }
    return all;
  }();
  EXPECT_EQ(setCur[0], "'S';1;0x0100;256;4;44ac0000") << "SET CUR, sampling frequency of clock 1: 44100";

  const auto iso = CommandLines("tshark -r " + file.string() +
                                " -Y 'usb.transfer_type == 0x00' -T fields -E separator=';'"
                                " -e usb.urb_type -e usb.endpoint_address -e usb.iso.iso_len 2>/dev/null");
  // The descriptor reads of the enumeration and of the function driver decode as the device's.
  const auto device =
      CommandLines("tshark -r " + file.string() +
                   " -Y usb.idVendor -T fields -E separator=';' -e usb.idVendor -e usb.idProduct 2>/dev/null");
  const auto config = CommandLines("tshark -r " + file.string() +
                                   " -Y 'usb.bNumInterfaces && usb.bEndpointAddress' -T fields -E separator=';'"
                                   " -e usb.wTotalLength -e usb.bNumInterfaces -e usb.bEndpointAddress"
                                   " -e usb.wMaxPacketSize 2>/dev/null");
  std::filesystem::remove(file);
  ASSERT_FALSE(device.empty());
  EXPECT_EQ(device.back(), "0x1209;0x4b52");
  ASSERT_FALSE(config.empty());
  EXPECT_EQ(config.back(), "286;3;0x01,0x81,0x82;1024,4,1024")
      << "the whole configuration: playback OUT, feedback IN of 4 bytes, capture IN";
  ASSERT_EQ(iso.size(), 4u) << "submission and completion of both requests";
  EXPECT_EQ(iso[0], "'S';0x82;1024,1024,1024,1024,1024,1024,1024,1024");
  EXPECT_EQ(iso[1], "'S';0x01;90,108,90,108,90,108,90,90");
  EXPECT_EQ(iso[2], "'C';0x01;90,108,90,108,90,108,90,90") << "interface 1 runs before interface 2";
  // Capture lengths follow the device's 44.1 kHz clock: five or six frames per microframe.
  ASSERT_EQ(iso[3].substr(0, 9), "'C';0x82;") << iso[3];
  unsigned total = 0;
  std::istringstream lengths(iso[3].substr(9));
  for (std::string value; std::getline(lengths, value, ',');) {
    const unsigned length = static_cast<unsigned>(std::stoul(value));
    EXPECT_TRUE(length == 90 || length == 108) << length;
    total += length;
  }
  EXPECT_EQ(total, capture->urb->UrbIsochronousTransfer.TransferBufferLength);
}

}  // namespace
