// The adapter's life on the child device: its banner, the twelve subdevices installed capture
// first and from index 2 down, installed again by a stop and start, and its goodbye at unload.
#include "ntemu/debuglog.h"
#include "wavert_machine.h"
#include "wavert_package.h"

namespace wavert_test {
namespace {

using Lifecycle = WaveRtMachine;

// The subdevices the port class registered, in the order the debug log shows them.
std::vector<std::string> RegisteredSubdevices() {
  const std::string before = "PORTCLS: subdevice ";
  const std::string after = " registered";
  std::vector<std::string> names;
  for (const auto& entry : ntemu::DebugLogEntries()) {
    const size_t at = entry.text.find(before);
    const size_t end = entry.text.find(after);
    if (at != std::string::npos && end != std::string::npos) {
      names.push_back(entry.text.substr(at + before.size(), end - at - before.size()));
    }
  }
  return names;
}

const std::vector<std::string> kInstallOrder = {"TopologyMic3",     "WaveMic3",     "TopologyMic2",     "WaveMic2",
                                                "TopologyMic1",     "WaveMic1",     "TopologySpeaker3", "WaveSpeaker3",
                                                "TopologySpeaker2", "WaveSpeaker2", "TopologySpeaker1", "WaveSpeaker1"};

TEST_F(Lifecycle, CaptureEndpointsAreInstalledFirstFromIndexTwoDown) {
  EXPECT_EQ(RegisteredSubdevices(), kInstallOrder);
}

TEST_F(Lifecycle, AStopAndStartInstallsTheTwelveSubdevicesAgain) {
  ntemu::ClearDebugLog();
  ASSERT_EQ(ntemu::pnp::StopAndRestartDevice(ruvo::machine::kChildInstancePath), STATUS_SUCCESS);
  EXPECT_EQ(RegisteredSubdevices(), kInstallOrder);
  EXPECT_EQ(engine_->Endpoints().size(), 6u);
  auto stream = Open(u"WaveSpeaker3", Pcm(48000, 2, 16), 19200, 0);
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(stream->Run(), STATUS_SUCCESS);
  Step(100ms, {stream.get()});
  EXPECT_GT(stream->BytesMoved(), 0u) << "the restarted endpoints stream";
}

TEST_F(Lifecycle, EntryPrintsTheBannerAndUnloadSaysSo) {
  bool banner = false;
  for (const auto& entry : ntemu::DebugLogEntries()) {
    if (entry.text.starts_with("[RUVO KELM][WaveRT Built version - ")) {
      banner = true;
      EXPECT_EQ(entry.component, static_cast<unsigned>(DPFLTR_IHVAUDIO_ID));
      EXPECT_EQ(entry.level, static_cast<unsigned>(DPFLTR_ERROR_LEVEL));
    }
  }
  EXPECT_TRUE(banner);
  EXPECT_FALSE(ntemu::DebugLogContains("RUVO KELM WDM MME [DriverUnload] >>>>>> \n"));
  machine_->Unplug();
  EXPECT_FALSE(ntemu::pnp::DriverLoaded(ruvo::machine::kWaveRtService));
  EXPECT_TRUE(ntemu::DebugLogContains("RUVO KELM WDM MME [DriverUnload] >>>>>> \n"));
}

}  // namespace
}  // namespace wavert_test
