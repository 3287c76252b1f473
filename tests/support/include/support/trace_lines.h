// What the request trace printed while a test ran (ntemu/trace.h): a sink that keeps every line,
// and the searches the trace tests make over them. Channels are the test's to switch on; when the
// object goes, they are off again and lines go back to stderr.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class TraceLines {
 public:
  TraceLines();
  ~TraceLines();
  TraceLines(const TraceLines&) = delete;
  TraceLines& operator=(const TraceLines&) = delete;

  std::vector<std::string> Lines() const;
  // Index of the first line holding every one of `parts`, or -1.
  int Find(const std::vector<std::string>& parts) const;
  // Every line, one a line: the message of a failed expectation.
  std::string Dump() const;

  // An address as the trace prints it ("IRP " + Pointer(irp) names a request in a line).
  static std::string Pointer(const void* address);

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
