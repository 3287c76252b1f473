// ruvokel-wdm: plays to and records from the machine's Windows endpoints as an ordinary Windows
// program does, through the emulated audio engine and the WaveRT driver. It boots its own machine
// (real-time clock, the default state folder unless --state names another), plugs the interface
// in, and lists, plays or records.
//
//   ruvokel-wdm list
//   ruvokel-wdm play speaker2 --tone 440 --seconds 5
//   ruvokel-wdm play WaveSpeaker1 --file music.wav
//   ruvokel-wdm record mic1 take.wav --seconds 10 --input1 sine:1000
//
// Exit codes: 0 done, 1 the machine, the device or the stream failed, 2 the command line was
// wrong, 130 interrupted (what was recorded so far is kept).
#include <CLI/CLI.hpp>

#include <atomic>
#include <cmath>
#include <csignal>
#include <functional>
#include <cstdio>
#include <memory>
#include <string>

#include "endpoints.h"
#include "signal_source.h"
#include "wav_file.h"
#include "wdm_session.h"

namespace {

using ruvo::wdm::Narrow;

// Process exit codes; 130 follows the shell convention for a process ended by SIGINT (128 + 2).
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

// Written by the signal handler and read by RunStream on every pass of its loop; atomic so that
// the handler's write is seen by the stream loop.
std::atomic<bool> g_interrupted{false};

// Installed for SIGINT and SIGTERM only after the command line parses, so an interrupt during
// parsing still ends the process the default way.
void OnInterrupt(int) { g_interrupted = true; }

// Options that may come before or after the command (app.fallthrough), shared by all three
// commands.
struct Common {
  std::string stateFolder;
  bool verbose = false;
  // Quiet silences Say and RunStream's progress lines; errors still reach stderr, and List's own
  // lines go straight to printf.
  bool quiet = false;
};

// Filled by AddStreamOptions for both play and record; record's --play stream copies it, so --bits
// and --polled apply to both of its streams.
struct StreamChoice {
  std::string endpoint;
  double seconds = 0;  // 0: the default of the command
  unsigned bits = 0;   // 0: the device's format
  bool polled = false;
};

struct PlayOptions {
  StreamChoice stream;
  // Zero, as left when --tone is not given, makes PlaySource fall back to 1000 Hz.
  double toneHz = 0;
  double levelDb = -6.0;
  std::string file;
  std::string deviceOut;
  bool serve = false;   // other programs may use this machine while it plays
  bool meters = false;  // the driver's output meters on the progress line
};

struct RecordOptions {
  StreamChoice stream;
  std::string file;
  // Raw specs for inputs 1 and 2, handed to Session::Boot, which skips an empty one.
  std::array<std::string, 2> inputs;
  std::string playTo;  // a speaker endpoint that plays a tone meanwhile
  double toneHz = 1000.0;
};

// Flushes stdout first so the error appears after any progress already printed when both go to one
// terminal; returns the code so callers can write return Fail(...).
int Fail(const std::string& text, int code = kExitFailed) {
  std::fflush(stdout);
  std::fprintf(stderr, "ruvokel-wdm: error: %s\n", text.c_str());
  return code;
}

void Say(const Common& common, const std::string& text) {
  if (!common.quiet) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
  }
}

// %g prints 5 as "5 s" and 0.25 as "0.25 s".
std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

std::string Status(NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

// The per-command options are taken by value and given the shared state folder and verbosity; on
// failure `error` holds Session::Boot's message for the caller to pass to Fail.
std::unique_ptr<ruvo::wdm::Session> Boot(const Common& common, ruvo::wdm::SessionOptions options, std::string* error) {
  options.stateFolder = common.stateFolder;
  options.verbose = common.verbose;
  auto session = ruvo::wdm::Session::Boot(options, error);
  if (session != nullptr) {
    Say(common, "machine up (state in " + session->StateFolder() + ")");
  }
  return session;
}

// Boots a machine only to inspect it; the session is torn down on return. Each endpoint prints its
// name, direction and friendly name, then its jacks, the device format when DeviceFormat succeeds,
// and the accepted formats joined with "; " or "none".
int List(const Common& common) {
  std::string error;
  auto session = Boot(common, {}, &error);
  if (session == nullptr) {
    return Fail(error);
  }
  auto& engine = session->Engine();
  const auto endpoints = ruvo::wdm::SortedEndpoints(engine);
  if (endpoints.empty()) {
    return Fail("the machine shows no Windows endpoint (is the WaveRT driver installed? try a fresh --state folder)");
  }
  for (const auto& endpoint : endpoints) {
    std::printf("%-13s %-8s %s\n", ruvo::wdm::SubdeviceName(endpoint).c_str(), endpoint.capture ? "capture" : "render",
                Narrow(endpoint.FriendlyName()).c_str());
    std::printf("    jack: %s\n", ruvo::wdm::JackPinText(endpoint).c_str());
    for (const auto& jack : endpoint.jacks) {
      std::printf("    jack description: %s\n", ruvo::wdm::JackText(jack).c_str());
    }
    WAVEFORMATEXTENSIBLE format{};
    if (NT_SUCCESS(engine.DeviceFormat(endpoint, &format))) {
      std::printf("    device format: %s\n", ruvo::wdm::FormatText(format).c_str());
    }
    std::string accepted;
    for (const auto& taken : ruvo::wdm::AcceptedFormats(engine, endpoint)) {
      accepted += (accepted.empty() ? "" : "; ") + ruvo::wdm::FormatText(taken);
    }
    std::printf("    formats now: %s\n", accepted.empty() ? "none" : accepted.c_str());
  }
  return 0;
}

// The endpoint of `choice` in the direction the command needs, with the format and buffer the
// stream opens with: the device's rate, its width unless --bits says otherwise; 40 ms in four
// notification periods, or 100 ms polled.
int OpenStream(ruvo::wdm::Session& session, const StreamChoice& choice, bool capture,
               std::unique_ptr<audioengine::Stream>* stream, WAVEFORMATEXTENSIBLE* opened, std::string* endpointText) {
  // Returns 0 on success or an exit code already reported through Fail, so callers just pass a
  // nonzero result on.
  auto& engine = session.Engine();
  audioengine::Endpoint endpoint;
  std::string error;
  if (!ruvo::wdm::FindEndpoint(engine, choice.endpoint, &endpoint, &error)) {
    return Fail(error, kExitUsage);
  }
  const std::string name = ruvo::wdm::SubdeviceName(endpoint);
  // A name in the wrong direction is a usage error: "play mic1" tells the user to use 'record' or
  // to name a WaveSpeaker endpoint.
  if (endpoint.capture != capture) {
    return Fail(name + " is a " + (endpoint.capture ? "recording" : "playback") + " endpoint: use '" +
                    (endpoint.capture ? "record" : "play") + "' with it, or name a " +
                    (capture ? "WaveMic" : "WaveSpeaker") + " endpoint",
                kExitUsage);
  }
  WAVEFORMATEXTENSIBLE format{};
  NTSTATUS status = engine.DeviceFormat(endpoint, &format);
  if (!NT_SUCCESS(status)) {
    return Fail(name + " proposes no format (status " + Status(status) + "); is the device running?");
  }
  // With --bits the device's rate is kept but the width is replaced, and the driver is asked first
  // so a refusal gets its own message instead of a failed open.
  if (choice.bits != 0) {
    format = ruvo::wdm::StereoFormat(format.Format.nSamplesPerSec, choice.bits);
    status = engine.IsFormatSupported(endpoint, format);
    if (!NT_SUCCESS(status)) {
      return Fail(name + " does not take " + ruvo::wdm::FormatText(format) + " (status " + Status(status) +
                  "); 'ruvokel-wdm list' shows the formats it takes");
    }
  }
  // Zero notifications selects polling. Buffers come from the average byte rate: 48000 Hz 16-bit
  // stereo is 192000 B/s, so 7680 bytes (40 ms) notified or 19200 bytes (100 ms) polled.
  const ULONG notifications = choice.polled ? 0 : 4;
  const ULONG bufferBytes = format.Format.nAvgBytesPerSec / (choice.polled ? 10 : 25);
  status = engine.OpenStream(endpoint, {format, bufferBytes, notifications}, stream);
  if (!NT_SUCCESS(status)) {
    return Fail("the audio engine could not open " + name + " with " + ruvo::wdm::FormatText(format) + " (status " +
                Status(status) + ")");
  }
  *opened = format;
  *endpointText = name + " (" + Narrow(endpoint.FriendlyName()) + "), " + ruvo::wdm::FormatText(format) +
                  (choice.polled ? ", polled" : ", notified");
  return 0;
}

// The samples a source writes for one frame: 16-bit streams carry the upper half of the 32-bit word.
void PutFrame(UCHAR* bytes, ULONG frame, WORD bits, int32_t left, int32_t right) {
  // Interleaved stereo. For 16 bits the arithmetic shift keeps the top half, so 0x40000000 becomes
  // 0x4000; any other width is written as whole 32-bit words, which carries 24 valid bits in a
  // 32-bit container.
  if (bits == 16) {
    reinterpret_cast<INT16*>(bytes)[2 * frame] = static_cast<INT16>(left >> 16);
    reinterpret_cast<INT16*>(bytes)[2 * frame + 1] = static_cast<INT16>(right >> 16);
  } else {
    reinterpret_cast<INT32*>(bytes)[2 * frame] = left;
    reinterpret_cast<INT32*>(bytes)[2 * frame + 1] = right;
  }
}

int Finish(const Common& common, NTSTATUS status, const ruvo::wdm::RunResult& result, const std::string& what,
           ULONG frameBytes) {
  // A failed status wins over an interruption: the exit is 1 even after Ctrl+C.
  if (!NT_SUCCESS(status)) {
    return Fail("the stream stopped with status " + Status(status) + " (was the interface unplugged?)");
  }
  char text[160];
  // Frames are bytes over block align: 384000 bytes of 16-bit stereo (4 bytes a frame) reports
  // 96000 frames.
  std::snprintf(text, sizeof text, "%s %.2f s (%llu frames), %zu glitches reported by the engine", what.c_str(),
                result.seconds, static_cast<unsigned long long>(result.bytes / frameBytes), result.glitches);
  Say(common, text);
  // An interrupted run still reports what moved and exits 130; Record has already closed its
  // writer, so the file keeps what was recorded.
  if (result.interrupted) {
    Say(common, "interrupted");
    return kExitInterrupted;
  }
  return 0;
}

// A tone (24 bits, the same on both channels, SineSource's formula) or a file, which plays once
// and then leaves silence.
audioengine::Stream::Frames PlaySource(const PlayOptions& options, ruvo::wdm::Sound sound, unsigned rate, WORD bits) {
  if (options.file.empty()) {
    // Without a file the source is a tone, and -6 dBFS becomes a linear amplitude of 10^(-6/20),
    // about 0.501.
    const double hz = options.toneHz > 0 ? options.toneHz : 1000.0;
    const double amplitude = std::pow(10.0, options.levelDb / 20.0);
    // The mutable lambda keeps the frame index n across calls, so the sine carries on from one
    // buffer to the next without a jump.
    return [hz, amplitude, rate, bits, n = uint64_t{0}](UCHAR* bytes, ULONG frames) mutable {
      for (ULONG f = 0; f < frames; ++f, ++n) {
        const int32_t sample = ruvo::device::SineSource::Expected(hz, amplitude, n, rate);
        PutFrame(bytes, f, bits, sample, sample);
      }
    };
  }
  // The sound is moved into the lambda, which owns it for the stream's life; next counts the
  // frames handed out across calls.
  return [sound = std::move(sound), bits, next = size_t{0}](UCHAR* bytes, ULONG frames) mutable {
    const size_t total = sound.samples.size() / sound.channels;
    for (ULONG f = 0; f < frames; ++f, ++next) {
      int32_t left = 0;
      int32_t right = 0;
      if (next < total) {
        left = sound.samples[next * sound.channels];
        // Right takes the last channel: for mono (one channel) it is the same sample as left, for
        // stereo the second. Once next passes total both are zero, so a short file is followed by
        // silence until the duration ends.
        right = sound.samples[next * sound.channels + sound.channels - 1];
      }
      PutFrame(bytes, f, bits, left, right);
    }
  };
}

int Play(const Common& common, const PlayOptions& options) {
  ruvo::wdm::Sound sound;
  std::string error;
  // The file is read and checked before booting, so a bad file fails with exit 2 without starting
  // a machine.
  if (!options.file.empty()) {
    if (!ruvo::wdm::ReadSound(options.file, &sound, &error)) {
      return Fail(error, kExitUsage);
    }
    if (sound.channels > 2) {
      return Fail("'" + options.file + "' has " + std::to_string(sound.channels) +
                      " channels; the endpoints are stereo: give a mono or stereo file",
                  kExitUsage);
    }
  }
  ruvo::wdm::SessionOptions sessionOptions;
  std::shared_ptr<ruvo::wdm::DeviceOutputFile> deviceOut;
  // The output sink has to be given at boot, but the WAV file needs the rate, known only once the
  // stream is open, so an empty DeviceOutputFile goes in now and gets its writer below.
  if (!options.deviceOut.empty()) {
    deviceOut = std::make_shared<ruvo::wdm::DeviceOutputFile>();
    sessionOptions.outputs = deviceOut;
  }
  auto session = Boot(common, sessionOptions, &error);
  if (session == nullptr) {
    return Fail(error);
  }
  std::unique_ptr<audioengine::Stream> stream;
  WAVEFORMATEXTENSIBLE format{};
  std::string endpointText;
  if (const int code = OpenStream(*session, options.stream, false, &stream, &format, &endpointText); code != 0) {
    return code;
  }
  const unsigned rate = format.Format.nSamplesPerSec;
  double seconds = options.stream.seconds;
  if (!options.file.empty()) {
    // There is no resampling: the file's rate must equal the device's.
    if (sound.rate != rate) {
      return Fail("'" + options.file + "' is at " + std::to_string(sound.rate) + " Hz and the device runs at " +
                      std::to_string(rate) + " Hz: convert the file, or set the device's rate first",
                  kExitUsage);
    }
    // Without --seconds a file plays for its length: 441000 stereo samples at 44100 Hz are 220500
    // frames, 5 s. A tone defaults to 5 s below.
    if (seconds == 0) {
      seconds = static_cast<double>(sound.samples.size() / sound.channels) / rate;
    }
  }
  if (seconds == 0) {
    seconds = 5;
  }
  if (deviceOut != nullptr) {
    // Six channels at 24 bits, filled by the device's output sink one frame at a time.
    auto writer = ruvo::wdm::WavWriter::Create(options.deviceOut, rate, 6, 24, &error);
    if (writer == nullptr) {
      return Fail(error, kExitUsage);
    }
    deviceOut->Attach(std::move(writer));
  }
  if (options.serve) {
    if (!session->Serve(&error)) {
      return Fail("cannot serve other programs: " + error + " (is a machine running on this state folder?)");
    }
    Say(common, "serving other programs on this machine (state folder " + session->StateFolder() + ")");
  }
  // The source gets the opened width, so PutFrame writes the 16- or 32-bit words the stream
  // carries.
  stream->SetSource(PlaySource(options, std::move(sound), rate, format.Format.wBitsPerSample));
  Say(common,
      "playing to " + endpointText + " for " + Seconds(seconds) + (options.file.empty() ? "" : ": " + options.file));
  ruvo::wdm::RunResult result;
  std::function<std::string()> meters;
  if (options.meters) {
    // Captures session by reference; it outlives RunStream, which calls this once a second for the
    // progress line.
    meters = [&session] { return session->OutputMeters(); };
  }
  const NTSTATUS status =
      ruvo::wdm::RunStream(*stream, nullptr, seconds, !common.quiet, &g_interrupted, &result, meters);
  // The stream closes first; then detaching the writer under the sink's lock ends further device
  // writes and closes the file before the session goes.
  stream.reset();
  if (deviceOut != nullptr) {
    deviceOut->Attach(nullptr);  // closes the file
  }
  return Finish(common, status, result, "played", format.Format.nBlockAlign);
}

// The recording goes to a WAV file of the stream's width (16 or 24 bits).
int Record(const Common& common, const RecordOptions& options) {
  std::string error;
  ruvo::wdm::SessionOptions sessionOptions;
  sessionOptions.inputs = options.inputs;
  auto session = Boot(common, sessionOptions, &error);
  if (session == nullptr) {
    // Session::Boot prefixes a bad --input spec with "input N: ", a command-line mistake that
    // exits 2; other boot failures exit 1.
    return Fail(error, error.rfind("input ", 0) == 0 ? kExitUsage : kExitFailed);
  }
  std::unique_ptr<audioengine::Stream> stream;
  WAVEFORMATEXTENSIBLE format{};
  std::string endpointText;
  if (const int code = OpenStream(*session, options.stream, true, &stream, &format, &endpointText); code != 0) {
    return code;
  }
  const WORD bits = format.Format.wBitsPerSample;
  // A 16-bit stream gives a 16-bit file; any other width is written as 24 bits.
  auto writer =
      ruvo::wdm::WavWriter::Create(options.file, format.Format.nSamplesPerSec, 2, bits == 16 ? 16 : 24, &error);
  if (writer == nullptr) {
    return Fail(error, kExitUsage);
  }
  // Widens 16-bit samples to left-justified 32-bit words (through uint32_t, so negative values
  // shift with defined results) and copies 32-bit container samples as they are. The raw writer
  // pointer stays valid because the writer is reset only after both streams.
  stream->SetSink([file = writer.get(), bits](UCHAR* bytes, ULONG frames) {
    std::vector<int32_t> samples(2 * static_cast<size_t>(frames));
    for (size_t k = 0; k < samples.size(); ++k) {
      samples[k] = bits == 16 ? static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<INT16*>(bytes)[k]) << 16)
                              : reinterpret_cast<INT32*>(bytes)[k];
    }
    file->Append(samples.data(), frames);
  });
  // Record has no file length to fall back on, so its default is always 5 s.
  const double seconds = options.stream.seconds > 0 ? options.stream.seconds : 5;
  Say(common, "recording from " + endpointText + " for " + Seconds(seconds) + " into " + options.file);
  std::unique_ptr<audioengine::Stream> tone;
  if (!options.playTo.empty()) {
    // The tone stream copies the record choice, so it shares --bits and --polled and only the
    // endpoint differs; OpenStream still rejects a mic named here.
    StreamChoice choice = options.stream;
    choice.endpoint = options.playTo;
    WAVEFORMATEXTENSIBLE toneFormat{};
    std::string toneText;
    if (const int code = OpenStream(*session, choice, false, &tone, &toneFormat, &toneText); code != 0) {
      return code;
    }
    // A default PlayOptions has no file and a -6 dBFS level, so PlaySource builds the tone at the
    // speaker's own rate and width.
    PlayOptions play;
    play.toneHz = options.toneHz;
    tone->SetSource(PlaySource(play, {}, toneFormat.Format.nSamplesPerSec, toneFormat.Format.wBitsPerSample));
    Say(common, "meanwhile playing " + std::to_string(static_cast<int>(options.toneHz)) + " Hz to " + toneText);
  }
  ruvo::wdm::RunResult result;
  // RunStream starts the tone before the recording and stops it after, so the recording covers the
  // tone throughout.
  const NTSTATUS status = ruvo::wdm::RunStream(*stream, tone.get(), seconds, !common.quiet, &g_interrupted, &result);
  // Both streams close before the writer, so the sink has stopped before the file it writes to is
  // closed.
  tone.reset();
  stream.reset();
  writer.reset();
  return Finish(common, status, result, "recorded", format.Format.nBlockAlign);
}

// The positional endpoint and the options shared by play and record; --seconds must lie between 1
// ms and one day.
void AddStreamOptions(CLI::App* command, StreamChoice* choice, const char* endpointHelp) {
  command->add_option("endpoint", choice->endpoint, endpointHelp)->required();
  command->add_option("-s,--seconds", choice->seconds, "how long (default: 5 s, or the file's length)")
      ->check(CLI::Range(0.001, 86400.0));
  command
      ->add_option("--bits", choice->bits,
                   "sample width of the stream: 16, or 24 (in 32-bit containers); "
                   "default: the format the endpoint proposes")
      ->check(CLI::IsMember({16u, 24u}));
  command->add_flag("--polled", choice->polled,
                    "poll the position (100 ms buffer) instead of waiting for the driver's notifications "
                    "(40 ms buffer in four periods)");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Plays to and records from the Ruvo Kel's Windows endpoints as an ordinary Windows program does, through the "
      "emulated Windows audio engine. Boots its own emulated machine (real-time clock) with the interface plugged in.",
      "ruvokel-wdm"};
  Common common;
  app.add_option("--state", common.stateFolder,
                 "the machine's state folder (registry, settings); default: $RUVO_STATE_DIR, else build/state")
      ->option_text("DIR");
  app.add_flag("-v,--verbose", common.verbose, "print the kernel's debug log on stderr");
  app.add_flag("-q,--quiet", common.quiet, "print only errors (and the list)");
  // Exactly one command, which lets main fall through to record when neither list nor play parsed.
  app.require_subcommand(1, 1);
  app.fallthrough();  // --state, --verbose and --quiet also after the command

  auto* list = app.add_subcommand("list", "the six endpoints: names, friendly names, jacks, formats");

  PlayOptions play;
  auto* playCommand = app.add_subcommand("play", "play a tone or a sound file to a speaker endpoint");
  AddStreamOptions(playCommand, &play.stream, "WaveSpeaker1..3 (or speaker1..3)");
  // The Option pointer is kept so --tone and --file can exclude each other.
  auto* tone = playCommand->add_option("--tone", play.toneHz, "a sine of this frequency in Hz (the default: 1000)")
                   ->check(CLI::Range(1.0, 20000.0));
  playCommand->add_option("--level", play.levelDb, "the tone's level in dBFS (default -6)")
      ->check(CLI::Range(-120.0, 0.0));
  auto* file = playCommand->add_option("-f,--file", play.file, "a mono or stereo sound file at the device's rate")
                   ->check(CLI::ExistingFile);
  tone->excludes(file);
  playCommand->add_flag("--serve", play.serve,
                        "let other programs (ruvokel-asio) use this machine while it plays, as a running machine");
  playCommand->add_flag("--meters", play.meters, "show the driver's six output meters (0..127) every second");
  playCommand->add_option("--device-out", play.deviceOut,
                          "also write what the interface plays on its six outputs to this WAV file (24 bits)");

  RecordOptions record;
  auto* recordCommand = app.add_subcommand("record", "record from a microphone endpoint into a WAV file");
  AddStreamOptions(recordCommand, &record.stream, "WaveMic1..3 (or mic1..3)");
  recordCommand->add_option("file", record.file, "the WAV file to write (16 or 24 bits, as the stream)")->required();
  recordCommand->add_option("--input1", record.inputs[0],
                            "what the interface's input 1 hears: silence, sine:FREQ[:AMPLITUDE], wav:PATH[:CHANNEL]");
  recordCommand->add_option("--input2", record.inputs[1], "the same for input 2");
  recordCommand->add_option("--play", record.playTo,
                            "meanwhile play a tone (-6 dBFS) to this speaker endpoint, in the same format; "
                            "WaveMic3 records the interface's loopback of outputs 1/2 (WaveSpeaker1)");
  recordCommand->add_option("--tone", record.toneHz, "the frequency of that tone in Hz (default 1000)")
      ->check(CLI::Range(1.0, 20000.0));

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Words CLI11 could not place stay in remaining; no command parsed and a first word not
    // starting with '-' means an unknown command, reported with the list of commands.
    const std::vector<std::string> rest = app.remaining();
    if (app.get_subcommands().empty() && !rest.empty() && rest.front().rfind('-', 0) != 0) {
      return Fail("unknown command '" + rest.front() + "': the commands are list, play and record (see --help)",
                  kExitUsage);
    }
    // app.exit prints the parse error, and the exit code is forced to 2.
    app.exit(e);
    return kExitUsage;
  }
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  if (list->parsed()) {
    return List(common);
  }
  if (playCommand->parsed()) {
    return Play(common, play);
  }
  return Record(common, record);
}
