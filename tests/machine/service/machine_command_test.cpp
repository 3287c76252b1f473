// ruvokel-machine as a user runs it: start in the background on a state folder, command the
// running machine, stop it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/run_program.h"
#include "support/temp_folder.h"

namespace {

using RunResult = testsupport::ProgramRun;

RunResult RunMachineCommand(const std::string& arguments) {
  return testsupport::RunProgram(RUVOKEL_MACHINE, arguments);
}

TEST(MachineCommand, StartsAnswersCommandsWhileRunningAndStops) {
  unsetenv("RUVO_MACHINE");
  testsupport::TempFolder state{"ruvo-mc"};
  const std::string folder = "--state " + state.Path().string() + " ";
  const std::string capture = (state.Path() / "usb.pcap").string();
  struct Step {
    std::string arguments;
    int exitCode;
    const char* says;
  };
  const Step steps[] = {
      {"start", 0, "running (pid"},
      {"start", 1, "a machine is already running"},
      {"status", 0, "RuvoKelMDRV, RuvoKelMWdmRt"},
      {"status", 0, "programs: 0"},
      {"unplug", 0, "unplugged"},
      {"status", 0, "interface: unplugged"},
      {"plug", 0, "plugged in; the driver started"},
      {"input 1 sine:440:0.5", 0, "input 1 is now sine:440:0.5"},
      {"input 2 nonsense", 1, "unknown source"},
      {"capture " + capture, 0, "capturing the USB traffic"},
      {"capture --stop", 0, "capture stopped"},
      {"suspend", 0, "suspended"},
      {"resume", 0, "resumed"},
      {"stop", 0, "stopped"},
      {"status", 1, "no machine is running"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.arguments);
    const RunResult result = RunMachineCommand(folder + step.arguments);
    EXPECT_EQ(result.exitCode, step.exitCode) << result.output;
    EXPECT_NE(result.output.find(step.says), std::string::npos) << result.output;
  }
  EXPECT_GT(std::filesystem::file_size(capture), 24u) << "a pcap header and records";
}

}  // namespace
