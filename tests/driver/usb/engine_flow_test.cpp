// Audio through the engine end to end: frames a WaveRT client puts into its render ring leave
// the interface's outputs bit for bit, and what the interface's inputs hear arrives in the
// client's capture ring, at every rate, at periods from 32 to 2048 frames, with the interface's
// crystal off by up to 300 ppm, and without the streaming path allocating anything.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <tuple>

#include "engine_fixture.h"
#include "ntemu/kernel.h"

namespace qentest {
namespace {

using std::chrono::seconds;

struct FlowCase {
  ULONG rate;
  ULONG blockFrames;
  double driftPpm;
  int seconds;
};

class EngineFlow : public EngineTest, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(EngineFlow, RenderRingReachesOutputsThreeAndFourAndInputsReachTheCaptureRingBitExact) {
  const FlowCase& c = GetParam();
  interfaceOptions_ = {};
  RampCheck played(kLeftRampFirst, kRightRampFirst, true);
  RampCheck captured(kLeftRampFirst, kRightRampFirst, false);
  interface_->SetOutputSink(std::make_shared<OutputRampSink>(2, 3, &played));
  interface_->SetInputSource(0, std::make_shared<ruvo::device::RampSource>(kLeftRampFirst, 1));
  interface_->SetInputSource(1, std::make_shared<ruvo::device::RampSource>(kRightRampFirst, 1));
  interface_->SetDriftPpm(c.driftPpm);
  StartAt(c.rate, c.blockFrames);
  ASSERT_EQ(Context()->statusBlock->sampleRate, c.rate);
  ASSERT_EQ(Context()->statusBlock->blockFrames, c.blockFrames);

  TestLinkRing render(kTestRingFrames, 2);
  TestLinkRing capture(kTestRingFrames, 2);
  uint64_t next = 0;
  next = render.Fill(next, StereoRamp);
  AttachWave(0, 1, &render);   // endpoint 1: outputs 3 and 4 (device channels 2 and 3)
  AttachWave(1, 0, &capture);  // endpoint 0: inputs 1 and 2
  ASSERT_EQ(Engine()->channelMask[RUVO_KIND_WAVERT][0], 0x0Cu);
  ASSERT_EQ(Engine()->channelMask[RUVO_KIND_WAVERT][1], 0x03u);

  const uint64_t allocations = DriverAllocations();
  RunFor(seconds(c.seconds), [&] {
    next = render.Fill(next, StereoRamp);
    capture.Drain([&](const int32_t* frame) { captured.See(frame[0], frame[1]); });
  });
  EXPECT_EQ(DriverAllocations(), allocations) << "the streaming path allocated";

  const uint64_t expected = static_cast<uint64_t>(c.rate) * c.seconds;
  EXPECT_EQ(played.faults(), 0u) << "first fault at output frame " << played.firstFault() << ": ramp step "
                                 << played.faultExpected() << " expected, " << played.faultSeen() << " seen";
  EXPECT_EQ(captured.faults(), 0u) << "first fault at captured frame " << captured.firstFault() << ": ramp step "
                                   << captured.faultExpected() << " expected, " << captured.faultSeen() << " seen";
  // Everything but the start-up latency (a few periods and requests) was checked.
  const uint64_t latency = 4 * c.blockFrames + c.rate / 50;
  EXPECT_GE(played.checked() + latency, expected);
  EXPECT_GE(captured.checked() + latency, expected);
  EXPECT_EQ(interface_->Counters().underruns, 0u);
}

std::string FlowName(const ::testing::TestParamInfo<FlowCase>& param) {
  const FlowCase& c = param.param;
  const int ppm = static_cast<int>(c.driftPpm < 0 ? -c.driftPpm : c.driftPpm);
  return std::to_string(c.rate) + "Hz_B" + std::to_string(c.blockFrames) + (c.driftPpm < 0 ? "_minus" : "_plus") +
         std::to_string(ppm) + "ppm_" + std::to_string(c.seconds) + "s";
}

INSTANTIATE_TEST_SUITE_P(RatesAndPeriods, EngineFlow,
                         ::testing::Values(FlowCase{44100, 32, 0, 10}, FlowCase{48000, 2048, 0, 10},
                                           FlowCase{88200, 441, 300, 10}, FlowCase{96000, 100, -300, 10},
                                           FlowCase{176400, 1024, 0, 10}, FlowCase{192000, 33, 300, 10},
                                           FlowCase{192000, 2048, -300, 10}, FlowCase{48000, 256, 300, 120}),
                         FlowName);

}  // namespace
}  // namespace qentest
