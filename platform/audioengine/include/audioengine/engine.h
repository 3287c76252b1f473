// The emulated Windows audio engine: the counterpart of the audio service on the stand-in kernel.
// It runs as a user process of its own and reaches drivers only as Windows' engine does, through
// kernel-streaming requests on the filters' device interfaces: it finds the endpoints (a wave
// filter's host pin, the topology filter its bridge pin is wired to, the jack behind it, names
// from the media categories and the interface's FriendlyName), proposes and intersects formats,
// creates the pin, has the WaveRT buffer allocated and mapped into its process, registers
// notification events or polls the position, and moves audio through the cyclic buffer, reporting
// glitches (positions that stall or jump against the machine clock).
//
// Streams are serviced by Service(): in tests after each step of the machine clock, in programs
// by the engine's service thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ksmedia.h"
#include "ntemu/kernel.h"
#include "ntemu/process.h"

namespace audioengine {

struct Endpoint {
  std::u16string waveFilter;  // symbolic link of the wave filter
  ULONG pin = 0;              // its host pin
  bool capture = false;
  std::u16string topologyFilter;  // empty when the bridge pin is wired to nothing
  ULONG jackPin = 0;
  GUID jackCategory{};
  std::u16string jackName;    // KSPROPERTY_PIN_NAME of the jack pin
  std::u16string deviceName;  // FriendlyName of the wave filter's interface, if installed
  std::vector<KSJACK_DESCRIPTION> jacks;
  // What Windows shows: "jack name (device name)".
  std::u16string FriendlyName() const;
};

struct Glitch {
  enum class Kind { Stall, Jump };
  Kind kind;
  ntemu::MachineTime at;
  ULONGLONG expectedBytes;  // what the clock says moved since RUN or the last glitch
  ULONGLONG movedBytes;     // what the position says moved meanwhile
};

struct StreamConfig {
  WAVEFORMATEXTENSIBLE format{};
  ULONG bufferBytes = 0;
  ULONG notifications = 0;  // 0: the engine polls the position
};

class AudioEngine;

class Stream {
 public:
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Render: where the frames come from (count frames into the buffer given); capture: where they
  // go. Called from Service(), with the cyclic buffer's bytes in the stream's format.
  using Frames = std::function<void(UCHAR* bytes, ULONG frames)>;
  void SetSource(Frames source) { source_ = std::move(source); }
  void SetSink(Frames sink) { sink_ = std::move(sink); }

  NTSTATUS Run();
  NTSTATUS Pause();
  NTSTATUS Stop();
  NTSTATUS State(KSSTATE* state);
  NTSTATUS Position(KSAUDIO_POSITION* position);
  // One pass: reads the position, checks it against the clock, and moves what the device took
  // (render) or gave (capture) since the last pass. STATUS_DEVICE_REMOVED once the endpoint is
  // gone: the stream then closes itself.
  NTSTATUS Service();
  // Stops the pin, gives back its buffer and events, closes it.
  void Close();

  bool Open() const { return pin_ != nullptr; }
  ULONG BufferBytes() const { return bufferBytes_; }
  ULONG FrameBytes() const { return frameBytes_; }
  bool Notifying() const { return event_ != nullptr; }
  ULONGLONG BytesMoved() const { return moved_; }
  std::vector<Glitch> Glitches() const;
  // The buffer as the engine's process sees it.
  UCHAR* Buffer() const { return buffer_; }
  // The pin's handle in the engine's process, for requests the engine itself does not make
  // (packets, presentation position): AudioEngine::Property on it.
  HANDLE Pin() const { return pin_; }

 private:
  friend class AudioEngine;
  Stream(AudioEngine& engine, const Endpoint& endpoint, const StreamConfig& config);
  NTSTATUS Create(HANDLE filter);
  NTSTATUS SetState(KSSTATE state);
  void Fill(ULONG offset, ULONG bytes);
  void Drain(ULONG offset, ULONG bytes);
  void CheckAgainstClock(ULONGLONG moved);
  // Records a glitch and re-anchors the check at `at`, `moved` bytes after the last pass.
  void Report(Glitch::Kind kind, ntemu::MachineTime at, ULONGLONG expected, ULONGLONG actual, ULONGLONG moved);
  bool capture() const { return endpoint_.capture; }
  // A notification period (2 ms when the stream polls).
  ntemu::Duration Period() const;

  AudioEngine& engine_;
  Endpoint endpoint_;
  StreamConfig config_;
  HANDLE filter_ = nullptr;
  HANDLE pin_ = nullptr;
  HANDLE event_ = nullptr;
  UCHAR* buffer_ = nullptr;
  ULONG bufferBytes_ = 0;
  ULONG frameBytes_ = 0;
  ULONG byteRate_ = 0;
  bool running_ = false;
  ULONG lastOffset_ = 0;
  ntemu::MachineTime lastPass_{};
  ntemu::MachineTime anchorTime_{};
  ULONGLONG anchorBytes_ = 0;
  ULONGLONG moved_ = 0;
  // The position's step: the least it moved in a pass that saw it move (0: not moved since RUN).
  ULONGLONG quantumBytes_ = 0;
  std::atomic<bool> lost_{false};
  Frames source_;
  Frames sink_;
  mutable std::mutex glitchLock_;
  std::vector<Glitch> glitches_;
};

class AudioEngine {
 public:
  explicit AudioEngine(ntemu::Kernel& kernel);
  ~AudioEngine();
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // The endpoints of the enabled render and capture filters, found afresh.
  std::vector<Endpoint> Endpoints();
  // The format the device proposes: the data intersection of its host pin's ranges.
  NTSTATUS DeviceFormat(const Endpoint& endpoint, WAVEFORMATEXTENSIBLE* format);
  // Whether the driver takes this format (KSPROPERTY_PIN_PROPOSEDATAFORMAT, else its ranges).
  NTSTATUS IsFormatSupported(const Endpoint& endpoint, const WAVEFORMATEXTENSIBLE& format);
  NTSTATUS OpenStream(const Endpoint& endpoint, const StreamConfig& config, std::unique_ptr<Stream>* stream);

  // Enables the pin-capabilities change event of an endpoint's host pin; `changed` turns true
  // when the driver raises it.
  NTSTATUS WatchFormatChange(const Endpoint& endpoint);
  bool FormatChanged();

  ntemu::Process& Process() { return process_; }
  ntemu::Kernel& Kernel() { return kernel_; }

  // A property request on an open filter or pin of the engine's process; `information` gets
  // the bytes answered (or needed).
  NTSTATUS Property(HANDLE object, const void* property, ULONG propertyBytes, void* value, ULONG valueBytes,
                    ULONG_PTR* information = nullptr);

 private:
  friend class Stream;
  void Register(Stream* stream);
  void Unregister(Stream* stream);
  void InterfaceChanged(bool arrival, const std::u16string& link);

  ntemu::Kernel& kernel_;
  ntemu::Process& process_;
  uint64_t subscription_ = 0;
  std::mutex lock_;
  std::vector<Stream*> streams_;
  HANDLE watchedFilter_ = nullptr;
  HANDLE watchEvent_ = nullptr;
  KSEVENTDATA watchData_{};
};

}  // namespace audioengine
