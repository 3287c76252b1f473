// The emulated host as the product runs on it: the stand-in kernel on the machine clock, its
// registry kept in a state folder (the product installed there at its first boot), the USB host
// controller under Plug and Play, and emulated Ruvo Kel interfaces, which can be plugged in and
// unplugged.
//
//   ruvo::machine::MachineOptions options;          // real-time clock, default state folder
//   std::string error;
//   auto machine = ruvo::machine::Machine::Boot(options, &error);
//   if (!machine || !machine->Plug(&error)) { ... error says what went wrong ... }
//   // PnP has loaded RuvoKelMDRV by its USB IDs and started it; the bus streams on the clock.
//   auto second = machine->AddInterface("RK-EMU-0002");   // another interface, its own serial
//   machine->Plug(*second, &error);
//   machine->Unplug();                               // surprise removal of the first
//   machine.reset();                                 // bus, then kernel, then the registry file
//
// One machine at a time (the stand-in kernel is a single instance). Calls come from one thread.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ntemu/clock.h"
#include "ntemu/kernel.h"
#include "installer.h"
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
  // Runs the WaveRT driver on the USB driver's child device (false: its package is taken off; a
  // client installed later for the same device, such as the tone client, takes its place).
  bool wavert = true;
  // The first emulated interface (a null serial number: the standard one, RK-EMU-0001).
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
  static constexpr const char16_t* kUsbDriverService = machine::kUsbDriverService;
  static constexpr const char* kUsbDriverModule = machine::kUsbDriverModule;
  static constexpr const char* kRegistryFile = "registry.json";

  // Null, with `error` saying why, when a kernel is already running, the state folder cannot be
  // made, the driver module is missing, or the host controller does not start. On a state folder
  // without a registry file yet, the product is installed first (installer.h).
  static std::unique_ptr<Machine> Boot(const MachineOptions& options, std::string* error);
  // Unplugs the interfaces, removes the bus (PnP takes its subtree first), shuts the kernel down
  // (the verifier checks nothing is left in flight) and closes the registry file.
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Interfaces are numbered in the order they were made: 0 is made at boot from the options,
  // AddInterface makes another, unplugged, with the serial number given (which becomes its
  // device instance ID); nothing for a serial number another interface has. Calls without an
  // index are about interface 0.
  std::optional<size_t> AddInterface(const std::string& serialNumber, device::DeviceOptions options = {});
  size_t InterfaceCount() const { return interfaces_.size(); }

  // Plugs the interface into the root hub and waits until Plug and Play has settled. True when
  // the USB driver was loaded and started on it; otherwise `error` says what happened (the
  // interface stays plugged, so its device node can be inspected).
  bool Plug(std::string* error) { return Plug(0, error); }
  bool Plug(size_t index, std::string* error);
  // Surprise removal, then waits until Plug and Play has settled. Nothing when not plugged.
  void Unplug(size_t index = 0);
  bool Plugged(size_t index = 0) const { return Pdo(index) != nullptr; }
  // The interface's physical device object while plugged (for the bus counters), else null.
  PDEVICE_OBJECT Pdo(size_t index = 0) const;
  // "USB\VID_xxxx&PID_xxxx\<serial number>": the device instance Plug and Play makes for it.
  std::u16string InstancePath(size_t index = 0) const;

  // The device node Plug and Play made for the interface, while it is not deleted.
  std::optional<ntemu::pnp::DeviceInfo> InterfaceNode(size_t index = 0) const;
  bool DriverStarted(size_t index = 0) const;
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
  device::RuvoDevice& Device(size_t index = 0) { return *interfaces_.at(index)->device; }
  const std::filesystem::path& StateFolder() const { return stateFolder_; }

 private:
  // One emulated interface: the serial number its options point at lives here with it.
  struct Interface {
    std::string serialNumber;
    std::unique_ptr<device::RuvoDevice> device;
    PDEVICE_OBJECT pdo = nullptr;  // while plugged
  };

  Machine() = default;
  bool BootParts(const MachineOptions& options, std::string* error);
  bool ChooseWaveRtDriver(bool wavert, std::string* error);
  void MakeInterface(const std::string& serialNumber, device::DeviceOptions options);

  std::filesystem::path stateFolder_;
  std::u16string hardwareId_;
  // Declared in the order they are made; the destructor takes them down in reverse, by hand.
  std::vector<std::unique_ptr<Interface>> interfaces_;
  std::unique_ptr<ntemu::Kernel> kernel_;
  std::unique_ptr<usb::UsbBus> bus_;
};

}  // namespace ruvo::machine
