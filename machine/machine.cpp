// Booting the emulated host, plugging the interface in and out, and shutting down in order.
#include "machine.h"

#include <chrono>
#include <cstdio>
#include <future>
#include <system_error>

#include "descriptors.h"
#include "installer.h"
#include "ntemu/registry.h"
#include "registry_store.h"
#include "uac2.h"
#include "ruvokelm.h"
#include "wavert_package.h"

namespace ruvo::machine {

namespace {

using namespace std::chrono_literals;

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return out;
}

std::string Hex(NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

// The loader takes "<name>.so", "<name>" or "lib<name>.so" from the driver folder.
bool ModulePresent(const std::filesystem::path& folder, const std::string& name) {
  std::error_code ec;
  for (const std::string& file : {name + ".so", name, "lib" + name + ".so"}) {
    if (std::filesystem::is_regular_file(folder / file, ec)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::unique_ptr<Machine> Machine::Boot(const MachineOptions& options, std::string* error) {
  std::string ignored;
  error = error != nullptr ? error : &ignored;
  if (ntemu::Kernel::Current() != nullptr) {
    *error = "a kernel is already running in this process (one machine at a time)";
    return nullptr;
  }
  std::unique_ptr<Machine> machine(new Machine());
  if (!machine->BootParts(options, error)) {
    return nullptr;  // the destructor took down what had been made
  }
  return machine;
}

// The WaveRT driver comes with the product's installation. A machine told to run without it takes
// its package off; one told to run with it puts the package back where the product is installed
// (state folders from before the package was part of the installation, or a boot without it).
bool Machine::ChooseWaveRtDriver(bool wavert, std::string* error) {
  if (!wavert) {
    if (!UninstallWaveRtPackage()) {
      *error = "taking the WaveRT driver package off failed";
      return false;
    }
    return true;
  }
  const bool productInstalled =
      ntemu::Registry().KeyExists(std::string(ntemu::kServicesRoot) + "\\" + Narrow(kUsbDriverService));
  return !productInstalled || InstallWaveRtPackage(error);
}

bool Machine::BootParts(const MachineOptions& options, std::string* error) {
  stateFolder_ = options.stateFolder.empty() ? DefaultStateFolder() : options.stateFolder;
  std::error_code ec;
  std::filesystem::create_directories(stateFolder_, ec);
  if (ec) {
    *error = "cannot make the state folder " + stateFolder_.string() + ": " + ec.message();
    return false;
  }
  const std::filesystem::path driverFolder =
      options.driverFolder.empty() ? DefaultDriverFolder() : options.driverFolder;
  if (!ModulePresent(driverFolder, kUsbDriverModule)) {
    *error = "the USB driver module " + std::string(kUsbDriverModule) + " is not in " + driverFolder.string() +
             " (build the target RuvoKelMDRV, or set RUVO_DRIVER_PATH)";
    return false;
  }
  if (options.wavert && !ModulePresent(driverFolder, kWaveRtModule)) {
    *error = "the WaveRT driver module " + std::string(kWaveRtModule) + " is not in " + driverFolder.string() +
             " (build the target RuvoKelMWdmRt, or set RUVO_DRIVER_PATH)";
    return false;
  }
  // A new state folder is a machine the product was never installed on: install it first.
  const bool firstBoot = !std::filesystem::exists(stateFolder_ / kRegistryFile, ec);
  ntemu::AttachRegistry(registry::Store::OpenFile(stateFolder_ / kRegistryFile));
  if (firstBoot && !Install()) {
    *error = "installing the product into " + (stateFolder_ / kRegistryFile).string() + " failed";
    return false;
  }

  kernel_ = ntemu::Kernel::Boot({.clock = options.clock, .echoDebugLog = options.echoDebugLog});
  ntemu::pnp::SetDriverFolder(driverFolder.string());
  hardwareId_ = ProductHardwareId();
  NTSTATUS status = STATUS_SUCCESS;
  if (!ChooseWaveRtDriver(options.wavert, error)) {
    return false;
  }
  bus_ = usb::UsbBus::CreateOnRootBus(*kernel_, &status);
  if (!bus_) {
    *error = "the USB host controller did not start (" + Hex(status) + ")";
    return false;
  }

  MakeInterface(options.device.serialNumber != nullptr ? options.device.serialNumber : device::kSerialNumber,
                options.device);
  device::RuvoDevice& first = *interfaces_.front()->device;
  first.SetDriftPpm(options.driftPpm);
  for (unsigned input = 0; input < options.inputs.size(); ++input) {
    if (options.inputs[input]) {
      first.SetInputSource(input, options.inputs[input]);
    }
  }
  return true;
}

void Machine::MakeInterface(const std::string& serialNumber, device::DeviceOptions options) {
  auto made = std::make_unique<Interface>();
  made->serialNumber = serialNumber;
  options.serialNumber = made->serialNumber.c_str();
  made->device = std::make_unique<device::RuvoDevice>(options);
  interfaces_.push_back(std::move(made));
}

std::optional<size_t> Machine::AddInterface(const std::string& serialNumber, device::DeviceOptions options) {
  for (const auto& existing : interfaces_) {
    if (existing->serialNumber == serialNumber) {
      return std::nullopt;
    }
  }
  MakeInterface(serialNumber, options);
  return interfaces_.size() - 1;
}

Machine::~Machine() {
  if (bus_) {
    for (size_t index = 0; index < interfaces_.size(); ++index) {
      Unplug(index);
    }
    bus_.reset();  // the host controller goes: PnP removes what is left below it
  }
  kernel_.reset();
  interfaces_.clear();
  ntemu::AttachRegistry(nullptr);  // the state file is complete; later kernels start afresh
}

PDEVICE_OBJECT Machine::Pdo(size_t index) const {
  return index < interfaces_.size() ? interfaces_[index]->pdo : nullptr;
}

std::u16string Machine::InstancePath(size_t index) const {
  const std::string& serial = interfaces_.at(index)->serialNumber;
  return hardwareId_ + u"\\" + std::u16string(serial.begin(), serial.end());
}

bool Machine::Plug(size_t index, std::string* error) {
  std::string ignored;
  error = error != nullptr ? error : &ignored;
  if (index >= interfaces_.size()) {
    *error = "there is no interface " + std::to_string(index);
    return false;
  }
  Interface& plugged = *interfaces_[index];
  if (plugged.pdo != nullptr) {
    *error = "the interface is already plugged in";
    return false;
  }
  // Plugging in powers the interface up: it starts unaddressed and unconfigured, whatever a
  // driver did with it while it was plugged in before.
  plugged.device->BusReset();
  plugged.pdo = bus_->Attach(*plugged.device);
  if (plugged.pdo == nullptr) {
    *error = "the interface did not enumerate on the bus";
    return false;
  }
  Settle();
  const auto node = InterfaceNode(index);
  if (!node) {
    *error = "Plug and Play made no device node for " + Narrow(InstancePath(index));
    return false;
  }
  if (node->state != ntemu::pnp::DeviceState::Started) {
    *error = "the device " + Narrow(node->instancePath) + " is " + ntemu::pnp::DeviceStateName(node->state) +
             (node->service.empty() ? std::string(", no driver bound") : ", driver " + Narrow(node->service));
    return false;
  }
  return true;
}

void Machine::Unplug(size_t index) {
  if (Pdo(index) == nullptr) {
    return;
  }
  bus_->Detach(interfaces_[index]->pdo);
  interfaces_[index]->pdo = nullptr;  // deleted by the bus at its REMOVE_DEVICE
  Settle();
}

void Machine::Settle() {
  if (Clock().Mode() == ntemu::ClockMode::RealTime) {
    ntemu::pnp::WaitUntilSettled();
    return;
  }
  auto settled = std::async(std::launch::async, [] { ntemu::pnp::WaitUntilSettled(); });
  while (settled.wait_for(10ms) != std::future_status::ready) {
    Clock().Advance(1ms);
  }
  settled.get();
}

std::optional<ntemu::pnp::DeviceInfo> Machine::InterfaceNode(size_t index) const {
  ntemu::pnp::DeviceInfo node{};
  if (index >= interfaces_.size() || !ntemu::pnp::FindDevice(InstancePath(index), &node) ||
      node.state == ntemu::pnp::DeviceState::Deleted) {
    return std::nullopt;
  }
  return node;
}

bool Machine::DriverStarted(size_t index) const {
  const auto node = InterfaceNode(index);
  return node && node->state == ntemu::pnp::DeviceState::Started && node->service == kUsbDriverService;
}

bool Machine::DriverLoaded() const { return ntemu::pnp::DriverLoaded(kUsbDriverService); }

}  // namespace ruvo::machine
