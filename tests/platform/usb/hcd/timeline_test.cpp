// The emulated timeline does not depend on when the host runs the clock's thread. A clock thread
// held up for 20 ms that then catches up, and a schedule that wakes only where requests complete,
// put the same requests, packets and bytes on the wire at the same machine times as a schedule
// woken on time at every microframe; the device, fed by a driver that kept its requests queued,
// never runs dry.
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "bus_fixture.h"

using namespace busfix;
using namespace std::chrono_literals;
using Pacing = ruvo::usb::UsbBus::Pacing;

namespace {

struct Session {
  const char* name;
  Pacing pacing;
  std::chrono::milliseconds stall;  // the clock's thread held up this long after half a second
};

struct Outcome {
  std::string capture;  // the usbmon capture of the whole session
  ruvo::device::DeviceCounters device;
  ruvo::usb::BusCounters bus;
};

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A second of machine time of the test driver's streaming loop (feedback, and four capture and
// four playback requests of 16 packets in flight) against a +300 ppm device, then a stop.
void Stream(const Session& session, Outcome* outcome) {
  ruvo::device::RuvoDevice device;
  device.SetDriftPpm(300);
  BusRig rig;
  rig.Boot(device, {});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  rig.bus_->SetPacing(session.pacing);
  const auto file = std::filesystem::temp_directory_path() /
                    ("ruvo-timeline-" + std::to_string(getpid()) + "-" + session.name + ".pcap");
  std::string error;
  ASSERT_TRUE(rig.bus_->StartCapture(file, &error)) << error;
  rig.Configure();
  usbfn::Streamer* streamer = usbfn::StartStreaming(rig.dev_, 48000, 16, 4);
  ASSERT_NE(streamer, nullptr);
  ntemu::MachineClock& clock = rig.kernel_->Clock();
  clock.Advance(500ms);
  clock.Stall(session.stall);
  clock.Advance(500ms - session.stall);
  EXPECT_EQ(usbfn::StreamerInFlight(streamer), 2 + 2 * 4) << session.name << ": every request still in flight";
  usbfn::StopStreaming(streamer);
  usbfn::FreeStreamer(streamer);
  rig.bus_->StopCapture();
  outcome->capture = ReadFile(file);
  std::filesystem::remove(file);
  outcome->device = device.Counters();
  outcome->bus = rig.bus_->Counters();
  rig.Shutdown();
}

TEST(Timeline, NeitherAStalledClockThreadNorFewerWakeUpsChangeWhatHappensWhen) {
  const Session reference{"reference", Pacing::EveryMicroframe, 0ms};
  Outcome expected;
  Stream(reference, &expected);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(expected.capture.empty());
  EXPECT_EQ(expected.device.underruns, 0u);
  EXPECT_EQ(expected.bus.latePackets, 0u);
  EXPECT_EQ(expected.bus.wakeups, expected.bus.microframes);

  for (const Session& session :
       {Session{"stalled", Pacing::EveryMicroframe, 20ms}, Session{"at-completions", Pacing::AtCompletions, 0ms},
        Session{"at-completions-stalled", Pacing::AtCompletions, 20ms}}) {
    Outcome seen;
    Stream(session, &seen);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(seen.device.underruns, 0u) << session.name;
    EXPECT_EQ(seen.bus.latePackets, 0u) << session.name;
    EXPECT_EQ(seen.bus.isoCompleted, expected.bus.isoCompleted) << session.name;
    EXPECT_EQ(seen.device.framesIn, expected.device.framesIn) << session.name;
    EXPECT_EQ(seen.device.framesOut, expected.device.framesOut) << session.name;
    EXPECT_EQ(seen.device.bufferLevel, expected.device.bufferLevel) << session.name;
    EXPECT_TRUE(seen.capture == expected.capture) << session.name << ": the captures differ";
    if (session.pacing == Pacing::AtCompletions) {
      EXPECT_LE(seen.bus.wakeups,
                seen.bus.isoCompleted + seen.bus.microframes / ruvo::usb::UsbBus::kIdleWakeMicroframes + 1)
          << session.name << ": a wake-up only where a request completes, or after the idle gap";
    }
  }
}

}  // namespace
