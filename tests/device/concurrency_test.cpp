// A host controller may issue control transfers on one thread while its microframe clock
// streams on another; the device serialises them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "device_host.h"

namespace ruvo::device {
namespace {

using testing::Host;
using testing::StreamingHost;

TEST(ConcurrencyTest, ControlRequestsDuringStreamingKeepTheStreamIntact) {
  RuvoDevice device;
  Host host{device};
  host.Enumerate();
  host.SelectAlternate(kPlaybackInterface, 1);
  host.SelectAlternate(kCaptureInterface, 1);
  device.SetDriftPpm(500);

  std::atomic<bool> done{false};
  std::thread control([&] {
    Host h{device};
    uint32_t i = 0;
    while (!done.load()) {
      h.SetVolume(kPlaybackFeatureUnitId, static_cast<uint8_t>(1 + i % 6), static_cast<int16_t>(-256 * (i % 40)));
      h.SetMute(kCaptureFeatureUnitId, static_cast<uint8_t>(1 + i % 6), i % 2 == 0);
      h.Command(i % 2 == 0 ? kCmdLoopbackVirtual : kCmdLoopbackHardware);
      ++i;
    }
  });
  StreamingHost streaming{device, 48000, true};
  streaming.Run(8000 * 10);  // 10 s of device time
  done = true;
  control.join();

  const DeviceCounters c = device.Counters();
  EXPECT_EQ(c.underruns, 0u);
  EXPECT_EQ(c.overruns, 0u);
  EXPECT_EQ(c.controlStalls, 0u);
  EXPECT_GT(c.controlRequests, 10u);
  EXPECT_EQ(c.framesIn, streaming.framesSent());
  EXPECT_EQ(c.framesOut, streaming.framesCaptured());
}

}  // namespace
}  // namespace ruvo::device
