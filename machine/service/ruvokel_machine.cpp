// ruvokel-machine: runs the emulated host in real time as a service that programs connect to
// (each one a process of its own on the machine), and commands it while it runs.
//
//   ruvokel-machine start [--state DIR]   boot in the background, the interface plugged in
//   ruvokel-machine status                devices, drivers, streams, connected programs
//   ruvokel-machine plug | unplug | suspend | resume
//   ruvokel-machine input 1 sine:440      what an input of the interface captures
//   ruvokel-machine capture FILE | --stop the USB traffic as a usbmon pcap
//   ruvokel-machine stop
//
// The running machine answers commands on a control socket beside the programs' socket
// (<socket>.ctl), one line in, a text answer out.
#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "machine.h"
#include "ntemu/pnp.h"
#include "program_machine.h"
#include "signal_spec.h"
#include "win32emu/machine_server.h"

namespace {

using ruvo::machine::Machine;

// Filled from the start command's flags; the two input texts stay unparsed here and go through
// ParseSignalSource in RunMachine, and plug stays true unless --no-plug is given.
struct StartOptions {
  std::string stateFolder;
  bool foreground = false;
  bool plug = true;
  double driftPpm = 0.0;
  std::string input1 = "silence";
  std::string input2 = "silence";
  bool verbose = false;
};

// Flushing matters before the fork in Start: text still sitting in the stdout buffer would
// otherwise be copied into the child, where stdout becomes machine.log.
void Say(const std::string& text) {
  std::printf("ruvokel-machine: %s\n", text.c_str());
  std::fflush(stdout);
}

// Returns 1 so that callers can hand it straight back as the program's exit status.
int Fail(const std::string& text) {
  std::fprintf(stderr, "ruvokel-machine: %s\n", text.c_str());
  return 1;
}

// The control socket sits beside the programs' socket, e.g. state/machine.sock gives
// state/machine.sock.ctl.
std::filesystem::path ControlPath(const std::filesystem::path& socketPath) { return socketPath.string() + ".ctl"; }

// Fails when the path and its terminating NUL do not fit in sun_path; a path one byte shorter than
// the array still fits.
bool Address(const std::filesystem::path& path, sockaddr_un* address) {
  *address = {};
  address->sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address->sun_path))
    return false;
  memcpy(address->sun_path, text.c_str(), text.size() + 1);
  return true;
}

// ---- the running machine ---------------------------------------------------------------------

std::string Hex(unsigned value) {
  // Endpoint addresses take two hex digits, e.g. 129 prints as 0x81, which fits the buffer with
  // its NUL.
  char text[8];
  std::snprintf(text, sizeof(text), "0x%02X", value);
  return text;
}

// Keeps each character below 0x80 and turns every other one into '?', so instance paths and
// service names print as ASCII.
std::string Utf8(const std::u16string& text) {
  std::string out;
  for (char16_t c : text)
    out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// Uptime is the machine clock in whole milliseconds divided by 1000.0, e.g. 12345 ms reads as
// 12.345 s; deleted device nodes are left out of the list.
std::string Status(Machine& machine, win32emu::MachineServer& server) {
  std::ostringstream out;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(machine.Clock().Now());
  out << "machine: pid " << getpid() << ", up " << now.count() / 1000.0 << " s, state folder "
      << machine.StateFolder().string() << "\n";
  out << "interface: " << (machine.Plugged() ? "plugged in" : "unplugged") << "\n";
  out << "devices:\n";
  for (const auto& device : ntemu::pnp::Devices()) {
    if (device.state == ntemu::pnp::DeviceState::Deleted)
      continue;
    out << "  " << Utf8(device.instancePath) << "  " << ntemu::pnp::DeviceStateName(device.state);
    if (!device.service.empty())
      out << "  driver " << Utf8(device.service);
    out << "\n";
  }
  // Names each service of a started device once, in the order PnP lists the devices.
  std::string drivers;
  for (const auto& device : ntemu::pnp::Devices()) {
    const std::string service = Utf8(device.service);
    if (device.state == ntemu::pnp::DeviceState::Started && !service.empty() &&
        drivers.find(service) == std::string::npos)
      drivers += (drivers.empty() ? "" : ", ") + service;
  }
  out << "drivers loaded: " << (drivers.empty() ? "none" : drivers) << "\n";
  out << "streams:\n";
  // The endpoint counters are read only while plugged, since Pdo() is null once the interface is
  // unplugged.
  if (machine.Plugged()) {
    for (const uint8_t endpoint : {0x01, 0x81, 0x82}) {
      const auto counters = machine.Bus().Endpoint(machine.Pdo(), endpoint);
      out << "  endpoint " << Hex(endpoint) << ": " << counters.Outstanding() << " requests queued, "
          << counters.packets << " packets, " << counters.bytes << " bytes\n";
    }
  } else {
    out << "  none (unplugged)\n";
  }
  const auto programs = server.Programs();
  out << "programs: " << programs.size() << "\n";
  for (const auto& program : programs) {
    out << "  " << program.name << " (pid " << program.pid << "): " << program.views << " views, "
        << program.requestsInFlight << " requests in flight\n";
  }
  return out.str();
}

// One command; `stop` set for the stop command.
std::string Command(const std::string& command, Machine& machine, win32emu::MachineServer& server, bool* stop) {
  // Whole-line commands are matched first; only then is the first word split off for the commands
  // that take arguments.
  std::string error;
  if (command == "status")
    return Status(machine, server);
  if (command == "stop") {
    *stop = true;
    return "stopping\n";
  }
  if (command == "plug") {
    if (machine.Plugged())
      return "the interface is plugged in already\n";
    // Plug leaves the interface plugged even when the driver did not start, which is why the
    // failure still begins "plugged in".
    return machine.Plug(&error) ? "plugged in; the driver started\n" : "plugged in, but: " + error + "\n";
  }
  if (command == "unplug") {
    if (!machine.Plugged())
      return "the interface is not plugged in\n";
    machine.Unplug();
    return "unplugged\n";
  }
  if (command == "suspend") {
    // A failing status means some driver turned the sleep request down, so nothing was put to
    // sleep.
    const NTSTATUS status = ntemu::pnp::Sleep();
    return NT_SUCCESS(status) ? "suspended (S3)\n" : "a driver refused the sleep; the machine stays at work\n";
  }
  if (command == "resume") {
    ntemu::pnp::Resume();
    return "resumed\n";
  }
  std::istringstream words(command);
  std::string verb;
  words >> verb;
  if (verb == "input") {
    unsigned input = 0;
    std::string sourceText;
    // A number that does not parse leaves input at 0, so "input x sine:440" is answered as an
    // unknown input.
    words >> input >> sourceText;
    if (input < 1 || input > 2)
      return "unknown input (1 or 2)\n";
    auto source = ruvo::machine::ParseSignalSource(sourceText, &error);
    if (source == nullptr)
      return "unknown source " + sourceText + ": " + error + "\n";
    // Users count inputs from 1, and the device counts them from 0.
    machine.Device().SetInputSource(input - 1, std::move(source));
    return "input " + std::to_string(input) + " is now " + sourceText + "\n";
  }
  if (verb == "capture") {
    std::string file;
    // The rest of the line is taken whole, so a path with spaces survives; the client always sends
    // an absolute path.
    std::getline(words >> std::ws, file);
    if (file == "--stop") {
      machine.Bus().StopCapture();
      return "capture stopped\n";
    }
    if (!machine.Bus().StartCapture(file, &error))
      return "cannot capture to " + file + ": " + error + "\n";
    return "capturing the USB traffic to " + file + " (usbmon pcap; ruvokel-machine capture --stop ends it)\n";
  }
  return "unknown command: " + command + " (status, plug, unplug, suspend, resume, input, capture, stop)\n";
}

// SOCK_SEQPACKET keeps each command and answer as one message, so a single recv on either side
// gets the whole line.
int ListenControl(const std::filesystem::path& path, std::string* error) {
  sockaddr_un address;
  if (!Address(path, &address)) {
    *error = "control socket path too long: " + path.string();
    return -1;
  }
  // Removes a socket file left by a machine that did not shut down cleanly; bind would fail on the
  // existing file.
  unlink(path.c_str());
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener, 4) != 0) {
    *error = "cannot listen at " + path.string() + ": " + strerror(errno);
    if (listener >= 0)
      close(listener);
    return -1;
  }
  // Only the owner may connect; ServeCommands also checks the peer's uid.
  chmod(path.c_str(), 0600);
  return listener;
}

// Serves commands until `stop` or SIGTERM/SIGINT.
void ServeCommands(int listener, Machine& machine, win32emu::MachineServer& server) {
  // RunMachine blocked these signals in every thread, so they arrive here through the signalfd
  // instead of killing the process.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
  bool stop = false;
  while (!stop) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {signalFd, POLLIN, 0}};
    // An interrupted or failed poll is simply retried.
    if (poll(fds, 2, -1) < 0)
      continue;
    // A pending SIGTERM or SIGINT wins over a waiting client: the loop ends without answering it.
    if (fds[1].revents != 0)
      break;
    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
      continue;
    ucred peer{};
    socklen_t length = sizeof(peer);
    char buffer[256];
    ssize_t got = -1;
    // A peer running as another user is closed without an answer. The 2 s receive limit keeps a
    // client that connects but sends nothing from holding up the loop.
    if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == getuid()) {
      timeval limit{2, 0};
      setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
      got = recv(client, buffer, sizeof(buffer) - 1, 0);
    }
    if (got > 0) {
      std::string command(buffer, static_cast<size_t>(got));
      // Strips trailing newlines and spaces, so "status\n" matches "status".
      while (!command.empty() && (command.back() == '\n' || command.back() == ' '))
        command.pop_back();
      const std::string answer = Command(command, machine, server, &stop);
      send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    close(client);
  }
  close(signalFd);
}

// Boots, serves, shuts down. `ready` hears "ready" or the error (-1: nobody listens).
int RunMachine(const StartOptions& start, int ready) {
  // Writes at most once and then closes the pipe; that close, or the process ending, is the EOF
  // that the parent in Start waits for.
  auto tell = [&](const std::string& text) {
    if (ready >= 0) {
      (void)!write(ready, text.data(), text.size());
      close(ready);
      ready = -1;
    }
  };
  // SIGTERM and SIGINT are blocked rather than handled, so that ServeCommands can wait on them
  // together with the control socket.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts, so all inherit it
  ruvo::machine::MachineOptions options;
  options.stateFolder = start.stateFolder;
  options.driftPpm = start.driftPpm;
  options.echoDebugLog = start.verbose;
  std::string error;
  // Input 2 is parsed only when input 1 parsed, so error always describes the first bad source.
  options.inputs[0] = ruvo::machine::ParseSignalSource(start.input1, &error);
  if (options.inputs[0] != nullptr)
    options.inputs[1] = ruvo::machine::ParseSignalSource(start.input2, &error);
  if (options.inputs[0] == nullptr || options.inputs[1] == nullptr) {
    tell("error bad input source: " + error);
    return 1;
  }
  auto machine = Machine::Boot(options, &error);
  if (machine == nullptr) {
    tell("error " + error);
    return 1;
  }
  if (start.plug && !machine->Plug(&error)) {
    tell("error the interface was plugged in, but " + error);
    return 1;
  }
  // Boot has already turned an empty state folder into the default one, so the socket sits in the
  // folder actually used, unless $RUVO_MACHINE names another.
  const auto socketPath = ruvo::machine::MachineSocketPath(machine->StateFolder());
  auto server = win32emu::MachineServer::Start(machine->Kernel(), socketPath, &error);
  if (server == nullptr) {
    tell("error " + error);
    return 1;
  }
  // The control socket is made last, so "status" only gets an answer once the programs' socket is
  // up as well.
  const int control = ListenControl(ControlPath(socketPath), &error);
  if (control < 0) {
    tell("error " + error);
    return 1;
  }
  // Start prints everything after "ready " as the address that programs connect to.
  tell("ready " + socketPath.string());
  ServeCommands(control, *machine, *server);
  close(control);
  server.reset();  // the programs' processes run down first
  machine.reset();
  unlink(ControlPath(socketPath).c_str());  // what `stop` waits for
  return 0;
}

bool Ask(const std::filesystem::path& socketPath, const std::string& command, std::string* answer, std::string* error);

int Start(const StartOptions& start) {
  const auto stateFolder =
      start.stateFolder.empty() ? ruvo::machine::DefaultStateFolder() : std::filesystem::path(start.stateFolder);
  // Before anything is booted: a second machine on the folder would write its registry too.
  const auto socketPath = ruvo::machine::MachineSocketPath(stateFolder);
  std::string answer;
  std::string error;
  // A stale .ctl file with nothing listening fails to connect, so the start goes on, and
  // ListenControl later removes that file.
  if (Ask(socketPath, "status", &answer, &error))
    return Fail("a machine is already running at " + socketPath.string() + " (stop it first: ruvokel-machine stop)");
  Say("booting a machine on " + stateFolder.string() + " ...");
  // With no pipe to write to, tell does nothing, and the exit status is RunMachine's own.
  if (start.foreground)
    return RunMachine(start, -1);
  std::error_code ignored;
  // The parent makes the folder so that the child can open machine.log there before Boot runs.
  std::filesystem::create_directories(stateFolder, ignored);
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0)
    return Fail("cannot make a pipe");
  const pid_t child = fork();
  if (child < 0)
    return Fail("cannot fork");
  if (child == 0) {
    close(pipeFds[0]);
    // A new session detaches the child from the terminal, so a Ctrl-C there no longer reaches the
    // machine.
    setsid();
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const std::string logPath = (stateFolder / "machine.log").string();
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // If the log cannot be opened, the child keeps the parent's stdout and stderr.
    dup2(null, 0);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    // _exit skips the exit handlers and stdio flushing that the child shares with the parent's
    // copy of the process.
    _exit(RunMachine(start, pipeFds[1]));
  }
  close(pipeFds[1]);
  answer.clear();
  char buffer[512];
  ssize_t got;
  // Reads until EOF, which comes when the child's tell closes the pipe or when the child ends.
  while ((got = read(pipeFds[0], buffer, sizeof(buffer))) > 0)
    answer.append(buffer, static_cast<size_t>(got));
  close(pipeFds[0]);
  // On "ready" the parent returns at once, and the child carries on as the machine.
  if (answer.rfind("ready ", 0) == 0) {
    Say("running (pid " + std::to_string(child) + "); programs connect at " + answer.substr(6));
    Say("log: " + (stateFolder / "machine.log").string() + "; stop it with: ruvokel-machine stop");
    return 0;
  }
  // Reaps the child, which has ended or is about to end after reporting its failure.
  waitpid(child, nullptr, 0);
  if (answer.rfind("error ", 0) == 0)
    return Fail("the machine did not start: " + answer.substr(6));
  // No answer at all means the child ended without telling, e.g. it crashed while booting.
  return Fail("the machine ended while booting; see " + (stateFolder / "machine.log").string());
}

// Sends a command to the running machine; its answer, or false with `error`.
bool Ask(const std::filesystem::path& socketPath, const std::string& command, std::string* answer, std::string* error) {
  sockaddr_un address;
  const auto path = ControlPath(socketPath);
  if (!Address(path, &address)) {
    *error = "path too long: " + path.string();
    return false;
  }
  const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  // A missing socket file or one with no listener gives an error starting "no machine is running";
  // AttachProgram matches that prefix to decide on booting an embedded machine.
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    if (s >= 0)
      close(s);
    *error = "no machine is running at " + socketPath.string() + " (start one: ruvokel-machine start)";
    return false;
  }
  send(s, command.data(), command.size(), MSG_NOSIGNAL);
  std::vector<char> buffer(64 * 1024);
  // The whole answer comes as one message of up to 64 KiB; an empty or failed receive counts as no
  // answer.
  const ssize_t got = recv(s, buffer.data(), buffer.size(), 0);
  close(s);
  if (got <= 0) {
    *error = "the machine did not answer";
    return false;
  }
  answer->assign(buffer.data(), static_cast<size_t>(got));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "ruvokel-machine: runs the emulated host with the Ruvo Kel interface as a service that programs "
      "connect to, and commands it while it runs"};
  app.require_subcommand(1);
  app.fallthrough();  // --state before or after the command
  std::string stateFolder;
  app.add_option("--state", stateFolder, "the machine's state folder (default $RUVO_STATE_DIR, else build/state)");
  StartOptions start;
  CLI::App* startCommand = app.add_subcommand("start", "boot a machine in the background, the interface plugged in");
  startCommand->add_flag("--foreground", start.foreground, "run in this terminal until Ctrl-C");
  // The leading "!" makes the flag negative: --no-plug sets plug to false.
  startCommand->add_flag("!--no-plug", start.plug, "leave the interface unplugged");
  startCommand->add_option("--drift", start.driftPpm, "the interface's crystal error, ppm");
  startCommand->add_option("--input1", start.input1, "input 1: silence, sine:FREQ[:AMP] or wav:PATH[:CHANNEL]");
  startCommand->add_option("--input2", start.input2, "input 2, as input 1");
  startCommand->add_flag("--verbose", start.verbose, "the kernel debug log in the machine's log");
  const char* commands[][2] = {{"stop", "stop the running machine (its programs are run down)"},
                               {"status", "devices, drivers loaded, streams, connected programs"},
                               {"plug", "plug the interface in"},
                               {"unplug", "unplug the interface (surprise removal)"},
                               {"suspend", "put the machine to sleep (S3)"},
                               {"resume", "wake the machine"}};
  // These commands take no arguments and are sent as their bare names.
  for (const auto& [name, help] : commands)
    app.add_subcommand(name, help);
  unsigned input = 1;
  std::string source;
  CLI::App* inputCommand = app.add_subcommand("input", "choose what an input of the interface captures");
  // Range checked here as well as by the machine, which also rejects anything outside 1 or 2.
  inputCommand->add_option("input", input, "1 or 2")->required()->check(CLI::Range(1u, 2u));
  inputCommand->add_option("source", source, "silence, sine:FREQ[:AMP] or wav:PATH[:CHANNEL]")->required();
  std::string captureFile;
  bool captureStop = false;
  CLI::App* captureCommand = app.add_subcommand("capture", "write the USB traffic to a pcap file (usbmon format)");
  captureCommand->add_option("file", captureFile, "the pcap file to write");
  captureCommand->add_flag("--stop", captureStop, "end the capture");
  CLI11_PARSE(app, argc, argv);

  start.stateFolder = stateFolder;
  // require_subcommand(1) guarantees exactly one subcommand, so front() is always there.
  CLI::App* chosen = app.get_subcommands().front();
  if (chosen == startCommand)
    return Start(start);
  const auto socketPath = ruvo::machine::MachineSocketPath(stateFolder);
  std::string command = chosen->get_name();
  if (chosen == inputCommand) {
    command += " " + std::to_string(input) + " " + source;
  } else if (chosen == captureCommand) {
    // Exactly one of a file or --stop is accepted; giving both or neither fails.
    if (captureStop == !captureFile.empty())
      return Fail("capture takes a file, or --stop");
    // The machine runs elsewhere: it is given the file's full path.
    command += " " + (captureStop ? std::string("--stop") : std::filesystem::absolute(captureFile).string());
  }
  std::string answer;
  std::string error;
  if (!Ask(socketPath, command, &answer, &error))
    return Fail(error);
  std::fputs(answer.c_str(), stdout);
  if (chosen->get_name() == "stop") {
    // Until the machine has shut down and taken its socket away.
    for (int i = 0; i < 600 && std::filesystem::exists(ControlPath(socketPath)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (std::filesystem::exists(ControlPath(socketPath)))
      return Fail("the machine has not stopped after 30 s; see machine.log in its state folder");
    Say("stopped");
  }
  // Only answers starting "unknown" or "cannot" give exit status 1; others such as "plugged in,
  // but ..." still exit 0.
  return answer.rfind("unknown", 0) == 0 || answer.rfind("cannot", 0) == 0 ? 1 : 0;
}
