// The verifier: rule checks that stop the process with a message naming the rule and the object.
#pragma once

#include <string>

namespace ntemu::detail {

// Prints "RUVO VERIFIER: <rule>: <object>" to stderr and aborts.
[[noreturn]] void VerifierFail(const std::string& rule, const std::string& object);

// "0x…" text for an address, for verifier messages.
std::string AddressText(const void* address);

// Pool tags read as four characters ("Qen2").
std::string TagText(unsigned tag);

bool VerifierEnabled();

}  // namespace ntemu::detail
