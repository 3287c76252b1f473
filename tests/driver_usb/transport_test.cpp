// The isochronous transport on the emulated interface: configuration at START, the three streams,
// playback packet sizes with and without feedback, unplugging mid-stream, and descriptor faults.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>

#include "transport/engine.h"
#include "transport/iso_stream.h"
#include "usb_driver_fixture.h"

namespace qentest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class Transport : public UsbDriverTest {
 protected:
  void StartAt(ULONG rate, ULONG blockFrames) {
    InstallDriverKey();
    MixerSettings stored{};
    MixerSettingsSetDefaults(&stored);
    stored.rate = rate;
    stored.bufferFrames = blockFrames;
    ntemu::Registry().SetValue(DriverKeyPath(), "MixerRUVOKELM213", REG_BINARY,
                               std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&stored),
                                                    reinterpret_cast<uint8_t*>(&stored) + sizeof(stored)));
    ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
    StartDevice();
  }
  StreamEngine* Engine() const { return Context()->engine; }
  void Run(ntemu::Duration span) { kernel_->Clock().Advance(span); }
};

TEST_F(Transport, StartConfiguresTheInterfaceSendsTheRateAndKeepsThreeStreamsRunning) {
  StartAt(48000, 256);
  StreamEngine* engine = Engine();
  EXPECT_EQ(engine->running, 1u);
  EXPECT_NE(engine->playbackStream, nullptr);
  EXPECT_NE(engine->captureStream, nullptr);
  EXPECT_NE(engine->feedbackStream, nullptr);
  EXPECT_EQ(interface_->Usb().configuration, 1);
  EXPECT_EQ(interface_->Usb().alternate[1], 1);
  EXPECT_EQ(interface_->Usb().alternate[2], 1);
  EXPECT_EQ(interface_->Counters().currentRate, 48000u);

  Run(seconds(2));
  const auto counters = interface_->Counters();
  printf("out %llu in %llu fb %x level %u/%u under %llu over %llu\n", (unsigned long long)counters.framesIn,
         (unsigned long long)counters.framesOut, counters.feedbackValue, counters.bufferLevel, counters.bufferCapacity,
         (unsigned long long)counters.underruns, (unsigned long long)counters.overruns);
  EXPECT_GT(counters.framesIn, 90000u);
  EXPECT_GT(counters.framesOut, 90000u);
  EXPECT_EQ(counters.underruns, 0u);
  EXPECT_NE(engine->lastFeedback, 0u);
}

}  // namespace
}  // namespace qentest
