// The operations of the layer, each as a program calls it and as the driver must receive it: one
// table for the test that calls them in its own process and for the program (built 64-bit and
// 32-bit) that calls them on a machine in another process. Free of the test framework, so the
// program can carry it.
#pragma once

#include <cstdint>
#include <string>

#include "control_request.h"
#include "device_set.h"
#include "notify_block.h"
#include "windows.h"

namespace devicelinktest {

// The addresses and handles an operation's record carries, as the calling program knows them.
struct CallValues {
  ULONG64 region = 0;    // where AllocAsioBuffer writes the region's address
  ULONG64 settings = 0;  // the caller's MixerSettings
  ULONG64 statusAddress = 0;
  ULONG64 statusHandle = 0;
  ULONG64 panelAddress = 0;
  ULONG64 panelHandle = 0;
};

// What a case's operation works with.
struct Calls {
  ruvo::devicelink::DeviceSet set;
  MixerSettings settings{};
  ULONG64 region = 0;
  ULONG64 panelHandle = 0;
  ULONG64 panelAddress = 0;
  ULONG64 statusAddress = 0;  // the ASIO status mapping as the driver handed it out
  ULONG64 statusHandle = 0;
  ruvo::devicelink::NotifyBlock block{};

  CallValues Values() const;
};

struct OperationCase {
  const char* name;
  ULONG code;
  bool waveControl;  // sent to the WaveRT notification interface
  uint32_t requestClass;
  uint32_t command;
  // Calls the operation (and what it needs first); false with `failure` saying what went wrong.
  bool (*call)(Calls& calls, std::string* failure);
  // The record the driver must receive; `sent` for what only the layer knows (a heap copy's address).
  ControlRequest (*expected)(const CallValues& values, const ControlRequest& sent);
};

const OperationCase* OperationCasesBegin();
const OperationCase* OperationCasesEnd();
const OperationCase* FindOperationCase(const std::string& name);

// A record with every byte zero but class and command.
ControlRequest ZeroRecord(uint32_t requestClass, uint32_t command);

// "name=0x..." for each value, one line; and back (false for a line that is not one).
std::string FormatCallValues(const CallValues& values);
bool ParseCallValues(const std::string& line, CallValues* values);

}  // namespace devicelinktest
