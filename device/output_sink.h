// Where the device's six line outputs go: nowhere, into memory (tests), or into a WAV file.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "sample_format.h"

struct sf_private_tag;

namespace ruvo::device {

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // One frame per sample period, as it leaves the converters.
  virtual void Write(const Frame& frame, uint32_t rateHz) = 0;
};

class DiscardSink final : public OutputSink {
 public:
  void Write(const Frame&, uint32_t) override {}
};

// Keeps the first `limit` frames; counts the rest.
class MemorySink final : public OutputSink {
 public:
  explicit MemorySink(size_t limit = std::numeric_limits<size_t>::max()) : limit_(limit) {}
  void Write(const Frame& frame, uint32_t rateHz) override;
  const std::vector<Frame>& frames() const { return frames_; }
  uint64_t dropped() const { return dropped_; }
  void Clear() {
    frames_.clear();
    dropped_ = 0;
  }

 private:
  size_t limit_;
  std::vector<Frame> frames_;
  uint64_t dropped_ = 0;
};

// A six-channel 24-bit WAV file, opened at the rate of the first frame written. Frames written
// after a rate change keep going into the same file (its header keeps the first rate).
class WavFileSink final : public OutputSink {
 public:
  explicit WavFileSink(std::string path);
  ~WavFileSink() override;
  WavFileSink(const WavFileSink&) = delete;
  WavFileSink& operator=(const WavFileSink&) = delete;

  void Write(const Frame& frame, uint32_t rateHz) override;
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }
  uint64_t framesWritten() const { return written_; }
  void Close();

 private:
  void Flush();

  std::string path_;
  sf_private_tag* file_ = nullptr;
  std::vector<int32_t> pending_;
  bool failed_ = false;
  std::string error_;
  uint64_t written_ = 0;
};

}  // namespace ruvo::device
