// The emulated host as the product runs on it: the stand-in kernel on the machine clock, its
// registry kept in a state folder, the USB driver package installed, the USB host controller under
// Plug and Play, and the emulated Ruvo Kel interface, which can be plugged in and unplugged.
//
//   ruvo::machine::MachineOptions options;          // real-time clock, default state folder
//   std::string error;
//   auto machine = ruvo::machine::Machine::Boot(options, &error);
//   if (!machine || !machine->Plug(&error)) { ... error says what went wrong ... }
//   // PnP has loaded RuvoKelMDRV by its USB IDs and started it; the bus streams on the clock.
//   machine->Unplug();                               // surprise removal; the driver unloads
//   machine.reset();                                 // bus, then kernel, then the registry file
//
// One machine at a time (the stand-in kernel is a single instance). Calls come from one thread.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ntemu/clock.h"
#include "ntemu/kernel.h"
#include "ntemu/pnp.h"
#include "ruvo_device.h"
#include "usb_bus.h"

namespace ruvo::machine {

struct MachineOptions {
  ntemu::ClockMode clock = ntemu::ClockMode::RealTime;
  // Where the registry (and later the other persisted state) lives; empty: DefaultStateFolder().
  std::filesystem::path stateFolder;
  // Where the driver modules are; empty: $RUVO_DRIVER_PATH, else the folder the build put them in.
  std::filesystem::path driverFolder;
  bool echoDebugLog = false;  // the kernel debug log on stderr as it is printed
  // Installs the WaveRT driver for the USB driver's child device (a client installed later for the
  // same device, such as the tone client, takes its place).
  bool wavert = true;
  // The emulated interface.
  device::DeviceOptions device;
  double driftPpm = 0.0;
  std::array<std::shared_ptr<device::SignalSource>, 2> inputs;  // null: the device's default (silence)
};

// $RUVO_STATE_DIR when set, else the folder "state" in the build folder.
std::filesystem::path DefaultStateFolder();
// $RUVO_DRIVER_PATH when set, else the folder the build put the driver modules in.
std::filesystem::path DefaultDriverFolder();

class Machine {
 public:
  static constexpr const char16_t* kUsbDriverService = u"RuvoKelMDRV";
  static constexpr const char* kUsbDriverModule = "RuvoKelMDRV";
  static constexpr const char* kRegistryFile = "registry.json";

  // Null, with `error` saying why, when a kernel is already running, the state folder cannot be
  // made, the driver module is missing, or the host controller does not start.
  static std::unique_ptr<Machine> Boot(const MachineOptions& options, std::string* error);
  // Unplugs the interface if needed, removes the bus (PnP takes its subtree first), shuts the
  // kernel down (the verifier checks nothing is left in flight) and closes the registry file.
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Plugs the interface into the root hub and waits until Plug and Play has settled. True when
  // the USB driver was loaded and started on it; otherwise `error` says what happened (the
  // interface stays plugged, so its device node can be inspected).
  bool Plug(std::string* error);
  // Surprise removal, then waits until Plug and Play has settled. Nothing when not plugged.
  void Unplug();
  bool Plugged() const { return pdo_ != nullptr; }
  // The interface's physical device object while plugged (for the bus counters), else null.
  PDEVICE_OBJECT Pdo() const { return pdo_; }

  // The device node Plug and Play made for the interface, while it is not deleted.
  std::optional<ntemu::pnp::DeviceInfo> InterfaceNode() const;
  bool DriverStarted() const;
  bool DriverLoaded() const;
  // "USB\VID_xxxx&PID_xxxx", what the driver package claims.
  const std::u16string& HardwareId() const { return hardwareId_; }

  // Waits until Plug and Play has nothing left to do. With a manual clock, machine time moves
  // by 1 ms whenever PnP has been busy for 10 ms of real time, so that a driver which waits on
  // the clock still gets there; a settle that needs no machine time leaves the clock alone.
  void Settle();

  ntemu::Kernel& Kernel() { return *kernel_; }
  ntemu::MachineClock& Clock() { return kernel_->Clock(); }
  usb::UsbBus& Bus() { return *bus_; }
  device::RuvoDevice& Device() { return *device_; }
  const std::filesystem::path& StateFolder() const { return stateFolder_; }

 private:
  Machine() = default;
  bool BootParts(const MachineOptions& options, std::string* error);

  std::filesystem::path stateFolder_;
  std::u16string hardwareId_;
  // Declared in the order they are made; the destructor takes them down in reverse, by hand.
  std::unique_ptr<device::RuvoDevice> device_;
  std::unique_ptr<ntemu::Kernel> kernel_;
  std::unique_ptr<usb::UsbBus> bus_;
  PDEVICE_OBJECT pdo_ = nullptr;
};

}  // namespace ruvo::machine
