// ruvokel-wdm play --serve as a user runs it beside an ASIO host: while it plays on speaker endpoint 1
// (outputs 1/2), ruvokel-asio, another process, finds its machine as the running one and plays on
// outputs 3/4 there; --meters shows the USB driver's output meters, both pairs at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "support/run_program.h"
#include "support/temp_folder.h"

namespace {

using testsupport::ProgramRun;
using testsupport::RunProgram;

TEST(WdmServe, AnAsioHostPlaysOnTheSameMachineAndTheMetersShowBoth) {
  testsupport::TempFolder state("ruvo-wdm-serve");
  const std::string stateOption = "--state " + state.Path().string() + " ";
  ProgramRun wdm;
  std::thread player(
      [&] { wdm = RunProgram(RUVOKEL_WDM, stateOption + "play speaker1 --tone 440 --seconds 6 --serve --meters"); });
  const auto socket = state.Path() / "machine.sock";
  for (int wait = 0; wait < 600 && !std::filesystem::exists(socket); ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const ProgramRun asio =
      RunProgram(RUVOKEL_ASIO, stateOption + "duplex --outputs 3,4 --inputs 5 --seconds 3 --buffer 256");
  player.join();
  EXPECT_EQ(asio.exitCode, 0) << asio.output;
  EXPECT_NE(asio.output.find("on the running machine at"), std::string::npos) << asio.output;
  EXPECT_EQ(wdm.exitCode, 0) << wdm.output;
  EXPECT_NE(wdm.output.find("serving other programs"), std::string::npos) << wdm.output;
  int lines = 0;
  bool both = false;
  for (size_t at = wdm.output.find("output meters "); at != std::string::npos;
       at = wdm.output.find("output meters ", at + 1)) {
    unsigned peaks[6] = {};
    ASSERT_EQ(std::sscanf(wdm.output.c_str() + at, "output meters %u %u %u %u %u %u", &peaks[0], &peaks[1], &peaks[2],
                          &peaks[3], &peaks[4], &peaks[5]),
              6);
    ++lines;
    EXPECT_GT(peaks[0], 0u) << "speaker 1 plays on output 1 throughout";
    EXPECT_EQ(peaks[4], 0u) << "nothing plays on output 5";
    both = both || (peaks[1] > 0 && peaks[2] > 0 && peaks[3] > 0);
  }
  EXPECT_GE(lines, 5) << wdm.output;
  EXPECT_TRUE(both) << "no meter line shows outputs 1/2 and 3/4 at once:\n" << wdm.output;
}

}  // namespace
