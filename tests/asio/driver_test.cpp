// The 21 methods against the USB driver on a machine: what they answer, the error texts, the
// latencies and buffer sizes the device's settings give, rates and their callbacks, and the
// buffers createBuffers makes and refuses.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "asio_machine.h"
#include "control_request.h"
#include "status_block.h"
#include "status_view.h"

namespace asiotest {
namespace {

constexpr const char* kNoHardware = "Open ASIO failed: Could not open HW driver: no hardware!?\n";
constexpr const char* kAsioRunning = "Open ASIO failed: Could not open HW driver:  Asio is running!?\n";
constexpr double kRates[] = {44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0};

class Driver : public AsioMachine {
 protected:
  void SetUp() override {
    AsioMachine::SetUp();
    driver_ = CreateDriver();
    ASSERT_NE(driver_, nullptr);
  }
  void TearDown() override {
    if (driver_ != nullptr) {
      EXPECT_EQ(driver_->Release(), 0u);
    }
    AsioMachine::TearDown();
  }
  // Buffers for `inputs` input and `outputs` output channels, numbered from 0.
  std::vector<ASIOBufferInfo> Channels(int inputs, int outputs) {
    std::vector<ASIOBufferInfo> infos;
    for (int c = 0; c < inputs; ++c)
      infos.push_back({ASIOTrue, c, {nullptr, nullptr}});
    for (int c = 0; c < outputs; ++c)
      infos.push_back({ASIOFalse, c, {nullptr, nullptr}});
    return infos;
  }
  IASIO* driver_ = nullptr;
};

TEST_F(Driver, InitWithoutADeviceSaysSo) {
  Machine().Unplug();
  EXPECT_EQ(driver_->init(nullptr), ASIOFalse);
  EXPECT_EQ(ErrorMessage(driver_), std::string("Ruvo ASIO DRIVER") + kNoHardware);
  LONG inputs = 0;
  LONG outputs = 0;
  EXPECT_EQ(driver_->getChannels(&inputs, &outputs), ASE_NotPresent);
}

TEST_F(Driver, InitIsRefusedWhileAnotherProgramStreamsThroughAsio) {
  auto other = OtherProgram();
  ASSERT_NE(other, nullptr);
  ControlRequest map{};
  map.mapFlag = 1;
  ASSERT_EQ(other->Command(REQ_CLASS_ASIO, ASIO_MAP_STATUS, map), STATUS_SUCCESS);
  ASSERT_NE(map.statusAddress, 0u);
  // Its stream thread marks every wake-up, and its channels run.
  reinterpret_cast<StatusBlock*>(static_cast<uintptr_t>(map.statusAddress))->asioActivity = 20;
  ControlRequest start{};
  start.maskOut = 1;
  start.enable = 1;
  ASSERT_EQ(other->Command(REQ_CLASS_ASIO, ASIO_START_CHANNELS, start), STATUS_SUCCESS);

  EXPECT_EQ(driver_->init(nullptr), ASIOFalse);
  EXPECT_EQ(ErrorMessage(driver_), std::string("Ruvo ASIO DRIVER") + kAsioRunning);

  ControlRequest stop{};
  stop.maskOut = 1;
  ASSERT_EQ(other->Command(REQ_CLASS_ASIO, ASIO_START_CHANNELS, stop), STATUS_SUCCESS);
  EXPECT_EQ(driver_->init(nullptr), ASIOTrue) << "once it stopped";
}

TEST_F(Driver, ErrorTextsAccumulateUpToTheHostsBuffer) {
  Machine().Unplug();
  std::string expected = "Ruvo ASIO DRIVER";
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(driver_->init(nullptr), ASIOFalse);
    expected += kNoHardware;
  }
  ASSERT_GT(expected.size(), ASIO_ERROR_MESSAGE_BYTES - 1u);
  EXPECT_EQ(ErrorMessage(driver_), expected.substr(0, ASIO_ERROR_MESSAGE_BYTES - 1));
}

TEST_F(Driver, DescribesTheDevice) {
  ASSERT_EQ(driver_->init(nullptr), ASIOTrue) << ErrorMessage(driver_);
  char name[ASIO_DRIVER_NAME_BYTES];
  driver_->getDriverName(name);
  EXPECT_STREQ(name, "Ruvo ASIO DRIVER");
  EXPECT_EQ(driver_->getDriverVersion(), 2);
  EXPECT_EQ(ErrorMessage(driver_), "Ruvo ASIO DRIVER");
  LONG inputs = 0;
  LONG outputs = 0;
  ASSERT_EQ(driver_->getChannels(&inputs, &outputs), ASE_OK);
  EXPECT_EQ(inputs, 6);
  EXPECT_EQ(outputs, 6);

  ASIOClockSource clocks[2]{};
  LONG sources = 2;
  ASSERT_EQ(driver_->getClockSources(clocks, &sources), ASE_OK);
  EXPECT_EQ(sources, 1);
  EXPECT_EQ(clocks[0].index, 0);
  EXPECT_EQ(clocks[0].associatedChannel, -1);
  EXPECT_EQ(clocks[0].associatedGroup, -1);
  EXPECT_EQ(clocks[0].isCurrentSource, ASIOTrue);
  EXPECT_STREQ(clocks[0].name, "Ruvo Clock");
  EXPECT_EQ(driver_->setClockSource(0), ASE_OK);
  EXPECT_EQ(driver_->setClockSource(1), ASE_NotPresent);

  ASIOSamples position{1, 1};
  ASIOTimeStamp stamp{1, 1};
  ASSERT_EQ(driver_->getSamplePosition(&position, &stamp), ASE_OK);
  EXPECT_EQ(position.hi + position.lo + stamp.hi + stamp.lo, 0u) << "nothing played yet";

  const LONG selectors[] = {kAsioEnableTimeCodeRead,
                            kAsioDisableTimeCodeRead,
                            kAsioSetInputMonitor,
                            kAsioTransport,
                            kAsioCanTimeInfo,
                            kAsioCanTimeCode,
                            0x23111961};
  for (LONG selector : selectors) {
    EXPECT_EQ(driver_->future(selector, nullptr), ASE_NotPresent) << selector;
  }
  EXPECT_EQ(driver_->outputReady(), ASE_NotPresent);
}

TEST_F(Driver, ChannelNamesAndTheirRange) {
  struct Case {
    ASIOBool input;
    LONG channel;
    ASIOError result;
    const char* name;
  };
  const Case cases[] = {
      {ASIOTrue, 0, ASE_OK, "In Ruvo 1/2:L"},   {ASIOTrue, 1, ASE_OK, "In Ruvo 1/2:R"},
      {ASIOTrue, 3, ASE_OK, "In Ruvo 3/4:R"},   {ASIOTrue, 4, ASE_OK, "In Ruvo 5/6:L"},
      {ASIOFalse, 0, ASE_OK, "Out Ruvo 1/2:L"}, {ASIOFalse, 5, ASE_OK, "Out Ruvo 5/6:R"},
      {ASIOFalse, 6, ASE_InvalidParameter, ""}, {ASIOTrue, 6, ASE_InvalidParameter, ""},
      {ASIOTrue, -1, ASE_InvalidParameter, ""},
  };
  ASSERT_EQ(driver_->init(nullptr), ASIOTrue);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input ? "input " : "output ") + std::to_string(c.channel));
    ASIOChannelInfo info{};
    info.channel = c.channel;
    info.isInput = c.input;
    ASSERT_EQ(driver_->getChannelInfo(&info), c.result);
    if (c.result != ASE_OK)
      continue;
    EXPECT_STREQ(info.name, c.name);
    EXPECT_EQ(info.type, ASIOSTInt32LSB);
    EXPECT_EQ(info.isActive, ASIOTrue);
    EXPECT_EQ(info.channelGroup, 0);
  }
}

// The latencies bound what the stream takes (the round trip through the loopback is measured
// against them in stream_test.cpp): input B + 2rm, output 3B + (c - 1)B + (L + 4)rm, with m frames a
// millisecond (44 at 44.1 kHz), r the request length (2 ms once B >= 2m) and c the periods a
// millisecond needs.
TEST_F(Driver, LatenciesFollowRateBufferAndRequestCount) {
  struct Case {
    double rate;
    uint32_t bufferSize;
    uint32_t urbCount;
    LONG input;
    LONG output;
  };
  const Case cases[] = {
      {48000.0, 256, 4, 448, 1536},   // r = 2
      {44100.0, 256, 4, 432, 1472},   // m = 44
      {192000.0, 256, 4, 640, 2304},  // r = 1
      {48000.0, 32, 4, 128, 512},     // c = 2
      {96000.0, 64, 2, 256, 832},     // c = 2, two requests in flight
      {48000.0, 256, 8, 448, 1920},
  };
  ASSERT_EQ(driver_->init(nullptr), ASIOTrue);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.bufferSize) + " frames, L " +
                 std::to_string(c.urbCount));
    SetDevice(c.bufferSize, c.urbCount);
    ASSERT_EQ(driver_->setSampleRate(c.rate), ASE_OK);
    LONG input = 0;
    LONG output = 0;
    ASSERT_EQ(driver_->getLatencies(&input, &output), ASE_OK);
    EXPECT_EQ(input, c.input);
    EXPECT_EQ(output, c.output);
    ASIOSampleRate now = 0;
    ASSERT_EQ(driver_->getSampleRate(&now), ASE_OK);
    EXPECT_EQ(now, c.rate) << "read back from the device";
  }
  SetDevice(256, 4);
  ASSERT_EQ(driver_->setSampleRate(48000.0), ASE_OK);
}

TEST_F(Driver, PreferredBufferSizeIsTheDevicesWhenItIsAPowerOfTwo) {
  struct Case {
    uint32_t device;
    LONG preferred;
    LONG input;  // the device's own size, and two requests of 1 ms (below 96 frames) or 2 ms
  };
  const Case cases[] = {{128, 128, 320}, {64, 64, 160}, {96, 256, 288}, {1000, 256, 1192}, {256, 256, 448}};
  ASSERT_EQ(driver_->init(nullptr), ASIOTrue);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    SetDevice(c.device, 4);
    LONG minimum = 0;
    LONG maximum = 0;
    LONG preferred = 0;
    LONG granularity = 0;
    ASSERT_EQ(driver_->getBufferSize(&minimum, &maximum, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(minimum, 32);
    EXPECT_EQ(maximum, 2048);
    EXPECT_EQ(preferred, c.preferred);
    EXPECT_EQ(granularity, -1);
    LONG input = 0;
    LONG output = 0;
    ASSERT_EQ(driver_->getLatencies(&input, &output), ASE_OK);
    EXPECT_EQ(input, c.input) << "the device's own size";
  }
}

TEST_F(Driver, RatesOfTheTableOnlyAndTheHostHearsOfAChange) {
  ASSERT_EQ(driver_->init(nullptr), ASIOTrue);
  for (double rate : kRates)
    EXPECT_EQ(driver_->canSampleRate(rate), ASE_OK) << rate;
  for (double rate : {44100.5, 8000.0, 0.0, -48000.0, 384000.0}) {
    EXPECT_EQ(driver_->canSampleRate(rate), ASE_NoClock) << rate;
    EXPECT_EQ(driver_->setSampleRate(rate), ASE_NoClock) << rate;
  }
  auto infos = Channels(1, 1);
  ASSERT_EQ(driver_->createBuffers(infos.data(), 2, 256, HostCallbacks()), ASE_OK);
  Calls().clear();
  ASSERT_EQ(driver_->setSampleRate(48000.0), ASE_OK);
  EXPECT_TRUE(Calls().empty()) << "the rate it has: nothing happens";
  ASSERT_EQ(driver_->setSampleRate(96000.0), ASE_OK);
  EXPECT_EQ(Calls(), (std::vector<HostCall>{{kRateChanged, 96000.0}, {kAsioResetRequest, 0.0}}));
  Calls().clear();
  ASSERT_EQ(driver_->setSampleRate(48000.0), ASE_OK);
  EXPECT_EQ(Calls(), (std::vector<HostCall>{{kRateChanged, 48000.0}, {kAsioResetRequest, 0.0}}));
  EXPECT_EQ(driver_->disposeBuffers(), ASE_OK);
}

TEST_F(Driver, CreateBuffersHandsOutZeroedDoubleBuffersAndAsksForTimeInfo) {
  SetDevice(256, 4);
  ASSERT_EQ(driver_->init(nullptr), ASIOTrue);
  auto infos = Channels(6, 6);
  ASSERT_EQ(driver_->createBuffers(infos.data(), 12, 128, HostCallbacks(true)), ASE_OK);
  EXPECT_EQ(Calls(), (std::vector<HostCall>{{kAsioSupportsTimeInfo, 0.0}}));
  for (const ASIOBufferInfo& info : infos) {
    ASSERT_NE(info.buffers[0], nullptr);
    EXPECT_EQ(static_cast<int32_t*>(info.buffers[1]) - static_cast<int32_t*>(info.buffers[0]), 128);
    const auto* samples = static_cast<const int32_t*>(info.buffers[0]);
    for (int i = 0; i < 256; ++i)
      ASSERT_EQ(samples[i], 0);
  }
  LONG minimum = 0, maximum = 0, preferred = 0, granularity = 0;
  ASSERT_EQ(driver_->getBufferSize(&minimum, &maximum, &preferred, &granularity), ASE_OK);
  EXPECT_EQ(preferred, 128) << "the device took the host's buffer size";
  EXPECT_EQ(driver_->start(), ASE_OK);
  EXPECT_EQ(driver_->stop(), ASE_OK);
  EXPECT_EQ(driver_->disposeBuffers(), ASE_OK);
  EXPECT_EQ(driver_->disposeBuffers(), ASE_NotPresent) << "the link closed with the first";
}

TEST_F(Driver, StartAndStopSwitchTheCreatedChannelsOnTheDevice) {
  ASSERT_EQ(driver_->init(nullptr), ASIOTrue);
  auto infos = Channels(2, 1);
  ASSERT_EQ(driver_->createBuffers(infos.data(), 3, 256, HostCallbacks()), ASE_OK);
  // The USB driver answers ASIO_IS_RUNNING with the status block's activity word while ASIO
  // channels run; another program marks the word through its own view and asks.
  std::string error;
  auto panel = ruvo::machine::StatusView::Open(Machine().Kernel(), &error);
  ASSERT_NE(panel, nullptr) << error;
  auto* block = const_cast<StatusBlock*>(&panel->Block());
  auto other = OtherProgram();
  ASSERT_NE(other, nullptr);
  auto running = [&] {
    block->asioActivity = 20;
    ControlRequest request{};
    EXPECT_EQ(other->Command(REQ_CLASS_ASIO, ASIO_IS_RUNNING, request), STATUS_SUCCESS);
    return request.enable;
  };
  EXPECT_EQ(running(), 0u) << "created, not started";
  ASSERT_EQ(driver_->start(), ASE_OK);
  EXPECT_EQ(running(), 20u);
  ASSERT_EQ(driver_->stop(), ASE_OK);
  EXPECT_EQ(running(), 0u);
  ASSERT_EQ(driver_->start(), ASE_OK);
  EXPECT_EQ(driver_->disposeBuffers(), ASE_OK);
  EXPECT_EQ(running(), 0u) << "disposed while started";
}

TEST_F(Driver, CreateBuffersRefusesWhatTheDeviceCannotCarry) {
  struct Case {
    const char* name;
    int inputs;
    int outputs;
    LONG bufferSize;
    LONG firstChannel;
    ASIOError result;
    const char* textAdded;
  };
  const Case cases[] = {
      {"a buffer size not a power of two", 1, 1, 96, 0, ASE_InvalidMode,
       "ASIO Open Fails: createBuffers fail... bufferSize not allowed"},
      {"a power of two beyond 2048", 1, 1, 4096, 0, ASE_InvalidMode,
       "ASIO Open Fails: createBuffers fail... bufferSize not allowed"},
      {"a channel out of range", 1, 0, 256, 6, ASE_InvalidParameter, ""},
      {"a negative channel", 1, 0, 256, -1, ASE_InvalidParameter, ""},
      {"seven inputs", 7, 0, 256, 0, ASE_InvalidParameter, ""},
      {"thirteen channels", 7, 6, 256, 0, ASE_InvalidParameter, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(driver_->init(nullptr), ASIOTrue);
    const std::string before = ErrorMessage(driver_);
    auto infos = Channels(c.inputs, c.outputs);
    infos[0].channelNum = c.firstChannel;
    EXPECT_EQ(driver_->createBuffers(infos.data(), static_cast<LONG>(infos.size()), c.bufferSize, HostCallbacks()),
              c.result);
    EXPECT_EQ(ErrorMessage(driver_), (before + c.textAdded).substr(0, ASIO_ERROR_MESSAGE_BYTES - 1));
    EXPECT_EQ(driver_->start(), ASE_NotPresent) << "nothing was created";
    // Nothing is left that a new createBuffers would trip over.
    auto good = Channels(2, 2);
    EXPECT_EQ(driver_->createBuffers(good.data(), 4, 256, HostCallbacks()), ASE_OK);
    EXPECT_EQ(driver_->disposeBuffers(), ASE_OK);
  }
}

TEST_F(Driver, ASecondCreateBuffersStartsAfresh) {
  SetDevice(256, 4);
  ASSERT_EQ(driver_->init(nullptr), ASIOTrue);
  auto first = Channels(2, 2);
  ASSERT_EQ(driver_->createBuffers(first.data(), 4, 256, HostCallbacks()), ASE_OK);
  ASSERT_EQ(driver_->start(), ASE_OK);
  auto second = Channels(6, 6);
  ASSERT_EQ(driver_->createBuffers(second.data(), 12, 512, HostCallbacks()), ASE_OK);
  // The status block the latencies read was unmapped with the first buffer and mapped anew.
  LONG input = 0;
  LONG output = 0;
  ASSERT_EQ(driver_->getLatencies(&input, &output), ASE_OK);
  EXPECT_EQ(input, 512 + 2 * 96);
  EXPECT_EQ(output, 3 * 512 + 8 * 96);
  // The driver clears the pending-frames count through its view at start: another program's
  // view of the same block (as the panel has one) sees it.
  std::string error;
  auto panel = ruvo::machine::StatusView::Open(Machine().Kernel(), &error);
  ASSERT_NE(panel, nullptr) << error;
  auto* block = const_cast<StatusBlock*>(&panel->Block());
  block->pendingFrames = 1234;
  EXPECT_EQ(driver_->start(), ASE_OK);
  EXPECT_EQ(panel->Block().pendingFrames, 0);
  EXPECT_EQ(driver_->stop(), ASE_OK);
  EXPECT_EQ(driver_->disposeBuffers(), ASE_OK);
  // Another program can take the device now: nothing of ours is left running.
  IASIO* next = CreateDriver();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->init(nullptr), ASIOTrue);
  EXPECT_EQ(next->Release(), 0u);
}

TEST_F(Driver, TheControlPanelStartsFromItsInstallationFolder) {
  const std::string mark = ::testing::TempDir() + "asio-panel-started";
  std::remove(mark.c_str());
  setenv("ASIO_TEST_PANEL_MARK", mark.c_str(), 1);
  auto setString = [](HKEY root, const char16_t* path, const char16_t* name, const std::u16string& text) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    RegCloseKey(key);
  };
  // The panel as its installation registers it; the stand-in program runs for it.
  const char16_t* appPath = u"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\RUVOKELMPan.exe";
  const std::u16string host(ASIO_TEST_PANEL, ASIO_TEST_PANEL + std::char_traits<char>::length(ASIO_TEST_PANEL));
  setString(HKEY_LOCAL_MACHINE, appPath, nullptr, u"C:\\Program Files\\Ruvo Kel\\RUVOKELMPan.exe");
  setString(HKEY_LOCAL_MACHINE, appPath, u"HostExecutable", host);

  // No installation folder for this user: nothing starts.
  setenv("ASIO_TEST_PANEL_TAG", "without folder", 1);
  EXPECT_EQ(driver_->controlPanel(), ASE_OK);
  setString(HKEY_CURRENT_USER, u"Software\\QEN\\RUVOKEL_USB", u"InstallationPath", u"C:\\Program Files\\Ruvo Kel");
  setenv("ASIO_TEST_PANEL_TAG", "from its folder", 1);
  EXPECT_EQ(driver_->controlPanel(), ASE_OK);

  // The stand-in appends its tag to the mark when it runs.
  std::string lines;
  for (int wait = 0; wait < 1000 && lines.empty(); ++wait) {
    std::ifstream file(mark);
    std::getline(file, lines, '\0');
    if (lines.empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(lines, "from its folder\n");
  unsetenv("ASIO_TEST_PANEL_MARK");
  unsetenv("ASIO_TEST_PANEL_TAG");
}

}  // namespace
}  // namespace asiotest
