// The settings record as the interface and the registry see it: the device commands of every
// apply, a stored value that is too long, too short or garbage, and a client's record with every
// numeric field at its extremes. Whatever comes in, the interface receives only values it can
// take, the record is stored repaired, and the streams keep running.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "usb_driver_fixture.h"

namespace qentest {
namespace {

namespace device = ruvo::device;
using std::chrono::milliseconds;

// The only sample rates the checks accept, whether in the status block or in a clock-source
// request the interface took.
constexpr uint32_t kRates[] = {44100, 48000, 88200, 96000, 176400, 192000};

// The record's raw bytes, which is the form the registry value is compared against.
std::vector<uint8_t> Bytes(const MixerSettings& settings) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&settings);
  return {bytes, bytes + sizeof settings};
}

// Value-initialised first, so any field the defaults do not set is zero.
MixerSettings Defaults() {
  MixerSettings settings{};
  MixerSettingsSetDefaults(&settings);
  return settings;
}

// Matches only a completed class SET CUR sent to the entity's interface index, with the control
// selector in the high byte of wValue. A stalled or pending request does not count as received.
bool IsClassSet(const device::ControlRecord& r, uint8_t entity, uint8_t selector) {
  return r.setup.bmRequestType == device::usb::kClassInterfaceOut && r.setup.bRequest == device::uac2::kRequestCur &&
         r.setup.wIndex == device::EntityIndex(entity) && (r.setup.wValue >> 8) == selector &&
         r.status == device::ControlStatus::Completed;
}

// Reads at most the first four bytes, lowest first; shorter data gives a smaller value and empty
// data gives 0. For example {0x80, 0xBB} reads as 0xBB80, which is 48000.
uint32_t LittleEndian(const std::vector<uint8_t>& data) {
  uint32_t value = 0;
  for (size_t i = 0; i < data.size() && i < 4; ++i) {
    value |= uint32_t{data[i]} << (8 * i);
  }
  return value;
}

class Settings : public UsbDriverTest {
 protected:
  // The device started with its defaults, the client's handle open.
  void StartWithClient() {
    // The driver key is installed before the device is added and started. ExpectSaneAndStreaming
    // reads the stored record from this key.
    InstallDriverKey();
    ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
    StartDevice();
    OpenInterface();
  }
  void Apply(const MixerSettings& settings) {
    ControlRequest set{};
    // The driver is given the address of the caller's record, which must stay alive until the
    // command returns.
    set.clientPointer = reinterpret_cast<ULONG_PTR>(&settings);
    ASSERT_EQ(Command(REQ_CLASS_DEVICE, DEVICE_SET_SETTINGS, set), STATUS_SUCCESS);
  }
  // The command-byte requests the interface took since log entry `from`: one byte each.
  std::vector<uint8_t> CommandPortBytes(size_t from) const {
    std::vector<uint8_t> bytes;
    const auto log = interface_->ControlLog();
    for (size_t i = from; i < log.size(); ++i) {
      // Only SET CUR requests on the playback feature unit's vendor command selector carry command
      // bytes; volume and clock requests in the same log are skipped.
      if (IsClassSet(log[i], device::kPlaybackFeatureUnitId, device::kCsVendorCommand)) {
        EXPECT_EQ(log[i].data.size(), 1u);
        // EXPECT does not stop the test, so empty data is logged as 0 rather than indexed. The
        // comparison with the expected sequence then still fails visibly.
        bytes.push_back(log[i].data.empty() ? 0 : log[i].data[0]);
      }
    }
    return bytes;
  }

  // What holds whatever the record was: the values in force are legal, the stored copy is the
  // engine's copy and repaired, the interface received nothing it cannot take, and audio flows.
  void ExpectSaneAndStreaming() {
    const StatusBlock* status = StatusView();
    ASSERT_NE(status, nullptr);
    // Block frames of 32 to 2048 and 2 to 9 requests are the ranges accepted as legal here.
    EXPECT_NE(std::find(std::begin(kRates), std::end(kRates), status->sampleRate), std::end(kRates));
    EXPECT_GE(status->blockFrames, 32u);
    EXPECT_LE(status->blockFrames, 2048u);
    EXPECT_GE(status->playbackUrbCount, 2u);
    EXPECT_LE(status->playbackUrbCount, 9u);

    const MixerSettings settings = CurrentSettings();
    // The record the client reads back must agree with the values in force, not with what was
    // submitted.
    EXPECT_EQ(settings.rate, status->sampleRate);
    EXPECT_EQ(settings.urbCount, status->playbackUrbCount);
    // A reset request is acted on, never kept in the record.
    EXPECT_EQ(settings.deviceReset, 0u);
    EXPECT_LE(settings.monitorAttenuation, 110u);
    for (unsigned c = 0; c < 6; ++c) {
      // Only the upper bound is checked, because a negative channel map entry is kept, as the
      // ChannelMap case shows.
      EXPECT_LT(settings.channelMap[c], 6) << c;
      for (int32_t gain : {settings.outputGain[c], settings.inputGain[c]}) {
        EXPECT_GE(gain, -32768) << c;
        EXPECT_LE(gain, 0) << c;
      }
    }
    for (const auto& kind : settings.routing) {
      for (const RoutingRecord& record : kind) {
        // Targets are checked only on enabled routes; a disabled record may hold anything.
        if (record.routeEnabled != 0) {
          EXPECT_TRUE(record.targetKind >= 0 && record.targetKind <= 3 && record.targetChannel >= 0 &&
                      record.targetChannel <= 5);
        }
      }
    }
    const auto stored = ntemu::Registry().GetValue(DriverKeyPath(), kSettingsValueName);
    ASSERT_TRUE(stored.has_value());
    // Byte-for-byte equality shows that the repaired record, not the client's raw one, is what got
    // stored.
    EXPECT_EQ(stored->data, Bytes(settings));

    // The whole log is scanned, including requests from start-up, so an illegal value sent at any
    // point is caught.
    for (const device::ControlRecord& r : interface_->ControlLog()) {
      if (IsClassSet(r, device::kClockSourceId, device::uac2::kCsSamFreq)) {
        const uint32_t rate = LittleEndian(r.data);
        EXPECT_NE(std::find(std::begin(kRates), std::end(kRates), rate), std::end(kRates)) << rate;
      }
      for (uint8_t unit : {device::kPlaybackFeatureUnitId, device::kCaptureFeatureUnitId}) {
        if (IsClassSet(r, unit, device::uac2::kFuVolume)) {
          ASSERT_EQ(r.data.size(), 2u);
          // Two bytes read low first and then cast to int16 give the signed gain: {0x00, 0x80}
          // becomes -32768, and anything above 0 would mean a boost.
          EXPECT_LE(static_cast<int16_t>(LittleEndian(r.data)), 0) << "a gain above 0 dB reached the interface";
        }
      }
    }
    for (const device::CommandEntry& entry : interface_->Commands()) {
      if (entry.kind == device::CommandKind::MonitorAttenuation) {
        EXPECT_LE(entry.byte, 110u);
      }
    }

    EXPECT_TRUE(QenRunning(Context()->engine));
    const uint64_t played = interface_->Counters().framesIn;
    // Advancing the emulated clock 20 ms must deliver more frames, which shows that the stream is
    // still moving and not just flagged as running.
    kernel_->Clock().Advance(milliseconds(20));
    EXPECT_GT(interface_->Counters().framesIn, played) << "the interface stopped receiving audio";
  }
};

TEST_F(Settings, EveryApplySendsTheFourDeviceCommandsEachBehindItsGuards) {
  StartWithClient();
  MixerSettings settings = CurrentSettings();
  settings.monitorRecord = 1;
  settings.monitorOutputOff = 1;
  settings.monitorAttenuation = 30;
  settings.loopback = 1;
  // Each of the four commands is preceded by both guard bytes. The monitor attenuation goes out as
  // its raw value, 30, where the other three use command constants.
  const std::vector<uint8_t> once = {device::kCommandGuard1, device::kCommandGuard2, device::kCmdMonitorRecordOn,
                                     device::kCommandGuard1, device::kCommandGuard2, device::kCmdMonitorOutputOff,
                                     device::kCommandGuard1, device::kCommandGuard2, 30,
                                     device::kCommandGuard1, device::kCommandGuard2, device::kCmdLoopbackVirtual};
  for (int apply = 0; apply < 2; ++apply) {  // the second apply changes nothing and sends them again
    SCOPED_TRACE(apply);
    const size_t from = interface_->ControlLog().size();
    Apply(settings);
    EXPECT_EQ(CommandPortBytes(from), once);
  }
  // Zero guard errors means the device saw every guard pair in the right order.
  EXPECT_EQ(interface_->Counters().commandGuardErrors, 0u);
  const auto monitor = interface_->Monitor();
  EXPECT_EQ(monitor.attenuationDb, 30u);
  EXPECT_TRUE(monitor.record);
  EXPECT_FALSE(monitor.toOutput);
}

TEST_F(Settings, DeviceResetIsTheGuardBytesAndCommandOne) {
  StartWithClient();
  MixerSettings settings = CurrentSettings();
  settings.deviceReset = 1;
  const size_t from = interface_->ControlLog().size();
  Apply(settings);
  // A reset sends only its own command: the four usual commands do not follow it.
  EXPECT_EQ(CommandPortBytes(from),
            (std::vector<uint8_t>{device::kCommandGuard1, device::kCommandGuard2, device::kCmdReset}));
  // After the reset the engine is stopped, and the stored record has the flag cleared.
  EXPECT_FALSE(QenRunning(Context()->engine));
  EXPECT_EQ(CurrentSettings().deviceReset, 0u);
}

// A stored value as the registry may hold it after a crash, an older or newer driver, or a hand
// edit, and the values the device starts with.
struct StoredCase {
  // Test name used in output and parameter names, a generator for the stored bytes, and the rate,
  // block frames and request count the device must start with.
  const char* name;
  std::function<std::vector<uint8_t>()> value;
  uint32_t rate;
  uint32_t blockFrames;
  uint32_t urbCount;
};
// Lets gtest print the case by its name instead of dumping the std::function.
void PrintTo(const StoredCase& c, std::ostream* os) { *os << c.name; }

class StoredValue : public Settings, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(StoredValue, StartsTheDeviceWithSaneValues) {
  const StoredCase& c = GetParam();
  // The generated bytes are stored before the device starts; start-up reads them.
  StartWithStored(c.value());
  OpenInterface();
  const StatusBlock* status = StatusView();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->sampleRate, c.rate);
  EXPECT_EQ(status->blockFrames, c.blockFrames);
  EXPECT_EQ(status->playbackUrbCount, c.urbCount);
  // The device's own counter shows that the clock was actually set to the expected rate.
  EXPECT_EQ(interface_->Counters().currentRate, c.rate);
  ExpectSaneAndStreaming();
}

std::vector<uint8_t> WithRate(uint32_t rate) {
  MixerSettings settings = Defaults();
  settings.rate = rate;
  return Bytes(settings);
}

// A fill byte gives a uniform record; a nonzero seed instead fills it from a fixed-seed generator,
// so the garbage is the same on every run.
std::vector<uint8_t> Garbage(uint8_t fill, uint32_t seed) {
  std::vector<uint8_t> bytes(sizeof(MixerSettings), fill);
  if (seed != 0) {
    std::mt19937 random(seed);
    std::generate(bytes.begin(), bytes.end(), [&] { return static_cast<uint8_t>(random()); });
  }
  return bytes;
}

// A value longer than the record is dropped completely, so even its legal 96000 Hz rate gives way
// to the defaults. A short value keeps what it holds: eight bytes bring 88200 Hz and 128 frames.
INSTANTIATE_TEST_SUITE_P(Values, StoredValue,
                         ::testing::Values(StoredCase{"Rate22050", [] { return WithRate(22050); }, 48000, 256, 4},
                                           StoredCase{"PeriodAndCountOutOfRange",
                                                      [] {
                                                        MixerSettings settings = Defaults();
                                                        settings.bufferFrames = 16;
                                                        settings.urbCount = 12;
                                                        return Bytes(settings);
                                                      },
                                                      48000, 256, 4},
                                           StoredCase{"LongerThanTheRecord",
                                                      [] {
                                                        std::vector<uint8_t> bytes = WithRate(96000);
                                                        bytes.resize(bytes.size() + 40, 0);
                                                        return bytes;
                                                      },
                                                      48000, 256, 4},
                                           StoredCase{"ShorterThanTheRecord",
                                                      [] {
                                                        MixerSettings settings = Defaults();
                                                        settings.rate = 88200;
                                                        settings.bufferFrames = 128;
                                                        std::vector<uint8_t> bytes = Bytes(settings);
                                                        std::memset(
                                                            bytes.data() + 8, 0xEE,
                                                            100);  // what lies behind the kept 8 bytes must not count
                                                        // Only the first eight bytes are stored; the 0xEE
                                                        // bytes after them are cut off.
                                                        bytes.resize(8);
                                                        return bytes;
                                                      },
                                                      88200, 128, 4},
                                           StoredCase{"Empty", [] { return std::vector<uint8_t>{}; }, 48000, 256, 4},
                                           StoredCase{"AllZero", [] { return Garbage(0x00, 0); }, 48000, 256, 4},
                                           StoredCase{"AllOnes", [] { return Garbage(0xFF, 0); }, 48000, 256, 4},
                                           StoredCase{"Random", [] { return Garbage(0, 20261214); }, 48000, 256, 4}),
                         [](const ::testing::TestParamInfo<StoredCase>& param) {
                           return std::string(param.param.name);
                         });

TEST_F(Settings, AShortStoredValueLeavesTheDefaultsBehindIt) {
  MixerSettings settings = Defaults();
  settings.rate = 88200;
  std::vector<uint8_t> bytes = Bytes(settings);
  // Four bytes hold only the rate; every other field must come out at its default, byte for byte.
  bytes.resize(4);
  StartWithStored(bytes);
  OpenInterface();
  MixerSettings expected = Defaults();
  expected.rate = 88200;
  EXPECT_EQ(Bytes(CurrentSettings()), Bytes(expected));
}

// A client's record with one field at an extreme: what the driver keeps of it.
struct ExtremeCase {
  // Test name used in output, the change made to the client's record, and the checks on the
  // repaired record and the device afterwards.
  const char* name;
  std::function<void(MixerSettings&)> set;
  std::function<void(const MixerSettings&, const device::RuvoDevice&)> expect;
};
void PrintTo(const ExtremeCase& c, std::ostream* os) { *os << c.name; }

class ClientRecord : public Settings, public ::testing::WithParamInterface<ExtremeCase> {};

TEST_P(ClientRecord, IsStoredRepairedAndStreamingGoesOn) {
  StartAt(96000, 256);  // not the default rate, so a repaired rate shows
  OpenInterface();
  MixerSettings settings = CurrentSettings();
  // Only the field under test differs from the record the driver already holds.
  GetParam().set(settings);
  Apply(settings);
  GetParam().expect(CurrentSettings(), *interface_);
  ExpectSaneAndStreaming();
}

// Every illegal rate is replaced by 48000 in both the record and the device, not left at the 96000
// the test started with.
ExtremeCase RateCase(const char* name, uint32_t rate) {
  return {name, [rate](MixerSettings& s) { s.rate = rate; },
          [](const MixerSettings& s, const device::RuvoDevice& d) {
            EXPECT_EQ(s.rate, 48000u);
            EXPECT_EQ(d.Counters().currentRate, 48000u);
          }};
}

INSTANTIATE_TEST_SUITE_P(
    Fields, ClientRecord,
    ::testing::Values(RateCase("RateZero", 0), RateCase("Rate22050", 22050), RateCase("RateMax", 0xFFFFFFFFu),
                      ExtremeCase{"BufferFramesOutOfRange", [](MixerSettings& s) { s.bufferFrames = 0xFFFFFFFFu; },
                                  [](const MixerSettings& s, const device::RuvoDevice&) {
                                    // The buffer frames value is repaired on its own; the other
                                    // fields, the rate among them, stay as they were.
                                    EXPECT_EQ(s.rate, 96000u) << "nothing else changed";
                                  }},
                      ExtremeCase{"RequestCountMax", [](MixerSettings& s) { s.urbCount = 0xFFFFFFFFu; },
                                  [](const MixerSettings& s, const device::RuvoDevice&) { EXPECT_EQ(s.urbCount, 2u); }},
                      ExtremeCase{"Gains",
                                  [](MixerSettings& s) {
                                    s.outputGain[0] = INT_MAX;
                                    s.outputGain[1] = 256;  // +1 dB
                                    s.outputGain[2] = INT_MIN;
                                    s.outputGain[3] = -70000;  // would be -17 dB cut to 16 bits
                                    s.outputGain[4] = -15360;
                                    s.inputGain[5] = 65536;  // would be 0 dB cut to 16 bits
                                    s.inputGain[0] = -32768;
                                  },
                                  [](const MixerSettings& s, const device::RuvoDevice& d) {
                                    // Gains are clamped to -32768..0: INT_MAX and +1 dB become 0,
                                    // and INT_MIN and -70000 become -32768. A plain cut to 16 bits
                                    // would not give these values.
                                    const int32_t expected[] = {0, 0, -32768, -32768, -15360, 0};
                                    for (unsigned c = 0; c < 6; ++c) {
                                      EXPECT_EQ(s.outputGain[c], expected[c]) << c;
                                      EXPECT_EQ(d.Volume(device::kPlaybackFeatureUnitId, c), expected[c]) << c;
                                    }
                                    EXPECT_EQ(s.inputGain[5], 0);
                                    EXPECT_EQ(s.inputGain[0], -32768);
                                    // An input gain of -32768 reaches the capture unit as the
                                    // silence value.
                                    EXPECT_EQ(d.Volume(device::kCaptureFeatureUnitId, 0), device::uac2::kVolumeSilence);
                                  }},
                      ExtremeCase{"MonitorAttenuation", [](MixerSettings& s) { s.monitorAttenuation = 255; },
                                  [](const MixerSettings& s, const device::RuvoDevice& d) {
                                    // 255 is cut down to the 110 maximum, both in the record and
                                    // on the device.
                                    EXPECT_EQ(s.monitorAttenuation, 110u);
                                    EXPECT_EQ(d.Monitor().attenuationDb, 110u);
                                  }},
                      ExtremeCase{"ChannelMap",
                                  [](MixerSettings& s) {
                                    s.channelMap[0] = 6;
                                    s.channelMap[1] = INT_MAX;
                                    s.channelMap[2] = -1;
                                    s.channelMap[3] = 5;
                                  },
                                  [](const MixerSettings& s, const device::RuvoDevice&) {
                                    // An entry of 6 or more becomes its own index: 6 at index 0
                                    // gives 0, and INT_MAX at index 1 gives 1.
                                    EXPECT_EQ(s.channelMap[0], 0);
                                    EXPECT_EQ(s.channelMap[1], 1);
                                    EXPECT_EQ(s.channelMap[2], -1) << "a negative entry stays";
                                    EXPECT_EQ(s.channelMap[3], 5);
                                  }},
                      ExtremeCase{"RoutingTargets",
                                  [](MixerSettings& s) {
                                    // Each of the five routes has exactly one target field out of
                                    // range, so every one of them must end up disabled with its
                                    // targets brought back into range.
                                    const int32_t kinds[] = {4, -1, INT_MAX, 3, 0};
                                    const int32_t channels[] = {0, 2, 1, 6, INT_MIN};
                                    for (unsigned c = 0; c < 5; ++c) {
                                      RoutingRecord& r = s.routing[3][c];
                                      r.routeEnabled = 1;
                                      r.exclusive = 1;
                                      r.targetKind = kinds[c];
                                      r.targetChannel = channels[c];
                                    }
                                  },
                                  [](const MixerSettings& s, const device::RuvoDevice&) {
                                    for (unsigned c = 0; c < 5; ++c) {
                                      const RoutingRecord& r = s.routing[3][c];
                                      EXPECT_EQ(r.routeEnabled, 0) << c;
                                      EXPECT_TRUE(r.targetKind >= 0 && r.targetKind <= 3) << c;
                                      EXPECT_TRUE(r.targetChannel >= 0 && r.targetChannel <= 5) << c;
                                      EXPECT_EQ(r.exclusive, 1) << "the other fields stay";
                                    }
                                  }}),
    [](const ::testing::TestParamInfo<ExtremeCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qentest
