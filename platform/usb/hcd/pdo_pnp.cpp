// Plug and Play and power as a bus driver answers them: the root hub reports its attached PDOs
// as bus relations; each PDO reports its IDs, capabilities and itself as target relation, keeps
// its start and removal state, and completes everything else with the status it already has.
#include <cstdio>
#include <cstring>

#include "bus_internal.h"

namespace ruvo::usb {

namespace {

constexpr ULONG kIdTag = RUVO_POOL_TAG('R', 'u', 'I', 'd');
constexpr ULONG kRelationsTag = RUVO_POOL_TAG('R', 'u', 'R', 'l');

std::u16string Hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value & 0xFFFF);
  return std::u16string(text, text + 4);
}

std::u16string Hex2(unsigned value) {
  char text[4];
  std::snprintf(text, sizeof text, "%02X", value & 0xFF);
  return std::u16string(text, text + 2);
}

// A pool copy of `text` (its own terminators included) for the PnP manager, which frees it.
PWCHAR PoolString(const std::u16string& text) {
  auto* out = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, (text.size() + 1) * sizeof(WCHAR), kIdTag));
  if (out != nullptr) {
    std::memcpy(out, text.data(), text.size() * sizeof(WCHAR));
    out[text.size()] = 0;
  }
  return out;
}

// A list of strings, each ended by a null, the whole ended by one more.
std::u16string MultiString(std::initializer_list<std::u16string> items) {
  std::u16string text;
  for (const auto& item : items) {
    text += item;
    text.push_back(0);
  }
  return text;
}

struct DeviceIdentity {
  std::u16string vidPid;    // VID_xxxx&PID_xxxx
  std::u16string revision;  // REV_xxxx
  uint8_t cls = 0, subClass = 0, protocol = 0;
};

// Vendor, product and release from the device descriptor; the class from the first interface.
DeviceIdentity IdentityOf(const AttachedDevice& device) {
  const auto& d = device.deviceDescriptor;
  DeviceIdentity id;
  id.vidPid = u"VID_" + Hex4(d[8] | d[9] << 8) + u"&PID_" + Hex4(d[10] | d[11] << 8);
  id.revision = u"REV_" + Hex4(d[12] | d[13] << 8);
  const auto& c = device.configDescriptor;
  for (size_t at = 0; at + 2 <= c.size() && c[at] >= 2; at += c[at]) {
    if (c[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && c[at] >= 9 && at + 9 <= c.size()) {
      id.cls = c[at + 5];
      id.subClass = c[at + 6];
      id.protocol = c[at + 7];
      break;
    }
  }
  return id;
}

std::u16string IdText(const AttachedDevice& device, BUS_QUERY_ID_TYPE type) {
  const DeviceIdentity id = IdentityOf(device);
  const std::u16string cls = u"USB\\Class_" + Hex2(id.cls);
  const std::u16string sub = cls + u"&SubClass_" + Hex2(id.subClass);
  switch (type) {
    case BusQueryDeviceID:
      return u"USB\\" + id.vidPid;
    case BusQueryHardwareIDs:
      return MultiString({u"USB\\" + id.vidPid + u"&" + id.revision, u"USB\\" + id.vidPid});
    case BusQueryCompatibleIDs:
      return MultiString({sub + u"&Prot_" + Hex2(id.protocol), sub, cls});
    case BusQueryInstanceID: {
      if (!device.serial.empty()) {
        return device.serial;
      }
      char text[16];
      std::snprintf(text, sizeof text, "%u", device.port);
      return std::u16string(u"5&0&0&") + std::u16string(text, text + std::strlen(text));
    }
    case BusQueryDeviceSerialNumber:
      return device.serial;
    default:
      return {};
  }
}

NTSTATUS Finish(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

void FillCapabilities(const AttachedDevice& device, PDEVICE_CAPABILITIES caps) {
  caps->Removable = TRUE;
  caps->SurpriseRemovalOK = FALSE;
  caps->UniqueID = device.serial.empty() ? FALSE : TRUE;
  caps->LockSupported = FALSE;
  caps->EjectSupported = FALSE;
  caps->DeviceD1 = FALSE;
  caps->DeviceD2 = FALSE;
  caps->WakeFromD0 = FALSE;
  caps->WakeFromD3 = FALSE;
  caps->Address = device.port;
  caps->UINumber = device.port;
  caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
  for (int state = PowerSystemSleeping1; state < POWER_SYSTEM_MAXIMUM; ++state) {
    caps->DeviceState[state] = PowerDeviceD3;
  }
  caps->SystemWake = PowerSystemUnspecified;
  caps->DeviceWake = PowerDeviceUnspecified;
}

}  // namespace

// The PnP manager hears of a changed bus through the PDO under the root hub; a hub that stands
// alone (tests that send PnP requests by hand) only counts the change.
void UsbBus::Impl::InvalidateBusRelations() {
  {
    std::lock_guard<std::mutex> guard(lock);
    ++counters.relationsInvalidated;
  }
  PDEVICE_OBJECT lower = rootHub != nullptr ? rootHub->DeviceObjectExtension->AttachedTo : nullptr;
  if (lower != nullptr) {
    IoInvalidateDeviceRelations(lower, BusRelations);
  }
}

NTSTATUS UsbBus::Impl::PdoPnp(AttachedDevice& device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = irp->IoStatus.Status;
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      std::lock_guard<std::mutex> guard(lock);
      status = device.present ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED;
      device.started = device.present;
      break;
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_STOP_DEVICE: {
      std::lock_guard<std::mutex> guard(lock);
      device.started = false;
      status = STATUS_SUCCESS;
      break;
    }
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE: {
      // Whatever the function driver left in flight ends here; the device goes back to its
      // unconfigured state. A PDO whose device is gone is deleted at REMOVE.
      std::vector<Completion> ended;
      bool remove = stack->MinorFunction == IRP_MN_REMOVE_DEVICE;
      bool gone = false;
      {
        std::lock_guard<std::mutex> guard(lock);
        const USBD_STATUS usbd = device.present ? USBD_STATUS_CANCELED : USBD_STATUS_DEVICE_GONE;
        EndDeviceRequests(device, usbd, NtStatusFromUsbd(usbd),
                          usbd == USBD_STATUS_CANCELED ? USBD_STATUS_ISO_NOT_ACCESSED_BY_HW : USBD_STATUS_DEVICE_GONE,
                          ended);
        device.started = false;
        if (remove) {
          device.removed = true;
          if (device.present && device.configValue != 0) {
            ULONG none = 0;
            ControlTransfer(device, {0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0}, nullptr, &none);
          }
          device.interfaces.clear();
          device.configValue = 0;
        }
        gone = !device.present;
      }
      CompleteAll(ended);
      status = Finish(irp, STATUS_SUCCESS);
      if (remove && gone) {
        DeleteDevice(device);
      }
      return status;
    }
    case IRP_MN_QUERY_ID: {
      const std::u16string text = IdText(device, stack->Parameters.QueryId.IdType);
      if (!text.empty()) {
        PWCHAR id = PoolString(text);
        status = id != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(id);
      }
      break;
    }
    case IRP_MN_QUERY_DEVICE_TEXT: {
      std::u16string text;
      if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription) {
        text = device.product;
      } else if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextLocationInformation) {
        char location[32];
        std::snprintf(location, sizeof location, "Port_#%04u.Hub_#0001", device.port);
        text.assign(location, location + std::strlen(location));
      }
      if (!text.empty()) {
        PWCHAR out = PoolString(text);
        status = out != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(out);
      }
      break;
    }
    case IRP_MN_QUERY_CAPABILITIES: {
      PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
      if (caps == nullptr || caps->Version != 1 || caps->Size < sizeof(DEVICE_CAPABILITIES)) {
        status = STATUS_UNSUCCESSFUL;
      } else {
        FillCapabilities(device, caps);
        status = STATUS_SUCCESS;
      }
      break;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
        auto* relations =
            static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kRelationsTag));
        if (relations == nullptr) {
          status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
          relations->Count = 1;
          relations->Objects[0] = device.pdo;
          ObReferenceObject(device.pdo);
          irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
          status = STATUS_SUCCESS;
        }
      }
      break;
    default:
      break;
  }
  return Finish(irp, status);
}

NTSTATUS UsbBus::Impl::HubPnp(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = irp->IoStatus.Status;
  if (stack->MinorFunction == IRP_MN_START_DEVICE) {
    status = STATUS_SUCCESS;
  } else if (stack->MinorFunction == IRP_MN_QUERY_DEVICE_RELATIONS &&
             stack->Parameters.QueryDeviceRelations.Type == BusRelations) {
    std::vector<PDEVICE_OBJECT> present;
    {
      std::lock_guard<std::mutex> guard(lock);
      for (const auto& device : devices) {
        if (device->present) {
          present.push_back(device->pdo);
        }
      }
    }
    // Relations an upper driver already reported are kept in front of ours.
    auto* previous = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
    const ULONG before = previous != nullptr ? previous->Count : 0;
    const ULONG count = before + static_cast<ULONG>(present.size());
    const size_t bytes = sizeof(DEVICE_RELATIONS) + (count > 0 ? count - 1 : 0) * sizeof(PDEVICE_OBJECT);
    auto* relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, bytes, kRelationsTag));
    if (relations == nullptr) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      relations->Count = count;
      for (ULONG i = 0; i < before; ++i) {
        relations->Objects[i] = previous->Objects[i];
      }
      for (size_t i = 0; i < present.size(); ++i) {
        ObReferenceObject(present[i]);
        relations->Objects[before + i] = present[i];
      }
      if (previous != nullptr) {
        ExFreePool(previous);
      }
      irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
      status = STATUS_SUCCESS;
    }
  }
  PDEVICE_OBJECT lower = rootHub->DeviceObjectExtension->AttachedTo;
  if (lower == nullptr) {
    return Finish(irp, status);
  }
  if (stack->MinorFunction == IRP_MN_SURPRISE_REMOVAL || stack->MinorFunction == IRP_MN_REMOVE_DEVICE) {
    status = STATUS_SUCCESS;
  }
  irp->IoStatus.Status = status;
  IoSkipCurrentIrpStackLocation(irp);
  const NTSTATUS lowerStatus = IoCallDriver(lower, irp);
  if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE) {
    RemoveRootHub(lower);
  }
  return lowerStatus;
}

// The host controller goes: PnP has removed the attached devices' stacks already (children
// first); their physical device objects go with the hub, as a bus driver's children do.
void UsbBus::Impl::RemoveRootHub(PDEVICE_OBJECT lower) {
  std::vector<Completion> ended;
  {
    std::lock_guard<std::mutex> guard(lock);
    for (auto& device : devices) {
      device->present = false;
      EndDeviceRequests(*device, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, ended);
    }
  }
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  CompleteAll(ended);
  KeLowerIrql(old);
  while (!devices.empty()) {
    DeleteDevice(*devices.back());
  }
  PDEVICE_OBJECT hub = rootHub;
  rootHub = nullptr;
  IoDetachDevice(lower);
  IoDeleteDevice(hub);
}

// A hub suspends a device's port for D1 to D3 and resumes it for D0. While the port is suspended
// no packet moves: isochronous requests still queued fail (their unserved packets were never on
// the wire), and new requests, control requests included, fail at once.
void UsbBus::Impl::SetPortPower(AttachedDevice& device, DEVICE_POWER_STATE state) {
  std::vector<Completion> ended;
  {
    std::lock_guard<std::mutex> guard(lock);
    CatchUp();
    device.suspended = state != PowerDeviceD0;
    if (device.suspended) {
      EndDeviceRequests(device, USBD_STATUS_DEV_NOT_RESPONDING, NtStatusFromUsbd(USBD_STATUS_DEV_NOT_RESPONDING),
                        USBD_STATUS_ISO_NOT_ACCESSED_BY_HW, ended);
    }
  }
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  CompleteAll(ended);
  KeLowerIrql(old);
}

NTSTATUS UsbBus::Impl::Power(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PDEVICE_OBJECT lower = deviceObject == rootHub ? rootHub->DeviceObjectExtension->AttachedTo : nullptr;
  if (lower != nullptr) {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(lower, irp);
  }
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = irp->IoStatus.Status;
  switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
      if (stack->Parameters.Power.Type == DevicePowerState) {
        auto* extension = static_cast<BusDeviceExtension*>(deviceObject->DeviceExtension);
        if (extension->kind == DeviceKind::Pdo) {
          SetPortPower(*extension->device, stack->Parameters.Power.State.DeviceState);
        }
        PoSetPowerState(deviceObject, DevicePowerState, stack->Parameters.Power.State);
      }
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_QUERY_POWER:
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_WAIT_WAKE:
      status = STATUS_NOT_SUPPORTED;  // the bus offers no remote wake-up
      break;
    default:
      break;
  }
  PoStartNextPowerIrp(irp);
  return Finish(irp, status);
}

}  // namespace ruvo::usb
