// The kernel's side of the request trace (see ntemu/trace.h): the environment read at boot and
// the texts its hooks share.
#pragma once

#include <string>

#include "ntemu/trace.h"
#include "wdm.h"

namespace ntemu::detail {

// Reads RUVO_TRACE, once per program, unless a host already chose channels.
void TraceReadEnvironment();
// "\Driver\Name" of the device's driver, or "(none)".
std::string TraceDriverName(PDEVICE_OBJECT device);
// What a stack location asks for: "IRP_MJ_PNP IRP_MN_START_DEVICE", "IRP_MJ_DEVICE_CONTROL 0x222003",
// "IRP_MJ_POWER IRP_MN_SET_POWER D3".
std::string TraceRequestText(const IO_STACK_LOCATION& stack);

}  // namespace ntemu::detail
