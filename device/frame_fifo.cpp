#include "frame_fifo.h"

namespace ruvo::device {

void FrameFifo::Reset(size_t capacity) {
  frames_.assign(capacity, Frame{});
  Clear();
}

bool FrameFifo::Push(const Frame& frame) {
  if (full())
    return false;
  frames_[(head_ + count_) % frames_.size()] = frame;
  ++count_;
  return true;
}

bool FrameFifo::Pop(Frame& frame) {
  if (count_ == 0)
    return false;
  frame = frames_[head_];
  head_ = (head_ + 1) % frames_.size();
  --count_;
  return true;
}

void PlaybackBuffer::Configure(size_t capacity, size_t startLevel) {
  fifo_.Reset(capacity);
  startLevel_ = startLevel;
  playing_ = false;
}

void PlaybackBuffer::Stop() {
  fifo_.Clear();
  active_ = false;
  playing_ = false;
  starved_ = false;
}

void PlaybackBuffer::Start() {
  fifo_.Clear();
  active_ = true;
  playing_ = false;
  starved_ = false;
}

void PlaybackBuffer::Write(const Frame* frames, size_t count) {
  size_t dropped = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!fifo_.Push(frames[i]))
      ++dropped;
  }
  if (dropped > 0) {
    ++stats_.overruns;
    stats_.overrunFrames += dropped;
  }
  if (!playing_ && fifo_.size() >= startLevel_) {
    playing_ = true;
    starved_ = false;
  }
}

Frame PlaybackBuffer::Read() {
  Frame frame{};
  if (!active_)
    return frame;
  if (!playing_) {
    if (starved_)
      ++stats_.underrunFrames;
    return frame;
  }
  if (fifo_.Pop(frame)) {
    ++stats_.framesPlayed;
    return frame;
  }
  ++stats_.underruns;
  ++stats_.underrunFrames;
  playing_ = false;
  starved_ = true;
  return frame;
}

}  // namespace ruvo::device
