// ruvokel-asio as a new user runs it: on a state folder of its own (the product installs itself at
// the machine's first boot), what list and info print, and the exit codes of what goes wrong.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support/temp_folder.h"

namespace asiotest {
namespace {

struct HostRun {
  int exitCode;
  std::string output;  // standard output and error
};

HostRun RunHost(const std::string& arguments) {
  const std::string command = std::string(RUVOKEL_ASIO) + " " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr)
    return {-1, "popen failed"};
  std::string output;
  char chunk[512];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
    output.append(chunk, got);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(HostProgram, ListsAndDescribesTheInstalledDriverAndSaysWhatIsWrong) {
  testsupport::TempFolder state("ruvo-asio-host");
  const std::string stateOption = "--state " + state.Path().string();
  struct Case {
    const char* arguments;
    int exitCode;
    std::vector<const char*> shows;
  };
  const Case cases[] = {
      {"--help", 0, {"list", "info"}},
      {"", 106, {"A subcommand is required"}},
      {"list", 0, {"Ruvo ASIO DRIVER", "{A45B5745-3C9D-4FFD-BCDE-10F29A329021}", "RuvoKelMAsio.so"}},
      {"info",
       0,
       {"Ruvo ASIO DRIVER, version 2", "inputs: 6", "In Ruvo 1/2:L", "Out Ruvo 5/6:R", "latencies: input 352 frames",
        "buffer sizes: 32 to 2048 frames, powers of two, preferred 256", "sample rate: 48000 Hz",
        "sample rates: 44100 48000 88200 96000 176400 192000", "0  Ruvo Clock (current)"}},
      {"info --unplugged", 2, {"no hardware!?", "no device: is the machine running and the interface plugged in?"}},
      {"info --driver Nobody", 3, {"no ASIO driver \"Nobody\" is installed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const std::string arguments = std::string(c.arguments).rfind("--help", 0) == 0 || *c.arguments == 0
                                      ? c.arguments
                                      : stateOption + " " + c.arguments;
    const HostRun run = RunHost(arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    for (const char* text : c.shows)
      EXPECT_NE(run.output.find(text), std::string::npos) << "missing \"" << text << "\" in:\n" << run.output;
  }
}

}  // namespace
}  // namespace asiotest
