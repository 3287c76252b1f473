#include "support/trace_lines.h"

#include <algorithm>
#include <cstdio>

#include "ntemu/trace.h"

namespace testsupport {

TraceLines::TraceLines() {
  ntemu::SetTraceSink([this](const std::string& line) {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back(line);
  });
}

TraceLines::~TraceLines() {
  ntemu::SetTraceChannels("");
  ntemu::SetTraceSink(nullptr);
}

std::vector<std::string> TraceLines::Lines() const {
  std::lock_guard<std::mutex> guard(lock_);
  return lines_;
}

int TraceLines::Find(const std::vector<std::string>& parts) const {
  const auto lines = Lines();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (std::all_of(parts.begin(), parts.end(),
                    [&](const std::string& part) { return lines[i].find(part) != std::string::npos; })) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::string TraceLines::Dump() const {
  std::string text;
  for (const auto& line : Lines())
    text += line + "\n";
  return text;
}

std::string TraceLines::Pointer(const void* address) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", address);
  return text;
}

}  // namespace testsupport
