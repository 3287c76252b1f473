// The descriptors as a host reads them over endpoint 0, walked byte by byte.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>

#include "device_host.h"

namespace ruvo::device {
namespace {

using testing::Host;
using testing::kDeviceIn;

// Reads a little-endian 16-bit field whose low byte is at `at`; the caller must keep at + 1 in
// range. Bytes 0x00, 0x02 give 0x0200.
uint16_t U16(const std::vector<uint8_t>& d, size_t at) { return static_cast<uint16_t>(d[at] | d[at + 1] << 8); }
// Four bytes from `at`, little-endian, built from two 16-bit reads.
uint32_t U32(const std::vector<uint8_t>& d, size_t at) { return U16(d, at) | uint32_t{U16(d, at + 2)} << 16; }

// The fields of an endpoint descriptor at offsets 2, 3, 4–5 and 6. Walk sets
// classDescriptorFollows when a class-specific endpoint descriptor appears while this is the
// current interface's last endpoint.
struct Endpoint {
  uint8_t address, attributes;
  uint16_t maxPacket;
  uint8_t interval;
  bool classDescriptorFollows = false;
};
// Bytes 2 to 7 of an interface descriptor, in order. Walk attaches the endpoints and
// class-specific descriptors that follow it, up to the next interface descriptor.
struct Interface {
  uint8_t number, alternate, numEndpoints, cls, subclass, protocol;
  std::vector<Endpoint> endpoints;
  std::vector<std::vector<uint8_t>> classSpecific;  // CS_INTERFACE descriptors inside it
};

// Splits the configuration into descriptors, checking that every length is sane and that
// they tile wTotalLength exactly.
struct ParsedConfiguration {
  // Every descriptor in order, including the configuration, association and class-specific ones.
  // interfaces keeps only the interface descriptors, with what Walk attached to them.
  std::vector<std::vector<uint8_t>> all;
  std::vector<Interface> interfaces;
};

// Steps through the buffer by each descriptor's first byte (bLength) and dispatches on the second
// (bDescriptorType).
ParsedConfiguration Walk(const std::vector<uint8_t>& config) {
  ParsedConfiguration parsed;
  size_t at = 0;
  while (at < config.size()) {
    const uint8_t length = config[at];
    EXPECT_GE(length, 2u) << "at offset " << at;
    // A length of 0 would never advance `at`, and one that runs past the end would read out of
    // range. Both stop the walk after recording a failure.
    if (length < 2 || at + length > config.size()) {
      ADD_FAILURE() << "descriptor at " << at << " overruns the configuration";
      break;
    }
    std::vector<uint8_t> d(config.begin() + static_cast<long>(at), config.begin() + static_cast<long>(at + length));
    if (d[1] == usb::kDescInterface) {
      EXPECT_EQ(length, 9);
      parsed.interfaces.push_back({d[2], d[3], d[4], d[5], d[6], d[7], {}, {}});
    } else if (d[1] == usb::kDescEndpoint) {
      EXPECT_EQ(length, 7);
      // An endpoint before any interface is only reported here; it is not attached anywhere.
      EXPECT_FALSE(parsed.interfaces.empty());
      if (!parsed.interfaces.empty())
        parsed.interfaces.back().endpoints.push_back({d[2], d[3], U16(d, 4), d[6]});
    } else if (d[1] == uac2::kCsEndpoint) {
      EXPECT_EQ(length, 8);
      EXPECT_EQ(d[2], uac2::kEpGeneral);
      // With no current interface or endpoint, the class endpoint descriptor stays only in `all`.
      if (!parsed.interfaces.empty() && !parsed.interfaces.back().endpoints.empty()) {
        parsed.interfaces.back().endpoints.back().classDescriptorFollows = true;
      }
    } else if (d[1] == uac2::kCsInterface && !parsed.interfaces.empty()) {
      // Class-specific interface descriptors that come before the first interface are kept only in
      // `all`.
      parsed.interfaces.back().classSpecific.push_back(d);
    }
    parsed.all.push_back(std::move(d));
    at += length;
  }
  // A clean walk ends exactly at the end. After a break `at` falls short, so this fails as well.
  EXPECT_EQ(at, config.size());
  return parsed;
}

class DescriptorTest : public ::testing::Test {
 protected:
  // The descriptor type goes in the high byte of wValue and the index in the low byte, with the
  // language ID in wIndex. The result holds only the bytes the device actually returned.
  std::vector<uint8_t> Read(uint8_t type, uint8_t index, uint16_t length, uint16_t language = 0) {
    return host.In(kDeviceIn, usb::kGetDescriptor, static_cast<uint16_t>(type << 8 | index), language, length);
  }
  // Reads the way a host does: first the 9-byte header, to learn wTotalLength at offset 2, then
  // the whole configuration at that length.
  std::vector<uint8_t> Configuration() {
    const auto head = Read(usb::kDescConfiguration, 0, 9);
    EXPECT_EQ(head.size(), 9u);
    return Read(usb::kDescConfiguration, 0, U16(head, 2));
  }
  // With no match, this records a failure and returns a shared static Interface with zero fields
  // and no endpoints, so the assertions after it fail instead of crashing.
  const Interface& Find(const ParsedConfiguration& p, uint8_t number, uint8_t alternate) {
    for (const auto& i : p.interfaces) {
      if (i.number == number && i.alternate == alternate)
        return i;
    }
    ADD_FAILURE() << "no interface " << int{number} << " alternate " << int{alternate};
    static Interface none{};
    return none;
  }

  // Host holds a reference to device, and members initialise in declaration order, so device must
  // stay declared first.
  RuvoDevice device;
  Host host{device};
};

TEST_F(DescriptorTest, DeviceDescriptorAnnouncesAHighSpeedCompositeWithOneConfiguration) {
  // Asks for 64 bytes but expects 18, so the device must cut the answer to the descriptor's own
  // length.
  const auto d = Read(usb::kDescDevice, 0, 64);
  ASSERT_EQ(d.size(), 18u);
  EXPECT_EQ(d[0], 18);
  EXPECT_EQ(d[1], usb::kDescDevice);
  // bcdUSB 2.00.
  EXPECT_EQ(U16(d, 2), 0x0200);
  EXPECT_EQ(d[4], 0xEF);  // interface association: miscellaneous / common / IAD
  EXPECT_EQ(d[5], 0x02);
  EXPECT_EQ(d[6], 0x01);
  // bMaxPacketSize0: endpoint 0 takes 64-byte packets.
  EXPECT_EQ(d[7], 64);
  EXPECT_EQ(U16(d, 8), kVendorId);
  EXPECT_EQ(U16(d, 10), kProductId);
  // String indexes for the manufacturer and the product; the Strings test reads them back.
  EXPECT_EQ(d[14], kStringManufacturer);
  EXPECT_EQ(d[15], kStringProduct);
  // bNumConfigurations.
  EXPECT_EQ(d[17], 1);
  // A short read returns only what was asked for (the driver reads 18, hosts often 8 first).
  EXPECT_EQ(Read(usb::kDescDevice, 0, 8).size(), 8u);
}

TEST_F(DescriptorTest, ConfigurationTilesItsTotalLengthAndStartsWithTheAssociation) {
  const auto config = Configuration();
  // At least the 9-byte configuration descriptor and the 8-byte interface association.
  ASSERT_GE(config.size(), 9u + 8u);
  EXPECT_EQ(U16(config, 2), config.size());
  const auto parsed = Walk(config);
  const auto& c = parsed.all[0];
  EXPECT_EQ(c[1], usb::kDescConfiguration);
  EXPECT_EQ(c[4], kInterfaceCount);
  EXPECT_EQ(c[5], 1);  // bConfigurationValue
  // Bit 7 of bmAttributes must be set under USB 2.0.
  EXPECT_EQ(c[7] & 0x80, 0x80);

  // The association must come directly after the configuration descriptor, as the second
  // descriptor Walk found.
  const auto& iad = parsed.all[1];
  ASSERT_EQ(iad.size(), 8u);
  EXPECT_EQ(iad[1], usb::kDescInterfaceAssociation);
  EXPECT_EQ(iad[2], kControlInterface);  // first interface
  // The association spans every interface, from the first one.
  EXPECT_EQ(iad[3], kInterfaceCount);
  EXPECT_EQ(iad[4], uac2::kClassAudio);
  EXPECT_EQ(iad[6], uac2::kProtocolV2);
}

TEST_F(DescriptorTest, InterfacesAlternatesAndEndpoints) {
  const auto parsed = Walk(Configuration());
  ASSERT_EQ(parsed.interfaces.size(), 5u);  // 0/0, 1/0, 1/1, 2/0, 2/1
  for (const auto& i : parsed.interfaces) {
    // The declared bNumEndpoints must match the endpoint descriptors actually found under the
    // interface.
    EXPECT_EQ(i.numEndpoints, i.endpoints.size()) << "interface " << int{i.number} << "/" << int{i.alternate};
    EXPECT_EQ(i.cls, uac2::kClassAudio);
    EXPECT_EQ(i.protocol, uac2::kProtocolV2);
  }
  EXPECT_EQ(Find(parsed, kControlInterface, 0).subclass, uac2::kSubclassControl);
  // The idle alternates of both streaming interfaces carry no endpoints.
  EXPECT_EQ(Find(parsed, kPlaybackInterface, 0).numEndpoints, 0);
  EXPECT_EQ(Find(parsed, kCaptureInterface, 0).numEndpoints, 0);

  const auto& playback = Find(parsed, kPlaybackInterface, 1);
  EXPECT_EQ(playback.subclass, uac2::kSubclassStreaming);
  ASSERT_EQ(playback.endpoints.size(), 2u);
  const Endpoint& out = playback.endpoints[0];
  EXPECT_EQ(out.address, kPlaybackEndpoint);
  EXPECT_EQ(out.attributes, usb::kIsoAsyncData);
  // The low 11 bits of wMaxPacketSize are the packet size; bits 11–12 count extra transactions per
  // microframe. 192000 / 8000 = 24 frames per microframe, and one more covers drift, hence 25.
  EXPECT_GE(out.maxPacket & 0x7FF, 25u * kFrameBytes);  // 192 kHz plus drift fits
  EXPECT_EQ(out.interval, 1);
  // The data endpoint must be followed by its class-specific endpoint descriptor.
  EXPECT_TRUE(out.classDescriptorFollows);
  const Endpoint& feedback = playback.endpoints[1];
  EXPECT_EQ(feedback.address, kFeedbackEndpoint);
  EXPECT_EQ(feedback.attributes, usb::kIsoFeedback);
  EXPECT_EQ(feedback.maxPacket, kFeedbackMaxPacket);
  // The high-speed range for an isochronous bInterval.
  EXPECT_GE(feedback.interval, 1);
  EXPECT_LE(feedback.interval, 16);

  const auto& capture = Find(parsed, kCaptureInterface, 1);
  ASSERT_EQ(capture.endpoints.size(), 1u);
  EXPECT_EQ(capture.endpoints[0].address, kCaptureEndpoint);
  EXPECT_EQ(capture.endpoints[0].attributes, usb::kIsoAsyncData);
  EXPECT_EQ(capture.endpoints[0].maxPacket, kDataMaxPacket);
  EXPECT_TRUE(capture.endpoints[0].classDescriptorFollows);
}

TEST_F(DescriptorTest, AudioControlEntities) {
  const auto parsed = Walk(Configuration());
  const auto& ac = Find(parsed, kControlInterface, 0);
  ASSERT_FALSE(ac.classSpecific.empty());
  const auto& header = ac.classSpecific[0];
  ASSERT_EQ(header.size(), 9u);
  EXPECT_EQ(header[2], uac2::kAcHeader);
  // bcdADC 2.00.
  EXPECT_EQ(U16(header, 3), 0x0200);
  size_t classTotal = 0;
  for (const auto& d : ac.classSpecific)
    classTotal += d.size();
  // The header's wTotalLength covers every class-specific descriptor of the interface, the header
  // included.
  EXPECT_EQ(U16(header, 6), classTotal);

  std::map<uint8_t, std::vector<uint8_t>> entities;  // by entity ID
  // Keyed by the entity ID at offset 3. A duplicate ID overwrites an entry and leaves fewer than
  // seven.
  for (size_t i = 1; i < ac.classSpecific.size(); ++i)
    entities[ac.classSpecific[i][3]] = ac.classSpecific[i];
  // The clock source, four terminals and two feature units.
  ASSERT_EQ(entities.size(), 7u);

  // operator[] inserts an empty vector for a missing ID, and the size check below then fails.
  const auto& clock = entities[kClockSourceId];
  ASSERT_EQ(clock.size(), 8u);
  EXPECT_EQ(clock[2], uac2::kAcClockSource);
  EXPECT_EQ(clock[4] & 0x03, 0x03);  // internal, programmable
  EXPECT_EQ(clock[5] & 0x03, 0x03);  // sampling frequency: read/write

  struct TerminalCase {
    uint8_t id;
    uint8_t subtype;
    uint16_t type;
    uint8_t source;
  };
  for (const TerminalCase& t :
       {TerminalCase{kPlaybackInputTerminalId, uac2::kAcInputTerminal, uac2::kTerminalUsbStreaming, 0},
        TerminalCase{kPlaybackOutputTerminalId, uac2::kAcOutputTerminal, uac2::kTerminalLineConnector,
                     kPlaybackFeatureUnitId},
        TerminalCase{kCaptureInputTerminalId, uac2::kAcInputTerminal, uac2::kTerminalLineConnector, 0},
        TerminalCase{kCaptureOutputTerminalId, uac2::kAcOutputTerminal, uac2::kTerminalUsbStreaming,
                     kCaptureFeatureUnitId}}) {
    const auto& d = entities[t.id];
    SCOPED_TRACE("terminal " + std::to_string(t.id));
    // In this layout an input terminal is 17 bytes and an output terminal 12.
    ASSERT_EQ(d.size(), t.subtype == uac2::kAcInputTerminal ? 17u : 12u);
    EXPECT_EQ(d[2], t.subtype);
    EXPECT_EQ(U16(d, 4), t.type);
    if (t.subtype == uac2::kAcInputTerminal) {
      // An input terminal names its clock at offset 7 and its channel count at 8. An output
      // terminal names its source entity at 7 and its clock at 8.
      EXPECT_EQ(d[7], kClockSourceId);
      EXPECT_EQ(d[8], kChannels);
    } else {
      EXPECT_EQ(d[7], t.source);
      EXPECT_EQ(d[8], kClockSourceId);
    }
  }

  for (auto [id, source] : {std::pair<uint8_t, uint8_t>{kPlaybackFeatureUnitId, kPlaybackInputTerminalId},
                            {kCaptureFeatureUnitId, kCaptureInputTerminalId}}) {
    const auto& fu = entities[id];
    SCOPED_TRACE("feature unit " + std::to_string(id));
    // Six leading bytes and seven 4-byte control bitmaps, one for the master and one for each of
    // the six channels.
    ASSERT_EQ(fu.size(), 6u + 4u * 7u);
    EXPECT_EQ(fu[2], uac2::kAcFeatureUnit);
    EXPECT_EQ(fu[4], source);
    for (uint32_t ch = 1; ch <= 6; ++ch) {
      // Channel ch's bitmap starts at 5 + 4·ch: the master at 5, channel 1 at 9 and channel 6 at
      // 29. In each 2-bit pair, 0x3 means the host can read and write that control.
      const uint32_t controls = U32(fu, 5 + 4 * ch);
      EXPECT_EQ(controls & 0x3, 0x3u) << "mute of channel " << ch;
      EXPECT_EQ((controls >> 2) & 0x3, 0x3u) << "volume of channel " << ch;
    }
  }
}

TEST_F(DescriptorTest, StreamingFormatIsSixChannelsOfThreeByteSamples) {
  const auto parsed = Walk(Configuration());
  for (auto [number, terminal] : {std::pair<uint8_t, uint8_t>{kPlaybackInterface, kPlaybackInputTerminalId},
                                  {kCaptureInterface, kCaptureOutputTerminalId}}) {
    const auto& as = Find(parsed, number, 1);
    SCOPED_TRACE("interface " + std::to_string(number));
    // The AS general descriptor, then the format type descriptor.
    ASSERT_EQ(as.classSpecific.size(), 2u);
    const auto& general = as.classSpecific[0];
    ASSERT_EQ(general.size(), 16u);
    EXPECT_EQ(general[2], uac2::kAsGeneral);
    // bTerminalLink ties the stream to its terminal: USB streaming in for playback, out for
    // capture.
    EXPECT_EQ(general[3], terminal);
    EXPECT_EQ(general[5], uac2::kFormatTypeI);
    EXPECT_EQ(U32(general, 6), uac2::kFormatPcm);
    EXPECT_EQ(general[10], kChannels);  // channels
    const auto& format = as.classSpecific[1];
    ASSERT_EQ(format.size(), 6u);
    EXPECT_EQ(format[2], uac2::kAsFormatType);
    EXPECT_EQ(format[4], kSubslotBytes);
    EXPECT_EQ(format[5], 24);  // bit resolution
  }
}

// Keeps the low byte of each 16-bit code unit after the 2-byte header, so it only fits ASCII text;
// an odd trailing byte is skipped.
std::string Decode(const std::vector<uint8_t>& d) {
  std::string text;
  for (size_t i = 2; i + 1 < d.size(); i += 2)
    text.push_back(static_cast<char>(d[i]));
  return text;
}

TEST_F(DescriptorTest, Strings) {
  // String 0 lists language IDs: a 2-byte header and one 16-bit ID, 0x0409 (English, United
  // States).
  const auto languages = Read(usb::kDescString, 0, 255);
  ASSERT_EQ(languages.size(), 4u);
  EXPECT_EQ(U16(languages, 2), 0x0409);
  // The driver reads the length byte first, then the whole string, with language ID 0.
  const auto head = Read(usb::kDescString, kStringProduct, 1, 0);
  ASSERT_EQ(head.size(), 1u);
  const auto product = Read(usb::kDescString, kStringProduct, head[0], 0);
  EXPECT_EQ(product.size(), head[0]);
  EXPECT_EQ(product[1], usb::kDescString);
  EXPECT_EQ(Decode(product), kProductName);
  EXPECT_EQ(Decode(Read(usb::kDescString, kStringManufacturer, 255, 0x0409)), kManufacturerName);
  // The device has no string 9, so it stalls instead of completing.
  Read(usb::kDescString, 9, 255);
  EXPECT_FALSE(host.last.completed());
}

TEST(DescriptorVariantTest, DeviceWithoutFeedbackEndpointDropsItFromTheDescriptorsAndTheBus) {
  RuvoDevice device(DeviceOptions{.feedbackEndpoint = false});
  Host host{device};
  const auto head = host.In(kDeviceIn, usb::kGetDescriptor, usb::kDescConfiguration << 8, 0, 9);
  ASSERT_EQ(head.size(), 9u);
  const auto config = host.In(kDeviceIn, usb::kGetDescriptor, usb::kDescConfiguration << 8, 0, U16(head, 2));
  // Exactly one 7-byte endpoint descriptor fewer than the full configuration.
  EXPECT_EQ(config.size(), ConfigurationDescriptor().size() - 7);
  const auto parsed = Walk(config);
  bool found = false;
  for (const auto& i : parsed.interfaces) {
    if (i.number != kPlaybackInterface || i.alternate != 1)
      continue;
    found = true;
    EXPECT_EQ(i.numEndpoints, 1);
    ASSERT_EQ(i.endpoints.size(), 1u);
    EXPECT_EQ(i.endpoints[0].address, kPlaybackEndpoint);
  }
  EXPECT_TRUE(found);

  host.Enumerate();
  host.SelectAlternate(kPlaybackInterface, 1);
  std::array<uint8_t, 4> fb{};
  // The alternate is selected, but the feedback endpoint is refused while the playback data still
  // goes through.
  EXPECT_EQ(device.ProduceIn(kFeedbackEndpoint, fb).status, IsoStatus::NotActive);
  std::vector<uint8_t> out(108);
  EXPECT_EQ(device.DeliverOut(kPlaybackEndpoint, out).status, IsoStatus::Ok);
}

TEST(DescriptorVariantTest, DeviceWithoutPlaybackEndpointKeepsAnEmptyAlternateAndNoPlaybackEndpoints) {
  // Without a playback endpoint there is nothing to pace, so feedbackEndpoint makes no difference.
  const std::vector<uint8_t> full = ConfigurationDescriptor();
  for (const bool feedback : {true, false}) {
    SCOPED_TRACE(feedback ? "feedbackEndpoint on" : "feedbackEndpoint off");
    RuvoDevice device(DeviceOptions{.feedbackEndpoint = feedback, .playbackEndpoint = false});
    Host host{device};
    const auto head = host.In(kDeviceIn, usb::kGetDescriptor, usb::kDescConfiguration << 8, 0, 9);
    ASSERT_EQ(head.size(), 9u);
    const auto config = host.In(kDeviceIn, usb::kGetDescriptor, usb::kDescConfiguration << 8, 0, U16(head, 2));
    ASSERT_EQ(config.size(), U16(head, 2));
    // The data endpoint (7), its class endpoint descriptor (8) and the feedback endpoint (7).
    EXPECT_EQ(config.size(), full.size() - 22);
    EXPECT_EQ(config[4], kInterfaceCount);
    const auto parsed = Walk(config);

    std::vector<std::pair<uint8_t, uint8_t>> settings;
    for (const auto& i : parsed.interfaces) {
      settings.emplace_back(i.number, i.alternate);
      EXPECT_EQ(i.numEndpoints, i.endpoints.size()) << "interface " << int{i.number} << "/" << int{i.alternate};
      for (const auto& e : i.endpoints) {
        EXPECT_NE(e.address, kPlaybackEndpoint);
        EXPECT_NE(e.address, kFeedbackEndpoint);
      }
    }
    const std::vector<std::pair<uint8_t, uint8_t>> expected = {{0, 0}, {1, 0}, {1, 1}, {2, 0}, {2, 1}};
    EXPECT_EQ(settings, expected);
    int endpointDescriptors = 0;
    for (const auto& d : parsed.all)
      endpointDescriptors += d[1] == usb::kDescEndpoint ? 1 : 0;
    // Only the capture data endpoint is left.
    EXPECT_EQ(endpointDescriptors, 1);

    bool found = false;
    for (const auto& i : parsed.interfaces) {
      if (i.number == kPlaybackInterface && i.alternate == 1) {
        found = true;
        EXPECT_EQ(i.numEndpoints, 0);
        EXPECT_EQ(i.classSpecific.size(), 2u);  // AS general and format type stay
      }
      if (i.number == kCaptureInterface && i.alternate == 1) {
        ASSERT_EQ(i.endpoints.size(), 1u);
        EXPECT_EQ(i.endpoints[0].address, kCaptureEndpoint);
        EXPECT_TRUE(i.endpoints[0].classDescriptorFollows);
      }
    }
    EXPECT_TRUE(found);
  }
}

TEST_F(DescriptorTest, HighSpeedOnlyDeviceStallsTheQualifier) {
  // Type 0x06 is the device qualifier. A device that is only high speed has none, so the request
  // must stall.
  Read(0x06, 0, 10);
  EXPECT_FALSE(host.last.completed());
}

}  // namespace
}  // namespace ruvo::device
