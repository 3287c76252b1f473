// ruvokel-asio: an ASIO host, as an audio program is one. It lists the ASIO drivers installed on the
// machine and loads one by its class id through COM to print what it reports. It boots its own
// machine with the interface plugged in (the state folder keeps what was installed and stored).
//
// Exit codes: 0 done, 1 bad command line or the machine did not boot, 2 no device, 3 the driver
// is not installed or does not load.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "asio_registry.h"
#include "iasiodrv.h"
#include "machine.h"
#include "win32emu/in_process_link.h"
#include "win32emu/program.h"

namespace {

using ruvo::hosts::InstalledDriver;

constexpr int kExitUsage = 1;
constexpr int kExitNoDevice = 2;
constexpr int kExitNoDriver = 3;
constexpr double kRates[] = {44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0};

struct Options {
  std::string stateFolder;
  std::string driverName;
  bool unplugged = false;
};

// The machine this program runs on, and the program attached to it.
struct Session {
  std::unique_ptr<ruvo::machine::Machine> machine;
  ~Session() {
    if (win32emu::Attached())
      win32emu::Detach();
  }
};

bool Boot(const Options& options, Session& session) {
  ruvo::machine::MachineOptions machineOptions;
  if (!options.stateFolder.empty())
    machineOptions.stateFolder = options.stateFolder;
  std::string error;
  session.machine = ruvo::machine::Machine::Boot(machineOptions, &error);
  if (session.machine == nullptr) {
    std::fprintf(stderr, "ruvokel-asio: error: the machine did not boot: %s\n", error.c_str());
    return false;
  }
  if (!options.unplugged && !session.machine->Plug(&error))
    std::fprintf(stderr, "ruvokel-asio: warning: the interface did not start: %s\n", error.c_str());
  win32emu::Attach(win32emu::ConnectInProcess(session.machine->Kernel(), "ruvokel-asio"));
  return true;
}

int List(const Options& options) {
  Session session;
  if (!Boot(options, session))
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
  ASIOClockSource clocks[4] = {};
  LONG sources = 4;
  if (driver->getClockSources(clocks, &sources) == ASE_OK) {
    std::printf("  clock sources:\n");
    for (LONG k = 0; k < sources && k < 4; ++k)
      std::printf("    %d  %s%s\n", static_cast<int>(clocks[k].index), clocks[k].name,
                  clocks[k].isCurrentSource ? " (current)" : "");
  }
}

int Info(const Options& options) {
  Session session;
  if (!Boot(options, session))
    return kExitUsage;
  const auto drivers = ruvo::hosts::InstalledDrivers();
  const InstalledDriver* chosen = nullptr;
  for (const InstalledDriver& driver : drivers) {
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
  CoInitialize(nullptr);
  void* object = nullptr;
  const HRESULT created = CoCreateInstance(chosen->clsid, nullptr, CLSCTX_INPROC_SERVER, chosen->clsid, &object);
  if (FAILED(created) || object == nullptr) {
    std::fprintf(stderr, "ruvokel-asio: error: %s does not load (HRESULT 0x%08X, module %s)\n", chosen->name.c_str(),
                 static_cast<unsigned>(created), chosen->module.empty() ? "not registered" : chosen->module.c_str());
    CoUninitialize();
    return kExitNoDriver;
  }
  auto* driver = static_cast<IASIO*>(object);
  int result = 0;
  if (driver->init(nullptr) != ASIOTrue) {
    char text[ASIO_ERROR_MESSAGE_BYTES] = {};
    driver->getErrorMessage(text);
    for (size_t end = std::strlen(text); end > 0 && text[end - 1] == '\n'; --end)
      text[end - 1] = '\0';
    std::fprintf(stderr, "ruvokel-asio: error: %s\nno device: is the machine running and the interface plugged in?\n",
                 text);
    result = kExitNoDevice;
  } else {
    PrintDriver(driver);
  }
  driver->Release();
  CoUninitialize();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "An ASIO host: lists the ASIO drivers installed on the emulated machine, and loads one by its class id "
      "to print what it reports. Boots its own machine with the Ruvo Kel interface plugged in."};
  app.require_subcommand(1);
  Options options;
  app.add_option("--state", options.stateFolder,
                 "the machine's state folder; default $RUVO_STATE_DIR, else 'state' in the build folder");
  CLI::App* list = app.add_subcommand("list", "the installed ASIO drivers: name, description, class id, module");
  CLI::App* info = app.add_subcommand(
      "info", "load a driver and print its name, version, channels, latencies, buffer sizes, rates and clocks");
  info->add_option("--driver", options.driverName, "the driver's name as 'list' shows it; default the first");
  info->add_flag("--unplugged", options.unplugged, "boot without the interface plugged in");
  CLI11_PARSE(app, argc, argv);
  if (list->parsed())
    return List(options);
  return Info(options);
}
