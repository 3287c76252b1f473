// Standard and class requests on endpoint 0.
#include <gtest/gtest.h>

#include "device_host.h"

namespace ruvo::device {
namespace {

using testing::Host;
using testing::kDeviceIn;
using testing::kDeviceOut;
using testing::kEndpointIn;
using testing::kEndpointOut;
using testing::kInterfaceIn;

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override { host.Enumerate(); }
  RuvoDevice device;
  Host host{device};
};

TEST_F(ControlTest, EnumerationSetsAddressConfigurationAndAlternates) {
  const UsbState usb = device.Usb();
  EXPECT_EQ(usb.address, 5);
  EXPECT_EQ(usb.configuration, 1);
  EXPECT_EQ(host.In(kDeviceIn, usb::kGetConfiguration, 0, 0, 1), std::vector<uint8_t>{1});

  EXPECT_TRUE(host.SelectAlternate(kPlaybackInterface, 1).completed());
  EXPECT_TRUE(host.SelectAlternate(kCaptureInterface, 1).completed());
  EXPECT_EQ(host.In(kInterfaceIn, usb::kGetInterface, 0, kCaptureInterface, 1), std::vector<uint8_t>{1});
  EXPECT_FALSE(host.SelectAlternate(kPlaybackInterface, 2).completed());
  EXPECT_FALSE(host.SelectAlternate(kControlInterface, 1).completed());
  EXPECT_FALSE(host.SelectAlternate(kInterfaceCount, 0).completed());

  // Leaving the configuration drops every alternate setting back to 0.
  host.Out(kDeviceOut, usb::kSetConfiguration, 0, 0, {});
  EXPECT_EQ(device.Usb().alternate[kPlaybackInterface], 0);
  EXPECT_FALSE(host.Out(kDeviceOut, usb::kSetConfiguration, 2, 0, {}).completed());
}

TEST_F(ControlTest, UnconfiguredDeviceStallsInterfaceRequests) {
  RuvoDevice fresh;
  Host h{fresh};
  EXPECT_FALSE(h.SelectAlternate(kPlaybackInterface, 1).completed());
  EXPECT_FALSE(h.SetRate(96000).completed());
  h.In(usb::kClassInterfaceIn, uac2::kRequestCur, ControlValue(uac2::kCsSamFreq), EntityIndex(kClockSourceId), 4);
  EXPECT_FALSE(h.last.completed());
}

TEST_F(ControlTest, EndpointHaltIsSetClearedAndReported) {
  const auto status = [&] {
    return Host::FromLittleEndian(host.In(kEndpointIn, usb::kGetStatus, 0, kFeedbackEndpoint, 2));
  };
  EXPECT_EQ(status(), 0u);
  EXPECT_TRUE(host.Out(kEndpointOut, usb::kSetFeature, usb::kFeatureEndpointHalt, kFeedbackEndpoint, {}).completed());
  EXPECT_EQ(status(), 1u);
  EXPECT_TRUE(host.Out(kEndpointOut, usb::kClearFeature, usb::kFeatureEndpointHalt, kFeedbackEndpoint, {}).completed());
  EXPECT_EQ(status(), 0u);
  const uint8_t noSuchEndpoint = 0x83;
  EXPECT_FALSE(host.Out(kEndpointOut, usb::kClearFeature, usb::kFeatureEndpointHalt, noSuchEndpoint, {}).completed());
  EXPECT_EQ(Host::FromLittleEndian(host.In(kDeviceIn, usb::kGetStatus, 0, 0, 2)), 1u);  // self-powered
}

TEST_F(ControlTest, SamplingFrequencyRangeListsTheSixRates) {
  // Hosts read the number of subranges first, then the whole block.
  const uint16_t value = ControlValue(uac2::kCsSamFreq);
  const uint16_t index = EntityIndex(kClockSourceId);
  const auto count = host.In(usb::kClassInterfaceIn, uac2::kRequestRange, value, index, 2);
  ASSERT_EQ(count.size(), 2u);
  EXPECT_EQ(count[0] | count[1] << 8, 6);
  const auto range = host.In(usb::kClassInterfaceIn, uac2::kRequestRange, value, index, 2 + 6 * 12);
  ASSERT_EQ(range.size(), 2u + 6u * 12u);
  for (size_t i = 0; i < kSupportedRates.size(); ++i) {
    const auto at = range.begin() + static_cast<long>(2 + 12 * i);
    const uint32_t min = Host::FromLittleEndian({at, at + 4});
    const uint32_t max = Host::FromLittleEndian({at + 4, at + 8});
    const uint32_t res = Host::FromLittleEndian({at + 8, at + 12});
    EXPECT_EQ(min, kSupportedRates[i]);
    EXPECT_EQ(max, kSupportedRates[i]);
    EXPECT_EQ(res, 0u);
  }
}

TEST_F(ControlTest, SetCurChangesTheRateForEverySupportedRate) {
  for (uint32_t rate : kSupportedRates) {
    SCOPED_TRACE(rate);
    ASSERT_TRUE(host.SetRate(rate).completed());
    EXPECT_EQ(host.GetRate(), rate);
    const DeviceCounters c = device.Counters();
    EXPECT_EQ(c.currentRate, rate);
    EXPECT_DOUBLE_EQ(c.deviceRateHz, rate);
  }
}

TEST_F(ControlTest, UnsupportedRateStallsAndKeepsTheRate) {
  ASSERT_TRUE(host.SetRate(96000).completed());
  for (uint32_t rate : {0u, 22050u, 32000u, 48001u, 384000u}) {
    SCOPED_TRACE(rate);
    EXPECT_FALSE(host.SetRate(rate).completed());
    EXPECT_EQ(host.GetRate(), 96000u);
  }
  // A data stage of the wrong size is refused too.
  EXPECT_FALSE(host.Out(usb::kClassInterfaceOut, uac2::kRequestCur, ControlValue(uac2::kCsSamFreq),
                        EntityIndex(kClockSourceId), {0x80, 0xBB})
                   .completed());
  EXPECT_EQ(device.Counters().currentRate, 96000u);
}

TEST_F(ControlTest, ClockIsReportedValid) {
  EXPECT_EQ(host.In(usb::kClassInterfaceIn, uac2::kRequestCur, ControlValue(uac2::kCsClockValid),
                    EntityIndex(kClockSourceId), 1),
            std::vector<uint8_t>{1});
}

TEST_F(ControlTest, FeatureUnitMuteAndVolumePerChannel) {
  for (uint8_t unit : {kPlaybackFeatureUnitId, kCaptureFeatureUnitId}) {
    SCOPED_TRACE(int{unit});
    for (uint8_t ch = 1; ch <= 6; ++ch) {
      const auto volume = static_cast<int16_t>(-256 * ch - unit);
      ASSERT_TRUE(host.SetVolume(unit, ch, volume).completed());
      ASSERT_TRUE(host.SetMute(unit, ch, ch % 2 == 0).completed());
    }
    for (uint8_t ch = 1; ch <= 6; ++ch) {
      EXPECT_EQ(device.Volume(unit, ch - 1u), -256 * ch - unit);
      EXPECT_EQ(device.Mute(unit, ch - 1u), ch % 2 == 0);
      const auto cur =
          host.In(usb::kClassInterfaceIn, uac2::kRequestCur, ControlValue(uac2::kFuVolume, ch), EntityIndex(unit), 2);
      EXPECT_EQ(static_cast<int16_t>(Host::FromLittleEndian(cur)), -256 * ch - unit);
    }
  }
  // The master channel carries no controls.
  EXPECT_FALSE(host.SetMute(kPlaybackFeatureUnitId, 0, true).completed());
  EXPECT_FALSE(host.SetVolume(kCaptureFeatureUnitId, 7, 0).completed());
}

TEST_F(ControlTest, VolumeRangeReachesBelowMinus60dBAndOutOfRangeValuesAreLimited) {
  const auto range = host.In(usb::kClassInterfaceIn, uac2::kRequestRange, ControlValue(uac2::kFuVolume, 1),
                             EntityIndex(kPlaybackFeatureUnitId), 8);
  ASSERT_EQ(range.size(), 8u);
  const auto field = [&](size_t at) { return static_cast<int16_t>(range[at] | range[at + 1] << 8); };
  EXPECT_EQ(field(0), 1);          // one subrange
  EXPECT_LE(field(2), -60 * 256);  // minimum
  EXPECT_EQ(field(4), 0);          // maximum: 0 dB
  EXPECT_GT(field(6), 0);          // resolution
  host.SetVolume(kPlaybackFeatureUnitId, 1, static_cast<int16_t>(uac2::kVolumeSilence + 1));
  EXPECT_EQ(device.Volume(kPlaybackFeatureUnitId, 0), field(2));
  host.SetVolume(kPlaybackFeatureUnitId, 1, 0x0600);
  EXPECT_EQ(device.Volume(kPlaybackFeatureUnitId, 0), 0);
}

TEST_F(ControlTest, VendorCommandIsAcceptedOnlyBehindBothGuardBytes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool accepted;
  };
  const Case cases[] = {
      {"guarded", {kCommandGuard1, kCommandGuard2, kCmdLoopbackVirtual}, true},
      {"no guard", {kCmdLoopbackVirtual}, false},
      {"first guard only", {kCommandGuard1, kCmdLoopbackVirtual}, false},
      {"second guard only", {kCommandGuard2, kCmdLoopbackVirtual}, false},
      {"guards swapped", {kCommandGuard2, kCommandGuard1, kCmdLoopbackVirtual}, false},
      {"stray byte between", {kCommandGuard1, 0x00, kCommandGuard2, kCmdLoopbackVirtual}, false},
      {"restarted sequence", {kCommandGuard1, kCommandGuard1, kCommandGuard2, kCmdLoopbackVirtual}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuvoDevice fresh;
    Host h{fresh};
    h.Enumerate();
    for (uint8_t b : c.bytes)
      ASSERT_TRUE(h.CommandByte(b).completed());
    EXPECT_EQ(fresh.Monitor().loopback == LoopbackSource::Virtual, c.accepted);
    EXPECT_EQ(fresh.Commands().size(), c.accepted ? 1u : 0u);
  }
}

TEST_F(ControlTest, CommandsOfASettingsApplyAreReadInOrder) {
  // The four commands a settings apply sends: record on, monitor output off, 37 dB, virtual.
  host.Command(kCmdMonitorRecordOn);
  host.Command(kCmdMonitorOutputOff);
  host.Command(37);
  host.Command(kCmdLoopbackVirtual);
  MonitorState m = device.Monitor();
  EXPECT_TRUE(m.record);
  EXPECT_FALSE(m.toOutput);
  EXPECT_EQ(m.attenuationDb, 37);
  EXPECT_EQ(m.loopback, LoopbackSource::Virtual);

  // Attenuation values that look like command codes are still attenuations in that position,
  // and values above 110 dB are limited.
  for (uint8_t value : {uint8_t{1}, uint8_t{kCmdLoopbackVirtual}, uint8_t{0}, uint8_t{200}}) {
    host.Command(kCmdMonitorOutputOn);
    host.Command(value);
    EXPECT_EQ(device.Monitor().attenuationDb, std::min<uint8_t>(value, 110)) << int{value};
    EXPECT_EQ(device.Monitor().loopback, LoopbackSource::Virtual);
  }

  const auto log = device.Commands();
  ASSERT_EQ(log.size(), 12u);
  EXPECT_EQ(log[0].kind, CommandKind::MonitorRecordOn);
  EXPECT_EQ(log[1].kind, CommandKind::MonitorOutputOff);
  EXPECT_EQ(log[2].kind, CommandKind::MonitorAttenuation);
  EXPECT_EQ(log[2].value, 37);
  EXPECT_EQ(log[3].kind, CommandKind::LoopbackVirtual);
  EXPECT_EQ(log[5].kind, CommandKind::MonitorAttenuation);
  EXPECT_EQ(log[5].byte, 1);
}

TEST_F(ControlTest, ResetCommandRestoresTheMixerButNotTheUsbState) {
  host.SelectAlternate(kPlaybackInterface, 1);
  host.SetRate(96000);
  host.SetMute(kPlaybackFeatureUnitId, 2, true);
  host.Command(kCmdMonitorRecordOn);
  host.Command(kCmdLoopbackVirtual);
  host.Command(kCmdReset);
  EXPECT_EQ(device.Commands().back().kind, CommandKind::Reset);
  EXPECT_FALSE(device.Mute(kPlaybackFeatureUnitId, 1));
  EXPECT_FALSE(device.Monitor().record);
  EXPECT_EQ(device.Monitor().loopback, LoopbackSource::Hardware);
  EXPECT_EQ(device.Usb().alternate[kPlaybackInterface], 1);
  EXPECT_EQ(host.GetRate(), 96000u);
}

TEST_F(ControlTest, StallFilterRefusesChosenRequestsWithoutEffect) {
  // A device that refuses its clock request, and one byte of the vendor command port.
  device.SetStallFilter([](const SetupPacket& s) {
    const bool clock = s.wIndex == EntityIndex(kClockSourceId);
    const bool command = s.wValue == ControlValue(kCsVendorCommand) && s.wIndex == EntityIndex(kPlaybackFeatureUnitId);
    return s.bmRequestType == usb::kClassInterfaceOut && (clock || command);
  });
  EXPECT_FALSE(host.SetRate(96000).completed());
  EXPECT_EQ(host.GetRate(), 48000u);  // reading still works
  EXPECT_FALSE(host.CommandByte(kCommandGuard1).completed());
  EXPECT_TRUE(host.SetMute(kPlaybackFeatureUnitId, 1, true).completed());
  device.SetStallFilter({});
  EXPECT_TRUE(host.SetRate(96000).completed());
  EXPECT_EQ(device.Counters().controlStalls, 2u);
}

TEST_F(ControlTest, RequestsAreCountedAndLogged) {
  const DeviceCounters before = device.Counters();
  host.SetRate(44100);
  host.SetRate(12345);
  const DeviceCounters after = device.Counters();
  EXPECT_EQ(after.controlRequests - before.controlRequests, 2u);
  EXPECT_EQ(after.controlStalls - before.controlStalls, 1u);
  EXPECT_EQ(after.classRequests - before.classRequests, 2u);
  const auto log = device.ControlLog();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2].setup.wIndex, EntityIndex(kClockSourceId));
  EXPECT_EQ(log[log.size() - 2].status, ControlStatus::Completed);
  EXPECT_EQ(log[log.size() - 2].data, (std::vector<uint8_t>{0x44, 0xAC, 0x00, 0x00}));  // 44100 as sent
  EXPECT_EQ(log.back().status, ControlStatus::Stall);
  EXPECT_TRUE(log.back().data.empty()) << "a refused request took no data";
}

}  // namespace
}  // namespace ruvo::device
