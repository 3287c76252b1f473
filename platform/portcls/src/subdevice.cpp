// Subdevices and physical connections. A subdevice is an initialised port registered under a
// name: the port class registers a device interface for each of its categories on the physical
// device object, with the name as reference string, and enables it; clients open the filter
// through any of them. A physical connection wires a bridge pin of one subdevice to one of
// another, which KSPROPERTY_PIN_PHYSICALCONNECTION reports from both ends.
#include "internal.h"

namespace pcemu {

namespace {

UNICODE_STRING CountedString(std::u16string& text) {
  const auto bytes = static_cast<USHORT>(text.size() * sizeof(WCHAR));
  return UNICODE_STRING{bytes, bytes, text.data()};
}

// Interface state changes reach listeners on this thread, which may open the filter: they are made
// without the device lock held.
void SetLinks(std::vector<std::u16string> links, bool enable) {
  for (auto& link : links) {
    UNICODE_STRING linkString = CountedString(link);
    IoSetDeviceInterfaceState(&linkString, enable ? TRUE : FALSE);
  }
}

// Marks the subdevice's interfaces disabled and answers the links to disable (with the lock held).
std::vector<std::u16string> TakeEnabledLinks(Subdevice& subdevice) {
  if (!subdevice.enabled)
    return {};
  subdevice.enabled = false;
  return subdevice.links;
}

NTSTATUS RegisterInterfaces(Device& device, Subdevice& subdevice, const std::vector<GUID>& categories) {
  std::u16string reference = subdevice.name;
  UNICODE_STRING referenceString = CountedString(reference);
  for (const GUID& category : categories) {
    UNICODE_STRING link{};
    const NTSTATUS status = IoRegisterDeviceInterface(device.pdo, &category, &referenceString, &link);
    if (!NT_SUCCESS(status))
      return status;
    subdevice.links.emplace_back(link.Buffer, link.Length / sizeof(WCHAR));
    RtlFreeUnicodeString(&link);
  }
  return STATUS_SUCCESS;
}

bool InvolvesPort(const PhysicalConnection& c, const Port* port) { return c.from == port || c.to == port; }

// Takes a subdevice out of the device's list; the caller releases its port.
Port* Unlist(Device& device, const Port* port) {
  std::vector<std::u16string> links;
  Port* listed = nullptr;
  {
    std::lock_guard<std::mutex> guard(device.lock);
    for (auto it = device.subdevices.begin(); it != device.subdevices.end(); ++it) {
      if (it->port != port)
        continue;
      links = TakeEnabledLinks(*it);
      listed = it->port;
      device.subdevices.erase(it);
      std::erase_if(device.connections, [port](const PhysicalConnection& c) { return InvolvesPort(c, port); });
      break;
    }
  }
  SetLinks(std::move(links), false);
  return listed;
}

}  // namespace

const Subdevice* FindSubdevice(Device& device, const Port* port) {
  for (const auto& subdevice : device.subdevices) {
    if (subdevice.port == port)
      return &subdevice;
  }
  return nullptr;
}

std::u16string SubdeviceLink(const Subdevice& subdevice) {
  return subdevice.links.empty() ? std::u16string() : subdevice.links.front();
}

void DisableSubdevices(Device& device) {
  std::vector<std::u16string> links;
  {
    std::lock_guard<std::mutex> guard(device.lock);
    for (auto& subdevice : device.subdevices) {
      auto taken = TakeEnabledLinks(subdevice);
      links.insert(links.end(), taken.begin(), taken.end());
    }
  }
  SetLinks(std::move(links), false);
}

void UnregisterAllSubdevices(Device& device) {
  DisableSubdevices(device);
  std::vector<Port*> released;
  {
    std::lock_guard<std::mutex> guard(device.lock);
    for (auto& subdevice : device.subdevices)
      released.push_back(subdevice.port);
    device.subdevices.clear();
    device.connections.clear();
  }
  for (Port* port : released) {
    port->DropMiniport();
    ReleasePort(port);
  }
}

STDMETHODIMP_(NTSTATUS) Port::UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) {
  PAGED_CODE();
  Device* device = DeviceOf(DeviceObject);
  Port* port = PortFromUnknown(Unknown);
  if (device == nullptr || port == nullptr) {
    if (port != nullptr)
      ReleasePort(port);
    return STATUS_INVALID_PARAMETER;
  }
  Port* listed = Unlist(*device, port);
  ReleasePort(port);
  if (listed == nullptr)
    return STATUS_NOT_FOUND;
  listed->DropMiniport();
  ReleasePort(listed);
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
Port::UnregisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin, PUNKNOWN ToUnknown,
                                   ULONG ToPin) {
  PAGED_CODE();
  Device* device = DeviceOf(DeviceObject);
  Port* from = PortFromUnknown(FromUnknown);
  Port* to = PortFromUnknown(ToUnknown);
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  if (device != nullptr && from != nullptr && to != nullptr) {
    std::lock_guard<std::mutex> guard(device->lock);
    const auto removed = std::erase_if(device->connections, [&](const PhysicalConnection& c) {
      return c.from == from && c.fromPin == FromPin && c.to == to && c.toPin == ToPin;
    });
    status = removed > 0 ? STATUS_SUCCESS : STATUS_NOT_FOUND;
  }
  if (from != nullptr)
    ReleasePort(from);
  if (to != nullptr)
    ReleasePort(to);
  return status;
}

// Connections to filters of other devices are not offered.
STDMETHODIMP_(NTSTATUS)
Port::UnregisterPhysicalConnectionToExternal(PDEVICE_OBJECT, PUNKNOWN, ULONG, PUNICODE_STRING, ULONG) {
  return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS)
Port::UnregisterPhysicalConnectionFromExternal(PDEVICE_OBJECT, PUNICODE_STRING, ULONG, PUNKNOWN, ULONG) {
  return STATUS_NOT_IMPLEMENTED;
}

}  // namespace pcemu

using namespace pcemu;

extern "C" {

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown) {
  PAGED_CODE();
  Device* device = DeviceOf(DeviceObject);
  if (device == nullptr || Name == nullptr || Name[0] == 0 || Unknown == nullptr)
    return STATUS_INVALID_PARAMETER;
  Port* port = PortFromUnknown(Unknown);
  if (port == nullptr)
    return STATUS_INVALID_PARAMETER;  // not a port of the port class
  if (!port->Initialized() || port->OwnerDevice() != device) {
    ReleasePort(port);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  Subdevice subdevice{Name, port, {}};
  {
    std::lock_guard<std::mutex> guard(device->lock);
    for (const auto& other : device->subdevices) {
      if (other.port == port || other.name == subdevice.name) {
        ReleasePort(port);
        return STATUS_OBJECT_NAME_COLLISION;
      }
    }
    if (device->maxObjects != 0 && device->subdevices.size() >= device->maxObjects) {
      ReleasePort(port);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  NTSTATUS status = RegisterInterfaces(*device, subdevice, port->InterfaceCategories());
  if (!NT_SUCCESS(status)) {
    ReleasePort(port);
    return status;
  }
  const std::string name = Utf8(subdevice.name);
  port->SetName(subdevice.name);
  std::vector<std::u16string> links = subdevice.links;
  subdevice.enabled = true;
  {
    std::lock_guard<std::mutex> guard(device->lock);
    device->subdevices.push_back(std::move(subdevice));  // keeps the reference PortFromUnknown took
  }
  SetLinks(std::move(links), true);
  Log("subdevice %s registered", name.c_str());
  return STATUS_SUCCESS;
}

NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                      PUNKNOWN ToUnknown, ULONG ToPin) {
  PAGED_CODE();
  Device* device = DeviceOf(DeviceObject);
  Port* from = PortFromUnknown(FromUnknown);
  Port* to = PortFromUnknown(ToUnknown);
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  if (device != nullptr && from != nullptr && to != nullptr && from->Initialized() && to->Initialized() &&
      FromPin < from->Filter().pins.size() && ToPin < to->Filter().pins.size()) {
    std::lock_guard<std::mutex> guard(device->lock);
    if (FindSubdevice(*device, from) == nullptr || FindSubdevice(*device, to) == nullptr) {
      status = STATUS_INVALID_DEVICE_REQUEST;  // both ends are registered subdevices of this device
    } else {
      device->connections.push_back({from, FromPin, to, ToPin});
      status = STATUS_SUCCESS;
    }
  }
  if (from != nullptr)
    ReleasePort(from);
  if (to != nullptr)
    ReleasePort(to);
  return status;
}

}  // extern "C"
