// ruvokel-asio: an ASIO host, as an audio program is one. It lists the ASIO drivers installed on the
// machine, loads one by its class id through COM to print what it reports, and plays and records through it. It runs
// on the running machine or boots its own with the interface plugged in (the state folder keeps what was installed
// and stored).
//
// Exit codes: 0 done, 1 bad command line or the machine did not boot, 2 no device, 3 the driver
// is not installed or does not load, 4 latency: a round trip longer than the driver reports,
// 5 duplex --check: a glitch, or the tone did not come back.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asio_registry.h"
#include "glitch_detector.h"
#include "iasiodrv.h"
#include "machine.h"
#include "program_machine.h"
#include "output_sink.h"
#include "signal_spec.h"
#include "signal_source.h"
#include "stream_statistics.h"
#include "win32emu/in_process_link.h"
#include "win32emu/program.h"

namespace {

using ruvo::hosts::InstalledDriver;

constexpr int kExitUsage = 1;
constexpr int kExitNoDevice = 2;
constexpr int kExitNoDriver = 3;
constexpr int kExitLatencyExceeded = 4;  // latency: a round trip longer than the driver reports
constexpr int kExitGlitches = 5;         // duplex --check: a discontinuity, or the tone did not come back
// The only rates PrintDriver probes with canSampleRate; a rate the driver accepts outside this
// list is not shown.
constexpr double kRates[] = {44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0};

// One struct serves every subcommand, and fields a subcommand does not register keep these
// defaults. duplex fills recordFile from its positional argument and file from --play.
struct Options {
  std::string stateFolder;
  std::string driverName;
  bool unplugged = false;
  // play
  std::string file;  // a sound file; none: a tone
  double frequency = 440.0;
  double seconds = 2.0;
  LONG bufferSize = 256;
  std::string deviceOut;  // where the device's outputs are recorded (WAV)
  // record
  std::string recordFile;
  std::string input = "sine:1000";  // what the device's input 1 hears
  // latency
  std::vector<LONG> bufferSizes{32, 64, 128, 256};
  std::vector<double> rates{48000.0, 96000.0};
  // duplex
  std::vector<int> duplexOutputs{1, 2};
  std::vector<int> duplexInputs{5, 6};
  // RunDuplex calls setSampleRate only when this is above 0.
  double rate = 0;  // 0: the device's
  bool check = false;
  bool load = false;
  // Seconds into the run; 0 means no period is dropped.
  double dropAt = 0;
};

// The machine this program runs on, and the program attached to it.
struct Session {
  // Owns the attachment; `machine` below only borrows from it and is valid while `program` lives.
  std::unique_ptr<ruvo::machine::ProgramMachine> program;
  // The machine booted in this program; null on a running machine of another program.
  ruvo::machine::Machine* machine = nullptr;
};

// A running machine serves list and info; play and record (which reach into the emulated
// interface's outputs and inputs) and --unplugged need a machine of the program's own.
bool Boot(const Options& options, Session& session, bool ownMachine) {
  ruvo::machine::MachineOptions machineOptions;
  if (!options.stateFolder.empty())
    machineOptions.stateFolder = options.stateFolder;
  // An own machine, or --unplugged, forces the embedded machine.
  const auto choice = ownMachine || options.unplugged ? ruvo::machine::MachineChoice::EmbeddedOnly
                                                      : ruvo::machine::MachineChoice::RunningElseEmbedded;
  std::string error;
  session.program = ruvo::machine::AttachProgram("ruvokel-asio", machineOptions, &error, choice);
  if (session.program == nullptr) {
    std::fprintf(stderr, "ruvokel-asio: error: no machine to run on: %s\n", error.c_str());
    return false;
  }
  // Null here means the attachment went to a running machine, so there is no Device() to reach
  // into.
  session.machine = session.program->Embedded();
  if (session.machine == nullptr) {
    std::fprintf(stderr, "ruvokel-asio: on the running machine at %s\n",
                 ruvo::machine::MachineSocketPath(machineOptions.stateFolder).c_str());
  }
  // Unplugging applies only to a machine booted here.
  if (session.machine != nullptr && options.unplugged)
    session.machine->Unplug();
  return true;
}

// Boots only because the registry it reads belongs to the machine. An empty list gives exit 3, and
// the session ends on return.
int List(const Options& options) {
  Session session;
  if (!Boot(options, session, false))
    return kExitUsage;
  const auto drivers = ruvo::hosts::InstalledDrivers();
  if (drivers.empty()) {
    std::fprintf(stderr, "ruvokel-asio: no ASIO driver is installed (HKLM\\Software\\ASIO is empty)\n");
    return kExitNoDriver;
  }
  for (const InstalledDriver& driver : drivers) {
    std::printf("%s\n  description: %s\n  class id:    %s%s\n  module:      %s\n", driver.name.c_str(),
                driver.description.c_str(), driver.classText.c_str(), driver.classValid ? "" : " (not a class id)",
                driver.module.empty() ? "(class not registered)" : driver.module.c_str());
  }
  return 0;
}

// Channel numbers are the driver's 0-based indexes, and a channel whose getChannelInfo fails is
// skipped without a line.
void PrintChannels(IASIO* driver, bool input, LONG count) {
  for (LONG channel = 0; channel < count; ++channel) {
    ASIOChannelInfo info{};
    info.channel = channel;
    info.isInput = input ? ASIOTrue : ASIOFalse;
    if (driver->getChannelInfo(&info) == ASE_OK)
      std::printf("    %2d  %-20s group %d, sample type %d\n", static_cast<int>(channel), info.name,
                  static_cast<int>(info.channelGroup), static_cast<int>(info.type));
  }
}

// Each query is printed only when it returns ASE_OK, except the "sample rates:" line, which always
// prints and may stay empty.
void PrintDriver(IASIO* driver) {
  char name[ASIO_DRIVER_NAME_BYTES] = {};
  driver->getDriverName(name);
  std::printf("%s, version %d\n", name, static_cast<int>(driver->getDriverVersion()));
  LONG inputs = 0;
  LONG outputs = 0;
  if (driver->getChannels(&inputs, &outputs) == ASE_OK) {
    std::printf("  inputs: %d\n", static_cast<int>(inputs));
    PrintChannels(driver, true, inputs);
    std::printf("  outputs: %d\n", static_cast<int>(outputs));
    PrintChannels(driver, false, outputs);
  }
  LONG inputLatency = 0;
  LONG outputLatency = 0;
  if (driver->getLatencies(&inputLatency, &outputLatency) == ASE_OK)
    std::printf("  latencies: input %d frames, output %d frames\n", static_cast<int>(inputLatency),
                static_cast<int>(outputLatency));
  LONG minimum = 0, maximum = 0, preferred = 0, granularity = 0;
  if (driver->getBufferSize(&minimum, &maximum, &preferred, &granularity) == ASE_OK) {
    // The temporary string from std::to_string lives until the end of the full expression, so its
    // c_str stays valid through the printf.
    std::printf("  buffer sizes: %d to %d frames, %s, preferred %d\n", static_cast<int>(minimum),
                static_cast<int>(maximum),
                granularity == -1 ? "powers of two" : ("steps of " + std::to_string(granularity)).c_str(),
                static_cast<int>(preferred));
  }
  ASIOSampleRate rate = 0;
  if (driver->getSampleRate(&rate) == ASE_OK)
    std::printf("  sample rate: %.0f Hz\n", rate);
  std::printf("  sample rates:");
  for (double candidate : kRates) {
    if (driver->canSampleRate(candidate) == ASE_OK)
      std::printf(" %.0f", candidate);
  }
  std::printf("\n");
  // `sources` goes in as the capacity of `clocks` and comes back as the count; the loop still
  // stops at 4 if the driver reports more.
  ASIOClockSource clocks[4] = {};
  LONG sources = 4;
  if (driver->getClockSources(clocks, &sources) == ASE_OK) {
    std::printf("  clock sources:\n");
    for (LONG k = 0; k < sources && k < 4; ++k)
      std::printf("    %d  %s%s\n", static_cast<int>(clocks[k].index), clocks[k].name,
                  clocks[k].isCurrentSource ? " (current)" : "");
  }
}

// Boots the machine, loads the chosen driver by class id and initialises it; runs `use` with it.
int WithDriver(const Options& options, bool ownMachine, const std::function<int(Session&, IASIO*)>& use) {
  // The Session is declared first, so it outlives the driver: Release and CoUninitialize below run
  // before the machine goes away.
  Session session;
  if (!Boot(options, session, ownMachine))
    return kExitUsage;
  const auto drivers = ruvo::hosts::InstalledDrivers();
  const InstalledDriver* chosen = nullptr;
  for (const InstalledDriver& driver : drivers) {
    // With no --driver the first subkey in registry enumeration order is taken.
    if (options.driverName.empty() || driver.name == options.driverName) {
      chosen = &driver;
      break;
    }
  }
  if (chosen == nullptr) {
    std::fprintf(stderr, "ruvokel-asio: error: no ASIO driver %s%s%sis installed (see: ruvokel-asio list)\n",
                 options.driverName.empty() ? "" : "\"", options.driverName.c_str(),
                 options.driverName.empty() ? "" : "\" ");
    return kExitNoDriver;
  }
  if (!chosen->classValid) {
    std::fprintf(stderr, "ruvokel-asio: error: %s: CLSID \"%s\" is not a class id\n", chosen->name.c_str(),
                 chosen->classText.c_str());
    return kExitNoDriver;
  }
  // Every return from here on pairs this with one CoUninitialize.
  CoInitialize(nullptr);
  void* object = nullptr;
  // The class id is also passed as the interface id, which is how ASIO drivers are created through
  // COM.
  const HRESULT created = CoCreateInstance(chosen->clsid, nullptr, CLSCTX_INPROC_SERVER, chosen->clsid, &object);
  if (FAILED(created) || object == nullptr) {
    std::fprintf(stderr, "ruvokel-asio: error: %s does not load (HRESULT 0x%08X, module %s)\n", chosen->name.c_str(),
                 static_cast<unsigned>(created), chosen->module.empty() ? "not registered" : chosen->module.c_str());
    CoUninitialize();
    return kExitNoDriver;
  }
  auto* driver = static_cast<IASIO*>(object);
  int result = 0;
  // No window handle is given. A refused init is reported with the driver's own message and gives
  // exit 2.
  if (driver->init(nullptr) != ASIOTrue) {
    char text[ASIO_ERROR_MESSAGE_BYTES] = {};
    driver->getErrorMessage(text);
    // Strips trailing newlines so the message joins the hint line: "text\n\n" becomes "text".
    for (size_t end = std::strlen(text); end > 0 && text[end - 1] == '\n'; --end)
      text[end - 1] = '\0';
    std::fprintf(stderr, "ruvokel-asio: error: %s\nno device: is the machine running and the interface plugged in?\n",
                 text);
    result = kExitNoDevice;
  } else {
    result = use(session, driver);
  }
  driver->Release();
  CoUninitialize();
  return result;
}

int Info(const Options& options) {
  // Passes false, so this may run on an already running machine.
  return WithDriver(options, false, [](Session&, IASIO* driver) {
    PrintDriver(driver);
    return 0;
  });
}

// The callbacks a host state shares around its buffer switch: the time-info form calls the plain
// one, and a rate change or a reset request is counted in the state's `resets`.
template <typename State, State** state, void (*onSwitch)(LONG, ASIOBool)>
struct CountingCallbacks {
  // The callbacks read the global through `state` each time they run, so the global must point at
  // the live state from createBuffers until disposeBuffers.
  static ASIOTime* SwitchTimeInfo(ASIOTime* time, LONG half, ASIOBool direct) {
    onSwitch(half, direct);
    return time;
  }
  static void RateChanged(ASIOSampleRate) { ++(*state)->resets; }
  // Only these two selectors are counted. Every selector is answered 0, including a query about
  // which selectors are supported.
  static LONG Message(LONG selector, LONG, void*, double*) {
    if (selector == kAsioResetRequest || selector == kAsioBufferSizeChange)
      ++(*state)->resets;
    return 0;
  }
  // The order of the ASIOCallbacks fields: buffer switch, rate change, message, then the time-info
  // switch.
  static ASIOCallbacks Table() { return {onSwitch, RateChanged, Message, SwitchTimeInfo}; }
};

// --- play ------------------------------------------------------------------------------------------

// What the host plays on its two outputs, period after period (on the driver's stream thread).
struct Player {
  // Written on the driver's stream thread and read by the main loop, so the counters are atomic.
  ruvo::device::SignalSource* source = nullptr;
  // The half index is the double-buffer index ASIO passes to the buffer switch.
  int32_t* halves[2][2] = {};  // [output][half]
  LONG frames = 0;
  uint32_t rate = 48000;
  std::atomic<uint64_t> periods{0};
  std::atomic<int> resets{0};
};
Player* g_player = nullptr;

void PlayerSwitch(LONG half, ASIOBool) {
  // Any nonzero half counts as the second buffer.
  const int index = half != 0 ? 1 : 0;
  for (LONG n = 0; n < g_player->frames; ++n) {
    // One sample per frame, copied to both outputs, so a mono source plays on both.
    const int32_t sample = g_player->source->Next(g_player->rate);
    g_player->halves[0][index][n] = sample;
    g_player->halves[1][index][n] = sample;
  }
  ++g_player->periods;
}

// The source is opened before booting, so a bad file fails fast with exit 1. Play needs its own
// machine because --device-out reaches into its Device().
int Play(const Options& options) {
  std::unique_ptr<ruvo::device::SignalSource> source;
  if (!options.file.empty()) {
    std::string error;
    source = ruvo::device::WavFileSource::Open(options.file, 0, &error);
    if (source == nullptr) {
      std::fprintf(stderr, "ruvokel-asio: error: %s\n", error.c_str());
      return kExitUsage;
    }
  } else {
    source = std::make_unique<ruvo::device::SineSource>(options.frequency, 0.5);
  }
  return WithDriver(options, true, [&](Session& session, IASIO* driver) {
    std::unique_ptr<ruvo::device::WavFileSink> deviceOut;
    if (!options.deviceOut.empty()) {
      deviceOut = std::make_unique<ruvo::device::WavFileSink>(options.deviceOut);
      session.machine->Device().SetOutputSink(
          std::shared_ptr<ruvo::device::OutputSink>(deviceOut.get(), [](ruvo::device::OutputSink*) {}));
    }
    Player player;
    player.source = source.get();
    player.frames = options.bufferSize;
    ASIOSampleRate rate = 0;
    driver->getSampleRate(&rate);
    // The rate is truncated to an integer for the source: 44100.0 gives 44100.
    player.rate = static_cast<uint32_t>(rate);
    // Set before createBuffers because the callbacks read it from then on; the refusal path clears
    // it again.
    g_player = &player;
    // {isInput, channel, buffers}: outputs 1 and 2 as ASIO channels 0 and 1.
    ASIOBufferInfo infos[2] = {{ASIOFalse, 0, {nullptr, nullptr}}, {ASIOFalse, 1, {nullptr, nullptr}}};
    ASIOCallbacks callbacks = CountingCallbacks<Player, &g_player, PlayerSwitch>::Table();
    if (driver->createBuffers(infos, 2, options.bufferSize, &callbacks) != ASE_OK) {
      std::fprintf(stderr, "ruvokel-asio: error: createBuffers refused %ld frames\n",
                   static_cast<long>(options.bufferSize));
      g_player = nullptr;
      return kExitUsage;
    }
    for (int c = 0; c < 2; ++c) {
      for (int h = 0; h < 2; ++h)
        player.halves[c][h] = static_cast<int32_t*>(infos[c].buffers[h]);
    }
    driver->start();
    const auto begin = std::chrono::steady_clock::now();
    const auto until = begin + std::chrono::duration<double>(options.seconds);
    // Runs for wall-clock time, unlike record, which runs until its frame count is in.
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      // For example, 750 periods of 256 frames at 48000 Hz is 4.0 s.
      const double played = static_cast<double>(player.periods.load()) * player.frames / player.rate;
      std::printf("\rplaying: %.1f s of %.1f s, %llu periods", played, options.seconds,
                  static_cast<unsigned long long>(player.periods.load()));
      std::fflush(stdout);
    }
    // Streaming stops before the buffers go, and both happen before the sink and the global are
    // cleared, so no switch runs against freed state.
    driver->stop();
    driver->disposeBuffers();
    session.machine->Device().SetOutputSink(nullptr);
    g_player = nullptr;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const uint64_t periods = player.periods.load();
    std::printf("\nplayed %llu periods of %ld frames (%.2f s of audio at %u Hz) in %.2f s; %d reset requests\n",
                static_cast<unsigned long long>(periods), static_cast<long>(player.frames),
                static_cast<double>(periods) * player.frames / player.rate, player.rate, wall, player.resets.load());
    if (deviceOut != nullptr) {
      deviceOut->Close();
      std::printf("the device's outputs: %llu frames in %s\n",
                  static_cast<unsigned long long>(deviceOut->framesWritten()), options.deviceOut.c_str());
    }
    // A driver that never called the switch gives exit 2.
    return periods > 0 ? 0 : kExitNoDevice;
  });
}

// --- record ----------------------------------------------------------------------------------------

// What the host keeps of inputs 1 and 2, period after period (room made before streaming).
struct Recorder {
  // The vectors get their capacity before start; the switch appends only into that room, so it
  // never reallocates on the stream thread.
  int32_t* halves[2][2] = {};  // [input][half]
  LONG frames = 0;
  std::vector<int32_t> samples[2];
  std::atomic<uint64_t> periods{0};
  std::atomic<int> resets{0};
};
Recorder* g_recorder = nullptr;

void RecorderSwitch(LONG half, ASIOBool) {
  const int index = half != 0 ? 1 : 0;
  for (int c = 0; c < 2; ++c) {
    std::vector<int32_t>& kept = g_recorder->samples[c];
    // For example, capacity 96000, size 95900 and 256 frames take 100; further periods take
    // nothing.
    const size_t room = kept.capacity() - kept.size();
    const size_t take = std::min(room, static_cast<size_t>(g_recorder->frames));
    kept.insert(kept.end(), g_recorder->halves[c][index], g_recorder->halves[c][index] + take);
  }
  ++g_recorder->periods;
}

// The input spec is parsed before booting, so a bad --input fails with exit 1 without a machine.
int Record(const Options& options) {
  std::string error;
  std::shared_ptr<ruvo::device::SignalSource> input = ruvo::machine::ParseSignalSource(options.input, &error);
  if (input == nullptr) {
    std::fprintf(stderr, "ruvokel-asio: error: --input %s: %s\n", options.input.c_str(), error.c_str());
    return kExitUsage;
  }
  return WithDriver(options, true, [&](Session& session, IASIO* driver) {
    // Source index 0 is the device's input 1; it is removed again after streaming stops.
    session.machine->Device().SetInputSource(0, input);
    Recorder recorder;
    recorder.frames = options.bufferSize;
    ASIOSampleRate rate = 0;
    driver->getSampleRate(&rate);
    // seconds × rate, for example 2.0 × 48000 = 96000 frames per channel.
    const auto wanted = static_cast<size_t>(options.seconds * rate);
    for (auto& channel : recorder.samples)
      channel.reserve(wanted);
    g_recorder = &recorder;
    ASIOBufferInfo infos[2] = {{ASIOTrue, 0, {nullptr, nullptr}}, {ASIOTrue, 1, {nullptr, nullptr}}};
    ASIOCallbacks callbacks = CountingCallbacks<Recorder, &g_recorder, RecorderSwitch>::Table();
    if (driver->createBuffers(infos, 2, options.bufferSize, &callbacks) != ASE_OK) {
      std::fprintf(stderr, "ruvokel-asio: error: createBuffers refused %ld frames\n",
                   static_cast<long>(options.bufferSize));
      g_recorder = nullptr;
      return kExitUsage;
    }
    for (int c = 0; c < 2; ++c) {
      for (int h = 0; h < 2; ++h)
        recorder.halves[c][h] = static_cast<int32_t*>(infos[c].buffers[h]);
    }
    driver->start();
    const auto begin = std::chrono::steady_clock::now();
    // Until the frames asked for are in, or far longer than they take (a device that stopped).
    const auto until = begin + std::chrono::duration<double>(4 * options.seconds + 2);
    // With 256 frames a period, 96000 frames are in after 375 periods; the wall limit for 2 s is 4
    // × 2 + 2 = 10 s.
    while (recorder.periods.load() * static_cast<uint64_t>(recorder.frames) < wanted &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      std::printf("\rrecording: %.1f s of %.1f s, %llu periods",
                  static_cast<double>(recorder.periods.load()) * recorder.frames / rate, options.seconds,
                  static_cast<unsigned long long>(recorder.periods.load()));
      std::fflush(stdout);
    }
    driver->stop();
    driver->disposeBuffers();
    session.machine->Device().SetInputSource(0, nullptr);
    g_recorder = nullptr;
    ruvo::device::WavFileSink file(options.recordFile);
    // The shorter channel decides the frame count; each frame carries inputs 1 and 2 in its first
    // two slots.
    const size_t frames = std::min(recorder.samples[0].size(), recorder.samples[1].size());
    for (size_t n = 0; n < frames; ++n) {
      ruvo::device::Frame frame{};
      frame[0] = recorder.samples[0][n];
      frame[1] = recorder.samples[1][n];
      file.Write(frame, static_cast<uint32_t>(rate));
    }
    file.Close();
    if (file.failed()) {
      std::fprintf(stderr, "\nruvokel-asio: error: %s\n", file.error().c_str());
      return kExitUsage;
    }
    std::printf("\nrecorded %zu frames (%.2f s at %.0f Hz) of inputs 1 and 2 into %s; %d reset requests\n", frames,
                static_cast<double>(frames) / rate, rate, options.recordFile.c_str(), recorder.resets.load());
    // Exit 0 only when the kept count equals `wanted`; a stream that stopped early gives exit 2.
    return frames == wanted ? 0 : kExitNoDevice;
  });
}

// --- latency -----------------------------------------------------------------------------------------

// The round trip through the interface: a click on output 1 comes back on input 5, where the
// interface loops outputs 1/2 into capture 5/6 (its default hardware loopback). Frames are counted
// in the host's own stream on both sides: clicks are the frames `clickAt` + k x `spacing` the host
// hands out, and the first one back is found as the n-th frame the host receives. A click the
// driver drops (a period it discards when its ring ran ahead) is followed by the next one; the
// spacing is far longer than any round trip, so a found click is matched to its own.
struct LatencyProbe {
  // Both halves of output 1 and of input 5, indexed by the double-buffer index.
  int32_t* out[2] = {};  // output 1, both halves
  int32_t* in[2] = {};   // input 5, both halves
  LONG frames = 0;
  uint64_t clickAt = 0;
  uint64_t spacing = 1;
  // handedOut counts output frames and received counts input frames; both advance by one period
  // per switch.
  uint64_t handedOut = 0;
  uint64_t received = 0;
  // -1 until the first click is seen, then the index of that frame in the received stream.
  std::atomic<int64_t> foundAt{-1};
  std::atomic<uint64_t> periods{0};
};
LatencyProbe* g_probe = nullptr;

constexpr int32_t kClick = 0x40000000;  // half scale, exact in 24 bits

// The input half is scanned before the output half is written. A frame counts as the click back at
// a quarter of full scale or more.
void ProbeSwitch(LONG half, ASIOBool) {
  LatencyProbe& probe = *g_probe;
  const int index = half != 0 ? 1 : 0;
  for (LONG n = 0; n < probe.frames; ++n) {
    if (probe.foundAt.load() < 0 && probe.in[index][n] >= kClick / 2)
      probe.foundAt = static_cast<int64_t>(probe.received + n);
    const uint64_t frame = probe.handedOut + n;
    // A click is due when the frame is at or past clickAt on a multiple of spacing: at 48000 Hz
    // both are 12000, so clicks fall on frames 12000, 24000, 36000 and so on.
    probe.out[index][n] = frame >= probe.clickAt && (frame - probe.clickAt) % probe.spacing == 0 ? kClick : 0;
  }
  probe.received += probe.frames;
  probe.handedOut += probe.frames;
  ++probe.periods;
}
// Separate callbacks rather than CountingCallbacks, because the probe has no resets counter.
ASIOTime* ProbeSwitchTimeInfo(ASIOTime* time, LONG half, ASIOBool direct) {
  ProbeSwitch(half, direct);
  return time;
}
void ProbeRateChanged(ASIOSampleRate) {}
LONG ProbeMessage(LONG, LONG, void*, double*) { return 0; }

struct LatencyResult {
  bool refused = false;  // createBuffers refused the buffer size
  bool streamed = false;
  int64_t measured = -1;  // frames; -1: the click did not come back
  LONG reported = 0;      // input + output latency, frames
};

LatencyResult MeasureOnce(IASIO* driver, LONG bufferSize, double rate) {
  LatencyResult result;
  LatencyProbe probe;
  probe.frames = bufferSize;
  // A quarter second of silence first, so the first click leaves a stream that has settled.
  probe.clickAt = static_cast<uint64_t>(rate / 4);
  // A quarter second apart: far longer than any round trip, which the modulo below relies on.
  probe.spacing = static_cast<uint64_t>(rate / 4);
  g_probe = &probe;
  // Output channel 0 (output 1) and input channel 4 (input 5).
  ASIOBufferInfo infos[2] = {{ASIOFalse, 0, {nullptr, nullptr}}, {ASIOTrue, 4, {nullptr, nullptr}}};
  ASIOCallbacks callbacks = {ProbeSwitch, ProbeRateChanged, ProbeMessage, ProbeSwitchTimeInfo};
  if (driver->createBuffers(infos, 2, bufferSize, &callbacks) != ASE_OK) {
    g_probe = nullptr;
    result.refused = true;
    return result;
  }
  for (int h = 0; h < 2; ++h) {
    probe.out[h] = static_cast<int32_t*>(infos[0].buffers[h]);
    probe.in[h] = static_cast<int32_t*>(infos[1].buffers[h]);
  }
  LONG input = 0;
  LONG output = 0;
  driver->getLatencies(&input, &output);
  // The reported round trip is input plus output latency.
  result.reported = input + output;
  driver->start();
  // Until a click is back, or a second of audio after the first was sent (all four were lost).
  const uint64_t giveUp = probe.clickAt + static_cast<uint64_t>(rate);
  // The wall-clock cap ends the wait for a driver that never calls the switch. At 48000 Hz and 256
  // frames, giveUp is 60000 frames, reached after 235 periods.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (probe.foundAt.load() < 0 && probe.periods.load() * static_cast<uint64_t>(bufferSize) < giveUp &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  driver->stop();
  driver->disposeBuffers();
  g_probe = nullptr;
  result.streamed = probe.periods.load() > 0;
  const int64_t found = probe.foundAt.load();
  // Found at 12410 with a click at 12000 gives 410 frames. If the first click was lost and the
  // second comes back at 24410, the modulo still gives 410.
  if (found >= static_cast<int64_t>(probe.clickAt))
    result.measured = (found - static_cast<int64_t>(probe.clickAt)) % static_cast<int64_t>(probe.spacing);
  return result;
}

int Latency(const Options& options) {
  // Needs no own machine: the round trip runs through the interface's loopback, not through
  // Device().
  return WithDriver(options, false, [&](Session&, IASIO* driver) {
    std::printf("round trip output 1 -> input 5 (the interface's loopback), frames and ms:\n");
    std::printf("%8s %6s %18s %18s\n", "rate", "B", "measured", "reported");
    bool allMeasured = true;
    bool exceeded = false;
    bool anyStreamed = false;
    for (double rate : options.rates) {
      // A refused rate skips all its buffer sizes and marks the run incomplete.
      if (driver->setSampleRate(rate) != ASE_OK) {
        std::printf("%8.0f        the driver refused the rate\n", rate);
        allMeasured = false;
        continue;
      }
      for (LONG bufferSize : options.bufferSizes) {
        const LatencyResult r = MeasureOnce(driver, bufferSize, rate);
        if (r.refused) {
          std::printf("%8.0f %6ld        the driver refused the buffer size\n", rate, static_cast<long>(bufferSize));
          allMeasured = false;
          continue;
        }
        anyStreamed |= r.streamed;
        // -1 means either no periods at all or no click back; `streamed` tells which.
        if (r.measured < 0) {
          std::printf("%8.0f %6ld %18s %9ld (%5.2f ms)\n", rate, static_cast<long>(bufferSize),
                      r.streamed ? "clicks lost" : "did not stream", static_cast<long>(r.reported),
                      1000.0 * r.reported / rate);
          allMeasured = false;
          continue;
        }
        // Measured may equal reported; only a longer round trip counts as exceeded.
        const bool within = r.measured <= r.reported;
        exceeded |= !within;
        std::printf("%8.0f %6ld %9lld (%5.2f ms) %9ld (%5.2f ms)%s\n", rate, static_cast<long>(bufferSize),
                    static_cast<long long>(r.measured), 1000.0 * static_cast<double>(r.measured) / rate,
                    static_cast<long>(r.reported), 1000.0 * r.reported / rate,
                    within ? "" : "  measured exceeds reported");
        std::fflush(stdout);
      }
    }
    // The checks run in this order, so a refused rate or size, or a lost click, gives exit 1 even
    // when another size exceeded its reported latency.
    if (!allMeasured)
      return kExitUsage;
    if (!anyStreamed)
      return kExitNoDevice;
    return exceeded ? kExitLatencyExceeded : 0;
  });
}

// --- duplex ----------------------------------------------------------------------------------------

// Records while it plays: a tone or a sound file to the chosen outputs, the chosen inputs kept
// for a WAV file. With --check the tone comes back on inputs 5/6, where the interface loops outputs
// 1/2 back, and every sample is checked there (GlitchDetector); the driver's own counters (missed
// wake-ups, resync requests) come through its statistics selector.
constexpr double kCheckTone = 997.0;  // a prime: no buffer size holds a whole number of its periods
// Passed to both the tone and the detectors; it also sets the amplitude of a tone played without
// --check.
constexpr double kCheckAmplitude = 0.5;
// At 48000 Hz this makes toneAt 12000 frames.
constexpr double kCheckSettleSeconds = 0.25;

struct Duplex {
  ruvo::device::SignalSource* source = nullptr;
  // Indexed half first, unlike Player and Recorder, so one switch walks one list per side.
  std::vector<int32_t*> outputs[2];        // [half][output]
  std::vector<int32_t*> inputs[2];         // [half][input]
  // DuplexSwitch keeps an input only when its capacity is above 0, which happens only when a
  // record file was given.
  std::vector<std::vector<int32_t>> kept;  // per input, room made before streaming; empty: not kept
  std::vector<std::unique_ptr<ruvo::hosts::GlitchDetector>> detectors;  // per input; null: not checked
  // The detector fills GlitchFrames inside the room reserved at its construction and stops there,
  // so the main thread may read up to this many entries without a lock.
  std::unique_ptr<std::atomic<size_t>[]> published;  // per input: glitch frames the main thread may read
  LONG frames = 0;
  uint32_t rate = 48000;
  uint64_t dropAt = 0;  // the period whose tone is skipped (--drop-at); 0: none
  uint64_t toneAt = 0;  // the output frame the tone starts at: silence before, while the stream settles
  std::atomic<uint64_t> periods{0};
  std::atomic<int> resets{0};
  // The position is counted in input frames from the first switch.
  std::atomic<int64_t> firstBack{-1};  // the first input frame with the tone on it
};
Duplex* g_duplex = nullptr;

// Inputs are handled before outputs in each switch, and `period` is read once so the input
// positions, the drop and the output frames all agree.
void DuplexSwitch(LONG half, ASIOBool) {
  Duplex& d = *g_duplex;
  const int index = half != 0 ? 1 : 0;
  const uint64_t period = d.periods.load(std::memory_order_relaxed);
  for (size_t k = 0; k < d.inputs[index].size(); ++k) {
    const int32_t* in = d.inputs[index][k];
    std::vector<int32_t>& kept = d.kept[k];
    if (kept.capacity() > 0)
      kept.insert(kept.end(), in, in + std::min<size_t>(kept.capacity() - kept.size(), d.frames));
    if (d.detectors[k] == nullptr)
      continue;
    // The tone's first sample that is not zero is the output's frame toneAt + 1.
    if (d.firstBack.load(std::memory_order_relaxed) < 0) {
      for (LONG n = 0; n < d.frames; ++n) {
        if (in[n] != 0) {
          // For example, period 48 of 256 frames with the tone at n = 100 gives 12388. Only
          // checked inputs search, and the first one to find the tone sets the value.
          d.firstBack.store(static_cast<int64_t>(period) * d.frames + n);
          break;
        }
      }
    }
    d.detectors[k]->Feed(in, static_cast<size_t>(d.frames));
    // Stored after Feed, so entries up to this count are written before the main thread reads
    // them.
    d.published[k].store(d.detectors[k]->GlitchFrames().size(), std::memory_order_release);
  }
  // The source advances a period that is never written, so the outputs continue one period later
  // in phase. For example, --drop-at 1.0 at 48000 Hz with 256 frames is period 187.
  if (d.dropAt != 0 && period == d.dropAt) {
    for (LONG n = 0; n < d.frames; ++n)
      d.source->Next(d.rate);  // a period of the tone that never plays: a jump the check must find
  }
  const uint64_t first = period * static_cast<uint64_t>(d.frames);
  for (LONG n = 0; n < d.frames; ++n) {
    // With toneAt 12000 and 256 frames, period 46 covers frames 11776 to 12031, so the tone starts
    // at n = 224; the source only advances once the tone runs.
    const int32_t sample = first + static_cast<uint64_t>(n) >= d.toneAt ? d.source->Next(d.rate) : 0;
    for (int32_t* out : d.outputs[index])
      out[n] = sample;
  }
  d.periods.fetch_add(1, std::memory_order_relaxed);
}

std::string ChannelList(const std::vector<int>& channels) {
  // Joins channels with commas: {1, 2} gives "1,2".
  std::string text;
  for (int channel : channels)
    text += (text.empty() ? "" : ",") + std::to_string(channel);
  return text;
}

// A busy loop on another core for as long as it lives, as another program's load would be.
class Load {
 public:
  explicit Load(bool on) {
    // With `on` false no thread starts and the destructor has nothing to join.
    if (on)
      thread_ = std::thread([this] {
        // The volatile counter keeps the loop from being optimised away.
        volatile uint64_t spin = 0;
        while (!stop_.load(std::memory_order_relaxed))
          spin = spin + 1;
      });
  }
  ~Load() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int RunDuplex(const Options& options) {
  // Outputs and inputs are both 1-based here and must lie in 1 to 6.
  for (const auto* list : {&options.duplexOutputs, &options.duplexInputs}) {
    for (int channel : *list) {
      if (channel < 1 || channel > 6) {
        std::fprintf(stderr, "ruvokel-asio: error: channel %d: the interface has channels 1 to 6\n", channel);
        return kExitUsage;
      }
    }
  }
  const auto has = [](const std::vector<int>& list, int channel) {
    return std::find(list.begin(), list.end(), channel) != list.end();
  };
  if (options.check) {
    // --check plays its own 997 Hz tone, so a file is refused; outputs 1 and 2 must both play, and
    // at least one of inputs 5 and 6 must be recorded.
    if (!options.file.empty() || !has(options.duplexOutputs, 1) || !has(options.duplexOutputs, 2) ||
        !(has(options.duplexInputs, 5) || has(options.duplexInputs, 6))) {
      std::fprintf(stderr,
                   "ruvokel-asio: error: --check plays its own tone on outputs 1 and 2 and checks it on inputs 5 "
                   "and 6 (the interface's loopback): give no file, and --outputs and --inputs that hold them\n");
      return kExitUsage;
    }
  }
  std::unique_ptr<ruvo::device::SignalSource> source;
  const double frequency = options.check ? kCheckTone : options.frequency;
  if (!options.file.empty()) {
    std::string error;
    source = ruvo::device::WavFileSource::Open(options.file, 0, &error);
    if (source == nullptr) {
      std::fprintf(stderr, "ruvokel-asio: error: %s\n", error.c_str());
      return kExitUsage;
    }
  } else {
    // Without --check the tone takes --frequency, still at kCheckAmplitude.
    source = std::make_unique<ruvo::device::SineSource>(frequency, kCheckAmplitude);
  }
  // Passes false, so duplex can run on an already running machine; it never touches Device().
  return WithDriver(options, false, [&](Session&, IASIO* driver) {
    if (options.rate > 0 && driver->setSampleRate(options.rate) != ASE_OK) {
      std::fprintf(stderr, "ruvokel-asio: error: the driver refused the rate %.0f Hz (see: ruvokel-asio info)\n",
                   options.rate);
      return kExitUsage;
    }
    ASIOSampleRate rate = 0;
    driver->getSampleRate(&rate);
    Duplex duplex;
    duplex.source = source.get();
    duplex.frames = options.bufferSize;
    duplex.rate = static_cast<uint32_t>(rate);
    const size_t inputCount = options.duplexInputs.size();
    duplex.kept.resize(inputCount);
    duplex.detectors.resize(inputCount);
    duplex.published = std::make_unique<std::atomic<size_t>[]>(inputCount);
    for (size_t k = 0; k < inputCount; ++k) {
      if (!options.recordFile.empty())
        duplex.kept[k].reserve(static_cast<size_t>(options.seconds * rate) + 4 * options.bufferSize);
      const int channel = options.duplexInputs[k];
      // Only inputs 5 and 6 get a detector; other inputs are kept but not checked.
      if (options.check && (channel == 5 || channel == 6))
        duplex.detectors[k] = std::make_unique<ruvo::hosts::GlitchDetector>(kCheckTone, kCheckAmplitude, rate);
    }
    // As latency does: the tone begins once the stream has settled (the USB driver restarts its
    // streams when the driver re-applies the playback request count at the start).
    if (options.check)
      duplex.toneAt = static_cast<uint64_t>(rate * kCheckSettleSeconds);
    if (options.dropAt > 0)
      duplex.dropAt = std::max<uint64_t>(1, static_cast<uint64_t>(options.dropAt * rate / options.bufferSize));
    std::vector<ASIOBufferInfo> infos;
    // 1-based channels become ASIO's 0-based ones, with outputs listed before inputs.
    for (int channel : options.duplexOutputs)
      infos.push_back({ASIOFalse, channel - 1, {nullptr, nullptr}});
    for (int channel : options.duplexInputs)
      infos.push_back({ASIOTrue, channel - 1, {nullptr, nullptr}});
    g_duplex = &duplex;
    ASIOCallbacks callbacks = CountingCallbacks<Duplex, &g_duplex, DuplexSwitch>::Table();
    if (driver->createBuffers(infos.data(), static_cast<LONG>(infos.size()), options.bufferSize, &callbacks) !=
        ASE_OK) {
      std::fprintf(stderr, "ruvokel-asio: error: createBuffers refused %ld frames\n",
                   static_cast<long>(options.bufferSize));
      g_duplex = nullptr;
      return kExitUsage;
    }
    for (int h = 0; h < 2; ++h) {
      // Buffer pointers are split by isInput, so each side keeps its order from the options, which
      // is also the order of `kept` and `detectors`.
      for (const ASIOBufferInfo& info : infos)
        (info.isInput ? duplex.inputs[h] : duplex.outputs[h]).push_back(static_cast<int32_t*>(info.buffers[h]));
    }
    const auto statistics = [driver] {
      ruvo::asio::StreamStatistics counts{};
      // A driver that does not answer the statistics selector reads as all zeros.
      if (driver->future(ruvo::asio::kFutureStreamStatistics, &counts) != ASE_SUCCESS)
        counts = {};
      return counts;
    };
    std::printf("duplex: %s on output%s %s, input%s %s%s%s at %.0f Hz, %ld frames a period%s\n",
                options.file.empty() ? ("a " + std::to_string(static_cast<int>(frequency)) + " Hz tone").c_str()
                                     : options.file.c_str(),
                options.duplexOutputs.size() > 1 ? "s" : "", ChannelList(options.duplexOutputs).c_str(),
                inputCount > 1 ? "s" : "", ChannelList(options.duplexInputs).c_str(),
                options.recordFile.empty() ? "" : " into ", options.recordFile.c_str(), rate,
                static_cast<long>(options.bufferSize), options.load ? ", the other core busy" : "");
    // How many glitch frames of each input have been printed so far.
    std::vector<size_t> shown(inputCount, 0);
    const auto showGlitches = [&] {
      for (size_t k = 0; k < inputCount; ++k) {
        if (duplex.detectors[k] == nullptr)
          continue;
        const size_t ready = duplex.published[k].load(std::memory_order_acquire);
        for (; shown[k] < ready; ++shown[k]) {
          // Only entries below the published count are read.
          const uint64_t frame = duplex.detectors[k]->GlitchFrames().data()[shown[k]];
          std::printf("\rglitch on input %d at %.4f s (frame %llu)%24s\n", options.duplexInputs[k],
                      static_cast<double>(frame) / rate, static_cast<unsigned long long>(frame), "");
        }
      }
    };
    const auto glitchCount = [&] {
      uint64_t count = 0;
      for (const auto& detector : duplex.detectors)
        count += detector != nullptr ? detector->Glitches() : 0;
      return count;
    };
    // Constructed before start and destroyed at the end of the lambda, so the other core stays
    // busy through streaming and the report.
    Load load(options.load);
    driver->start();
    const auto begin = std::chrono::steady_clock::now();
    const auto wanted = static_cast<uint64_t>(options.seconds * rate);
    // Until the frames asked for have gone round, or far longer than they take (a device that stopped).
    const auto until = begin + std::chrono::duration<double>(2 * options.seconds + 2);
    // Steps of 250 ms from the start, so the status line keeps a steady pace while glitches are
    // printed every 50 ms.
    auto nextLine = begin;
    while (duplex.periods.load() * static_cast<uint64_t>(duplex.frames) < wanted &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      showGlitches();
      if (std::chrono::steady_clock::now() < nextLine)
        continue;
      nextLine += std::chrono::milliseconds(250);
      const auto counts = statistics();
      std::printf("\rduplex: %.1f s of %.1f s, %llu periods",
                  static_cast<double>(duplex.periods.load()) * duplex.frames / rate, options.seconds,
                  static_cast<unsigned long long>(duplex.periods.load()));
      if (options.check)
        std::printf(", %llu glitches", static_cast<unsigned long long>(glitchCount()));
      std::printf(", %llu missed wake-ups ", static_cast<unsigned long long>(counts.missedWakeUps));
      std::fflush(stdout);
    }
    driver->stop();
    // Read after stop but before disposeBuffers, so the counts cover the whole run.
    const auto counts = statistics();
    driver->disposeBuffers();
    g_duplex = nullptr;
    // Prints any glitches published in the last periods, which the loop did not reach.
    showGlitches();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const uint64_t periods = duplex.periods.load();
    std::printf("\nduplex: %llu periods of %ld frames (%.2f s of audio at %.0f Hz) in %.2f s; %d reset requests\n",
                static_cast<unsigned long long>(periods), static_cast<long>(duplex.frames),
                static_cast<double>(periods) * duplex.frames / rate, rate, wall, duplex.resets.load());
    std::printf(
        "driver: %llu wake-ups, %llu missed wake-ups, %llu resync requests, %llu output rings emptied, %llu input "
        "periods short\n",
        static_cast<unsigned long long>(counts.wakeUps), static_cast<unsigned long long>(counts.missedWakeUps),
        static_cast<unsigned long long>(counts.resyncRequests),
        static_cast<unsigned long long>(counts.outputRingsEmptied),
        static_cast<unsigned long long>(counts.inputPeriodsShort));
    // Exit 2 when nothing streamed; the record file and --check may still change this.
    int result = periods > 0 ? 0 : kExitNoDevice;
    if (!options.recordFile.empty()) {
      ruvo::device::WavFileSink file(options.recordFile);
      // The shortest kept input decides the frame count.
      size_t frames = SIZE_MAX;
      for (const auto& kept : duplex.kept)
        frames = std::min(frames, kept.size());
      for (size_t n = 0; n < frames; ++n) {
        ruvo::device::Frame frame{};
        // Inputs beyond the frame's slots are kept but not written.
        for (size_t k = 0; k < inputCount && k < frame.size(); ++k)
          frame[k] = duplex.kept[k][n];
        file.Write(frame, static_cast<uint32_t>(rate));
      }
      file.Close();
      if (file.failed()) {
        std::fprintf(stderr, "ruvokel-asio: error: %s\n", file.error().c_str());
        return kExitUsage;
      }
      std::printf("recorded %zu frames of input%s %s into %s\n", frames, inputCount > 1 ? "s" : "",
                  ChannelList(options.duplexInputs).c_str(), options.recordFile.c_str());
    }
    if (options.check) {
      bool allLocked = true;
      uint64_t checked = 0;
      for (const auto& detector : duplex.detectors) {
        if (detector != nullptr) {
          allLocked = allLocked && detector->Locked();
          checked += detector->Frames();
        }
      }
      const int64_t back = duplex.firstBack.load();
      // The tone's first nonzero sample is output frame toneAt + 1, hence the −1: back 12388 with
      // toneAt 12000 gives a round trip of 387 frames.
      const int64_t trip = back - static_cast<int64_t>(duplex.toneAt) - 1;
      if (back >= 0)
        std::printf("round trip: %lld frames (%.2f ms), outputs 1/2 to inputs 5/6\n", static_cast<long long>(trip),
                    1000.0 * static_cast<double>(trip) / rate);
      const uint64_t glitches = glitchCount();
      std::string perInput;
      for (size_t k = 0; k < inputCount; ++k) {
        if (duplex.detectors[k] != nullptr)
          perInput += (perInput.empty() ? "" : ", ") + std::string("input ") + std::to_string(options.duplexInputs[k]) +
                      ": " + std::to_string(duplex.detectors[k]->Glitches());
      }
      std::printf("check: %llu glitch%s (%s) in %llu frames checked, %llu missed wake-ups\n",
                  static_cast<unsigned long long>(glitches), glitches == 1 ? "" : "es", perInput.c_str(),
                  static_cast<unsigned long long>(checked), static_cast<unsigned long long>(counts.missedWakeUps));
      // A detector that never locked gives exit 5 even when nothing streamed. Glitches give exit 5
      // only over an otherwise clean result, so exit 2 is not replaced.
      if (!allLocked) {
        std::printf(
            "check: the tone did not come back on the looped-back inputs (is the loopback of outputs 1/2 "
            "on? see the panel's loopback dialog)\n");
        result = kExitGlitches;
      } else if (glitches > 0 && result == 0) {
        result = kExitGlitches;
      }
    }
    return result;
  });
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "An ASIO host: lists the ASIO drivers installed on the emulated machine, and loads one by its class id "
      "to print what it reports. Runs on the machine that ruvokel-machine runs on the state folder, else (and always "
      "for play and record) boots its own with the Ruvo Kel interface plugged in."};
  // Exactly one subcommand must be given, which lets the last return below fall to info.
  app.require_subcommand(1);
  app.fallthrough();  // --state before or after the command
  Options options;
  app.add_option("--state", options.stateFolder,
                 "the machine's state folder; default $RUVO_STATE_DIR, else 'state' in the build folder");
  CLI::App* list = app.add_subcommand("list", "the installed ASIO drivers: name, description, class id, module");
  CLI::App* info = app.add_subcommand(
      "info", "load a driver and print its name, version, channels, latencies, buffer sizes, rates and clocks");
  info->add_option("--driver", options.driverName, "the driver's name as 'list' shows it; default the first");
  info->add_flag("--unplugged", options.unplugged, "boot without the interface plugged in");
  CLI::App* play = app.add_subcommand("play", "play a sound file, or a tone, to outputs 1 and 2 through the driver");
  // Positional: with no file, play uses a tone.
  play->add_option("file", options.file, "a sound file (any format libsndfile reads; its first channel); none: a tone");
  play->add_option("--driver", options.driverName, "the driver's name as 'list' shows it; default the first");
  play->add_option("--frequency", options.frequency, "the tone's frequency in Hz")->check(CLI::Range(1.0, 20000.0));
  play->add_option("--seconds", options.seconds, "how long to play")->check(CLI::Range(0.1, 3600.0));
  // This option has no range check; createBuffers refusing a size is reported as exit 1.
  play->add_option("--buffer", options.bufferSize, "frames per period: a power of two, 32 to 2048");
  play->add_option("--device-out", options.deviceOut, "record the device's outputs to this WAV file");
  CLI::App* record = app.add_subcommand("record", "record inputs 1 and 2 through the driver into a WAV file");
  record->add_option("file", options.recordFile, "the WAV file to write")->required();
  record->add_option("--driver", options.driverName, "the driver's name as 'list' shows it; default the first");
  record->add_option("--seconds", options.seconds, "how long to record")->check(CLI::Range(0.1, 3600.0));
  record->add_option("--buffer", options.bufferSize, "frames per period: a power of two, 32 to 2048");
  record->add_option("--input", options.input,
                     "what the device's input 1 hears: silence, sine:FREQ[:AMPLITUDE] or wav:PATH[:CHANNEL]");
  CLI::App* latency = app.add_subcommand(
      "latency",
      "measure the round trip output 1 -> input 5 through the interface's loopback, beside the reported "
      "latencies, for each rate and buffer size");
  latency->add_option("--driver", options.driverName, "the driver's name as 'list' shows it; default the first");
  latency->add_option("--buffers", options.bufferSizes, "buffer sizes to measure (powers of two, 32 to 2048)")
      ->delimiter(',');
  latency->add_option("--rates", options.rates, "sample rates to measure")->delimiter(',');
  CLI::App* duplex = app.add_subcommand(
      "duplex",
      "play a tone or a sound file to outputs while recording inputs; with --check, count every discontinuity of "
      "the tone that comes back through the interface's loopback (outputs 1/2 into inputs 5/6)");
  // duplex's positional argument is the record file; the file to play comes from --play.
  duplex->add_option(
      "file", options.recordFile,
      "a WAV file for the recorded inputs (its first channels, in the order of --inputs); none: not kept");
  duplex->add_option("--play", options.file, "a sound file to play (its first channel); default a tone");
  duplex->add_option("--driver", options.driverName, "the driver's name as 'list' shows it; default the first");
  duplex->add_option("--frequency", options.frequency, "the tone's frequency in Hz (--check plays 997 Hz)")
      ->check(CLI::Range(1.0, 20000.0));
  duplex->add_option("--seconds", options.seconds, "how long to run")->check(CLI::Range(0.1, 86400.0));
  duplex->add_option("--buffer", options.bufferSize, "frames per period: a power of two, 32 to 2048");
  duplex->add_option("--rate", options.rate, "the sample rate to run at; default the device's");
  duplex->add_option("--outputs", options.duplexOutputs, "outputs to play on, 1 to 6")->delimiter(',');
  duplex->add_option("--inputs", options.duplexInputs, "inputs to record, 1 to 6")->delimiter(',');
  duplex->add_flag("--check", options.check,
                   "check the tone on inputs 5/6 sample by sample; exit 5 on a glitch or when it does not come back");
  duplex->add_flag("--load", options.load, "keep another core busy meanwhile (a busy loop in this program)");
  duplex
      ->add_option("--drop-at", options.dropAt,
                   "skip one period of the tone at this many seconds (shows that --check finds it)")
      ->check(CLI::Range(0.0, 86400.0));
  // Returns from main on a parse error or a help request.
  CLI11_PARSE(app, argc, argv);
  // Only one subcommand can be parsed, so the order of these tests does not matter.
  if (duplex->parsed())
    return RunDuplex(options);
  if (latency->parsed())
    return Latency(options);
  if (record->parsed())
    return Record(options);
  if (list->parsed())
    return List(options);
  if (play->parsed())
    return Play(options);
  return Info(options);
}
