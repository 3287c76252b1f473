// The stream thread and the panel's pipe as a host meets them: the driver loaded through COM, the machine's clock stopped
// or stepped by hand. Wake-ups come from another handle of this program (a NOTIFY_SIGNAL completes
// the oldest waiting request, one of the driver's), and the pending-frames count is set through
// another program's view of the status block, as the USB driver would have counted it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "asio_machine.h"
#include "cfgmgr32.h"
#include "control_request.h"
#include "output_sink.h"
#include "signal_source.h"
#include "status_block.h"
#include "status_view.h"
#include "stream_statistics.h"
#include "support/temp_folder.h"

namespace asiotest {
namespace {

// The USB driver's control interface class, which the driver's requests go to.
DEFINE_GUID(kControlInterface, 0xB3EF9474, 0x7407, 0x4116, 0x95, 0x2C, 0xFF, 0x92, 0x10, 0xAF, 0x14, 0x74);

// What the streaming host saw, filled on the driver's stream thread.
struct HostLog {
  std::mutex lock;
  std::vector<LONG> halves;       // bufferSwitch and bufferSwitchTimeInfo, in order
  std::vector<ULONG> timeFlags;   // bufferSwitchTimeInfo's flags, in order
  std::vector<LONG> messages;     // asioMessage selectors (kRateChanged for sampleRateDidChange)
  std::vector<double> rates;      // sampleRateDidChange's rates
  std::vector<int32_t> captured;  // input channel 1, period after period
  std::atomic<int> switches{0};
  std::atomic<int> messageCount{0};
  bool timeInfo = false;
  ASIOBufferInfo* infos = nullptr;
  int channels = 0;
  LONG bufferSize = 0;
  int32_t nextOut = 0;  // the ramp the host plays on output 0
};
HostLog* g_log = nullptr;

// The host's turn at a period: the ramp into output 0's half, input 1's half kept.
void HostPeriod(LONG half) {
  std::lock_guard<std::mutex> hold(g_log->lock);
  g_log->halves.push_back(half);
  for (int c = 0; c < g_log->channels; ++c) {
    auto* samples = static_cast<int32_t*>(g_log->infos[c].buffers[half]);
    if (g_log->infos[c].isInput && g_log->infos[c].channelNum == 1)
      g_log->captured.insert(g_log->captured.end(), samples, samples + g_log->bufferSize);
    if (!g_log->infos[c].isInput && g_log->infos[c].channelNum == 0) {
      for (LONG i = 0; i < g_log->bufferSize; ++i)
        samples[i] = ruvo::device::RampSource::Expected(1, 1, static_cast<uint64_t>(g_log->nextOut++));
    }
  }
}

void OnSwitch(LONG half, ASIOBool) {
  HostPeriod(half);
  ++g_log->switches;
}

ASIOTime* OnSwitchTimeInfo(ASIOTime* time, LONG half, ASIOBool) {
  {
    std::lock_guard<std::mutex> hold(g_log->lock);
    g_log->timeFlags.push_back(time->timeInfo.flags);
  }
  HostPeriod(half);
  ++g_log->switches;
  return time;
}

void OnRate(ASIOSampleRate rate) {
  std::lock_guard<std::mutex> hold(g_log->lock);
  g_log->messages.push_back(kRateChanged);
  g_log->rates.push_back(rate);
  ++g_log->messageCount;
}

LONG OnMessage(LONG selector, LONG, void*, double*) {
  std::lock_guard<std::mutex> hold(g_log->lock);
  g_log->messages.push_back(selector);
  ++g_log->messageCount;
  return selector == kAsioSupportsTimeInfo && g_log->timeInfo ? 1 : 0;
}

ASIOCallbacks g_streamCallbacks = {OnSwitch, OnRate, OnMessage, OnSwitchTimeInfo};

// Waits (in real time, without a verdict of its own) until `done` holds; false when it never did.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 20000; ++i) {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return done();
}

class Streaming : public AsioMachine {
 protected:
  void SetUp() override {
    AsioMachine::SetUp();
    log_ = std::make_unique<HostLog>();
    g_log = log_.get();
    std::string error;
    panel_ = ruvo::machine::StatusView::Open(Machine().Kernel(), &error);
    ASSERT_NE(panel_, nullptr) << error;
    block_ = const_cast<StatusBlock*>(&panel_->Block());
    driver_ = CreateDriver();
    ASSERT_NE(driver_, nullptr);
    ASSERT_EQ(driver_->init(nullptr), ASIOTrue) << ErrorMessage(driver_);
  }
  void TearDown() override {
    if (driver_ != nullptr) {
      EXPECT_EQ(driver_->Release(), 0u);
    }
    EndSignals();
    if (signaller_ != INVALID_HANDLE_VALUE)
      CloseHandle(signaller_);
    panel_.reset();
    g_log = nullptr;
    AsioMachine::TearDown();
  }

  // Input 1 and output 0 (which device input 1 is not monitored on) of `frames` per half, streaming.
  void Prepare(LONG frames, bool timeInfo = false) {
    log_->timeInfo = timeInfo;
    infos_ = {{ASIOTrue, 1, {nullptr, nullptr}}, {ASIOFalse, 0, {nullptr, nullptr}}};
    log_->infos = infos_.data();
    log_->channels = 2;
    log_->bufferSize = frames;
    ASSERT_EQ(driver_->createBuffers(infos_.data(), 2, frames, &g_streamCallbacks), ASE_OK);
    ASSERT_EQ(driver_->start(), ASE_OK);
    std::lock_guard<std::mutex> hold(log_->lock);
    log_->messages.clear();
    log_->rates.clear();
    log_->messageCount = 0;
  }
  std::atomic_ref<int32_t> Pending() { return std::atomic_ref<int32_t>(block_->pendingFrames); }
  std::atomic_ref<uint32_t> Activity() { return std::atomic_ref<uint32_t>(block_->asioActivity); }

  // Completes the oldest waiting notification request, as a capture completion would.
  void Signal() {
    if (signaller_ == INVALID_HANDLE_VALUE) {
      GUID guid = kControlInterface;
      ULONG length = 0;
      ASSERT_EQ(CM_Get_Device_Interface_List_SizeW(&length, &guid, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
                CR_SUCCESS);
      std::u16string list(length, u'\0');
      ASSERT_EQ(
          CM_Get_Device_Interface_ListW(&guid, nullptr, list.data(), length, CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
          CR_SUCCESS);
      signaller_ = CreateFileW(list.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
      ASSERT_NE(signaller_, INVALID_HANDLE_VALUE);
    }
    auto signal = std::make_unique<PendingSignal>();
    signal->record.requestClass = REQ_CLASS_ASIO;
    signal->record.command = NOTIFY_SIGNAL;
    DeviceIoControl(signaller_, IOCTL_RUVO_NOTIFY, &signal->record, sizeof signal->record, &signal->record,
                    sizeof signal->record, nullptr, &signal->overlapped);
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING)) << "the signal stays queued";
    signals_.push_back(std::move(signal));
  }
  // The signals stay queued with the driver's requests; the USB driver's own completions would
  // sometimes end one of them instead of waking the driver.
  void EndSignals() {
    if (signaller_ == INVALID_HANDLE_VALUE)
      return;
    CancelIoEx(signaller_, nullptr);
    for (auto& signal : signals_) {
      DWORD bytes = 0;
      GetOverlappedResult(signaller_, &signal->overlapped, &bytes, TRUE);
    }
    signals_.clear();
  }
  // A wake-up that the driver has begun to handle (it marks the activity word first).
  void WakeUp() {
    Activity().store(0);
    Signal();
    ASSERT_TRUE(Eventually([&] { return Activity().load() == 20; }));
  }
  // The stream thread handles one wake-up at a time: once a second one has begun, the first is done.
  void WakeUpAndSettle() {
    WakeUp();
    WakeUp();
  }
  // Steps the clock by 1 ms `ms` times; the host keeps up: every whole period the USB driver
  // counted is handled before time moves on.
  void Stream(int ms, LONG frames) {
    EndSignals();
    for (int step = 0; step < ms; ++step) {
      Machine().Clock().Advance(std::chrono::milliseconds(1));
      ASSERT_TRUE(Eventually([&] { return Pending().load() < frames; })) << step;
    }
  }
  std::vector<int32_t> OutputZero(const ruvo::device::MemorySink& sink) {
    std::vector<int32_t> played;
    for (const auto& frame : sink.frames())
      played.push_back(frame[0]);
    return played;
  }
  bool ChannelsRunning() {
    auto other = OtherProgram();
    Activity().store(20);
    ControlRequest request{};
    EXPECT_EQ(other->Command(REQ_CLASS_ASIO, ASIO_IS_RUNNING, request), STATUS_SUCCESS);
    return request.enable != 0;
  }

  struct PendingSignal {
    OVERLAPPED overlapped{};
    ControlRequest record{};
  };
  std::unique_ptr<HostLog> log_;
  std::unique_ptr<ruvo::machine::StatusView> panel_;
  StatusBlock* block_ = nullptr;
  IASIO* driver_ = nullptr;
  std::vector<ASIOBufferInfo> infos_;
  HANDLE signaller_ = INVALID_HANDLE_VALUE;
  std::vector<std::unique_ptr<PendingSignal>> signals_;
};

struct PeriodCase {
  const char* name;
  LONG bufferSize;
  int32_t pending;
  int periods;   // handled by one wake-up
  int32_t left;  // pending frames after it
};

class Periods : public Streaming, public ::testing::WithParamInterface<PeriodCase> {};

TEST_P(Periods, OneWakeUpHandlesTheWholePeriodsPendingUpToItsBound) {
  const PeriodCase& c = GetParam();
  SetDevice(static_cast<uint32_t>(c.bufferSize), 4);
  Prepare(c.bufferSize);
  Pending().store(c.pending);
  if (c.periods == 0) {
    WakeUpAndSettle();
  } else {
    Signal();
    ASSERT_TRUE(Eventually([&] { return log_->switches.load() >= c.periods; }));
  }
  EXPECT_EQ(Pending().load(), c.left);
  std::lock_guard<std::mutex> hold(log_->lock);
  ASSERT_EQ(log_->halves.size(), static_cast<size_t>(c.periods));
  for (int period = 0; period < c.periods; ++period)
    EXPECT_EQ(log_->halves[period], period % 2) << "halves alternate from 0";
}

INSTANTIATE_TEST_SUITE_P(Cases, Periods,
                         ::testing::Values(PeriodCase{"TwoOf768At256", 256, 768, 2, 256},
                                           PeriodCase{"NoneOf100At256", 256, 100, 0, 100},
                                           PeriodCase{"OneOf256", 256, 256, 1, 0},
                                           PeriodCase{"ThreeAt32Frames", 32, 160, 3, 64},
                                           PeriodCase{"RunAwayCountIsClamped", 32, 32 * 400, 3, 0},
                                           PeriodCase{"NegativeCountIsNoPeriod", 256, -5000, 0, -5000}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(Streaming, ABufferSizeTheDeviceLeftAsksForResetsAndStopsOnThe52ndWakeUp) {
  SetDevice(256, 4);
  Prepare(256);
  ASSERT_TRUE(ChannelsRunning());
  SetDevice(128, 4);  // the panel changed it behind the host's back
  for (int wake = 1; wake <= 52; ++wake) {
    SCOPED_TRACE(wake);
    if (wake == 52) {
      ASSERT_TRUE(ChannelsRunning()) << "still streaming after 51";
    }
    Signal();
    ASSERT_TRUE(Eventually([&] { return log_->messageCount.load() >= 2 * wake; }));
  }
  EXPECT_TRUE(Eventually([&] { return !ChannelsRunning(); })) << "the 52nd stopped it";
  {
    std::lock_guard<std::mutex> hold(log_->lock);
    ASSERT_EQ(log_->messages.size(), 104u);
    for (size_t i = 0; i < log_->messages.size(); i += 2) {
      EXPECT_EQ(log_->messages[i], kAsioBufferSizeChange);
      EXPECT_EQ(log_->messages[i + 1], kAsioResetRequest);
    }
    EXPECT_TRUE(log_->halves.empty()) << "no period while the sizes differ";
  }
  SetDevice(256, 4);
}

// The driver's own counters through its future() selector: each wake-up, the capture completions
// that found no request (a NOTIFY_SIGNAL counts one on the request it completes), the periods and
// the resync requests, since createBuffers.
TEST_F(Streaming, StatisticsCountWakeUpsMissedOnesPeriodsAndResyncs) {
  SetDevice(256, 4);
  Prepare(256);
  ruvo::asio::StreamStatistics counts{};
  EXPECT_EQ(driver_->future(ruvo::asio::kFutureStreamStatistics, nullptr), ASE_InvalidParameter);
  EXPECT_EQ(driver_->future(ruvo::asio::kFutureStreamStatistics + 1, &counts), ASE_NotPresent);
  for (int wake = 1; wake <= 3; ++wake) {
    Pending().fetch_add(256);
    Signal();
    ASSERT_TRUE(Eventually([&] { return log_->switches.load() >= wake; }));
  }
  ASSERT_EQ(driver_->future(ruvo::asio::kFutureStreamStatistics, &counts), ASE_SUCCESS);
  EXPECT_EQ(counts.wakeUps, 3u);
  EXPECT_EQ(counts.missedWakeUps, 3u);
  EXPECT_EQ(counts.periods, 3u);
  EXPECT_EQ(counts.resyncRequests, 0u);
  SetDevice(128, 4);
  Signal();
  ASSERT_TRUE(Eventually([&] { return log_->messageCount.load() >= 2; }));
  ASSERT_EQ(driver_->future(ruvo::asio::kFutureStreamStatistics, &counts), ASE_SUCCESS);
  EXPECT_EQ(counts.resyncRequests, 1u);
  EXPECT_EQ(counts.periods, 3u);
  SetDevice(256, 4);
}

TEST_F(Streaming, ARateChangeIsShownInExactlyOneTimeInfo) {
  SetDevice(256, 4);
  Prepare(256, true);
  ASSERT_EQ(driver_->setSampleRate(96000.0), ASE_OK);
  for (int round = 0; round < 2; ++round) {
    Pending().fetch_add(512);
    Signal();
    ASSERT_TRUE(Eventually([&] { return log_->switches.load() >= 2 * (round + 1); }));
  }
  {
    std::lock_guard<std::mutex> hold(log_->lock);
    ASSERT_EQ(log_->timeFlags.size(), 4u);
    EXPECT_NE(log_->timeFlags[0] & kSampleRateChanged, 0u);
    for (size_t i = 1; i < log_->timeFlags.size(); ++i)
      EXPECT_EQ(log_->timeFlags[i] & kSampleRateChanged, 0u) << i;
    for (ULONG flags : log_->timeFlags)
      EXPECT_EQ(flags & 7u, 7u) << "system time, position and rate valid";
  }
  ASSERT_EQ(driver_->stop(), ASE_OK);
  ASSERT_EQ(driver_->setSampleRate(48000.0), ASE_OK);
}

// Two periods go into the output ring while the device's clock stands still, so the ring is more
// than a period ahead of the device when a third comes: that one empties it before its own samples
// go in. What the host had in both halves before streaming (a marker) is never played.
TEST_F(Streaming, AnOutputRingMoreThanAPeriodAheadIsEmptiedBeforeTheNextPeriod) {
  constexpr LONG kFrames = 256;
  constexpr int32_t kMarker = 0x7F000000;
  auto sink = std::make_shared<ruvo::device::MemorySink>();
  Machine().Device().SetOutputSink(sink);
  SetDevice(kFrames, 4);
  Prepare(kFrames);
  auto* output = static_cast<int32_t*>(infos_[1].buffers[0]);
  std::fill(output, output + 2 * kFrames, kMarker);
  Pending().store(2 * kFrames);
  Signal();
  ASSERT_TRUE(Eventually([&] { return log_->switches.load() >= 2; }));  // the ring holds 512 markers
  Pending().store(kFrames);
  Signal();
  ASSERT_TRUE(Eventually([&] { return log_->switches.load() >= 3; }));
  Stream(200, kFrames);
  ASSERT_EQ(driver_->stop(), ASE_OK);
  Machine().Device().SetOutputSink(nullptr);

  const std::vector<int32_t> played = OutputZero(*sink);
  EXPECT_EQ(std::count(played.begin(), played.end(), kMarker), 0) << "the stale period was played";
  const auto first = std::find(played.begin(), played.end(), ruvo::device::RampSource::Expected(1, 1, 0));
  ASSERT_NE(first, played.end());
  ASSERT_GT(played.end() - first, 4 * kFrames);
  for (LONG n = 0; n < 4 * kFrames; ++n)
    ASSERT_EQ(first[n], ruvo::device::RampSource::Expected(1, 1, static_cast<uint64_t>(n))) << "frame " << n;
}

// A wake-up that catches up several periods writes them all: only what the ring held before the
// wake-up can be stale. At 32 frames and 48 kHz a wake-up may carry three periods.
TEST_F(Streaming, PeriodsOfOneWakeUpAreKeptAndOnlyAStaleRingIsEmptied) {
  SetDevice(32, 4);
  Prepare(32);
  const auto emptied = [&] {
    ruvo::asio::StreamStatistics counts{};
    EXPECT_EQ(driver_->future(ruvo::asio::kFutureStreamStatistics, &counts), ASE_SUCCESS);
    return counts.outputRingsEmptied;
  };
  Pending().store(3 * 32);
  Signal();
  ASSERT_TRUE(Eventually([&] { return log_->switches.load() >= 3; }));
  EXPECT_EQ(emptied(), 0u) << "the wake-up's own periods were thrown away";
  Pending().store(32);  // the USB driver took nothing meanwhile: the ring is 96 samples ahead
  Signal();
  ASSERT_TRUE(Eventually([&] { return log_->switches.load() >= 4; }));
  EXPECT_EQ(emptied(), 1u);
}

// With the clock stepped, the USB driver counts the frames and completes the requests itself.
TEST_F(Streaming, HostAudioReachesTheOutputsAndDeviceInputReachesTheHost) {
  constexpr LONG kFrames = 64;
  auto sink = std::make_shared<ruvo::device::MemorySink>();
  Machine().Device().SetOutputSink(sink);
  Machine().Device().SetInputSource(1, std::make_shared<ruvo::device::RampSource>(1, 1));
  SetDevice(kFrames, 4);
  Prepare(kFrames);
  Stream(400, kFrames);
  ASSERT_EQ(driver_->stop(), ASE_OK);
  Machine().Device().SetOutputSink(nullptr);
  Machine().Device().SetInputSource(1, nullptr);

  // Output 0 plays the host's ramp sample for sample, from its first sample on.
  const std::vector<int32_t> played = OutputZero(*sink);
  const auto first = std::find(played.begin(), played.end(), ruvo::device::RampSource::Expected(1, 1, 0));
  ASSERT_NE(first, played.end()) << "the ramp never reached the output";
  const size_t start = static_cast<size_t>(first - played.begin());
  ASSERT_GT(played.size() - start, 8000u);
  for (size_t n = 0; n < 8000; ++n)
    ASSERT_EQ(played[start + n], ruvo::device::RampSource::Expected(1, 1, n)) << "frame " << n;

  // Device input 1's ramp arrives in the host's input buffers without a gap after the first period.
  std::vector<int32_t> captured;
  {
    std::lock_guard<std::mutex> hold(log_->lock);
    captured = log_->captured;
  }
  const auto firstIn = std::find_if(captured.begin() + kFrames, captured.end(), [](int32_t s) { return s != 0; });
  ASSERT_NE(firstIn, captured.end()) << "no input reached the host";
  const size_t from = static_cast<size_t>(firstIn - captured.begin());
  ASSERT_GT(captured.size() - from, 8000u);
  for (size_t n = 1; n < 8000; ++n) {
    ASSERT_EQ(static_cast<uint32_t>(captured[from + n]) - static_cast<uint32_t>(captured[from + n - 1]), 0x100u)
        << "sample " << n;
  }
}

// A click on output 1 found on input 5, where the interface loops outputs 1/2 back, counted in the
// host's own frames (the frame handed out against the frame received).
struct LoopProbe {
  int32_t* out[2] = {};
  int32_t* in[2] = {};
  LONG frames = 0;
  uint64_t clickAt = 0;
  uint64_t handedOut = 0;
  std::atomic<int64_t> foundAt{-1};
};
LoopProbe* g_loop = nullptr;
constexpr int32_t kLoopClick = 0x40000000;

void LoopSwitch(LONG half, ASIOBool) {
  LoopProbe& probe = *g_loop;
  for (LONG n = 0; n < probe.frames; ++n) {
    if (probe.foundAt.load() < 0 && probe.in[half][n] >= kLoopClick / 2)
      probe.foundAt = static_cast<int64_t>(probe.handedOut + static_cast<uint64_t>(n));
    probe.out[half][n] = probe.handedOut + static_cast<uint64_t>(n) == probe.clickAt ? kLoopClick : 0;
  }
  probe.handedOut += static_cast<uint64_t>(probe.frames);
}
ASIOTime* LoopSwitchTimeInfo(ASIOTime* time, LONG half, ASIOBool direct) {
  LoopSwitch(half, direct);
  return time;
}
void LoopRate(ASIOSampleRate) {}
LONG LoopMessage(LONG, LONG, void*, double*) { return 0; }

struct RoundTripCase {
  double rate;
  LONG bufferSize;
  ULONG urbCount;
};

class RoundTrip : public Streaming, public ::testing::WithParamInterface<RoundTripCase> {};

// On the stepped clock the stream thread keeps up with every wake-up, so the round trip is the
// path's own: it never exceeds the latencies the driver reports, and stays within eight of the USB
// driver's requests (1 ms, or 2 ms once a period holds two) below them.
TEST_P(RoundTrip, ThroughTheLoopbackIsWithinTheReportedLatencies) {
  const RoundTripCase& c = GetParam();
  SetDevice(static_cast<uint32_t>(c.bufferSize), c.urbCount);
  ASSERT_EQ(driver_->setSampleRate(c.rate), ASE_OK);
  LoopProbe probe;
  probe.frames = c.bufferSize;
  probe.clickAt = static_cast<uint64_t>(c.rate / 10) + 17;
  g_loop = &probe;
  ASIOBufferInfo infos[2] = {{ASIOFalse, 0, {nullptr, nullptr}}, {ASIOTrue, 4, {nullptr, nullptr}}};
  ASIOCallbacks callbacks = {LoopSwitch, LoopRate, LoopMessage, LoopSwitchTimeInfo};
  ASSERT_EQ(driver_->createBuffers(infos, 2, c.bufferSize, &callbacks), ASE_OK);
  for (int h = 0; h < 2; ++h) {
    probe.out[h] = static_cast<int32_t*>(infos[0].buffers[h]);
    probe.in[h] = static_cast<int32_t*>(infos[1].buffers[h]);
  }
  LONG input = 0;
  LONG output = 0;
  ASSERT_EQ(driver_->getLatencies(&input, &output), ASE_OK);
  ASSERT_EQ(driver_->start(), ASE_OK);
  Stream(static_cast<int>(probe.clickAt * 1000 / static_cast<uint64_t>(c.rate)) + 300, c.bufferSize);
  ASSERT_EQ(driver_->stop(), ASE_OK);
  ASSERT_EQ(driver_->disposeBuffers(), ASE_OK);
  g_loop = nullptr;
  ASSERT_GE(probe.foundAt.load(), 0) << "the click never came back";
  const int64_t measured = probe.foundAt.load() - static_cast<int64_t>(probe.clickAt);
  RecordProperty("measured", static_cast<int>(measured));
  RecordProperty("reported", static_cast<int>(input + output));
  EXPECT_LE(measured, input + output) << "input " << input << " + output " << output;
  const auto perMs = static_cast<int64_t>(c.rate / 1000);
  const int64_t request = (c.bufferSize >= 2 * perMs ? 2 : 1) * perMs;
  EXPECT_LE(input + output - measured, 8 * request) << "reported far above what it takes";
  SetDevice(256, 4);
  ASSERT_EQ(driver_->setSampleRate(48000.0), ASE_OK);
}

INSTANTIATE_TEST_SUITE_P(Cases, RoundTrip,
                         ::testing::Values(RoundTripCase{48000, 32, 4}, RoundTripCase{48000, 64, 4},
                                           RoundTripCase{48000, 128, 4}, RoundTripCase{48000, 256, 4},
                                           RoundTripCase{48000, 512, 4}, RoundTripCase{48000, 1024, 4},
                                           RoundTripCase{48000, 2048, 4}, RoundTripCase{44100, 256, 4},
                                           RoundTripCase{96000, 64, 4}, RoundTripCase{192000, 32, 4},
                                           RoundTripCase{192000, 256, 4}, RoundTripCase{48000, 256, 2},
                                           RoundTripCase{48000, 256, 8}, RoundTripCase{48000, 64, 2}),
                         [](const auto& param) {
                           return std::to_string(static_cast<int>(param.param.rate)) + "Hz" +
                                  std::to_string(param.param.bufferSize) + "Frames" +
                                  std::to_string(param.param.urbCount) + "Requests";
                         });

// --- the panel's pipe ----------------------------------------------------------------------------

constexpr const char16_t* kPanelPipe = u"\\\\.\\pipe\\RUVOKELMPipe666";

// A client of the panel's pipe: connects (waiting while the server is between instances or busy)
// and writes `bytes` at once; false when it never got through.
bool WriteToPanelPipe(const std::string& bytes, bool close = true, HANDLE* kept = nullptr) {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 4000 && pipe == INVALID_HANDLE_VALUE; ++attempt) {
    pipe = CreateFileW(kPanelPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (pipe == INVALID_HANDLE_VALUE)
    return false;
  DWORD written = 0;
  const bool wrote =
      bytes.empty() || WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  if (close)
    CloseHandle(pipe);
  else
    *kept = pipe;
  return wrote;
}

// The panel's message: the text, zeros up to 20 bytes.
std::string Message(const std::string& text) {
  std::string message = text;
  message.resize(20, '\0');
  return message;
}

class PanelPipe : public Streaming {
 protected:
  void SetUp() override {
    // A pipe folder of this test's own: other programs on the host serve the same pipe name.
    folder_ = std::make_unique<testsupport::TempFolder>("ruvo-asio-pipe");
    setenv("RUVO_PIPE_DIR", folder_->Path().c_str(), 1);
    Streaming::SetUp();
  }
  void TearDown() override {
    Streaming::TearDown();
    unsetenv("RUVO_PIPE_DIR");
  }
  // Sends `bytes`, then a message the host must hear ("sr44100"); answers what the host heard
  // before that one.
  std::vector<std::pair<LONG, double>> HostHears(const std::string& bytes) {
    const int before = log_->messageCount.load();
    EXPECT_TRUE(WriteToPanelPipe(bytes));
    EXPECT_TRUE(WriteToPanelPipe(Message("sr44100")));
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> hold(log_->lock);
      return !log_->rates.empty() && log_->rates.back() == 44100.0 && log_->messages.back() == kAsioResetRequest;
    }));
    std::lock_guard<std::mutex> hold(log_->lock);
    std::vector<std::pair<LONG, double>> heard;
    size_t rate = 0;
    for (size_t i = 0; i < log_->messages.size(); ++i) {
      const bool isRate = log_->messages[i] == kRateChanged;
      if (static_cast<int>(i) >= before)
        heard.emplace_back(log_->messages[i], isRate ? log_->rates[rate] : 0.0);
      rate += isRate ? 1 : 0;
    }
    EXPECT_GE(heard.size(), 2u);
    heard.resize(heard.size() >= 2 ? heard.size() - 2 : 0);  // the fence
    log_->messages.clear();
    log_->rates.clear();
    log_->messageCount = 0;
    return heard;
  }
  std::unique_ptr<testsupport::TempFolder> folder_;
};

struct PipeCase {
  const char* name;
  std::string bytes;
  std::vector<std::pair<LONG, double>> heard;
};

TEST_F(PanelPipe, ARateOfTheTableReachesTheHostAndEverythingElseIsIgnored) {
  SetDevice(256, 4);
  Prepare(256);
  using Heard = std::vector<std::pair<LONG, double>>;
  const Heard rate96 = {{kRateChanged, 96000.0}, {kAsioResetRequest, 0.0}};
  const PipeCase cases[] = {
      {"sr96000", Message("sr96000"), rate96},
      {"a fraction after the digits", Message("sr96000.0"), rate96},
      {"a rate off the table", Message("sr96001"), {}},
      {"a size not a power of two", Message("lc100"), {}},
      {"a size above 2048", Message("lc4096"), {}},
      {"a negative size", Message("lc-256"), {}},
      {"a number beyond any LONG", Message("lc99999999999999999"), {}},
      {"no number", Message("sr"), {}},
      {"five bytes", std::string("lc256"), {}},
      {"25 bytes", Message("sr96000") + std::string(5, '\0'), {}},
      {"20 bytes without a terminator", std::string("sr960000000000000000"), {}},
      {"garbage", std::string("\xff\xfe\x01\x80garbage-garbage!"), {}},
      {"an unknown command", Message("xx48000"), {}},
      {"nothing at all", std::string(), {}},
  };
  for (const PipeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HostHears(c.bytes), c.heard);
  }
  // The stream went on through all of it.
  EXPECT_TRUE(ChannelsRunning());
  const int switches = log_->switches.load();
  Pending().store(256);
  Signal();
  EXPECT_TRUE(Eventually([&] { return log_->switches.load() == switches + 1; }));
}

TEST_F(PanelPipe, ABufferSizeStopsTheStreamSetsTheDeviceAndAsksForAReset) {
  SetDevice(256, 4);
  Prepare(256);
  ASSERT_TRUE(ChannelsRunning());
  EXPECT_EQ(HostHears(Message("lc128")),
            (std::vector<std::pair<LONG, double>>{{kAsioBufferSizeChange, 0.0}, {kAsioResetRequest, 0.0}}));
  EXPECT_FALSE(ChannelsRunning()) << "stopped";
  EXPECT_EQ(std::atomic_ref<uint32_t>(block_->blockFrames).load(), 128u);
  SetDevice(256, 4);
}

TEST_F(PanelPipe, AClientThatSendsNothingIsLetGo) {
  SetDevice(256, 4);
  Prepare(256);
  HANDLE silent = INVALID_HANDLE_VALUE;
  ASSERT_TRUE(WriteToPanelPipe(std::string(), false, &silent));
  std::atomic<bool> through{false};
  std::thread panel([&] { through = WriteToPanelPipe(Message("sr96000")); });
  // The server waits a while (machine time) for the silent client's message, then lets it go; the
  // rate reaches the host in a period, so the clock goes on until it has (a loaded host makes the
  // panel's connection late in machine time).
  for (int ms = 0; ms < 60000 && log_->messageCount.load() < 2; ++ms) {
    Machine().Clock().Advance(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  panel.join();
  CloseHandle(silent);
  EXPECT_TRUE(through.load());
  EXPECT_TRUE(Eventually([&] { return log_->messageCount.load() >= 2; }));
  std::lock_guard<std::mutex> hold(log_->lock);
  EXPECT_EQ(log_->rates, std::vector<double>{96000.0});
}

TEST_F(PanelPipe, EndEndsTheServerForTheModulesLife) {
  ASSERT_TRUE(WriteToPanelPipe(Message("END")));
  EXPECT_TRUE(Eventually([] {
    return CreateFileW(kPanelPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr) ==
               INVALID_HANDLE_VALUE &&
           GetLastError() == ERROR_FILE_NOT_FOUND;
  }));
  ASSERT_EQ(driver_->init(nullptr), ASIOTrue);
  ASSERT_EQ(driver_->controlPanel(), ASE_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(CreateFileW(kPanelPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE)
      << "no second server";
}

// The module unloads (through CoFreeUnusedLibraries, or the last CoUninitialize) while its server
// waits for a client: neither hangs, and the pipe is gone with it.
TEST_F(PanelPipe, UnloadingTheModuleEndsTheWaitingServer) {
  for (bool lastUninitialize : {false, true}) {
    SCOPED_TRACE(lastUninitialize ? "CoUninitialize" : "CoFreeUnusedLibraries");
    if (driver_ == nullptr) {
      driver_ = CreateDriver();
      ASSERT_NE(driver_, nullptr);
      ASSERT_EQ(driver_->init(nullptr), ASIOTrue);
    }
    HANDLE probe = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(WriteToPanelPipe(std::string(), false, &probe)) << "the server serves";
    CloseHandle(probe);
    EXPECT_EQ(driver_->Release(), 0u);
    driver_ = nullptr;
    if (lastUninitialize) {
      CoUninitialize();
      ASSERT_EQ(CoInitialize(nullptr), S_OK);
    } else {
      CoFreeUnusedLibraries();
    }
    EXPECT_TRUE(Eventually([] {
      return CreateFileW(kPanelPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr) ==
                 INVALID_HANDLE_VALUE &&
             GetLastError() == ERROR_FILE_NOT_FOUND;
    }));
  }
}

}  // namespace
}  // namespace asiotest
