// The debug log: everything drivers print with DbgPrint, DbgPrintEx and KdPrintEx, and what
// user-mode programs write with OutputDebugString (marked with their process), as a debugger
// attached to the machine sees both.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ntemu {

struct DebugEntry {
  unsigned component;  // DbgPrintEx component id; DbgPrint uses DPFLTR_DEFAULT_ID
  unsigned level;
  std::string text;
  std::string process;  // user-mode output: the process that wrote it; empty for kernel output
};

// Read side of the log, safe from any thread.
std::vector<DebugEntry> DebugLogEntries();
// All texts, concatenated.
std::string DebugLogText();
bool DebugLogContains(std::string_view text);
void ClearDebugLog();
// A user-mode process's debug output (component DPFLTR_DEFAULT_ID, level 0).
void AppendUserDebugOutput(const std::string& process, std::string text);
// Also write each line to stderr as it is printed.
void SetDebugLogEcho(bool echo);

}  // namespace ntemu
