// Running a program of the build as a user runs it from a shell, for the tests of the command-line
// programs: what it printed and how it ended.
#pragma once

#include <string>

namespace testsupport {

struct ProgramRun {
  int exitCode = -1;   // -1: it did not start, or ended by a signal
  std::string output;  // standard output and standard error, interleaved as printed
};

// Runs `program` with `arguments` (the rest of a shell command line) and waits for it to end.
ProgramRun RunProgram(const std::string& program, const std::string& arguments);

}  // namespace testsupport
