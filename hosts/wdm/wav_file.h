// Sound files for ruvokel-wdm, through libsndfile: samples are left-justified 32-bit words, as
// everywhere in the stack (a 16-bit file's sample in the upper half, a 24-bit one in the upper
// three bytes).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "output_sink.h"

namespace ruvo::wdm {

struct Sound {
  unsigned rate = 0;
  unsigned channels = 0;
  std::vector<int32_t> samples;  // interleaved
};

// False, with `error` saying why, when the file cannot be read or holds no frame.
bool ReadSound(const std::string& path, Sound* sound, std::string* error);

// A WAV file being written: 16- or 24-bit PCM, frames appended from any one thread at a time.
class WavWriter {
 public:
  // Null, with `error` saying why, when the file cannot be created.
  static std::unique_ptr<WavWriter> Create(const std::string& path, unsigned rate, unsigned channels, unsigned bits,
                                           std::string* error);
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  void Append(const int32_t* interleaved, uint64_t frames);
  uint64_t Frames() const;

 private:
  WavWriter() = default;
  mutable std::mutex lock_;
  void* file_ = nullptr;  // SNDFILE
  unsigned channels_ = 0;
  uint64_t frames_ = 0;
};

// The device's six outputs as it plays them, into a WAV file once one is attached (the output sink
// of the interface, set at boot, before the rate the file needs is known).
class DeviceOutputFile final : public device::OutputSink {
 public:
  void Attach(std::unique_ptr<WavWriter> writer) {
    std::lock_guard<std::mutex> guard(lock_);
    writer_ = std::move(writer);
  }
  void Write(const device::Frame& frame, uint32_t) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (writer_ != nullptr) {
      writer_->Append(frame.data(), 1);
    }
  }

 private:
  std::mutex lock_;
  std::unique_ptr<WavWriter> writer_;
};

}  // namespace ruvo::wdm
