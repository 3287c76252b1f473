// Machine time against real time on the bus: one minute of machine time per iteration, with the
// test function driver streaming through URBs (feedback, capture and playback requests resubmitted
// from their completion routines, every microframe scheduled by the bus on the manual clock).
// "machine_s_per_s" is seconds of machine time per second of real time. The idle case is the
// schedule alone with a configured but silent device.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "ntemu/kernel.h"
#include "ruvo_device.h"
#include "usb_bus.h"
#include "usb_fn_driver.h"

namespace {

using namespace std::chrono_literals;

struct Machine {
  ruvo::device::RuvoDevice device;
  std::unique_ptr<ntemu::Kernel> kernel = ntemu::Kernel::Boot();
  std::unique_ptr<ruvo::usb::UsbBus> bus = ruvo::usb::UsbBus::Create(*kernel);
  PDEVICE_OBJECT pdo = bus->Attach(device);
  PDRIVER_OBJECT driver = kernel->LoadDriver(u"RuvoTestUsbFn", usbfn::DriverEntry);
  usbfn::FunctionDevice* dev = nullptr;

  bool Start(ULONG rate) {
    ObReferenceObject(pdo);
    if (driver == nullptr || driver->DriverExtension->AddDevice(driver, pdo) != STATUS_SUCCESS) {
      return false;
    }
    dev = usbfn::DeviceOf(pdo->AttachedDevice);
    USBD_STATUS usbd = 0;
    return usbfn::Configure(dev) == STATUS_SUCCESS && usbfn::SetSampleRate(dev, rate, &usbd) == STATUS_SUCCESS;
  }

  ~Machine() {
    if (dev != nullptr) {
      KEVENT event;
      KeInitializeEvent(&event, NotificationEvent, FALSE);
      IO_STATUS_BLOCK iosb{};
      PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, dev->fdo, nullptr, 0, nullptr, &event, &iosb);
      irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
      IoGetNextIrpStackLocation(irp)->MinorFunction = IRP_MN_REMOVE_DEVICE;
      IoCallDriver(dev->fdo, irp);
    }
    if (driver != nullptr) {
      kernel->UnloadDriver(driver);
    }
    bus.reset();
    ObDereferenceObject(pdo);
    kernel.reset();
  }
};

void BM_OneMinuteStreamingThroughUrbs(benchmark::State& state) {
  const auto rate = static_cast<ULONG>(state.range(0));
  Machine machine;
  if (!machine.Start(rate)) {
    state.SkipWithError("the device did not configure");
    return;
  }
  machine.device.SetDriftPpm(500);
  usbfn::Streamer* streamer = usbfn::StartStreaming(machine.dev, rate, 8, 4);
  for (auto _ : state) {
    machine.kernel->Clock().Advance(60s);
  }
  const auto counters = machine.device.Counters();
  state.counters["underruns"] = static_cast<double>(counters.underruns);
  state.counters["urbs"] = static_cast<double>(machine.bus->Counters().isoCompleted);
  state.counters["machine_s_per_s"] =
      benchmark::Counter(60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  usbfn::StopStreaming(streamer);
  usbfn::FreeStreamer(streamer);
}

void BM_OneMinuteIdleSchedule(benchmark::State& state) {
  Machine machine;
  if (!machine.Start(48000)) {
    state.SkipWithError("the device did not configure");
    return;
  }
  for (auto _ : state) {
    machine.kernel->Clock().Advance(60s);
  }
  state.counters["machine_s_per_s"] =
      benchmark::Counter(60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_OneMinuteStreamingThroughUrbs)->Arg(44100)->Arg(48000)->Arg(192000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneMinuteIdleSchedule)->Unit(benchmark::kMillisecond);

}  // namespace
