// The kernel debug log: everything drivers print with DbgPrint, DbgPrintEx and KdPrintEx.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ntemu {

struct DebugEntry {
  unsigned component;  // DbgPrintEx component id; DbgPrint uses DPFLTR_DEFAULT_ID
  unsigned level;
  std::string text;
};

// Read side of the log, safe from any thread.
std::vector<DebugEntry> DebugLogEntries();
// All texts, concatenated.
std::string DebugLogText();
bool DebugLogContains(std::string_view text);
void ClearDebugLog();
// Also write each line to stderr as it is printed.
void SetDebugLogEcho(bool echo);

}  // namespace ntemu
