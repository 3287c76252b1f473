// The debug log behind DbgPrint, DbgPrintEx and KdPrintEx.
#include <cstdio>

#include "internal.h"

namespace {
std::mutex g_lock;
std::vector<ntemu::DebugEntry> g_entries;
bool g_echo = false;

ULONG Append(ULONG component, ULONG level, std::string text, std::string process = {}) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_echo) {
    if (process.empty()) {
      std::fprintf(stderr, "[kd %u/%u] %s", component, level, text.c_str());
    } else {
      std::fprintf(stderr, "[user %s] %s", process.c_str(), text.c_str());
    }
    if (text.empty() || text.back() != '\n')
      std::fputc('\n', stderr);
  }
  g_entries.push_back(ntemu::DebugEntry{component, level, std::move(text), std::move(process)});
  return STATUS_SUCCESS;
}
}  // namespace

namespace ntemu {

std::vector<DebugEntry> DebugLogEntries() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_entries;
}

std::string DebugLogText() {
  std::lock_guard<std::mutex> guard(g_lock);
  std::string text;
  for (const auto& entry : g_entries)
    text += entry.text;
  return text;
}

bool DebugLogContains(std::string_view text) { return DebugLogText().find(text) != std::string::npos; }

void AppendUserDebugOutput(const std::string& process, std::string text) {
  Append(DPFLTR_DEFAULT_ID, DPFLTR_ERROR_LEVEL, std::move(text), process);
}

void ClearDebugLog() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_entries.clear();
}

void SetDebugLogEcho(bool echo) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_echo = echo;
}

}  // namespace ntemu

namespace ntemu::detail {
void DebugLogReset() { ClearDebugLog(); }
}  // namespace ntemu::detail

extern "C" {

ULONG vDbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, va_list arglist) {
  return Append(ComponentId, Level, ntemu::detail::FormatNarrow(Format, arglist));
}

ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...) {
  va_list args;
  va_start(args, Format);
  const ULONG result = vDbgPrintEx(ComponentId, Level, Format, args);
  va_end(args);
  return result;
}

ULONG DbgPrint(PCSTR Format, ...) {
  va_list args;
  va_start(args, Format);
  const ULONG result = vDbgPrintEx(DPFLTR_DEFAULT_ID, DPFLTR_INFO_LEVEL, Format, args);
  va_end(args);
  return result;
}

VOID DbgBreakPoint(VOID) { Append(DPFLTR_DEFAULT_ID, DPFLTR_ERROR_LEVEL, "DbgBreakPoint\n"); }

}  // extern "C"
