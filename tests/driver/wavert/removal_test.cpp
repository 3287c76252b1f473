// The interface unplugged while a stream runs on every endpoint: every stream ends, every ring and
// period callback is withdrawn from the USB driver before it is removed, both drivers unload and
// nothing of them stays in the pool.
#include "ntemu/debuglog.h"
#include "ntemu/kernel.h"
#include "wavert_machine.h"
#include "wavert_package.h"

namespace wavert_test {
namespace {

using Removal = WaveRtMachine;

// Where in the debug log `text` is first found from `from` on; npos if nowhere.
size_t LineOf(const std::vector<ntemu::DebugEntry>& log, const std::string& text, size_t from = 0) {
  for (size_t k = from; k < log.size(); ++k) {
    if (log[k].text.find(text) != std::string::npos) {
      return k;
    }
  }
  return std::string::npos;
}

std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

TEST_F(Removal, WhileEveryEndpointStreamsLeavesNothingBehind) {
  struct Opened {
    const char16_t* name;
    const char* line;  // how the driver names its link in the debug log
    ULONG notifications;
  };
  const Opened endpoints[] = {{u"WaveSpeaker1", "render endpoint 0", 4}, {u"WaveSpeaker2", "render endpoint 1", 0},
                              {u"WaveSpeaker3", "render endpoint 2", 0}, {u"WaveMic1", "capture endpoint 0", 0},
                              {u"WaveMic2", "capture endpoint 1", 0},    {u"WaveMic3", "capture endpoint 2", 4}};
  std::vector<std::unique_ptr<audioengine::Stream>> streams;
  for (const Opened& endpoint : endpoints) {
    streams.push_back(Open(endpoint.name, Pcm(48000, 2, 16), 7680, endpoint.notifications));
    ASSERT_NE(streams.back(), nullptr);
    ASSERT_EQ(streams.back()->Run(), STATUS_SUCCESS);
  }
  for (int ms = 0; ms < 200; ++ms) {
    Step(1ms);
    for (auto& stream : streams) {
      stream->Service();
    }
  }

  machine_->Unplug();
  for (auto& stream : streams) {
    EXPECT_EQ(stream->Service(), STATUS_DEVICE_REMOVED);  // the engine lets go of pin and filter
    EXPECT_FALSE(stream->Open());
  }
  machine_->Settle();
  EXPECT_FALSE(ntemu::pnp::DriverLoaded(ruvo::machine::kWaveRtService));
  EXPECT_FALSE(machine_->DriverLoaded());
  for (ULONG tag :
       {RUVO_POOL_TAG('Q', 'r', 't', '0'), RUVO_POOL_TAG('Q', 'r', 't', '1'), RUVO_POOL_TAG('Q', 'r', 't', '2'),
        RUVO_POOL_TAG('Q', 'r', 't', '3'), RUVO_POOL_TAG('Q', 'r', 't', '4'), RUVO_POOL_TAG('S', 'y', 'A', 'u'),
        RUVO_POOL_TAG('P', 'c', 'W', 'r'), RUVO_POOL_TAG('P', 'c', 'P', 'r')}) {
    EXPECT_EQ(ntemu::PoolOutstanding(tag).blocks, 0u) << std::hex << tag;
  }

  const auto log = ntemu::DebugLogEntries();
  const size_t usbRemoved = LineOf(log, "PNP: remove " + Narrow(machine_->HardwareId()));
  ASSERT_NE(usbRemoved, std::string::npos);
  for (const Opened& endpoint : endpoints) {
    SCOPED_TRACE(endpoint.line);
    const std::string prefix = std::string("RuvoKelMWdmRt: ") + endpoint.line;
    const size_t handed = LineOf(log, prefix + ": ring handed over");
    ASSERT_NE(handed, std::string::npos);
    EXPECT_LT(LineOf(log, prefix + ": ring withdrawn", handed), usbRemoved);
    if (endpoint.notifications > 0) {
      const size_t registered = LineOf(log, prefix + ": period callback registered");
      ASSERT_NE(registered, std::string::npos);
      EXPECT_LT(LineOf(log, prefix + ": period callback withdrawn", registered), usbRemoved);
    }
  }
}

}  // namespace
}  // namespace wavert_test
