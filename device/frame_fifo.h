// Frame queues inside the device: a plain bounded FIFO (capture side) and the playback buffer
// that the converters drain at the device rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sample_format.h"

namespace ruvo::device {

class FrameFifo {
 public:
  explicit FrameFifo(size_t capacity = 0) { Reset(capacity); }

  void Reset(size_t capacity);
  void Clear() {
    head_ = 0;
    count_ = 0;
  }
  bool Push(const Frame& frame);
  bool Pop(Frame& frame);
  size_t size() const { return count_; }
  size_t capacity() const { return frames_.size(); }
  bool full() const { return count_ == frames_.size(); }

 private:
  std::vector<Frame> frames_;
  size_t head_ = 0;
  size_t count_ = 0;
};

struct PlaybackStats {
  uint64_t underruns = 0;       // times the buffer ran dry while playing
  uint64_t underrunFrames = 0;  // frames played as silence because of that
  uint64_t overruns = 0;        // packets that did not fit whole
  uint64_t overrunFrames = 0;   // frames dropped because of that
  uint64_t framesPlayed = 0;    // frames taken from the buffer
};

// Playback starts once the buffer holds the start level, then takes one frame per sample
// period. Running dry counts an underrun and sends the buffer back to filling up to the start
// level (silence meanwhile); a packet that does not fit counts an overrun and loses the frames
// that did not fit.
class PlaybackBuffer {
 public:
  void Configure(size_t capacity, size_t startLevel);
  void Stop();   // interface idle: empty, not playing, nothing counted
  void Start();  // streaming began: empty, filling
  bool active() const { return active_; }
  bool playing() const { return playing_; }
  size_t level() const { return fifo_.size(); }
  size_t capacity() const { return fifo_.capacity(); }
  size_t startLevel() const { return startLevel_; }

  void Write(const Frame* frames, size_t count);
  Frame Read();  // one sample period
  const PlaybackStats& stats() const { return stats_; }

 private:
  FrameFifo fifo_;
  size_t startLevel_ = 0;
  bool active_ = false;
  bool playing_ = false;
  bool starved_ = false;  // ran dry and has not refilled yet
  PlaybackStats stats_;
};

}  // namespace ruvo::device
