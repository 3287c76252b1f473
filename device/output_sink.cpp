#include "output_sink.h"

#include <sndfile.h>

namespace ruvo::device {
namespace {
constexpr size_t kWavBatchFrames = 4096;
}

void MemorySink::Write(const Frame& frame, uint32_t) {
  if (frames_.size() < limit_) {
    frames_.push_back(frame);
  } else {
    ++dropped_;
  }
}

WavFileSink::WavFileSink(std::string path) : path_(std::move(path)) {}

WavFileSink::~WavFileSink() { Close(); }

void WavFileSink::Write(const Frame& frame, uint32_t rateHz) {
  if (failed_)
    return;
  if (file_ == nullptr) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(rateHz);
    info.channels = static_cast<int>(kChannels);
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    file_ = sf_open(path_.c_str(), SFM_WRITE, &info);
    if (file_ == nullptr) {
      failed_ = true;
      error_ = sf_strerror(nullptr);
      return;
    }
  }
  pending_.insert(pending_.end(), frame.begin(), frame.end());
  ++written_;
  if (pending_.size() >= kWavBatchFrames * kChannels)
    Flush();
}

void WavFileSink::Flush() {
  if (file_ == nullptr || pending_.empty())
    return;
  sf_writef_int(file_, pending_.data(), static_cast<sf_count_t>(pending_.size() / kChannels));
  pending_.clear();
}

void WavFileSink::Close() {
  if (file_ == nullptr)
    return;
  Flush();
  sf_close(file_);
  file_ = nullptr;
}

}  // namespace ruvo::device
