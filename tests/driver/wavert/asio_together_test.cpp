// The WaveRT driver beside the ASIO driver on one machine: a Windows program's stream through the
// audio engine and an ASIO host playing to the same device output are summed by the USB driver's
// engine, saturated at full scale; and a rate change the ASIO host makes is announced to the WaveRT
// driver, which raises the format-change event on every wave filter. The ASIO driver is loaded by
// its class id through COM from a program attached to the machine, as a host loads it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "iasiodrv.h"
#include "ntemu/trace.h"
#include "objbase.h"
#include "status_block.h"
#include "status_view.h"
#include "support/trace_lines.h"
#include "wavert_machine.h"
#include "win32emu/in_process_link.h"
#include "win32emu/program.h"

namespace wavert_test {
namespace {

// {A45B5745-3C9D-4FFD-BCDE-10F29A329021}, as the installer registers it.
DEFINE_GUID(kAsioClass, 0xA45B5745, 0x3C9D, 0x4FFD, 0xBC, 0xDE, 0x10, 0xF2, 0x9A, 0x32, 0x90, 0x21);

// What the ASIO host plays: one level on output 1, written into each half as the driver asks.
struct AsioHost {
  std::atomic<int32_t> level{0};
  ASIOBufferInfo infos[2] = {{ASIOTrue, 1, {nullptr, nullptr}}, {ASIOFalse, 0, {nullptr, nullptr}}};
  LONG frames = 0;
};
AsioHost* g_host = nullptr;

void OnSwitch(LONG half, ASIOBool) {
  auto* samples = static_cast<int32_t*>(g_host->infos[1].buffers[half]);
  for (LONG i = 0; i < g_host->frames; ++i) {
    samples[i] = g_host->level.load();
  }
}
ASIOTime* OnSwitchTimeInfo(ASIOTime* time, LONG half, ASIOBool direct) {
  OnSwitch(half, direct);
  return time;
}
void OnRate(ASIOSampleRate) {}
LONG OnMessage(LONG, LONG, void*, double*) { return 0; }
ASIOCallbacks g_callbacks = {OnSwitch, OnRate, OnMessage, OnSwitchTimeInfo};

// Waits in real time (no verdict of its own) for the ASIO driver's stream thread.
template <typename Done>
bool Eventually(Done done) {
  for (int i = 0; i < 20000 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return done();
}

class WithAsio : public WaveRtMachine {
 protected:
  WithAsio() { rampInputs_ = false; }
  void SetUp() override {
    WaveRtMachine::SetUp();
    ASSERT_NE(machine_, nullptr);
    g_host = &host_;
    win32emu::Attach(win32emu::ConnectInProcess(machine_->Kernel(), "asio-host", "tester"));
    attached_ = true;
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    void* created = nullptr;
    ASSERT_EQ(CoCreateInstance(kAsioClass, nullptr, CLSCTX_INPROC_SERVER, kAsioClass, &created), S_OK);
    asio_ = static_cast<IASIO*>(created);
    ASSERT_EQ(asio_->init(nullptr), ASIOTrue);
  }
  void TearDown() override {
    if (asio_ != nullptr) {
      asio_->stop();
      asio_->disposeBuffers();
      EXPECT_EQ(asio_->Release(), 0u);
    }
    status_.reset();
    if (attached_) {
      CoUninitialize();
      win32emu::Detach();
    }
    g_host = nullptr;
    WaveRtMachine::TearDown();
  }

  // Input 2 and output 1 at the device's period, started.
  void StartAsio() {
    LONG least = 0, most = 0, granularity = 0;
    ASSERT_EQ(asio_->getBufferSize(&least, &most, &host_.frames, &granularity), ASE_OK);
    ASSERT_EQ(asio_->createBuffers(host_.infos, 2, host_.frames, &g_callbacks), ASE_OK);
    std::string error;
    status_ = ruvo::machine::StatusView::Open(machine_->Kernel(), &error);
    ASSERT_NE(status_, nullptr) << error;
    ASSERT_EQ(asio_->start(), ASE_OK);
  }
  // The clock stepped a millisecond at a time; the audio engine services the stream and the ASIO
  // host handles every whole period the USB driver counted before time moves on.
  void StreamBoth(std::chrono::milliseconds time, audioengine::Stream* stream) {
    auto* block = const_cast<StatusBlock*>(&status_->Block());
    for (int ms = 0; ms < time.count(); ++ms) {
      machine_->Clock().Advance(1ms);
      stream->Service();
      ASSERT_TRUE(Eventually([&] { return std::atomic_ref<int32_t>(block->pendingFrames).load() < host_.frames; }))
          << "ms " << ms;
    }
  }

  AsioHost host_;
  IASIO* asio_ = nullptr;
  bool attached_ = false;
  std::unique_ptr<ruvo::machine::StatusView> status_;
};

struct MixCase {
  const char* name;
  INT16 waveRt;     // both channels of a 16-bit stream on speaker endpoint 1 (outputs 1 and 2)
  int32_t asio;     // ASIO output 1
  int32_t mixed;    // what output 1 carries: 24 bits, left-justified
  int32_t wrapped;  // the sum had it wrapped instead of saturating (the same as `mixed` in range)
};

class Mixing : public WithAsio, public ::testing::WithParamInterface<MixCase> {};

// The longest run of frames in which output 1 holds `first` and output 2 holds `second`.
size_t LongestRun(const std::vector<ruvo::device::Frame>& frames, int32_t first, int32_t second) {
  size_t longest = 0, run = 0;
  for (const auto& frame : frames) {
    run = frame[0] == first && frame[1] == second ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

TEST_P(Mixing, BothClientsOnOneOutputAreSummedWithSaturation) {
  const MixCase& c = GetParam();
  const int32_t waveRt = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(c.waveRt)) << 16);
  host_.level = c.asio;
  ASSERT_NO_FATAL_FAILURE(StartAsio());
  auto stream = Open(u"WaveSpeaker1", Pcm(48000, 2, 16), 48 * 100 * 4, 0);
  ASSERT_NE(stream, nullptr);
  stream->SetSource([&](UCHAR* bytes, ULONG frames) {
    for (ULONG i = 0; i < 2 * frames; ++i) {
      reinterpret_cast<INT16*>(bytes)[i] = c.waveRt;
    }
  });
  outputs_->Start();
  ASSERT_EQ(stream->Run(), STATUS_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(StreamBoth(500ms, stream.get()));
  ASSERT_EQ(asio_->stop(), ASE_OK);

  const auto& frames = outputs_->Frames();
  EXPECT_GE(LongestRun(frames, c.mixed, waveRt), 48000u / 5)
      << "output 1 never held the mix for 200 ms (output 2, WaveRT alone, holds " << std::hex << waveRt << ")";
  if (c.wrapped != c.mixed) {
    const auto wrapped =
        std::count_if(frames.begin(), frames.end(), [&](const auto& frame) { return frame[0] == c.wrapped; });
    EXPECT_EQ(wrapped, 0) << "the sum wrapped around";
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, Mixing,
                         ::testing::Values(MixCase{"SumInRange", 0x3000, 0x20000000, 0x50000000, 0x50000000},
                                           MixCase{"OppositeSigns", -0x2000, 0x50000000, 0x30000000, 0x30000000},
                                           MixCase{"ClipsAtPositiveFullScale", 0x7000, 0x70000000, 0x7FFFFF00,
                                                   static_cast<int32_t>(0xE0000000)},
                                           MixCase{"ClipsAtNegativeFullScale", -0x7000,
                                                   static_cast<int32_t>(0x90000000), static_cast<int32_t>(0x80000000),
                                                   0x20000000}),
                         [](const ::testing::TestParamInfo<MixCase>& param) { return std::string(param.param.name); });

// An endpoint's wave filter, watched for the format-change event by the engine's process.
struct Watch {
  HANDLE filter = nullptr;
  HANDLE event = nullptr;
  KSEVENTDATA data{};
};

TEST_F(WithAsio, ARateChangeIsAnnouncedToTheWaveRtDriverAndEveryWaveFilterHearsIt) {
  ntemu::Process& process = engine_->Process();
  const auto endpoints = engine_->Endpoints();
  ASSERT_EQ(endpoints.size(), 6u);
  std::vector<Watch> watches(endpoints.size());
  for (size_t i = 0; i < endpoints.size(); ++i) {
    Watch& watch = watches[i];
    ASSERT_EQ(process.OpenDevice(endpoints[i].waveFilter, &watch.filter), STATUS_SUCCESS);
    handles_.push_back(watch.filter);
    ASSERT_EQ(process.CreateEvent(false, false, &watch.event), STATUS_SUCCESS);
    handles_.push_back(watch.event);
    KSE_PIN enable{};
    enable.Event.Set = KSEVENTSETID_PinCapsChange;
    enable.Event.Id = KSEVENT_PINCAPS_FORMATCHANGE;
    enable.Event.Flags = KSEVENT_TYPE_ENABLE;
    enable.PinId = endpoints[i].pin;
    watch.data.NotificationType = KSEVENTF_EVENT_HANDLE;
    watch.data.EventHandle.Event = watch.event;
    ASSERT_EQ(process.DeviceIoControl(watch.filter, IOCTL_KS_ENABLE_EVENT, &enable, sizeof enable, &watch.data,
                                      sizeof watch.data, nullptr),
              STATUS_SUCCESS);
    EXPECT_NE(process.WaitForEvent(watch.event, ntemu::Duration(0)), STATUS_SUCCESS) << "raised before any change";
  }

  int messages = 0;
  {
    testsupport::TraceLines trace;
    ntemu::SetTraceChannels("irp");
    EXPECT_EQ(asio_->setSampleRate(96000.0), ASE_OK);
    ntemu::SetTraceChannels("");
    for (const std::string& line : trace.Lines()) {
      const bool notify = line.find("call IRP") != std::string::npos &&
                          line.find("IRP_MJ_DEVICE_CONTROL 0x2A3BA8") != std::string::npos &&
                          line.find("RuvoKelMWdmRt") != std::string::npos;
      messages += notify ? 1 : 0;
    }
    EXPECT_EQ(messages, 2) << "begin and end\n" << trace.Dump();
  }
  ASIOSampleRate rate = 0;
  EXPECT_EQ(asio_->getSampleRate(&rate), ASE_OK);
  EXPECT_EQ(rate, 96000.0);
  for (size_t i = 0; i < watches.size(); ++i) {
    const std::u16string& name = endpoints[i].waveFilter;
    EXPECT_EQ(process.WaitForEvent(watches[i].event, ntemu::Duration(0)), STATUS_SUCCESS)
        << std::string(name.begin(), name.end());
  }
}

}  // namespace
}  // namespace wavert_test
