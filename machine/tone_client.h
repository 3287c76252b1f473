// A client of the USB driver's direct-call link, standing where the WaveRT driver will: a kernel
// driver built into the machine that loads on the USB driver's child device (QEN\RUVOKELM_01),
// obtains the link, plays a tone on one stereo endpoint through a render frame ring and takes
// what the device's inputs 1 and 2 capture through a capture frame ring, refilling and draining
// both from the link's period callback. The demo uses it to show audio flowing.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "output_sink.h"

namespace ruvo::machine {

struct ToneOptions {
  double frequencyHz = 1000.0;
  double amplitude = 0.5;  // of full scale
  unsigned endpoint = 1;   // outputs 2e+1 and 2e+2
};

// What the client has done so far; safe to read from any thread.
struct ToneStatus {
  bool linked = false;          // the client holds the link and its channels are started
  uint32_t rate = 0;            // the rate it generates the tone at
  uint64_t framesQueued = 0;    // tone frames put into the render ring
  uint64_t framesCaptured = 0;  // frames taken from the capture ring
  uint32_t capturePeak = 0;     // largest |sample| of inputs 1 and 2 in what was last taken, 24-bit
  uint64_t periods = 0;         // period callbacks served
};

// Installs the client's driver package for the child device; call before the interface is
// plugged in. The options hold until the next call.
bool InstallToneClient(const ToneOptions& options, std::string* error);
ToneStatus ReadToneStatus();
// Sample n (left-justified 24 bits) of the tone as the client generates it at `rate`.
int32_t ToneSample(const ToneOptions& options, uint32_t rate, uint64_t n);

// Checks what the interface plays on the client's two outputs against the tone the client sends:
// from the first frame that is not silence on, every frame must be the next tone sample on both.
// Silent frames in between are the interface's own underruns, counted apart: the tone must go on
// after them where it stopped.
class ToneCheckSink final : public device::OutputSink {
 public:
  explicit ToneCheckSink(const ToneOptions& options) : options_(options) {}
  void Write(const device::Frame& frame, uint32_t rateHz) override;
  uint64_t exact() const { return exact_.load(); }
  uint64_t faults() const { return faults_.load(); }
  uint64_t gaps() const { return gaps_.load(); }

 private:
  ToneOptions options_;
  bool started_ = false;
  uint64_t n_ = 0;
  std::atomic<uint64_t> exact_{0};
  std::atomic<uint64_t> faults_{0};
  std::atomic<uint64_t> gaps_{0};
};

}  // namespace ruvo::machine
