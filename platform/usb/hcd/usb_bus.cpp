// The bus driver's frame: loading, the dispatch entry points, attaching and detaching device
// models, and the microframe clock.
#include <algorithm>
#include <cstring>

#include "bus_internal.h"
#include "ntemu/trace.h"
#include "usbspec.h"

namespace ruvo::usb {

namespace {

// DriverEntry has no context parameter: the bus being created hands itself over here.
UsbBus::Impl* g_loadingBus = nullptr;

// Setup class of USB host controllers and hubs.
DEFINE_GUID(GUID_USB_HOST_CONTROLLER_CLASS, 0x36fc9e60, 0xc465, 0x11cf, 0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00);

BusDeviceExtension* ExtensionOf(PDEVICE_OBJECT deviceObject) {
  return static_cast<BusDeviceExtension*>(deviceObject->DeviceExtension);
}

NTSTATUS CompleteWith(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS DispatchCreateClose(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Information = 0;
  return CompleteWith(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchInternalControl(PDEVICE_OBJECT deviceObject, PIRP irp) {
  BusDeviceExtension* extension = ExtensionOf(deviceObject);
  if (extension->kind != DeviceKind::Pdo) {
    return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
  return extension->bus->DispatchInternal(*extension->device, irp);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp) {
  BusDeviceExtension* extension = ExtensionOf(deviceObject);
  if (extension->kind == DeviceKind::RootHub) {
    return extension->bus->HubPnp(irp);
  }
  return extension->bus->PdoPnp(*extension->device, irp);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT deviceObject, PIRP irp) {
  return ExtensionOf(deviceObject)->bus->Power(deviceObject, irp);
}

VOID BusUnload(PDRIVER_OBJECT) {}

void InstallDispatchTable(PDRIVER_OBJECT driver) {
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalControl;
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  driver->DriverUnload = BusUnload;
}

NTSTATUS CreateRootHub(UsbBus::Impl* bus, PDRIVER_OBJECT driver, PDEVICE_OBJECT* hub) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, RUVO_WSTR("\\Device\\RuvoUsbRootHub"));
  const NTSTATUS status =
      IoCreateDevice(driver, sizeof(BusDeviceExtension), &name, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, hub);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  *ExtensionOf(*hub) = BusDeviceExtension{DeviceKind::RootHub, bus, nullptr};
  bus->driver = driver;
  bus->rootHub = *hub;
  return STATUS_SUCCESS;
}

NTSTATUS BusDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  UsbBus::Impl* bus = g_loadingBus;
  if (bus == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  InstallDispatchTable(driver);
  PDEVICE_OBJECT hub = nullptr;
  const NTSTATUS status = CreateRootHub(bus, driver, &hub);
  if (NT_SUCCESS(status)) {
    hub->Flags &= ~DO_DEVICE_INITIALIZING;
  }
  return status;
}

// Under Plug and Play the root hub is the function device of the host controller's root-
// enumerated device: created in AddDevice and attached on top of it.
NTSTATUS BusAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  UsbBus::Impl* bus = g_loadingBus;
  if (bus == nullptr || bus->rootHub != nullptr) {
    return STATUS_UNSUCCESSFUL;  // one host controller per bus object
  }
  PDEVICE_OBJECT hub = nullptr;
  NTSTATUS status = CreateRootHub(bus, driver, &hub);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  if (IoAttachDeviceToDeviceStack(hub, pdo) == nullptr) {
    IoDeleteDevice(hub);
    bus->rootHub = nullptr;
    return STATUS_NO_SUCH_DEVICE;
  }
  hub->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

NTSTATUS BusPnpDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  if (g_loadingBus == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  InstallDispatchTable(driver);
  driver->DriverExtension->AddDevice = BusAddDevice;
  return STATUS_SUCCESS;
}

std::u16string StringFromDescriptor(const std::vector<uint8_t>& bytes) {
  std::u16string text;
  for (size_t i = 2; i + 1 < bytes.size() && i + 1 < bytes[0]; i += 2) {
    text.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
  }
  return text;
}

}  // namespace

// --- status mapping shared by the bus ---

NTSTATUS NtStatusFromUsbd(USBD_STATUS status) {
  switch (status) {
    case USBD_STATUS_SUCCESS:
      return STATUS_SUCCESS;
    case USBD_STATUS_DEVICE_GONE:
      return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_CANCELED:
      return STATUS_CANCELLED;
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
      return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_INSUFFICIENT_RESOURCES:
      return STATUS_INSUFFICIENT_RESOURCES;
    case USBD_STATUS_NOT_SUPPORTED:
      return STATUS_NOT_SUPPORTED;
    case USBD_STATUS_BUFFER_TOO_SMALL:
      return STATUS_BUFFER_TOO_SMALL;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

PVOID UrbBuffer(PVOID buffer, PMDL mdl) {
  if (buffer != nullptr) {
    return buffer;
  }
  return mdl != nullptr ? MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority) : nullptr;
}

// --- the bus object ---

uint64_t UsbBus::Impl::NowNs() const { return static_cast<uint64_t>(kernel->Clock().Now().count()); }

void UsbBus::Impl::CompleteAll(std::vector<Completion>& completions) {
  for (const Completion& completion : completions) {
    if (ntemu::TraceOn(ntemu::TraceChannel::Usb)) [[unlikely]]
      TraceUrbCompleted(completion.irp);
    IoCompleteRequest(completion.irp, IO_NO_INCREMENT);
  }
  completions.clear();
}

uint8_t UsbBus::Impl::TakeAddress() {
  for (uint8_t address = 1; address <= kMaxAddress; ++address) {
    if (!addressInUse[address]) {
      addressInUse[address] = true;
      return address;
    }
  }
  return 0;
}

void UsbBus::Impl::FreeAddress(uint8_t address) {
  if (address != 0 && address <= kMaxAddress) {
    addressInUse[address] = false;
  }
}

AttachedDevice* UsbBus::Impl::FindDevice(PDEVICE_OBJECT pdo) {
  for (auto& device : devices) {
    if (device->pdo == pdo) {
      return device.get();
    }
  }
  return nullptr;
}

void UsbBus::Impl::DeleteDevice(AttachedDevice& device) {
  PDEVICE_OBJECT pdo = device.pdo;
  {
    std::lock_guard<std::mutex> guard(lock);
    devices.erase(
        std::remove_if(devices.begin(), devices.end(), [&](const auto& entry) { return entry.get() == &device; }),
        devices.end());
  }
  IoDeleteDevice(pdo);
}

UsbBus::UsbBus(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<UsbBus> UsbBus::Create(ntemu::Kernel& kernel, NTSTATUS* status) {
  auto impl = std::make_unique<Impl>();
  impl->kernel = &kernel;
  g_loadingBus = impl.get();
  NTSTATUS loaded = STATUS_UNSUCCESSFUL;
  PDRIVER_OBJECT driver = kernel.LoadDriver(u"RuvoUsbHub", BusDriverEntry, &loaded);
  g_loadingBus = nullptr;
  if (status != nullptr) {
    *status = loaded;
  }
  if (driver == nullptr) {
    return nullptr;
  }
  impl->StartSchedule();
  return std::unique_ptr<UsbBus>(new UsbBus(std::move(impl)));
}

std::unique_ptr<UsbBus> UsbBus::CreateOnRootBus(ntemu::Kernel& kernel, NTSTATUS* status) {
  auto impl = std::make_unique<Impl>();
  impl->kernel = &kernel;
  impl->StartSchedule();
  g_loadingBus = impl.get();
  ntemu::pnp::RegisterBuiltinDriver("RuvoUsbHub", BusPnpDriverEntry);
  ntemu::pnp::InstallDriverPackage({u"RuvoUsbHub", "RuvoUsbHub", {kHostControllerId}, GUID_USB_HOST_CONTROLLER_CLASS});
  impl->rootInstance = ntemu::pnp::PlugRootDevice(kHostControllerId);
  ntemu::pnp::WaitUntilSettled();
  ntemu::pnp::DeviceInfo info{};
  const bool started = ntemu::pnp::FindDevice(impl->rootInstance, &info) &&
                       info.state == ntemu::pnp::DeviceState::Started && impl->rootHub != nullptr;
  if (status != nullptr) {
    *status = started ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
  }
  if (!started) {
    ntemu::pnp::UnplugRootDevice(impl->rootInstance);
    ntemu::pnp::WaitUntilSettled();
    impl->StopSchedule();
    g_loadingBus = nullptr;
    return nullptr;
  }
  return std::unique_ptr<UsbBus>(new UsbBus(std::move(impl)));
}

UsbBus::~UsbBus() {
  if (!impl_->rootInstance.empty()) {
    // PnP removes the attached devices (their drivers first), then the root hub, and unloads
    // the bus driver when its last device object is gone.
    ntemu::pnp::UnplugRootDevice(impl_->rootInstance);
    ntemu::pnp::WaitUntilSettled();
    impl_->StopSchedule();
    StopCapture();
    g_loadingBus = nullptr;
    return;
  }
  impl_->StopSchedule();
  std::vector<Completion> ended;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    for (auto& device : impl_->devices) {
      impl_->EndDeviceRequests(*device, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE,
                               ended);
    }
    for (auto& completion : impl_->held) {
      ended.push_back(completion);
    }
    impl_->held.clear();
  }
  ntemu::RunAtDispatchLevel([&] { Impl::CompleteAll(ended); });
  while (!impl_->devices.empty()) {
    impl_->DeleteDevice(*impl_->devices.back());
  }
  IoDeleteDevice(impl_->rootHub);
  StopCapture();
  impl_->kernel->UnloadDriver(impl_->driver);
}

PDRIVER_OBJECT UsbBus::Driver() const { return impl_->driver; }
PDEVICE_OBJECT UsbBus::RootHub() const { return impl_->rootHub; }

PDEVICE_OBJECT UsbBus::AttachFunction(std::unique_ptr<UsbFunction> function) {
  auto device = std::make_unique<AttachedDevice>();
  device->model = std::move(function);
  std::vector<Completion> none;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->CatchUp();
    device->port = impl_->nextPort++;
    device->address = impl_->TakeAddress();
    if (device->address == 0) {
      return nullptr;  // every address of the bus is in use
    }
    AttachedDevice& d = *device;
    // Enumeration as a hub does it: the device descriptor at address 0, then the address,
    // then the whole configuration and the strings that name the device.
    std::vector<uint8_t> buffer(512);
    ULONG length = 18;
    const uint8_t address = d.address;
    d.address = 0;
    if (impl_->ControlTransfer(d, {0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0100, 0, 18}, buffer.data(), &length) !=
            USBD_STATUS_SUCCESS ||
        length != 18) {
      impl_->FreeAddress(address);
      return nullptr;
    }
    d.deviceDescriptor.assign(buffer.begin(), buffer.begin() + 18);
    ULONG none0 = 0;
    if (impl_->ControlTransfer(d, {0x00, USB_REQUEST_SET_ADDRESS, address, 0, 0}, nullptr, &none0) !=
        USBD_STATUS_SUCCESS) {
      impl_->FreeAddress(address);
      return nullptr;
    }
    d.address = address;
    length = 9;
    if (impl_->ControlTransfer(d, {0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0200, 0, 9}, buffer.data(), &length) !=
            USBD_STATUS_SUCCESS ||
        length != 9) {
      impl_->FreeAddress(address);
      return nullptr;
    }
    const uint16_t total = static_cast<uint16_t>(buffer[2] | buffer[3] << 8);
    buffer.resize(std::max<size_t>(total, 9));
    length = total;
    if (impl_->ControlTransfer(d, {0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0200, 0, total}, buffer.data(), &length) !=
            USBD_STATUS_SUCCESS ||
        length != total) {
      impl_->FreeAddress(address);
      return nullptr;
    }
    d.configDescriptor.assign(buffer.begin(), buffer.begin() + total);
    auto readString = [&](uint8_t index) {
      std::vector<uint8_t> text(255);
      ULONG got = 255;
      if (index == 0 || impl_->ControlTransfer(
                            d, {0x80, USB_REQUEST_GET_DESCRIPTOR, static_cast<uint16_t>(0x0300 | index), 0x0409, 255},
                            text.data(), &got) != USBD_STATUS_SUCCESS) {
        return std::u16string();
      }
      text.resize(got);
      return StringFromDescriptor(text);
    };
    d.product = readString(d.deviceDescriptor[15]);
    d.serial = readString(d.deviceDescriptor[16]);
  }

  PDEVICE_OBJECT pdo = nullptr;
  if (!NT_SUCCESS(IoCreateDevice(impl_->driver, sizeof(BusDeviceExtension), nullptr, FILE_DEVICE_USB,
                                 FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo))) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->FreeAddress(device->address);
    return nullptr;
  }
  *ExtensionOf(pdo) = BusDeviceExtension{DeviceKind::Pdo, impl_.get(), device.get()};
  pdo->Flags |= DO_POWER_PAGABLE;
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  device->pdo = pdo;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->devices.push_back(std::move(device));
  }
  impl_->InvalidateBusRelations();
  return pdo;
}

void UsbBus::Detach(PDEVICE_OBJECT pdo) {
  std::vector<Completion> ended;
  bool deleteNow = false;
  AttachedDevice* device = nullptr;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    device = impl_->FindDevice(pdo);
    if (device == nullptr || !device->present) {
      return;
    }
    impl_->CatchUp();
    device->present = false;
    // The device is off the wire: its address serves the next device plugged in.
    impl_->FreeAddress(device->address);
    impl_->EndDeviceRequests(*device, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE,
                             ended);
    device->interfaces.clear();
    device->configValue = 0;
    deleteNow = device->removed;
  }
  ntemu::RunAtDispatchLevel([&] { Impl::CompleteAll(ended); });
  if (deleteNow) {
    impl_->DeleteDevice(*device);
  }
  impl_->InvalidateBusRelations();
}

bool UsbBus::StartCapture(const std::filesystem::path& file, std::string* error) {
  auto capture = UsbCapture::Create(file, error);
  if (!capture) {
    return false;
  }
  std::lock_guard<std::mutex> guard(impl_->captureLock);
  impl_->capture = std::move(capture);
  return true;
}

void UsbBus::StopCapture() {
  std::lock_guard<std::mutex> guard(impl_->captureLock);
  if (impl_->capture) {
    impl_->capture->Flush();
  }
  impl_->capture.reset();
}

void UsbBus::SetControlFault(ControlFault fault) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->controlFault = std::move(fault);
}

void UsbBus::SetPacketFault(PacketFault fault) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->packetFault = std::move(fault);
}

void UsbBus::InjectLateClock(uint32_t microframes) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->CatchUp();
  impl_->holdUntil = impl_->lastProcessed + microframes;
}

BusCounters UsbBus::Counters() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  BusCounters counters = impl_->counters;
  counters.isoOutstanding = impl_->held.size();
  for (const auto& device : impl_->devices) {
    for (const auto& [number, interface] : device->interfaces) {
      for (const auto& pipe : interface->pipes) {
        counters.isoOutstanding += pipe->queue.size();
      }
    }
  }
  return counters;
}

EndpointCounters UsbBus::Endpoint(PDEVICE_OBJECT pdo, uint8_t endpoint) const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  const AttachedDevice* device = impl_->FindDevice(pdo);
  if (device == nullptr) {
    return {};
  }
  const auto found = device->endpointCounters.find(endpoint);
  return found != device->endpointCounters.end() ? found->second : EndpointCounters{};
}

uint64_t UsbBus::NextMicroframe() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->FirstFreeFrame();
}

}  // namespace ruvo::usb
