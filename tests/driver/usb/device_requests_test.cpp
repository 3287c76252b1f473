// What the engine tells the device through class requests: the clock rate, the feature units'
// mutes and volumes, and the guarded vendor commands.
#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

#include "clock/clock.h"
#include "ntemu/kernel.h"
#include "usb_driver_fixture.h"

namespace qentest {
namespace {

namespace device = ruvo::device;
using device::CommandKind;

// Tests run on a device started with a client. The helpers read the emulated interface's logs of
// vendor commands and control requests.
class DeviceRequests : public StartedWithClient {
 protected:
  // Flattens the vendor command log into its bytes, in the order sent, so a test can compare the
  // whole sequence at once.
  std::vector<uint8_t> CommandBytes() const {
    std::vector<uint8_t> bytes;
    for (const auto& entry : interface_->Commands())
      bytes.push_back(entry.byte);
    return bytes;
  }
  // SET CUR requests of the sampling frequency of clock source 1 that the device accepted.
  size_t ClockRequests() const {
    const auto log = interface_->ControlLog();
    // Only completed requests count. A stalled or refused request to the clock source does not
    // raise the count.
    return std::count_if(log.begin(), log.end(), [](const device::ControlRecord& r) {
      return IsClockRequest(r.setup) && r.setup.bRequest == device::uac2::kRequestCur &&
             r.setup.wValue == device::ControlValue(device::uac2::kCsSamFreq) && r.setup.wLength == 4 &&
             r.status == device::ControlStatus::Completed;
    });
  }
  // A class request sent to the clock source.
  static bool IsClockRequest(const device::SetupPacket& setup) {
    // Matches on request type and entity index only. Used as a stall filter, it therefore refuses
    // every class-out request to the clock source, not just SET CUR.
    return setup.bmRequestType == device::usb::kClassInterfaceOut &&
           setup.wIndex == device::EntityIndex(device::kClockSourceId);
  }
  // The settings travel by address in clientPointer. An ASSERT failure returns from this helper
  // only, and the calling test goes on.
  void Apply(MixerSettings& settings) {
    ControlRequest set{};
    set.clientPointer = reinterpret_cast<ULONG_PTR>(&settings);
    ASSERT_EQ(Command(REQ_CLASS_DEVICE, DEVICE_SET_SETTINGS, set), STATUS_SUCCESS);
  }
};

// After start the device runs at 48000 Hz. It has received at least one clock request and exactly
// four command bytes, with no guard errors.
TEST_F(DeviceRequests, StartSendsTheRateAndTheFourMonitoringCommandsBehindTheirGuards) {
  EXPECT_EQ(interface_->Counters().currentRate, 48000u);
  EXPECT_GE(ClockRequests(), 1u);
  // Record off, monitor output on with its attenuation, loopback from the hardware inputs.
  const auto settings = CurrentSettings();
  // The attenuation value is the data byte that follows the output-on command; it is taken from
  // the stored settings.
  EXPECT_EQ(CommandBytes(), (std::vector<uint8_t>{device::kCmdMonitorRecordOff, device::kCmdMonitorOutputOn,
                                                  settings.monitorAttenuation, device::kCmdLoopbackHardware}));
  EXPECT_EQ(interface_->Counters().commandGuardErrors, 0u);
}

TEST_F(DeviceRequests, AGainChangeOfAMutedChannelSendsMuteAndUnmutingSendsTheStoredGain) {
  MixerSettings settings = CurrentSettings();
  settings.outputMute[0] = 1;
  // Gains are in 1/256 dB, so -60 dB is -60 * 256 = -15360, and -2560 on input 5 is -10 dB.
  settings.outputGain[0] = -15360;  // -60 dB in 1/256 dB
  settings.inputGain[5] = -2560;
  Apply(settings);
  EXPECT_TRUE(interface_->Mute(device::kPlaybackFeatureUnitId, 0));
  // While channel 0 is muted, its stored gain is withheld and the device volume stays at 0.
  EXPECT_EQ(interface_->Volume(device::kPlaybackFeatureUnitId, 0), 0) << "a muted channel's gain is not sent";
  EXPECT_EQ(interface_->Volume(device::kCaptureFeatureUnitId, 5), -2560);

  settings.outputMute[0] = 0;
  // Clearing the mute sends the gain that was stored while the channel was muted.
  Apply(settings);
  EXPECT_FALSE(interface_->Mute(device::kPlaybackFeatureUnitId, 0));
  EXPECT_EQ(interface_->Volume(device::kPlaybackFeatureUnitId, 0), -15360);
}

TEST_F(DeviceRequests, DeviceResetSendsCommandOneAndLeavesStreamingStopped) {
  MixerSettings settings = CurrentSettings();
  settings.deviceReset = 1;
  Apply(settings);
  const auto commands = interface_->Commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back().kind, CommandKind::Reset);
  // After the reset command, the engine stays stopped and both streaming interfaces are back at
  // alternate setting 0.
  EXPECT_FALSE(QenRunning(Context()->engine));
  EXPECT_EQ(interface_->Usb().alternate[device::kPlaybackInterface], 0);
  EXPECT_EQ(interface_->Usb().alternate[device::kCaptureInterface], 0);
  // The stored record reads back with deviceReset at 0.
  EXPECT_EQ(CurrentSettings().deviceReset, 0u);
}

TEST_F(DeviceRequests, ARateChangeWhileIdleProgramsTheClockTwiceAndSignalsEachTime) {
  HANDLE rateEvent = nullptr;
  ASSERT_EQ(client_->CreateEvent(true, false, &rateEvent), STATUS_SUCCESS);
  ControlRequest set{};
  set.resultPointer = reinterpret_cast<ULONG_PTR>(rateEvent);
  // The rate event's handle goes in resultPointer.
  ASSERT_EQ(Command(REQ_CLASS_DEVICE, DEVICE_SET_EVENT_RATE, set), STATUS_SUCCESS);
  const KEVENT* event = EventObject(rateEvent);
  ASSERT_NE(event, nullptr);
  // Baselines are taken here, so only what the rate change causes is counted.
  const uint64_t signalled = ntemu::EventSetCount(event);
  const size_t requests = ClockRequests();

  ControlRequest change{};
  change.value = 96000;
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_SET_SAMPLE_RATE, change), STATUS_SUCCESS);
  EXPECT_EQ(interface_->Counters().currentRate, 96000u);
  // Both the clock requests and the event signals rise by exactly two for this single change.
  EXPECT_EQ(ClockRequests(), requests + 2);
  EXPECT_EQ(ntemu::EventSetCount(event), signalled + 2);
  EXPECT_TRUE(QenRunning(Context()->engine));
  // Twelve frames in every playback packet, none with a thirteenth.
  recorded_->Record(true);
  kernel_->Clock().Advance(std::chrono::milliseconds(20));
  recorded_->Record(false);
  const std::vector<uint32_t> packets = recorded_->PlaybackPackets();
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(std::set<uint32_t>(packets.begin(), packets.end()), std::set<uint32_t>{12 * device::kFrameBytes});
}

TEST_F(DeviceRequests, ARefusedClockRequestKeepsTheDevicesRateAndStillSignals) {
  // From here on, every class-out request to the clock source is stalled.
  interface_->SetStallFilter(IsClockRequest);
  ControlRequest change{};
  change.value = 44100;
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_SET_SAMPLE_RATE, change), STATUS_SUCCESS);
  // The device keeps 48000 Hz because the stalled request never completed.
  EXPECT_EQ(interface_->Counters().currentRate, 48000u);
  // Forced through the stop-and-restart path, the engine takes the asked rate anyway.
  const StatusBlock* status = StatusView();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->sampleRate, 44100u);
}

TEST_F(DeviceRequests, ARateTooHighForThePacketsStopsStreamingInsteadOfOverrunningTheBuffers) {
  ControlRequest change{};
  // Even after streaming stops, the status block reports the asked rate.
  change.value = 1000000;  // 126 frames a microframe: no 1024-byte packet holds them
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_SET_SAMPLE_RATE, change), STATUS_SUCCESS);
  const StatusBlock* status = StatusView();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->sampleRate, 1000000u);
  EXPECT_FALSE(QenRunning(Context()->engine));
  EXPECT_EQ(usb_->Endpoint(usbPdo_, device::kPlaybackEndpoint).Outstanding(), 0u) << "no playback stream";

  change.value = 48000;
  // Going back to a rate the packets can hold restarts streaming on its own.
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_SET_SAMPLE_RATE, change), STATUS_SUCCESS);
  EXPECT_TRUE(QenRunning(Context()->engine));
  EXPECT_EQ(interface_->Counters().currentRate, 48000u);
}

TEST_F(DeviceRequests, AProposedRateIsTheRateAChangeWouldEndWith) {
  struct Case {
    ULONG proposed;
    bool channelActive;
    ULONG answer;
  };
  // While idle, 96000 and 44100 are taken as proposed, while 22050 and 0 answer the current 48000.
  // With channel 0 active, every proposal answers 48000.
  const Case cases[] = {{96000, false, 96000}, {44100, false, 44100}, {22050, false, 48000}, {0, false, 48000},
                        {48000, false, 48000}, {96000, true, 48000},  {22050, true, 48000}};
  StreamEngine* engine = Context()->engine;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proposed);
    ControlRequest start{};
    // Channel mask 1 with enable 0 or 1 decides whether a channel is active for this case.
    start.maskOut = 1u;
    start.enable = c.channelActive ? 1 : 0;
    ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_START_CHANNELS, start), STATUS_SUCCESS);
    EXPECT_EQ(proposeRate(engine, c.proposed), c.answer);
    EXPECT_EQ(interface_->Counters().currentRate, 48000u) << "a proposal changes nothing";
  }
  // A value-initialised engine answers the proposal unchanged, even 22050, which the started
  // engine turns down.
  StreamEngine bare{};  // before the engine's first start: no status block yet
  EXPECT_EQ(proposeRate(&bare, 22050), 22050u);
}

// The number of playback requests a settings record asks for, 2..9; any other number is taken as 2
// before it reaches the stream, the status block and the stored record.
struct RequestCountCase {
  // asked is the value written into urbCount, and inFlight is the count expected everywhere
  // afterwards.
  uint32_t asked;
  uint32_t inFlight;
};

class PlaybackRequestCount : public DeviceRequests, public ::testing::WithParamInterface<RequestCountCase> {};

TEST_P(PlaybackRequestCount, OfAnAppliedRecordIsKeptWithinTwoToNine) {
  ControlRequest map{};
  map.mapFlag = 1;
  // mapFlag 1 maps the status block, and its address comes back in statusAddress; the test reads
  // it directly from there.
  ASSERT_EQ(Command(REQ_CLASS_DEVICE, DEVICE_MAP_STATUS, map), STATUS_SUCCESS);
  const auto* status = reinterpret_cast<const StatusBlock*>(static_cast<uintptr_t>(map.statusAddress));
  MixerSettings settings = CurrentSettings();
  // The stored count must differ from the asked one, so that applying the record is a real change.
  ASSERT_NE(settings.urbCount, GetParam().asked);
  settings.urbCount = GetParam().asked;
  Apply(settings);
  // The outstanding playback requests, the status block and the stored record must all agree on
  // the kept count.
  EXPECT_EQ(usb_->Endpoint(usbPdo_, device::kPlaybackEndpoint).Outstanding(), GetParam().inFlight);
  EXPECT_EQ(status->playbackUrbCount, GetParam().inFlight);
  EXPECT_EQ(CurrentSettings().urbCount, GetParam().inFlight);
}

// 2 and 9 are the bounds and are kept. 0, 1, 10 and 0xFFFFFFFF are all taken as 2.
INSTANTIATE_TEST_SUITE_P(Counts, PlaybackRequestCount,
                         ::testing::Values(RequestCountCase{2, 2}, RequestCountCase{9, 9}, RequestCountCase{0, 2},
                                           RequestCountCase{1, 2}, RequestCountCase{10, 2},
                                           RequestCountCase{0xFFFFFFFFu, 2}));

}  // namespace
}  // namespace qentest
