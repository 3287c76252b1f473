// The verifier for the other parts of the stand-in platform (port class, KMDF): one way to stop on
// a broken rule, with the kernel's message format, so that every stop reads and is tested alike.
#pragma once

#include <string>

namespace ntemu {

// Prints "RUVO VERIFIER: <rule>: <object>" to stderr and aborts.
[[noreturn]] void VerifierFail(const std::string& rule, const std::string& object);

// "0x…" text for an address, for the object part of a message.
std::string VerifierAddressText(const void* address);

}  // namespace ntemu
