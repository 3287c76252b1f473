// Booting the emulated host, plugging the interface in and out, and shutting down in order.
#include "machine.h"

#include <chrono>
#include <cstdio>
#include <future>
#include <system_error>

#include "descriptors.h"
#include "ntemu/registry.h"
#include "registry_store.h"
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

// The hardware ID the bus gives the interface: from its device descriptor's vendor and product.
std::u16string UsbHardwareId() {
  const std::vector<uint8_t> descriptor = device::DeviceDescriptor();
  char text[32];
  std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X", descriptor[8] | descriptor[9] << 8,
                descriptor[10] | descriptor[11] << 8);
  return std::u16string(text, text + std::char_traits<char>::length(text));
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
  ntemu::AttachRegistry(registry::Store::OpenFile(stateFolder_ / kRegistryFile));

  kernel_ = ntemu::Kernel::Boot({.clock = options.clock, .echoDebugLog = options.echoDebugLog});
  ntemu::pnp::SetDriverFolder(driverFolder.string());
  hardwareId_ = UsbHardwareId();
  NTSTATUS status =
      ntemu::pnp::InstallDriverPackage({kUsbDriverService, kUsbDriverModule, {hardwareId_}, GUID_RUVOKELM_INTERFACE});
  if (!NT_SUCCESS(status)) {
    *error = "installing the driver package failed with " + Hex(status);
    return false;
  }
  if (options.wavert && !InstallWaveRtPackage(error)) {
    return false;
  }
  bus_ = usb::UsbBus::CreateOnRootBus(*kernel_, &status);
  if (!bus_) {
    *error = "the USB host controller did not start (" + Hex(status) + ")";
    return false;
  }

  device_ = std::make_unique<device::RuvoDevice>(options.device);
  device_->SetDriftPpm(options.driftPpm);
  for (unsigned input = 0; input < options.inputs.size(); ++input) {
    if (options.inputs[input]) {
      device_->SetInputSource(input, options.inputs[input]);
    }
  }
  return true;
}

Machine::~Machine() {
  if (bus_) {
    Unplug();
    bus_.reset();  // the host controller goes: PnP removes what is left below it
  }
  kernel_.reset();
  device_.reset();
  ntemu::AttachRegistry(nullptr);  // the state file is complete; later kernels start afresh
}

bool Machine::Plug(std::string* error) {
  std::string ignored;
  error = error != nullptr ? error : &ignored;
  if (pdo_ != nullptr) {
    *error = "the interface is already plugged in";
    return false;
  }
  // Plugging in powers the interface up: it starts unaddressed and unconfigured, whatever a
  // driver did with it while it was plugged in before.
  device_->BusReset();
  pdo_ = bus_->Attach(*device_);
  if (pdo_ == nullptr) {
    *error = "the interface did not enumerate on the bus";
    return false;
  }
  Settle();
  const auto node = InterfaceNode();
  if (!node) {
    *error = "Plug and Play made no device node for " + Narrow(hardwareId_);
    return false;
  }
  if (node->state != ntemu::pnp::DeviceState::Started) {
    *error = "the device " + Narrow(node->instancePath) + " is " + ntemu::pnp::DeviceStateName(node->state) +
             (node->service.empty() ? std::string(", no driver bound") : ", driver " + Narrow(node->service));
    return false;
  }
  return true;
}

void Machine::Unplug() {
  if (pdo_ == nullptr) {
    return;
  }
  bus_->Detach(pdo_);
  pdo_ = nullptr;  // deleted by the bus at its REMOVE_DEVICE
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

std::optional<ntemu::pnp::DeviceInfo> Machine::InterfaceNode() const {
  const std::u16string prefix = hardwareId_ + u"\\";
  for (const auto& node : ntemu::pnp::Devices()) {
    if (node.instancePath.rfind(prefix, 0) == 0 && node.state != ntemu::pnp::DeviceState::Deleted) {
      return node;
    }
  }
  return std::nullopt;
}

bool Machine::DriverStarted() const {
  const auto node = InterfaceNode();
  return node && node->state == ntemu::pnp::DeviceState::Started && node->service == kUsbDriverService;
}

bool Machine::DriverLoaded() const { return ntemu::pnp::DriverLoaded(kUsbDriverService); }

}  // namespace ruvo::machine
