/*
 * Boots an emulated machine, plugs the interface in and builds an audio engine on its kernel, then
 * drives streams in a one-millisecond service loop. Session::Boot must succeed before Serve,
 * OutputMeters or Engine are used, and the destructor tears the parts down in reverse of how they
 * depend on the machine. RunStream starts, services and stops one stream and an optional second
 * one beside it, prints progress each second and collects byte and glitch counts.
 */
#include "wdm_session.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "program_machine.h"
#include "signal_spec.h"

namespace ruvo::wdm {

using namespace std::chrono_literals;

std::unique_ptr<Session> Session::Boot(const SessionOptions& options, std::string* error) {
  machine::MachineOptions machineOptions;
  machineOptions.stateFolder = options.stateFolder;
  machineOptions.echoDebugLog = options.verbose;
  for (size_t input = 0; input < options.inputs.size(); ++input) {
    if (options.inputs[input].empty()) {
      continue;
    }
    // A bad spec fails the boot with "input N: " before the message, which Record uses to exit
    // with a usage error.
    machineOptions.inputs[input] = machine::ParseSignalSource(options.inputs[input], error);
    if (machineOptions.inputs[input] == nullptr) {
      *error = "input " + std::to_string(input + 1) + ": " + *error;
      return nullptr;
    }
  }
  std::unique_ptr<Session> session(new Session);
  // Kept as text for messages and the socket path; the default folder is resolved here when none
  // is given.
  session->stateFolder_ =
      (options.stateFolder.empty() ? machine::DefaultStateFolder() : std::filesystem::path(options.stateFolder))
          .string();
  session->machine_ = machine::Machine::Boot(machineOptions, error);
  if (session->machine_ == nullptr) {
    *error = "the machine did not boot: " + *error + " (another program may be using the state folder " +
             session->stateFolder_ + "; give another with --state)";
    return nullptr;
  }
  if (options.outputs != nullptr) {
    // Set before Plug, so the sink is in place before the interface is plugged in.
    session->machine_->Device().SetOutputSink(options.outputs);
  }
  if (!session->machine_->Plug(error)) {
    *error = "the USB driver did not start on the interface: " + *error + " (run with --verbose to see the kernel log)";
    return nullptr;
  }
  // The engine uses the kernel of the plugged-in machine, so it is built only after Plug succeeds.
  session->engine_ = std::make_unique<audioengine::AudioEngine>(session->machine_->Kernel());
  return session;
}

Session::~Session() {
  // The server goes first so served programs stop before the engine and machine they use go away;
  // the machine, which the other parts use, goes last.
  server_.reset();  // the other programs run down first
  meters_.reset();
  engine_.reset();
  machine_.reset();
}

bool Session::Serve(std::string* error) {
  server_ = win32emu::MachineServer::Start(machine_->Kernel(), machine::MachineSocketPath(stateFolder_), error);
  return server_ != nullptr;
}

std::string Session::OutputMeters() {
  std::string error;
  if (meters_ == nullptr)
    meters_ = machine::StatusView::Open(machine_->Kernel(), &error);
  if (meters_ == nullptr)
    return {};
  std::string line = "output meters";
  for (int channel = 0; channel < 6; ++channel)
    line += " " + std::to_string(static_cast<unsigned>(meters_->Block().outputPeaks[channel]));
  return line;
}

NTSTATUS RunStream(audioengine::Stream& stream, audioengine::Stream* beside, double seconds, bool progress,
                   const std::atomic<bool>* stop, RunResult* result, const std::function<std::string()>& more) {
  // The beside stream starts first; the main one starts only if that succeeded.
  NTSTATUS status = beside != nullptr ? beside->Run() : STATUS_SUCCESS;
  if (NT_SUCCESS(status)) {
    status = stream.Run();
  }
  if (!NT_SUCCESS(status)) {
    return status;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto end =
      start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  // Absolute deadlines advance 1 ms a pass, so time spent servicing does not add up as drift;
  // after a slow pass sleep_until returns at once and the loop catches up.
  auto next = start;
  auto report = start + 1s;
  while (std::chrono::steady_clock::now() < end) {
    if (stop != nullptr && *stop) {
      result->interrupted = true;
      break;
    }
    next += 1ms;
    std::this_thread::sleep_until(next);
    status = beside != nullptr ? beside->Service() : STATUS_SUCCESS;
    if (NT_SUCCESS(status)) {
      status = stream.Service();
    }
    if (!NT_SUCCESS(status)) {
      break;
    }
    if (progress && std::chrono::steady_clock::now() >= report) {
      // Elapsed is the scheduled report time, so lines read 1.0, 2.0 and so on.
      const double elapsed = std::chrono::duration<double>(report - start).count();
      const std::string extra = more ? more() : std::string();
      std::printf("[%5.1f/%.1f s] %llu frames, %zu glitches%s%s\n", elapsed, seconds,
                  static_cast<unsigned long long>(stream.BytesMoved() / stream.FrameBytes()), stream.Glitches().size(),
                  extra.empty() ? "" : ", ", extra.c_str());
      std::fflush(stdout);
      report += 1s;
    }
  }
  result->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Clamped to the requested duration, since the last pass can end after the deadline.
  if (result->seconds > seconds) {
    result->seconds = seconds;
  }
  if (NT_SUCCESS(status)) {
    // Only after a clean run, so a failure's status is kept.
    stream.Service();  // what the device took or gave since the last pass
  }
  result->bytes = stream.BytesMoved();  // before STOP, which starts the count again
  result->glitches = stream.Glitches().size();
  if (NT_SUCCESS(status)) {
    // The main stream stops first and the beside one only if that succeeded.
    status = stream.Stop();
  }
  if (beside != nullptr && NT_SUCCESS(status)) {
    status = beside->Stop();
  }
  return status;
}

}  // namespace ruvo::wdm
