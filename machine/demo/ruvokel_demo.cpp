// ruvokel-demo: boots the emulated host in real time, plugs the emulated Ruvo Kel in, lets Plug
// and Play load and start the USB driver, optionally sets a rate and period through the driver's
// control interface and plugs the interface in again, shows the stream once a second, then
// unplugs and checks that everything was taken down cleanly. The tone comes from the tone client
// on the USB driver's link, or (--wavert) from the Windows audio engine through the WaveRT driver.
#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "control_client.h"
#include "engine_player.h"
#include "machine.h"
#include "ntemu/trace.h"
#include "signal_spec.h"
#include "status_view.h"
#include "tone_client.h"
#include "wavert_package.h"

namespace {

using namespace std::chrono_literals;
using ruvo::machine::Machine;

// USB endpoint addresses with bit 7 set (0x81, 0x82) carry data from the device to the host; the
// playback stream goes out on 0x01.
constexpr uint8_t kPlaybackEndpoint = 0x01;
constexpr uint8_t kFeedbackEndpoint = 0x81;
constexpr uint8_t kCaptureEndpoint = 0x82;

// The signal handler sets this flag and SleepUntil reads it, so Ctrl-C ends the streaming while
// the program still unplugs and checks the teardown.
std::atomic<bool> g_interrupted{false};

void OnInterrupt(int) { g_interrupted = true; }

// Filled by main's options. A zero rate or bufferFrames means the driver is told nothing, and a
// toneHz of 0 means no tone client and no ToneCheckSink.
struct DemoOptions {
  unsigned seconds = 5;
  double driftPpm = 0.0;
  std::string stateFolder;
  std::string input1 = "sine:1000:0.5";
  std::string input2 = "silence";
  double toneHz = 1000.0;  // 0: no client on the link
  bool wavert = false;     // the tone through the audio engine and the WaveRT driver
  unsigned rate = 0;       // 0: what the driver has stored
  unsigned bufferFrames = 0;
  bool verbose = false;
};

// What the demo watches besides the device: the driver's meters and the tone's way out.
struct Watch {
  // Null when the status block could not be mapped; PrintProgress then leaves out the period and
  // the meters.
  const ruvo::machine::StatusView* status = nullptr;
  // Null when --tone is 0, and then no tone figures are printed.
  const ruvo::machine::ToneCheckSink* tone = nullptr;
  const ruvo::demo::EnginePlayer* player = nullptr;  // with --wavert
};

void Say(const std::string& text) {
  std::printf("ruvokel-demo: %s\n", text.c_str());
  std::fflush(stdout);
}

// Flushes stdout first, so the error appears after any progress already printed; the return value
// is the exit code that Run hands back to main.
int Fail(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "ruvokel-demo: error: %s\n", text.c_str());
  return 1;
}

// Each UTF-16 unit is cast to char, so only the ASCII range comes through unchanged.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// Makes the value match %llu whatever type uint64_t is on the platform.
unsigned long long U(uint64_t value) { return static_cast<unsigned long long>(value); }

void PrintProgress(unsigned second, const ruvo::device::DeviceCounters& c, const ruvo::usb::EndpointCounters& playback,
                   const Watch& watch) {
  // The feedback value is 16.16 fixed point, in frames per microframe, and there are 8000
  // microframes a second: 0x00060000 gives 6.0 frames per microframe, or 48000 Hz.
  const double perMicroframe = c.feedbackValue / 65536.0;
  std::printf("[%3u s] rate %u Hz", second, c.currentRate);
  if (watch.status != nullptr) {
    std::printf(" | B %u frames", static_cast<unsigned>(watch.status->Block().blockFrames));
  }
  std::printf(
      " | %u packets/request | frames out %llu in %llu | feedback 0x%08X = %.4f/uframe = %.3f Hz | buffer %u/%u "
      "frames | underruns %llu",
      playback.lastRequestPackets, U(c.framesIn), U(c.framesOut), c.feedbackValue, perMicroframe,
      perMicroframe * 8000.0, c.bufferLevel, c.bufferCapacity, U(c.underruns));
  if (watch.status != nullptr) {
    std::printf(" | output peaks");
    for (unsigned channel = 0; channel < 6; ++channel) {
      std::printf(" %02X", static_cast<unsigned>(watch.status->Block().outputPeaks[channel]));
    }
  }
  // With --wavert, the engine's byte count stands in for the client's frames, at 8 bytes a frame
  // (two 32-bit samples). Without it, the tone client's own status says whether it is linked and
  // how much it captured.
  if (watch.tone != nullptr && watch.player != nullptr) {
    std::printf(" | tone via WaveRT: %llu frames written, %llu played exact, %llu wrong, %llu silent",
                U(watch.player->BytesPlayed() / 8), U(watch.tone->exact()), U(watch.tone->faults()),
                U(watch.tone->gaps()));
  } else if (watch.tone != nullptr) {
    const auto tone = ruvo::machine::ReadToneStatus();
    std::printf(" | tone %s: %llu frames played exact, %llu wrong, %llu silent; %llu captured",
                tone.linked ? "linked" : "NOT LINKED", U(watch.tone->exact()), U(watch.tone->faults()),
                U(watch.tone->gaps()), U(tone.framesCaptured));
  }
  std::printf("\n");
  std::fflush(stdout);
}

// Prints one line per endpoint, from counters that were copied before the unplug.
void PrintEndpoint(const char* name, uint8_t address, const ruvo::usb::EndpointCounters& e) {
  std::printf("totals: %-8s 0x%02X  %llu requests (%llu completed), %llu packets, %llu bytes\n", name, address,
              U(e.requests), U(e.completed), U(e.packets), U(e.bytes));
}

// Sleeps until `until`, or less when interrupted. False when interrupted.
bool SleepUntil(std::chrono::steady_clock::time_point until) {
  // Sleeps in steps of at most 50 ms, so an interrupt is noticed within that time.
  while (!g_interrupted) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      return true;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, 50ms));
  }
  return false;
}

// One progress line a second; answers the seconds that ran.
unsigned Stream(Machine& machine, unsigned seconds, const Watch& watch) {
  const auto start = std::chrono::steady_clock::now();
  for (unsigned second = 1; second <= seconds; ++second) {
    // Deadlines are measured from start, so time spent printing does not push later seconds back;
    // an interrupt during second 3 reports 2 s.
    if (!SleepUntil(start + std::chrono::seconds(second))) {
      Say("interrupted after " + std::to_string(second - 1) + " s");
      return second - 1;
    }
    PrintProgress(second, machine.Device().Counters(), machine.Bus().Endpoint(machine.Pdo(), kPlaybackEndpoint), watch);
  }
  return seconds;
}

bool PlugIn(Machine& machine, const std::string& saying, std::string* error) {
  Say(saying);
  // Plug fills `error`, and the message is prefixed here so callers see the prefix only once.
  if (!machine.Plug(error)) {
    *error = "the driver did not start: " + *error;
    return false;
  }
  Say("Plug and Play loaded " + Narrow(Machine::kUsbDriverService) + " and started it on " +
      Narrow(machine.InterfaceNode()->instancePath));
  return true;
}

std::string SettingsText(const DemoOptions& demo) {
  // Either part may be empty: rate 48000 with buffer 0 gives "48000 Hz", while both set give
  // "48000 Hz and a period of 256 frames".
  const std::string rate = demo.rate != 0 ? std::to_string(demo.rate) + " Hz" : "";
  const std::string period =
      demo.bufferFrames != 0 ? "a period of " + std::to_string(demo.bufferFrames) + " frames" : "";
  return rate.empty() || period.empty() ? rate + period : rate + " and " + period;
}

// What a panel does: the settings record read, its rate changed and applied whole (the driver
// checks it and changes the device's clock), then the period. The driver stores both.
bool ChangeSettings(Machine& machine, const DemoOptions& demo, std::string* error) {
  Say("setting " + SettingsText(demo) + " through the driver's control interface (stored with its settings)");
  // The client is a process of its own; it is closed when `client` leaves scope, before the caller
  // unplugs the interface.
  auto client = ruvo::machine::ControlClient::Open(machine.Kernel(), "ruvokel-demo", error);
  if (!client) {
    return false;
  }
  NTSTATUS status = STATUS_SUCCESS;
  if (demo.rate != 0) {
    // The rate is changed inside the record the driver already holds, so SetSettings sends every
    // other setting back unchanged.
    MixerSettings settings{};
    status = client->GetSettings(&settings);
    if (NT_SUCCESS(status)) {
      settings.rate = demo.rate;
      status = client->SetSettings(settings);
    }
  }
  // The period is set only if the rate step succeeded or was skipped, so the first refusal is the
  // one reported.
  if (NT_SUCCESS(status) && demo.bufferFrames != 0) {
    status = client->SetBufferSize(demo.bufferFrames);
  }
  if (!NT_SUCCESS(status)) {
    *error = "the driver refused the settings (" + ntemu::TraceStatusName(status) + ")";
    return false;
  }
  return true;
}

// Plugs the interface in. With --rate or --buffer the driver is given them and the interface is
// plugged in again: the tone client builds its tone at the rate it reads when its device starts,
// and a new period resets its rings, so it starts afresh, with the driver on its stored settings.
bool PlugWithSettings(Machine& machine, const DemoOptions& demo, std::shared_ptr<ruvo::device::OutputSink> toneCheck,
                      std::string* error) {
  std::string saying = "plugging in the emulated Ruvo Kel (" + Narrow(machine.HardwareId()) + ")";
  // ChangeSettings runs between the two plugs, while the driver is up; a failure there ends the
  // demo before the second plug.
  if (demo.rate != 0 || demo.bufferFrames != 0) {
    if (!PlugIn(machine, saying, error) || !ChangeSettings(machine, demo, error)) {
      return false;
    }
    Say("unplugging the interface: the tone client takes the rate only when it starts, and a new period resets its "
        "rings");
    machine.Unplug();
    saying = "plugging the interface in again: the driver starts with its stored settings";
  }
  // Only now: the check expects the tone from its first sample.
  machine.Device().SetOutputSink(std::move(toneCheck));
  return PlugIn(machine, saying, error);
}

// With --rate or --buffer: empty when the driver runs with them, else what it runs with.
std::string SettingsNotInForce(const DemoOptions& demo, const ruvo::machine::StatusView& status) {
  const unsigned rate = status.Block().sampleRate;
  const unsigned frames = status.Block().blockFrames;
  // A zero option counts as met, so only a value that was asked for and differs fails, such as
  // --rate 96000 while the block reports 48000.
  if ((demo.rate == 0 || demo.rate == rate) && (demo.bufferFrames == 0 || demo.bufferFrames == frames)) {
    return "";
  }
  return "the driver started at " + std::to_string(rate) + " Hz with a period of " + std::to_string(frames) +
         " frames, not with the settings it was given";
}

bool BuildMachineOptions(const DemoOptions& demo, ruvo::machine::MachineOptions* options, std::string* error) {
  // The real-time clock keeps the stream in pace with the wall clock that the progress lines are
  // timed by.
  options->clock = ntemu::ClockMode::RealTime;
  options->stateFolder = demo.stateFolder;
  options->echoDebugLog = demo.verbose;
  options->driftPpm = demo.driftPpm;
  // Both inputs are parsed the same way; the first that fails stops here, with its number put
  // before the parser's message, for example "input 2: ...".
  const std::string* texts[] = {&demo.input1, &demo.input2};
  for (unsigned input = 0; input < 2; ++input) {
    options->inputs[input] = ruvo::machine::ParseSignalSource(*texts[input], error);
    if (!options->inputs[input]) {
      *error = "input " + std::to_string(input + 1) + ": " + *error;
      return false;
    }
  }
  return true;
}

int Run(const DemoOptions& demo) {
  ruvo::machine::MachineOptions options;
  std::string error;
  if (!BuildMachineOptions(demo, &options, &error)) {
    return Fail(error);
  }
  // Only the folder named in the message; an empty --state shows the default folder instead.
  const std::string stateFolder =
      (demo.stateFolder.empty() ? ruvo::machine::DefaultStateFolder() : options.stateFolder).string();
  Say("booting the emulated machine (real-time clock, state in " + stateFolder + ")");
  auto machine = Machine::Boot(options, &error);
  if (!machine) {
    return Fail("the machine did not boot: " + error);
  }
  ruvo::machine::ToneOptions tone;
  tone.frequencyHz = demo.toneHz;
  std::shared_ptr<ruvo::machine::ToneCheckSink> toneCheck;
  if (demo.toneHz > 0) {
    // With --wavert no tone client is installed, but the check sink is still made, because the
    // engine plays the same tone and outputs 3/4 are checked against it.
    if (!demo.wavert && !ruvo::machine::InstallToneClient(tone, &error)) {
      return Fail(error);
    }
    toneCheck = std::make_shared<ruvo::machine::ToneCheckSink>(tone);
  }
  if (!PlugWithSettings(*machine, demo, toneCheck, &error)) {
    return Fail(error);
  }
  // The player is started only after PlugWithSettings, so the engine opens its stream on the
  // interface as it runs with any new settings.
  std::unique_ptr<ruvo::demo::EnginePlayer> player;
  if (toneCheck && demo.wavert) {
    player = ruvo::demo::EnginePlayer::Start(machine->Kernel(), tone, &error);
    if (!player) {
      return Fail(error);
    }
    Say("the Windows audio engine plays " + std::to_string(static_cast<int>(demo.toneHz)) + " Hz on \"" +
        Narrow(player->EndpointName()) + "\", the WaveRT driver's speaker endpoint 2 (outputs 3/4)");
  } else if (toneCheck) {
    Say("a client on the driver's link plays " + std::to_string(static_cast<int>(demo.toneHz)) +
        " Hz on outputs 3/4 and records inputs 1/2");
  }
  // Without a status block the demo goes on, but with no meters and no check that the settings
  // took effect.
  auto status = ruvo::machine::StatusView::Open(machine->Kernel(), &error);
  if (!status) {
    Say("no output meters: " + error);
  } else if (const std::string wrong = SettingsNotInForce(demo, *status); !wrong.empty()) {
    return Fail(wrong);
  }

  Say("streaming for " + std::to_string(demo.seconds) + " s");
  const unsigned streamed = Stream(*machine, demo.seconds, Watch{status.get(), toneCheck.get(), player.get()});
  // Read as soon as streaming ends, before the status view, the player and the interface go.
  const uint64_t toneExact = toneCheck ? toneCheck->exact() : 0;
  const uint64_t toneFaults = toneCheck ? toneCheck->faults() : 0;
  // The status view goes before the unplug, as does the player, whose destructor stops its service
  // thread before closing the stream.
  status.reset();
  player.reset();  // the engine closes its stream before the interface goes
  // The counters are copied before Unplug and printed after the teardown lines.
  const auto device = machine->Device().Counters();
  const auto playback = machine->Bus().Endpoint(machine->Pdo(), kPlaybackEndpoint);
  const auto capture = machine->Bus().Endpoint(machine->Pdo(), kCaptureEndpoint);
  const auto feedback = machine->Bus().Endpoint(machine->Pdo(), kFeedbackEndpoint);

  Say("unplugging the interface");
  machine->Unplug();
  // Both module checks are taken right after the unplug, while the machine still exists.
  const bool unloaded = !machine->DriverLoaded();
  const bool wavertUnloaded = !ntemu::pnp::DriverLoaded(ruvo::machine::kWaveRtService);
  const auto bus = machine->Bus().Counters();
  std::printf("teardown: driver module %s\n", unloaded ? "unloaded" : "STILL LOADED");
  if (demo.wavert) {
    std::printf("teardown: WaveRT driver module %s\n", wavertUnloaded ? "unloaded" : "STILL LOADED");
  }
  std::printf("teardown: isochronous requests outstanding: %llu\n", U(bus.isoOutstanding));
  std::printf(
      "totals: %u s streamed; bus: %llu isochronous requests (%llu completed, %llu cancelled, %llu failed), "
      "%llu packets, %llu control requests\n",
      streamed, U(bus.isoSubmitted), U(bus.isoCompleted), U(bus.isoCancelled), U(bus.isoFailed), U(bus.isoPackets),
      U(bus.controlRequests));
  PrintEndpoint("playback", kPlaybackEndpoint, playback);
  PrintEndpoint("capture", kCaptureEndpoint, capture);
  PrintEndpoint("feedback", kFeedbackEndpoint, feedback);
  std::printf("totals: device  frames received %llu, sent %llu; underruns %llu, overruns %llu\n", U(device.framesIn),
              U(device.framesOut), U(device.underruns), U(device.overruns));
  machine.reset();  // bus, then kernel: the verifier checks nothing is left in flight

  // The checks run after the machine is gone, and the first that fails sets the exit code: a
  // module left loaded, then requests in flight, then nothing streamed, then no tone.
  if (!unloaded || (demo.wavert && !wavertUnloaded)) {
    return Fail("a driver module is still loaded after the unplug");
  }
  if (bus.isoOutstanding != 0) {
    return Fail(std::to_string(bus.isoOutstanding) + " isochronous requests still outstanding after the unplug");
  }
  if (bus.isoSubmitted == 0) {
    return Fail("nothing streamed: the bus saw no isochronous request (run with --verbose to see the driver's log)");
  }
  // A toneExact of 0 means not a single frame matched; frames that differ do not on their own fail
  // the run.
  if (toneCheck && toneExact == 0) {
    return Fail("the device did not play the tone sent: no frame of it came out of outputs 3/4");
  }
  if (toneCheck) {
    std::printf("tone: %llu frames played exactly as the client sent them, %llu differed", U(toneExact), U(toneFaults));
    std::fputs(toneFaults == 0 ? "\n" : " (frames lost when the host fell behind real time)\n", stdout);
  }
  Say("clean teardown");
  return 0;
}

}  // namespace

// CLI11_PARSE returns from main on --help or on a value that fails its check, so Run only ever
// sees checked options.
int main(int argc, char** argv) {
  CLI::App app{
      "Boots the emulated host in real time, plugs in the emulated Ruvo Kel interface, lets Plug and "
      "Play load and start the USB driver RuvoKelMDRV, has a client on the driver's link play a tone on "
      "outputs 3/4 while inputs 1/2 are captured, prints the stream once a second (rate, packets per request, "
      "frames, feedback, device buffer, output meters, whether the tone came out as sent), then unplugs and "
      "checks the teardown."};
  DemoOptions demo;
  // CLI11 checks the ranges before Run: from 1 s to one day, and a drift within ±1000 ppm.
  app.add_option("--seconds", demo.seconds, "how long to stream")->default_val(5)->check(CLI::Range(1u, 86400u));
  app.add_option("--drift", demo.driftPpm, "the interface's crystal error, ppm")
      ->default_val(0.0)
      ->check(CLI::Range(-1000.0, 1000.0));
  app.add_option("--state", demo.stateFolder,
                 "state folder (registry); default $RUVO_STATE_DIR, else 'state' in the build folder");
  app.add_option("--input1", demo.input1, "input 1: silence, sine:FREQ[:AMP] or wav:PATH[:CHANNEL]")
      ->default_val(demo.input1);
  app.add_option("--input2", demo.input2, "input 2, as input 1")->default_val(demo.input2);
  app.add_option("--tone", demo.toneHz, "a client on the driver's link plays this tone (Hz) on outputs 3/4; 0: none")
      ->default_val(demo.toneHz)
      ->check(CLI::Range(0.0, 20000.0));
  app.add_flag("--wavert", demo.wavert,
               "the tone comes from the Windows audio engine through the WaveRT driver's speaker endpoint 2 "
               "instead of the tone client");
  // --rate accepts only the six rates listed, and --buffer only 32..2048, the range the driver
  // clamps to.
  app.add_option("--rate", demo.rate,
                 "sample rate (Hz) to set through the driver before streaming; the driver stores it with its "
                 "settings in the state folder, so later runs start with it too")
      ->check(CLI::IsMember({44100u, 48000u, 88200u, 96000u, 176400u, 192000u}));
  app.add_option("--buffer", demo.bufferFrames,
                 "period (frames) to set through the driver before streaming; stored like --rate")
      ->check(CLI::Range(32u, 2048u));
  app.add_flag("--verbose,-v", demo.verbose, "echo the kernel debug log on stderr");
  CLI11_PARSE(app, argc, argv);

  // The handlers are installed only after parsing and only set the flag; the run itself stops at
  // its next check of it.
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  return Run(demo);
}
