#include "verifier.h"

#include <cstdio>
#include <cstdlib>

#include "nt/debug.h"
#include "nt/list.h"
#include "ntemu/kernel.h"
#include "ntemu/verifier.h"

namespace ntemu::detail {

namespace {
bool g_verifier_enabled = true;
}

void VerifierFail(const std::string& rule, const std::string& object) {
  std::fprintf(stderr, "RUVO VERIFIER: %s: %s\n", rule.c_str(), object.c_str());
  std::fflush(stderr);
  std::abort();
}

std::string AddressText(const void* address) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", address);
  return text;
}

std::string TagText(unsigned tag) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    text += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  return text;
}

bool VerifierEnabled() { return g_verifier_enabled; }

}  // namespace ntemu::detail

namespace ntemu {
void VerifierFail(const std::string& rule, const std::string& object) { detail::VerifierFail(rule, object); }
std::string VerifierAddressText(const void* address) { return detail::AddressText(address); }
void SetVerifierEnabled(bool enabled) { detail::g_verifier_enabled = enabled; }
bool VerifierEnabled() { return detail::g_verifier_enabled; }
}  // namespace ntemu

extern "C" {

VOID RtlFailFast(ULONG Code) {
  ntemu::detail::VerifierFail(Code == FAST_FAIL_CORRUPT_LIST_ENTRY ? "corrupt list entry" : "fail fast",
                              "code " + std::to_string(Code));
}

VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4) {
  char text[128];
  std::snprintf(text, sizeof text, "0x%X (0x%llX, 0x%llX, 0x%llX, 0x%llX)", BugCheckCode,
                static_cast<unsigned long long>(P1), static_cast<unsigned long long>(P2),
                static_cast<unsigned long long>(P3), static_cast<unsigned long long>(P4));
  ntemu::detail::VerifierFail("bug check", text);
}

VOID RuvoAssertFailed(PCSTR Expression, PCSTR File, ULONG Line) {
  ntemu::detail::VerifierFail("assertion failed", std::string(Expression) + " at " + File + ":" + std::to_string(Line));
}

}  // extern "C"
