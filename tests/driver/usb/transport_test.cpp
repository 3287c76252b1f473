// The isochronous transport on the emulated interface: configuration at START, the three streams,
// playback packet sizes with and without feedback, drift over ten minutes, unplugging mid-stream,
// interfaces without some pipes, and descriptor faults.
#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "ntemu/kernel.h"
#include "ruvokelm.h"
#include "transport/engine.h"
#include "usb_driver_fixture.h"

namespace qentest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint8_t kPlayback = 0x01;
constexpr uint8_t kFeedback = 0x81;
constexpr uint8_t kCapture = 0x82;

class Transport : public UsbDriverTest {
 protected:
  StreamEngine* Engine() const { return Context()->engine; }
  void Run(ntemu::Duration span) { kernel_->Clock().Advance(span); }
  ruvo::usb::EndpointCounters Endpoint(uint8_t address) const { return usb_->Endpoint(usbPdo_, address); }
};

TEST_F(Transport, StartSelectsTheStreamingInterfacesSendsTheRateAndKeepsThreeStreamsRunning) {
  StartAt(48000, 256);
  StreamEngine* engine = Engine();
  EXPECT_TRUE(QenRunning(engine));
  EXPECT_EQ(engine->playbackAlive, 1);
  EXPECT_EQ(engine->captureAlive, 1);
  EXPECT_NE(engine->feedbackStream, nullptr);
  EXPECT_EQ(interface_->Usb().configuration, 1);
  EXPECT_EQ(interface_->Usb().alternate[1], 1);
  EXPECT_EQ(interface_->Usb().alternate[2], 1);
  EXPECT_EQ(interface_->Counters().currentRate, 48000u);
  // Requests in flight: N playback (the stored default is 4), 10 capture, 10 feedback.
  EXPECT_EQ(Endpoint(kPlayback).Outstanding(), 4u);
  EXPECT_EQ(Endpoint(kCapture).Outstanding(), 10u);
  EXPECT_EQ(Endpoint(kFeedback).Outstanding(), 10u);

  Run(seconds(2));
  const auto device = interface_->Counters();
  EXPECT_GE(device.framesIn, 95000u);   // playback frames the device received
  EXPECT_GE(device.framesOut, 95000u);  // capture frames it sent
  EXPECT_EQ(device.underruns, 0u);
  EXPECT_EQ(device.overruns, 0u);
  EXPECT_EQ(engine->lastFeedback, device.feedbackValue);
  EXPECT_GT(engine->captureCompletions, 900);
  EXPECT_GT(engine->playbackCompletions, 900);
}

TEST_F(Transport, RemovalStopsTheStreamsDeselectsAndDeconfigures) {
  StartAt(48000, 256);
  Run(milliseconds(50));
  RemoveDevice();
  EXPECT_EQ(interface_->Usb().configuration, 0);
  for (uint8_t address : {kPlayback, kCapture, kFeedback}) {
    EXPECT_EQ(Endpoint(address).Outstanding(), 0u) << int(address);
  }
}

struct PacketCase {
  ULONG blockFrames;
  ULONG packetsPerRequest;
  ULONG blocksPerRing;
};

class RequestGeometry : public Transport, public ::testing::WithParamInterface<std::pair<ULONG, PacketCase>> {};

TEST_P(RequestGeometry, PacketsPerRequestAndBlocksFollowTheRateAndPeriod) {
  const auto& [rate, expected] = GetParam();
  StartAt(rate, expected.blockFrames);
  EXPECT_EQ(Engine()->packetsPerUrb, expected.packetsPerRequest);
  EXPECT_EQ(Engine()->blockCount, expected.blocksPerRing);
  EXPECT_EQ(Engine()->blockBytes, expected.blockFrames * 24);
  Run(milliseconds(20));
  EXPECT_EQ(Endpoint(kPlayback).lastRequestPackets, expected.packetsPerRequest);
  EXPECT_EQ(Endpoint(kCapture).lastRequestPackets, expected.packetsPerRequest);
  EXPECT_EQ(Endpoint(kFeedback).lastRequestPackets, 1u);
}

INSTANTIATE_TEST_SUITE_P(Periods, RequestGeometry,
                         ::testing::Values(std::pair<ULONG, PacketCase>{48000, {64, 8, 4}},
                                           std::pair<ULONG, PacketCase>{48000, {256, 16, 8}},
                                           std::pair<ULONG, PacketCase>{48000, {96, 16, 8}},
                                           std::pair<ULONG, PacketCase>{44100, {64, 8, 4}},
                                           std::pair<ULONG, PacketCase>{44100, {32, 8, 8}},
                                           std::pair<ULONG, PacketCase>{192000, {256, 8, 4}}));

// Four blocks from one millisecond (rounded up) to just under two (rounded down), at both edges.
INSTANTIATE_TEST_SUITE_P(
    OneAndTwoMilliseconds, RequestGeometry,
    ::testing::Values(std::pair<ULONG, PacketCase>{48000, {47, 8, 8}}, std::pair<ULONG, PacketCase>{48000, {48, 8, 4}},
                      std::pair<ULONG, PacketCase>{48000, {95, 8, 4}}, std::pair<ULONG, PacketCase>{44100, {44, 8, 8}},
                      std::pair<ULONG, PacketCase>{44100, {45, 8, 4}}, std::pair<ULONG, PacketCase>{44100, {87, 8, 4}},
                      std::pair<ULONG, PacketCase>{44100, {88, 16, 8}}));

// Without the feedback endpoint the schedule keeps the nominal rate, so the packets show it.
class NominalSchedule : public Transport {
 protected:
  void SetUp() override {
    interfaceOptions_.feedbackEndpoint = false;
    Transport::SetUp();
  }
  // Playback packets as the device received them, in frames.
  std::vector<uint32_t> RecordFrames(ntemu::Duration span) {
    recorded_->Record(true);
    Run(span);
    recorded_->Record(false);
    std::vector<uint32_t> frames;
    for (uint32_t bytes : recorded_->PlaybackPackets()) {
      EXPECT_EQ(bytes % 18, 0u) << "whole frames of six 3-byte samples";
      frames.push_back(bytes / 18);
    }
    return frames;
  }
};

TEST_F(NominalSchedule, At48000EveryPacketCarriesSixFrames) {
  StartAt(48000, 256);
  EXPECT_EQ(Engine()->feedbackStream, nullptr);
  const auto frames = RecordFrames(seconds(1));
  ASSERT_GE(frames.size(), 7900u);
  EXPECT_TRUE(std::all_of(frames.begin(), frames.end(), [](uint32_t f) { return f == 6; }));
}

TEST_F(NominalSchedule, At44100SixFramesIn4100OfEvery8000Packets) {
  StartAt(44100, 256);
  const auto frames = RecordFrames(seconds(3));
  ASSERT_GE(frames.size(), 16000u + 4000u);
  EXPECT_TRUE(std::all_of(frames.begin(), frames.end(), [](uint32_t f) { return f == 5 || f == 6; }));
  for (size_t start : {size_t{1}, size_t{1234}, size_t{4000}}) {
    const auto sixes = std::count(frames.begin() + start, frames.begin() + start + 8000, 6u);
    EXPECT_EQ(sixes, 4100) << "window from packet " << start;
  }
}

// The device's crystal off by +-300 ppm: the feedback keeps its playback buffer near the middle.
class Drift : public Transport, public ::testing::WithParamInterface<double> {};

TEST_P(Drift, FeedbackKeepsTheDevicesBufferBoundedForTenMinutes) {
  interface_->SetDriftPpm(GetParam());
  StartAt(48000, 256);
  uint32_t lowest = UINT32_MAX;
  uint32_t highest = 0;
  for (int second = 0; second < 600; ++second) {
    Run(seconds(1));
    const auto device = interface_->Counters();
    lowest = std::min(lowest, device.bufferLevel);
    highest = std::max(highest, device.bufferLevel);
  }
  const auto device = interface_->Counters();
  EXPECT_EQ(device.underruns, 0u);
  EXPECT_EQ(device.overruns, 0u);
  EXPECT_GE(lowest, device.bufferCapacity / 4) << "highest " << highest;
  EXPECT_LE(highest, device.bufferCapacity * 3 / 4) << "lowest " << lowest;
  EXPECT_GE(device.framesPlayed, 600u * 48000u * 99 / 100);
}

INSTANTIATE_TEST_SUITE_P(PlusMinus300Ppm, Drift, ::testing::Values(300.0, -300.0));

TEST_F(Transport, UnplugDuringStreamingDrainsAllStreamsAndResubmitsNothing) {
  StartAt(48000, 256);
  Run(milliseconds(100));
  StreamEngine* engine = Engine();
  usb_->Detach(usbPdo_);
  Run(milliseconds(20));
  EXPECT_EQ(engine->playbackAlive, 0);
  EXPECT_EQ(engine->captureAlive, 0);
  EXPECT_EQ(engine->playbackStream->outstanding, 0);
  EXPECT_EQ(engine->captureStream->outstanding, 0);
  EXPECT_EQ(engine->feedbackStream->outstanding, 0);
  const uint64_t accepted = usb_->Counters().isoSubmitted;
  Run(milliseconds(100));
  EXPECT_EQ(usb_->Counters().isoSubmitted, accepted) << "nothing was resubmitted";
  for (uint8_t address : {kPlayback, kCapture, kFeedback}) {
    EXPECT_EQ(Endpoint(address).Outstanding(), 0u) << int(address);
  }
  SurpriseRemove();
  RemoveDevice();  // stopStreaming finds the drained streams and returns
}

class WithoutPlayback : public Transport {
 protected:
  void SetUp() override {
    interfaceOptions_.playbackEndpoint = false;
    Transport::SetUp();
  }
};

TEST_F(WithoutPlayback, OnlyCaptureStreams) {
  StartAt(48000, 256);
  StreamEngine* engine = Engine();
  EXPECT_TRUE(QenRunning(engine));
  EXPECT_EQ(engine->playbackStream, nullptr);
  EXPECT_EQ(engine->feedbackStream, nullptr);
  EXPECT_EQ(engine->captureAlive, 1);
  Run(seconds(1));
  EXPECT_GE(interface_->Counters().framesOut, 47000u);
  EXPECT_EQ(interface_->Counters().framesIn, 0u);
}

TEST_F(NominalSchedule, WithoutFeedbackPlaybackAndCaptureStream) {
  StartAt(48000, 256);
  Run(seconds(1));
  EXPECT_EQ(Engine()->playbackAlive, 1);
  EXPECT_EQ(Engine()->captureAlive, 1);
  EXPECT_GE(interface_->Counters().framesIn, 47000u);
  EXPECT_GE(interface_->Counters().framesOut, 47000u);
}

// Descriptor reads that fail: the first read and two retries, then START fails.
struct DescriptorFault {
  uint8_t type;
  int failures;
  NTSTATUS start;
};

class DescriptorFaults : public Transport, public ::testing::WithParamInterface<DescriptorFault> {};

TEST_P(DescriptorFaults, ReadsAreRetriedTwiceThenStartFails) {
  const DescriptorFault fault = GetParam();
  int failed = 0;
  int reads = 0;
  usb_->SetControlFault([&](const ruvo::device::SetupPacket& setup) -> std::optional<USBD_STATUS> {
    if (setup.bmRequestType == 0x80 && setup.bRequest == 0x06 && (setup.wValue >> 8) == fault.type) {
      ++reads;
      if (failed < fault.failures) {
        ++failed;
        return USBD_STATUS_DEV_NOT_RESPONDING;
      }
    }
    return std::nullopt;
  });
  ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
  EXPECT_EQ(SendPnp(fdo_, IRP_MN_START_DEVICE).status, fault.start);
  if (fault.start == STATUS_DEVICE_DATA_ERROR) {
    EXPECT_EQ(reads, 3);
    EXPECT_EQ(Fx()->device, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Reads, DescriptorFaults,
                         ::testing::Values(DescriptorFault{0x01, 2, STATUS_SUCCESS},
                                           DescriptorFault{0x01, 3, STATUS_DEVICE_DATA_ERROR},
                                           DescriptorFault{0x02, 3, STATUS_DEVICE_DATA_ERROR},
                                           DescriptorFault{0x03, 3, STATUS_DEVICE_DATA_ERROR}));

TEST_F(Transport, AStartThatFailsBeforeTheSettingsWereLoadedLeavesTheStoredRecordAlone) {
  InstallDriverKey();
  MixerSettings stored{};
  MixerSettingsSetDefaults(&stored);
  stored.rate = 96000;
  stored.outputGain[2] = -512;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&stored);
  const std::vector<uint8_t> record(bytes, bytes + sizeof(stored));
  ntemu::Registry().SetValue(DriverKeyPath(), "MixerRUVOKELM213", REG_BINARY, record);
  usb_->SetControlFault([](const ruvo::device::SetupPacket& setup) -> std::optional<USBD_STATUS> {
    if (setup.bRequest == 0x06 && (setup.wValue >> 8) == 0x02)
      return USBD_STATUS_STALL_PID;
    return std::nullopt;
  });
  ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
  EXPECT_EQ(SendPnp(fdo_, IRP_MN_START_DEVICE).status, STATUS_DEVICE_DATA_ERROR);
  RemoveDevice();
  const auto after = ntemu::Registry().GetValue(DriverKeyPath(), "MixerRUVOKELM213");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->data, record);
}

TEST_F(Transport, PlaybackRequestsThatComeBackLateAreSentAgain) {
  StartAt(48000, 256);  // 4 playback requests of 2 ms: 8 ms ahead of the bus
  Run(milliseconds(50));
  usb_->InjectLateClock(160);  // completions held back for 20 ms
  Run(milliseconds(100));
  EXPECT_GT(usb_->Counters().latePackets, 0u);
  EXPECT_EQ(Engine()->playbackAlive, 1);
  EXPECT_EQ(Endpoint(kPlayback).Outstanding(), 4u);
  const auto before = interface_->Counters().framesIn;
  Run(milliseconds(100));
  EXPECT_GE(interface_->Counters().framesIn, before + 4700u);
}

// A capture packet with a transaction error or an unresponsive device costs its request; other
// packet errors do not.
struct CaptureFault {
  USBD_STATUS status;
  uint64_t outstanding;
};

class CaptureFaults : public Transport, public ::testing::WithParamInterface<CaptureFault> {};

TEST_P(CaptureFaults, ARequestWithADeviceErrorIsNotSentAgain) {
  StartAt(48000, 256);
  Run(milliseconds(10));
  const uint64_t target = usb_->NextMicroframe() + 40;
  usb_->SetPacketFault([&](uint8_t endpoint, uint64_t microframe) -> std::optional<USBD_STATUS> {
    if (endpoint == kCapture && microframe == target)
      return GetParam().status;
    return std::nullopt;
  });
  Run(milliseconds(50));
  EXPECT_EQ(Endpoint(kCapture).Outstanding(), GetParam().outstanding);
  EXPECT_EQ(Engine()->captureAlive, 1);
}

INSTANTIATE_TEST_SUITE_P(Statuses, CaptureFaults,
                         ::testing::Values(CaptureFault{USBD_STATUS_XACT_ERROR, 9},
                                           CaptureFault{USBD_STATUS_DEV_NOT_RESPONDING, 9},
                                           CaptureFault{USBD_STATUS_CRC, 10}));

TEST_F(Transport, StreamingAllocatesNothing) {
  StartAt(44100, 64);
  Run(milliseconds(100));
  const ULONG tags[] = {QEN_TAG_ENGINE,
                        QEN_TAG_SHARED,
                        QEN_TAG_PNP,
                        QEN_TAG_SETTINGS,
                        QEN_TAG_URB,
                        QEN_TAG_ID,
                        QEN_TAG_FEEDBACK,
                        QEN_TAG_BUFFER,
                        QEN_TAG_CONTEXT,
                        RUVO_POOL_TAG('I', 'r', 'p', ' '),
                        RUVO_POOL_TAG('I', 'o', 'C', 'x')};  // what IoSetCompletionRoutineEx allocates
  std::vector<uint64_t> before;
  for (ULONG tag : tags)
    before.push_back(ntemu::PoolAllocationCount(tag));
  Run(seconds(5));
  ASSERT_GT(Engine()->playbackCompletions, 4000);
  for (size_t i = 0; i < std::size(tags); ++i) {
    EXPECT_EQ(ntemu::PoolAllocationCount(tags[i]), before[i]) << "tag #" << i;
  }
}

}  // namespace
}  // namespace qentest
