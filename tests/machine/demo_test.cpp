// ruvokel-demo run for one second of real time: it exits 0 and its output shows a progress line
// and the teardown report.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support/temp_folder.h"

namespace {

struct RunResult {
  int exitCode = -1;
  std::string output;  // stdout and stderr
};

RunResult RunDemo(const std::string& arguments) {
  RunResult result;
  const std::string command = std::string(RUVOKEL_DEMO) + " " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    result.output.append(buffer, got);
  }
  const int status = ::pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST(Demo, OneSecondRunShowsProgressAndACleanTeardown) {
  testsupport::TempFolder state{"ruvo-machine"};
  const RunResult run = RunDemo("--seconds 1 --state " + state.Path().string());
  EXPECT_EQ(run.exitCode, 0) << run.output;
  for (const char* line : {"started it on USB\\VID_1209&PID_4B52\\", "[  1 s] rate ", " packets/request | frames out ",
                           "teardown: driver module unloaded\n", "teardown: isochronous requests outstanding: 0\n",
                           "totals: playback 0x01", "clean teardown"}) {
    EXPECT_NE(run.output.find(line), std::string::npos) << "missing '" << line << "' in:\n" << run.output;
  }
  EXPECT_EQ(run.output.find("[  2 s]"), std::string::npos) << run.output;
}

TEST(Demo, BadInputSourceFailsWithAMessage) {
  const RunResult run = RunDemo("--seconds 1 --input1 noise");
  EXPECT_NE(run.exitCode, 0);
  EXPECT_NE(run.output.find("error: input 1: unknown source 'noise'"), std::string::npos) << run.output;
}

}  // namespace
