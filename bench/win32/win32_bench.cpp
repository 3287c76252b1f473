// What a program's requests to the USB driver cost through the Win32 stand-in, on the real-time
// machine (as programs meet it): the machine boots, Plug and Play starts RuvoKelMDRV, and the
// benchmark attaches as a program, to a machine in its own process through the in-process link
// (shared:0), or to one that `ruvokel-machine start` runs in another process, over the socket link
// (shared:1).
//
// BM_ControlRoundTrip: one synchronous DeviceIoControl (the version command) from call to return.
// BM_OverlappedWakeUp: an overlapped NOTIFY_WAIT that the driver completes at its next period (an
// ASIO capture channel runs); the time from the driver's completion (the performance counter it
// stamps into the reply) to the waiting thread running again, woken by the completion port
// (event:0) or by the OVERLAPPED's event (event:1).
//
// Counters: median_us and p99_us over every request of the run; for the wake-up, clock_error_us,
// how far the machine's counter as this process reads it may be off (below).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cfgmgr32.h"
#include "control_request.h"
#include "machine.h"
#include "ruvokelm.h"
#include "support/temp_folder.h"
#include "win32emu/in_process_link.h"
#include "win32emu/program.h"
#include "win32emu/socket_link.h"
#include "windows.h"

namespace {

constexpr DWORD kRecord = sizeof(ControlRequest);

// A real-time machine with the interface plugged in and this program attached to it: booted here,
// or run by ruvokel-machine in a process of its own on a scratch state folder.
class AttachedProgram {
 public:
  AttachedProgram(bool shared, std::string* error) : folder_("ruvo-win32-bench"), shared_(shared) {
    if (shared) {
      if (!MachineCommand("start")) {
        *error = "ruvokel-machine start failed; see " + (folder_.Path() / "machine.log").string();
        return;
      }
      auto link = win32emu::ConnectSocket(folder_.Path() / "machine.sock", "win32-bench", {}, error);
      if (link == nullptr) {
        MachineCommand("stop");
        return;
      }
      win32emu::Attach(std::move(link));
      attached_ = true;
      return;
    }
    ruvo::machine::MachineOptions options;
    options.clock = ntemu::ClockMode::RealTime;
    options.stateFolder = folder_.Path();
    machine_ = ruvo::machine::Machine::Boot(options, error);
    if (machine_ == nullptr || !machine_->Plug(error)) {
      machine_.reset();
      return;
    }
    win32emu::Attach(win32emu::ConnectInProcess(machine_->Kernel(), "win32-bench"));
    attached_ = true;
  }
  ~AttachedProgram() {
    if (!attached_)
      return;
    win32emu::Detach();
    if (shared_)
      MachineCommand("stop");
  }
  bool Ready() const { return attached_; }

  static HANDLE Open(DWORD flags) {
    GUID guid = GUID_RUVOKELM_INTERFACE;
    ULONG length = 0;
    CM_Get_Device_Interface_List_SizeW(&length, &guid, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
    std::vector<WCHAR> list(length);
    CM_Get_Device_Interface_ListW(&guid, nullptr, list.data(), length, CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
    return CreateFileW(list.data(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
  }

 private:
  bool MachineCommand(const std::string& command) {
    const std::string line =
        std::string(RUVOKEL_MACHINE) + " --state '" + folder_.Path().string() + "' " + command + " > /dev/null";
    return std::system(line.c_str()) == 0;
  }

  testsupport::TempFolder folder_;
  const bool shared_;
  bool attached_ = false;
  std::unique_ptr<ruvo::machine::Machine> machine_;
};

// The machine's performance counter (100 ns ticks since its boot) read from this process's steady
// clock. A machine in real time counts from its boot on the host's monotonic clock, which every
// process shares, so one offset maps one to the other: taken from the quickest of many asks (an
// ask through the socket link is a round trip), it is off by at most half that ask.
class MachineCounter {
 public:
  MachineCounter() {
    auto quickest = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < 2000; ++i) {
      LARGE_INTEGER counter{};
      const auto before = std::chrono::steady_clock::now();
      QueryPerformanceCounter(&counter);
      const auto after = std::chrono::steady_clock::now();
      if (after - before < quickest) {
        quickest = after - before;
        boot_ = before + (after - before) / 2 - std::chrono::nanoseconds(counter.QuadPart * 100);
      }
    }
    errorMicros_ = std::chrono::duration<double, std::micro>(quickest).count() / 2;
  }
  double Ticks(std::chrono::steady_clock::time_point at) const {
    return std::chrono::duration<double, std::ratio<1, 10000000>>(at - boot_).count();
  }
  double ErrorMicros() const { return errorMicros_; }

 private:
  std::chrono::steady_clock::time_point boot_;
  double errorMicros_ = 0;
};

void ReportPercentiles(benchmark::State& state, std::vector<double> micros) {
  if (micros.empty())
    return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

bool Control(HANDLE device, ULONG requestClass, ULONG command, ControlRequest request = {}) {
  request.requestClass = requestClass;
  request.command = command;
  DWORD bytes = 0;
  return DeviceIoControl(device, IOCTL_RUVO_CONTROL, &request, kRecord, &request, kRecord, &bytes, nullptr) != FALSE;
}

void BM_ControlRoundTrip(benchmark::State& state) {
  std::string error;
  AttachedProgram program(state.range(0) != 0, &error);
  if (!program.Ready()) {
    state.SkipWithError(error.c_str());
    return;
  }
  HANDLE device = AttachedProgram::Open(0);
  std::vector<double> micros;
  micros.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!Control(device, REQ_CLASS_INFO, INFO_GET_VERSION)) {
      state.SkipWithError("the version command failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  ReportPercentiles(state, std::move(micros));
  CloseHandle(device);
}

void BM_OverlappedWakeUp(benchmark::State& state) {
  std::string error;
  AttachedProgram program(state.range(1) != 0, &error);
  if (!program.Ready()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const bool byPort = state.range(0) == 0;
  const MachineCounter counter;
  HANDLE commands = AttachedProgram::Open(0);
  HANDLE device = AttachedProgram::Open(FILE_FLAG_OVERLAPPED);
  HANDLE port = CreateIoCompletionPort(device, nullptr, 1, 0);
  ControlRequest start{};
  start.maskIn = 1;  // one ASIO capture channel: the driver completes a wait each period
  start.enable = 1;
  if (!Control(commands, REQ_CLASS_ASIO, ASIO_START_CHANNELS, start)) {
    state.SkipWithError("ASIO_START_CHANNELS failed");
    return;
  }
  OVERLAPPED overlapped{};
  if (!byPort)
    overlapped.hEvent =
        reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(CreateEventW(nullptr, FALSE, FALSE, nullptr)) | 1);
  std::vector<double> micros;
  for (auto _ : state) {
    ControlRequest wait{};
    wait.command = NOTIFY_WAIT;
    if (DeviceIoControl(device, IOCTL_RUVO_NOTIFY, &wait, kRecord, &wait, kRecord, nullptr, &overlapped) ||
        GetLastError() != ERROR_IO_PENDING) {
      state.SkipWithError("NOTIFY_WAIT did not stay pending");
      break;
    }
    if (byPort) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      LPOVERLAPPED done = nullptr;
      GetQueuedCompletionStatus(port, &bytes, &key, &done, INFINITE);
    } else {
      WaitForSingleObject(reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(overlapped.hEvent) & ~1ull), INFINITE);
    }
    const double woke = counter.Ticks(std::chrono::steady_clock::now());
    micros.push_back((woke - static_cast<double>(wait.timestamp)) / 10.0);
  }
  ReportPercentiles(state, std::move(micros));
  state.counters["clock_error_us"] = counter.ErrorMicros();
  start.enable = 0;
  Control(commands, REQ_CLASS_ASIO, ASIO_START_CHANNELS, start);
  CloseHandle(device);
  CloseHandle(commands);
}

// A fixed count, so that each run boots its machine once.
BENCHMARK(BM_ControlRoundTrip)
    ->ArgName("shared")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_OverlappedWakeUp)
    ->ArgNames({"event", "shared"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
