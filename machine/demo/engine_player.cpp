/*
 * Start finds the engine's endpoint whose wave filter ends in the tone's speaker name and opens a
 * polled stream in the device's own format. It gives the stream a source that writes the tone,
 * runs it, and only then starts the service thread. The thread and the destructor share stop_ and
 * bytes_: the thread updates bytes_ after each successful service, and the destructor sets stop_
 * and joins the thread before closing the stream.
 */
#include "engine_player.h"

#include <chrono>

namespace ruvo::demo {

namespace {

using namespace std::chrono_literals;

bool EndsWith(const std::u16string& text, const std::u16string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

std::unique_ptr<EnginePlayer> EnginePlayer::Start(ntemu::Kernel& kernel, const machine::ToneOptions& tone,
                                                  std::string* error) {
  std::unique_ptr<EnginePlayer> player(new EnginePlayer(kernel));
  // Endpoint 0 gives \WaveSpeaker1 and endpoint 1 gives \WaveSpeaker2; when several endpoints
  // match, the last one found wins.
  const std::u16string wave = u"\\WaveSpeaker" + std::u16string(1, static_cast<char16_t>(u'1' + tone.endpoint));
  audioengine::Endpoint endpoint;
  for (const auto& found : player->engine_.Endpoints()) {
    if (EndsWith(found.waveFilter, wave)) {
      endpoint = found;
    }
  }
  if (endpoint.waveFilter.empty()) {
    *error = "the WaveRT driver shows no endpoint " + std::string(wave.begin() + 1, wave.end());
    return nullptr;
  }
  player->endpointName_ = endpoint.FriendlyName();
  WAVEFORMATEXTENSIBLE format{};
  NTSTATUS status = player->engine_.DeviceFormat(endpoint, &format);
  if (NT_SUCCESS(status)) {
    // 100 ms of the device's own format, polled.
    status = player->engine_.OpenStream(endpoint, {format, format.Format.nAvgBytesPerSec / 10, 0}, &player->stream_);
  }
  if (!NT_SUCCESS(status)) {
    *error = "the audio engine could not open " + std::string(wave.begin() + 1, wave.end()) + " (status 0x" +
             std::to_string(static_cast<unsigned>(status)) + ")";
    return nullptr;
  }
  const uint32_t rate = format.Format.nSamplesPerSec;
  // n counts frames across calls, so the tone's phase carries on from one buffer to the next; both
  // channels of each frame get the same 32-bit sample.
  player->stream_->SetSource([tone, rate, n = uint64_t{0}](UCHAR* bytes, ULONG frames) mutable {
    auto* samples = reinterpret_cast<int32_t*>(bytes);
    for (ULONG f = 0; f < frames; ++f, ++n) {
      samples[2 * f] = samples[2 * f + 1] = machine::ToneSample(tone, rate, n);
    }
  });
  status = player->stream_->Run();
  if (!NT_SUCCESS(status)) {
    *error = "the stream did not run";
    return nullptr;
  }
  player->thread_ = std::thread([p = player.get()] { p->Service(); });
  return player;
}

void EnginePlayer::Service() {
  auto next = std::chrono::steady_clock::now();
  while (!stop_) {
    // Each deadline advances from the previous one rather than from now, so a late wakeup does not
    // shift the later ones, and the loop catches up without sleeping.
    next += 1ms;
    std::this_thread::sleep_until(next);
    if (stream_->Service() == STATUS_SUCCESS) {
      bytes_ = stream_->BytesMoved();
    }
  }
}

EnginePlayer::~EnginePlayer() {
  stop_ = true;
  if (thread_.joinable()) {
    thread_.join();
  }
  stream_.reset();
}

}  // namespace ruvo::demo
