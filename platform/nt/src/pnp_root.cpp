// The root bus: the PnP manager's own driver. Its root device reports the root-enumerated devices
// that the host plugs in, and it answers for those devices as any bus driver answers for its
// children (IDs, capabilities, removal of a device that is gone).
#include <cstring>

#include "pnp_internal.h"

namespace ntemu::detail {
namespace {

constexpr ULONG kRootTag = RUVO_POOL_TAG('P', 'n', 'p', 'R');

struct RootExtension {
  BOOLEAN isRoot;
  BOOLEAN present;
  WCHAR hardwareId[200];
  WCHAR instanceId[40];
};

std::mutex g_lock;
PDRIVER_OBJECT g_driver = nullptr;
PDEVICE_OBJECT g_root = nullptr;
std::vector<PDEVICE_OBJECT> g_devices;  // root-enumerated, in plug order

RootExtension* Ext(PDEVICE_OBJECT device) { return static_cast<RootExtension*>(device->DeviceExtension); }

PWCHAR CopyId(const WCHAR* text, bool multi) {
  const size_t chars = std::char_traits<char16_t>::length(text);
  const size_t bytes = (chars + (multi ? 2 : 1)) * sizeof(WCHAR);
  auto* copy = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, bytes, kRootTag));
  if (copy != nullptr) {
    std::memset(copy, 0, bytes);
    std::memcpy(copy, text, chars * sizeof(WCHAR));
  }
  return copy;
}

NTSTATUS Complete(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS RootRelations(PIRP irp) {
  std::vector<PDEVICE_OBJECT> present;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    for (PDEVICE_OBJECT device : g_devices) {
      if (Ext(device)->present)
        present.push_back(device);
    }
  }
  const size_t bytes = sizeof(DEVICE_RELATIONS) + present.size() * sizeof(PDEVICE_OBJECT);
  auto* relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, bytes, kRootTag));
  if (relations == nullptr)
    return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
  relations->Count = static_cast<ULONG>(present.size());
  for (size_t k = 0; k < present.size(); ++k) {
    ObReferenceObject(present[k]);
    relations->Objects[k] = present[k];
  }
  irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
  return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DevicePnp(PDEVICE_OBJECT device, PIRP irp, PIO_STACK_LOCATION stack) {
  RootExtension* ext = Ext(device);
  switch (stack->MinorFunction) {
    case IRP_MN_QUERY_ID: {
      PWCHAR id = nullptr;
      switch (stack->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
          id = CopyId(ext->hardwareId, false);
          break;
        case BusQueryHardwareIDs:
          id = CopyId(ext->hardwareId, true);
          break;
        case BusQueryInstanceID:
          id = CopyId(ext->instanceId, false);
          break;
        default:
          return Complete(irp, irp->IoStatus.Status);
      }
      if (id == nullptr)
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
      irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(id);
      return Complete(irp, STATUS_SUCCESS);
    }
    case IRP_MN_QUERY_CAPABILITIES: {
      PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
      caps->SurpriseRemovalOK = 1;
      caps->UniqueID = 0;
      caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
      for (int s = PowerSystemSleeping1; s < POWER_SYSTEM_MAXIMUM; ++s)
        caps->DeviceState[s] = PowerDeviceD3;
      caps->SystemWake = PowerSystemUnspecified;
      caps->DeviceWake = PowerDeviceUnspecified;
      return Complete(irp, STATUS_SUCCESS);
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
        auto* relations =
            static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kRootTag));
        if (relations == nullptr)
          return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
        ObReferenceObject(device);
        relations->Count = 1;
        relations->Objects[0] = device;
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
        return Complete(irp, STATUS_SUCCESS);
      }
      return Complete(irp, irp->IoStatus.Status);
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      return Complete(irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE: {
      // A device that is gone from the bus is deleted; one still plugged in stays for a restart.
      if (!ext->present) {
        {
          std::lock_guard<std::mutex> guard(g_lock);
          std::erase(g_devices, device);
        }
        Complete(irp, STATUS_SUCCESS);
        IoDeleteDevice(device);
        return STATUS_SUCCESS;
      }
      return Complete(irp, STATUS_SUCCESS);
    }
    default:
      return Complete(irp, irp->IoStatus.Status);
  }
}

NTSTATUS RootPnp(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (Ext(device)->isRoot) {
    if (stack->MinorFunction == IRP_MN_QUERY_DEVICE_RELATIONS &&
        stack->Parameters.QueryDeviceRelations.Type == BusRelations) {
      return RootRelations(irp);
    }
    return Complete(irp, irp->IoStatus.Status);
  }
  return DevicePnp(device, irp, stack);
}

NTSTATUS RootPower(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  PoStartNextPowerIrp(irp);
  if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER) {
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState) {
      PoSetPowerState(device, DevicePowerState, stack->Parameters.Power.State);
    }
    return Complete(irp, STATUS_SUCCESS);
  }
  return Complete(irp, irp->IoStatus.Status);
}

PDEVICE_OBJECT NewRootDevice(bool isRoot) {
  PDEVICE_OBJECT device = nullptr;
  IoCreateDevice(g_driver, sizeof(RootExtension), nullptr, FILE_DEVICE_BUS_EXTENDER,
                 FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &device);
  std::memset(device->DeviceExtension, 0, sizeof(RootExtension));
  Ext(device)->isRoot = isRoot ? TRUE : FALSE;
  Ext(device)->present = TRUE;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return device;
}

void CopyText(WCHAR* destination, size_t capacity, const std::u16string& text) {
  const size_t chars = std::min(text.size(), capacity - 1);
  std::memcpy(destination, text.data(), chars * sizeof(WCHAR));
  destination[chars] = 0;
}

}  // namespace

PDEVICE_OBJECT CreateRootBus() {
  g_driver = NewDriverObject(u"PnpManager");
  g_driver->MajorFunction[IRP_MJ_PNP] = RootPnp;
  g_driver->MajorFunction[IRP_MJ_POWER] = RootPower;
  g_root = NewRootDevice(true);
  return g_root;
}

void DestroyRootBus() {
  std::vector<PDEVICE_OBJECT> left;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    left.swap(g_devices);
  }
  for (PDEVICE_OBJECT device : left)
    IoDeleteDevice(device);
  if (g_root != nullptr)
    IoDeleteDevice(g_root);
  g_root = nullptr;
  if (g_driver != nullptr)
    FreeDriverObject(g_driver);
  g_driver = nullptr;
}

PDEVICE_OBJECT AddRootEnumeratedDevice(const std::u16string& hardwareId, const std::u16string& instanceId) {
  PDEVICE_OBJECT device = NewRootDevice(false);
  CopyText(Ext(device)->hardwareId, std::size(Ext(device)->hardwareId), hardwareId);
  CopyText(Ext(device)->instanceId, std::size(Ext(device)->instanceId), instanceId);
  std::lock_guard<std::mutex> guard(g_lock);
  g_devices.push_back(device);
  return device;
}

bool MarkRootDeviceMissing(const std::u16string& instancePath) {
  std::lock_guard<std::mutex> guard(g_lock);
  for (PDEVICE_OBJECT device : g_devices) {
    const std::u16string path = std::u16string(Ext(device)->hardwareId) + u"\\" + Ext(device)->instanceId;
    if (Upcase(path) == Upcase(instancePath) && Ext(device)->present) {
      Ext(device)->present = FALSE;
      return true;
    }
  }
  return false;
}

}  // namespace ntemu::detail
