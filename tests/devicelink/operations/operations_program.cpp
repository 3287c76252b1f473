// A program that calls one operation of the device access layer on a machine that runs in
// another program, as the ASIO driver and the panel do, and prints the addresses and handles its
// record carries. Built as 64-bit and as 32-bit code: the test that starts it compares what the
// driver received from either with the record the operation must send.
//
//   devicelink_operations_program SOCKET OPERATION
#include <cstdio>
#include <cstring>
#include <string>

#include "operation_cases.h"
#include "win32emu/program.h"
#include "win32emu/socket_link.h"

namespace {

int Usage(FILE* to) {
  std::fprintf(to,
               "usage: devicelink_operations_program SOCKET OPERATION\n"
               "Connects to the machine serving SOCKET, calls OPERATION of the device access layer on its\n"
               "first interface, and prints \"values: ...\" with the addresses and handles of its record.\n"
               "Operations:");
  for (const auto* c = devicelinktest::OperationCasesBegin(); c != devicelinktest::OperationCasesEnd(); ++c)
    std::fprintf(to, " %s", c->name);
  std::fprintf(to, "\n");
  return to == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
    return Usage(stdout);
  if (argc != 3)
    return Usage(stderr);
  const devicelinktest::OperationCase* operation = devicelinktest::FindOperationCase(argv[2]);
  if (operation == nullptr) {
    std::fprintf(stderr, "no operation named %s (see --help)\n", argv[2]);
    return 2;
  }
  std::string error;
  auto link = win32emu::ConnectSocket(argv[1], "devicelink-operations", {}, &error);
  if (link == nullptr) {
    std::fprintf(stderr, "no machine at %s: %s (start one with ruvokel-machine start)\n", argv[1], error.c_str());
    return 3;
  }
  win32emu::Attach(std::move(link));
  int exitCode = 0;
  {
    devicelinktest::Calls calls;
    std::string failure;
    if (operation->call(calls, &failure)) {
      std::printf("values: %s\n", devicelinktest::FormatCallValues(calls.Values()).c_str());
    } else {
      std::fprintf(stderr, "%s: %s\n", operation->name, failure.c_str());
      exitCode = 1;
    }
    std::fflush(stdout);
  }
  win32emu::Detach();
  return exitCode;
}
