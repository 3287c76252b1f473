// The framework loader and the little of the framework a miniport binds to. A bind hands the
// driver the function table and its globals; the framework driver object and the miniport devices
// are allocated from the driver's pool with its pool tag, as KMDF charges its objects to its
// client, so that a device never deleted shows in the unload check under that tag. The verifier
// stops where KMDF would break: an unbind that is not of a bind, a device still alive at unbind,
// deleting an object that is not alive or the driver object itself.
#include <map>
#include <mutex>
#include <string>

#include "ntemu/verifier.h"
#include "wdf.h"

struct _WDF_COMPONENT_GLOBALS {
  WDF_DRIVER_GLOBALS driverGlobals;  // first: the bind hands this out as the driver's globals
  PDRIVER_OBJECT driverObject;
};

namespace {

constexpr ULONG kFrameworkVersionMajor = 1;
constexpr ULONG kFrameworkVersionMinor = 15;

enum class ObjectKind { Driver, Device };

struct FrameworkObject {
  ObjectKind kind;
  PWDF_COMPONENT_GLOBALS owner;
  PDEVICE_OBJECT deviceObject;  // a device's
  ULONG poolTag;
};

std::mutex g_lock;
std::map<PWDF_COMPONENT_GLOBALS, PDRIVER_OBJECT> g_bindings;
std::map<PVOID, FrameworkObject> g_objects;  // key: the handle (the object's pool block)

PWDF_COMPONENT_GLOBALS Binding(PWDF_DRIVER_GLOBALS globals) {
  auto* component = reinterpret_cast<PWDF_COMPONENT_GLOBALS>(globals);
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_bindings.count(component) == 0)
    ntemu::VerifierFail("KMDF called with driver globals of no bind", ntemu::VerifierAddressText(globals));
  return component;
}

bool SameText(PCWSTR a, const char16_t* b) {
  if (a == nullptr)
    return false;
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

// The object's memory: a block of the client driver's pool with its tag.
PVOID NewObject(ObjectKind kind, PWDF_COMPONENT_GLOBALS owner, PDEVICE_OBJECT device) {
  const ULONG tag = owner->driverGlobals.DriverTag;
  PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, 64, tag);
  if (block == nullptr)
    return nullptr;
  RtlZeroMemory(block, 64);
  std::lock_guard<std::mutex> guard(g_lock);
  g_objects[block] = FrameworkObject{kind, owner, device, tag};
  return block;
}

void FreeObject(PVOID block, ULONG tag) { ExFreePoolWithTag(block, tag); }

NTSTATUS DriverCreate(PWDF_DRIVER_GLOBALS DriverGlobals, PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                      PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig, WDFDRIVER* Driver) {
  UNREFERENCED_PARAMETER(RegistryPath);
  PWDF_COMPONENT_GLOBALS owner = Binding(DriverGlobals);
  if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    ntemu::VerifierFail("WdfDriverCreate above PASSIVE_LEVEL", "IRQL " + std::to_string(KeGetCurrentIrql()));
  if (DriverObject != owner->driverObject || DriverConfig == nullptr || DriverConfig->Size != sizeof(WDF_DRIVER_CONFIG))
    return STATUS_INVALID_PARAMETER;
  // Only the miniport binding is offered: the framework keeps out of the dispatch table and calls
  // nothing back.
  if (DriverAttributes != nullptr || DriverConfig->EvtDriverDeviceAdd != nullptr ||
      DriverConfig->EvtDriverUnload != nullptr ||
      (DriverConfig->DriverInitFlags & WdfDriverInitNoDispatchOverride) == 0)
    return STATUS_NOT_SUPPORTED;
  if (DriverGlobals->Driver != nullptr)
    return STATUS_OBJECT_NAME_COLLISION;
  if (DriverConfig->DriverPoolTag != 0)
    DriverGlobals->DriverTag = DriverConfig->DriverPoolTag;
  PVOID object = NewObject(ObjectKind::Driver, owner, nullptr);
  if (object == nullptr)
    return STATUS_INSUFFICIENT_RESOURCES;
  DriverGlobals->Driver = static_cast<WDFDRIVER>(object);
  DriverGlobals->DriverFlags = DriverConfig->DriverInitFlags;
  if (Driver != nullptr)
    *Driver = DriverGlobals->Driver;
  return STATUS_SUCCESS;
}

NTSTATUS DeviceMiniportCreate(PWDF_DRIVER_GLOBALS DriverGlobals, WDFDRIVER Driver, PWDF_OBJECT_ATTRIBUTES Attributes,
                              PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT AttachedDeviceObject, PDEVICE_OBJECT Pdo,
                              WDFDEVICE* Device) {
  UNREFERENCED_PARAMETER(AttachedDeviceObject);
  UNREFERENCED_PARAMETER(Pdo);
  PWDF_COMPONENT_GLOBALS owner = Binding(DriverGlobals);
  if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    ntemu::VerifierFail("WdfDeviceMiniportCreate above PASSIVE_LEVEL", "IRQL " + std::to_string(KeGetCurrentIrql()));
  if (Device == nullptr || DeviceObject == nullptr || Driver == nullptr || Driver != DriverGlobals->Driver)
    return STATUS_INVALID_PARAMETER;
  if (Attributes != nullptr)
    return STATUS_NOT_SUPPORTED;
  if (DeviceObject->DriverObject != owner->driverObject)
    return STATUS_INVALID_DEVICE_REQUEST;  // a framework device of another driver's device object
  PVOID object = NewObject(ObjectKind::Device, owner, DeviceObject);
  if (object == nullptr)
    return STATUS_INSUFFICIENT_RESOURCES;
  *Device = static_cast<WDFDEVICE>(object);
  return STATUS_SUCCESS;
}

VOID ObjectDelete(PWDF_DRIVER_GLOBALS DriverGlobals, WDFOBJECT Object) {
  PWDF_COMPONENT_GLOBALS owner = Binding(DriverGlobals);
  if (KeGetCurrentIrql() > DISPATCH_LEVEL)
    ntemu::VerifierFail("WdfObjectDelete above DISPATCH_LEVEL", "IRQL " + std::to_string(KeGetCurrentIrql()));
  ULONG tag = 0;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_objects.find(Object);
    if (it == g_objects.end() || it->second.owner != owner)
      ntemu::VerifierFail("WdfObjectDelete of an object that does not exist", ntemu::VerifierAddressText(Object));
    if (it->second.kind == ObjectKind::Driver)
      ntemu::VerifierFail("WdfObjectDelete of the framework driver object", ntemu::VerifierAddressText(Object));
    tag = it->second.poolTag;
    g_objects.erase(it);
  }
  FreeObject(Object, tag);
}

const WDFFUNC g_functions[WdfFunctionTableNumEntries] = {
    __builtin_bit_cast(WDFFUNC, DeviceMiniportCreate),
    __builtin_bit_cast(WDFFUNC, DriverCreate),
    __builtin_bit_cast(WDFFUNC, ObjectDelete),
};

}  // namespace

extern "C" {

NTSTATUS WdfVersionBind(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath, PWDF_BIND_INFO BindInfo,
                        PWDF_COMPONENT_GLOBALS* ComponentGlobals) {
  UNREFERENCED_PARAMETER(RegistryPath);
  if (DriverObject == nullptr || BindInfo == nullptr || ComponentGlobals == nullptr ||
      BindInfo->Size != sizeof(WDF_BIND_INFO) || BindInfo->FuncTable == nullptr)
    return STATUS_INVALID_PARAMETER;
  if (!SameText(BindInfo->Component, u"KmdfLibrary"))
    return STATUS_OBJECT_NAME_NOT_FOUND;  // no library of that class is installed
  if (BindInfo->Version.Major != kFrameworkVersionMajor || BindInfo->Version.Minor > kFrameworkVersionMinor ||
      BindInfo->FuncCount > WdfFunctionTableNumEntries)
    return STATUS_OBJECT_TYPE_MISMATCH;  // built for a newer framework than the one installed
  auto* component = new _WDF_COMPONENT_GLOBALS{};
  component->driverObject = DriverObject;
  component->driverGlobals.DriverTag = RUVO_POOL_TAG('F', 'x', 'D', 'r');
  {
    std::lock_guard<std::mutex> guard(g_lock);
    for (const auto& [globals, driver] : g_bindings) {
      if (driver == DriverObject)
        ntemu::VerifierFail("WdfVersionBind of a driver that is bound", ntemu::VerifierAddressText(DriverObject));
    }
    g_bindings[component] = DriverObject;
  }
  *reinterpret_cast<const WDFFUNC**>(static_cast<void*>(BindInfo->FuncTable)) = g_functions;
  *ComponentGlobals = component;
  return STATUS_SUCCESS;
}

NTSTATUS WdfVersionUnbind(PUNICODE_STRING RegistryPath, PWDF_BIND_INFO BindInfo,
                          PWDF_COMPONENT_GLOBALS ComponentGlobals) {
  UNREFERENCED_PARAMETER(RegistryPath);
  UNREFERENCED_PARAMETER(BindInfo);
  PVOID driverObject = nullptr;
  ULONG driverTag = 0;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_bindings.erase(ComponentGlobals) == 0)
      ntemu::VerifierFail("WdfVersionUnbind of a binding that does not exist",
                          ntemu::VerifierAddressText(ComponentGlobals));
    for (auto it = g_objects.begin(); it != g_objects.end();) {
      if (it->second.owner != ComponentGlobals) {
        ++it;
        continue;
      }
      if (it->second.kind == ObjectKind::Device) {
        ntemu::VerifierFail("framework device still alive when its driver unbinds",
                            "WDFDEVICE " + ntemu::VerifierAddressText(it->first) + " of device object " +
                                ntemu::VerifierAddressText(it->second.deviceObject));
      }
      driverObject = it->first;
      driverTag = it->second.poolTag;
      it = g_objects.erase(it);
    }
  }
  if (driverObject != nullptr)
    FreeObject(driverObject, driverTag);
  delete ComponentGlobals;
  return STATUS_SUCCESS;
}

}  // extern "C"
