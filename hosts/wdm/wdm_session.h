// What ruvokel-wdm runs on: its own machine (real-time clock, the state folder the other programs
// use, the interface plugged in, both drivers loaded by Plug and Play), the emulated audio engine
// on it, and one stream serviced every millisecond as the engine's thread would.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "audioengine/engine.h"
#include "machine.h"
#include "output_sink.h"
#include "status_view.h"
#include "win32emu/machine_server.h"

namespace ruvo::wdm {

struct SessionOptions {
  std::string stateFolder;                      // empty: the machine's default
  std::array<std::string, 2> inputs;            // what the interface's inputs 1 and 2 hear (empty: silence)
  std::shared_ptr<device::OutputSink> outputs;  // what the interface plays goes here too (may be null)
  bool verbose = false;                         // the kernel's debug log on stderr
};

class Session {
 public:
  // Null, with `error` saying why and what to do, when the machine does not boot or the driver
  // does not start.
  static std::unique_ptr<Session> Boot(const SessionOptions& options, std::string* error);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  audioengine::AudioEngine& Engine() { return *engine_; }
  const std::string& StateFolder() const { return stateFolder_; }

  // Serves other programs on this machine, at the socket a running machine of the state folder
  // answers on (so ruvokel-asio and the others use it), until the session ends. False, with
  // `error`, when the socket cannot be made or another machine answers there.
  bool Serve(std::string* error);
  // The driver's six output meters (peak bytes, 0..127) as a line, read from the status block as
  // the panel reads it; empty when it cannot be mapped.
  std::string OutputMeters();

 private:
  Session() = default;
  std::string stateFolder_;
  std::unique_ptr<machine::Machine> machine_;
  std::unique_ptr<audioengine::AudioEngine> engine_;
  std::unique_ptr<win32emu::MachineServer> server_;
  std::unique_ptr<machine::StatusView> meters_;
};

struct RunResult {
  double seconds = 0;   // of real time the stream ran
  ULONGLONG bytes = 0;  // moved through the cyclic buffer
  size_t glitches = 0;  // what the engine reported
  bool interrupted = false;
};

// Runs `stream` (already open, source or sink set) for `seconds`, servicing it every millisecond,
// and `beside` with it when given (a stream playing while one records); with `progress`, prints a
// line a second about `stream` (and what `more` adds to it, when given). Stops early when `*stop`
// turns true. A failure of either stream (the device went away) is returned as its status.
NTSTATUS RunStream(audioengine::Stream& stream, audioengine::Stream* beside, double seconds, bool progress,
                   const std::atomic<bool>* stop, RunResult* result, const std::function<std::string()>& more = {});

}  // namespace ruvo::wdm
