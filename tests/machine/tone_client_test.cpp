// The tone client on the USB driver's link, on a manual clock: it loads on the driver's child
// device, the tone it queues leaves outputs 3/4 sample for sample, the driver's meters show it,
// and what inputs 1/2 hear reaches its capture ring; unplugging takes it down with the driver.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "machine.h"
#include "signal_source.h"
#include "status_view.h"
#include "support/temp_folder.h"
#include "tone_client.h"

namespace {

using namespace std::chrono_literals;
using ruvo::machine::Machine;

TEST(ToneClient, TonePlaysSampleExactMetersShowItAndInputsAreCaptured) {
  testsupport::TempFolder state("ruvo-tone");
  ruvo::machine::MachineOptions options;
  options.clock = ntemu::ClockMode::Manual;
  options.stateFolder = state.Path();
  options.inputs[0] = std::make_shared<ruvo::device::SineSource>(440.0, 0.25);
  std::string error;
  auto machine = Machine::Boot(options, &error);
  ASSERT_NE(machine, nullptr) << error;

  ruvo::machine::ToneOptions tone;  // 1 kHz at half scale on outputs 3/4
  ASSERT_TRUE(ruvo::machine::InstallToneClient(tone, &error)) << error;
  auto check = std::make_shared<ruvo::machine::ToneCheckSink>(tone);
  machine->Device().SetOutputSink(check);
  ASSERT_TRUE(machine->Plug(&error)) << error;
  const auto started = ruvo::machine::ReadToneStatus();
  ASSERT_TRUE(started.linked);
  EXPECT_EQ(started.rate, 48000u);

  auto status = ruvo::machine::StatusView::Open(machine->Kernel(), &error);
  ASSERT_NE(status, nullptr) << error;
  machine->Clock().Advance(2s);

  EXPECT_EQ(check->faults(), 0u);
  EXPECT_EQ(check->gaps(), 0u);
  EXPECT_GE(check->exact(), 2 * 48000u - 4800u) << "all but the start-up latency came out";
  const auto after = ruvo::machine::ReadToneStatus();
  EXPECT_GE(after.framesCaptured, 2 * 48000u - 4800u);
  // Input 1's sine (a quarter of full scale): the samples of the last period come close to its crest.
  EXPECT_LE(after.capturePeak, static_cast<uint32_t>(0.25 * 8388607.0 + 0.5));
  EXPECT_GE(after.capturePeak, static_cast<uint32_t>(0.24 * 8388607.0));
  EXPECT_GT(after.periods, 300u);  // 2 s of 256-frame periods is 375
  // Half scale is 0x3FFFFF in 24 bits: its meter byte is 0x3F or 0x40 by rounding of the peak sample.
  EXPECT_NEAR(status->Block().outputPeaks[2], 0x40, 1);
  EXPECT_NEAR(status->Block().outputPeaks[3], 0x40, 1);
  EXPECT_EQ(status->Block().outputPeaks[0], 0);
  status.reset();

  machine->Unplug();
  EXPECT_FALSE(ruvo::machine::ReadToneStatus().linked);
  EXPECT_FALSE(machine->DriverLoaded());
}

}  // namespace
