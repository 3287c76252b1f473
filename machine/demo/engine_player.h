// The demo's tone through the WaveRT driver: the emulated Windows audio engine opens the speaker
// endpoint of the tone's outputs (24 valid bits in 32, at the device's rate, polled) and plays the
// tone client's tone through it, as any Windows program's sound goes; a thread of its own services
// the stream every millisecond, as the engine's thread does.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "audioengine/engine.h"
#include "tone_client.h"

namespace ruvo::demo {

class EnginePlayer {
 public:
  // Null, with `error` saying why, when the endpoint is not there or the stream does not open.
  static std::unique_ptr<EnginePlayer> Start(ntemu::Kernel& kernel, const machine::ToneOptions& tone,
                                             std::string* error);
  // Stops the stream and closes it (before the interface is unplugged).
  ~EnginePlayer();
  EnginePlayer(const EnginePlayer&) = delete;
  EnginePlayer& operator=(const EnginePlayer&) = delete;

  uint64_t BytesPlayed() const { return bytes_.load(); }
  const std::u16string& EndpointName() const { return endpointName_; }

 private:
  explicit EnginePlayer(ntemu::Kernel& kernel) : engine_(kernel) {}
  void Service();

  audioengine::AudioEngine engine_;
  std::unique_ptr<audioengine::Stream> stream_;
  std::u16string endpointName_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> bytes_{0};
  std::thread thread_;
};

}  // namespace ruvo::demo
