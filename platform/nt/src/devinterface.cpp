// Device instances and device interfaces: which physical device objects stand for which device
// instances, their registry keys, and the interface instances registered on them. The registry
// (DeviceClasses) is where user-mode enumeration finds interfaces; the object namespace holds the
// symbolic links of the enabled ones, through which clients open the device.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "internal.h"
#include "ntemu/registry.h"
#include "pnp_internal.h"
#include "registry_internal.h"

using namespace ntemu::detail;

namespace {

struct Instance {
  std::u16string path;        // USB\VID_1A2B&PID_0C01\0001
  std::u16string deviceName;  // \Device\0000001a
};

struct Interface {
  GUID interfaceClass;
  std::u16string link;  // \??\USB#VID_1A2B&PID_0C01#0001#{guid}[\ref]
  std::u16string referenceString;
  PDEVICE_OBJECT pdo;
  bool enabled = false;
  bool held = false;  // enabled while its device's START runs: no link, no notice yet
  uint64_t enabledOrder = 0;
};

struct KernelSubscription {
  GUID interfaceClass;
  PDRIVER_OBJECT driver;
  PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callback;
  PVOID context;
};

std::mutex g_lock;
std::map<PDEVICE_OBJECT, Instance> g_instances;
std::vector<Interface> g_interfaces;
uint64_t g_enableCounter = 0;
std::set<PDEVICE_OBJECT> g_starting;  // devices whose START runs
std::map<uint64_t, ntemu::DeviceInterfaceListener> g_listeners;
std::map<uint64_t, KernelSubscription> g_kernelSubscriptions;  // key: the entry handed out
uint64_t g_nextSubscription = 1;

constexpr ULONG kStringTag = RUVO_POOL_TAG('I', 'o', 'D', 'i');

std::u16string Replace(std::u16string text, char16_t from, char16_t to) {
  std::replace(text.begin(), text.end(), from, to);
  return text;
}

bool SameText(const std::u16string& a, const std::u16string& b) { return Upcase(a) == Upcase(b); }

// The interface's key under DeviceClasses and the subkey of its reference string.
std::string InterfaceKeyPath(const GUID& cls, const std::u16string& instancePath) {
  const std::string guid = ntemu::GuidText(cls);
  return std::string(ntemu::kDeviceClassesRoot) + "\\" + guid + "\\##?#" + ToUtf8(Replace(instancePath, u'\\', u'#')) +
         "#" + guid;
}

std::string ReferenceKeyPath(const Interface& i, const std::u16string& instancePath) {
  return InterfaceKeyPath(i.interfaceClass, instancePath) + "\\#" + ToUtf8(i.referenceString);
}

// What a user-mode program sees: \\?\ instead of \??\.
std::string UserModeLink(const std::u16string& link) { return "\\\\?\\" + ToUtf8(link.substr(4)); }

void WriteLinked(const Interface& i, const std::u16string& instancePath, bool linked) {
  auto& store = ntemu::Registry();
  const std::string control = ReferenceKeyPath(i, instancePath) + "\\Control";
  store.CreateKey(control, true);
  const uint32_t value = linked ? 1 : 0;
  store.SetValue(control, "Linked", ruvo::registry::kDword, {static_cast<uint8_t>(value), 0, 0, 0});
}

// A string of `owner`'s pool, which it frees with RtlFreeUnicodeString.
NTSTATUS CopyToUnicodeString(const std::u16string& text, PUNICODE_STRING out, PDRIVER_OBJECT owner) {
  const size_t bytes = text.size() * sizeof(WCHAR);
  auto* buffer = static_cast<PWCH>(AllocateDriverPool(owner, true, bytes + sizeof(WCHAR), kStringTag));
  if (buffer == nullptr)
    return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(buffer, text.data(), bytes);
  buffer[text.size()] = 0;
  out->Buffer = buffer;
  out->Length = static_cast<USHORT>(bytes);
  out->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
  return STATUS_SUCCESS;
}

// Tells host listeners and kernel subscribers of one change. Called without g_lock held, so a
// listener may open the interface or change other interfaces.
void Announce(const GUID& cls, const std::u16string& link, bool arrival) {
  std::vector<ntemu::DeviceInterfaceListener> listeners;
  std::vector<KernelSubscription> subscribers;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    for (const auto& [id, listener] : g_listeners)
      listeners.push_back(listener);
    for (const auto& [entry, s] : g_kernelSubscriptions) {
      if (IsEqualGUID(s.interfaceClass, cls))
        subscribers.push_back(s);
    }
  }
  PnpLog("PNP: interface %s %s", arrival ? "arrival" : "removal", ToUtf8(link).c_str());
  for (const auto& listener : listeners)
    listener({arrival, cls, link});
  std::u16string linkCopy = link;
  UNICODE_STRING linkString{static_cast<USHORT>(linkCopy.size() * sizeof(WCHAR)),
                            static_cast<USHORT>(linkCopy.size() * sizeof(WCHAR)), linkCopy.data()};
  DEVICE_INTERFACE_CHANGE_NOTIFICATION notification{};
  notification.Version = 1;
  notification.Size = sizeof(notification);
  notification.Event = arrival ? GUID_DEVICE_INTERFACE_ARRIVAL : GUID_DEVICE_INTERFACE_REMOVAL;
  notification.InterfaceClassGuid = cls;
  notification.SymbolicLinkName = &linkString;
  for (const auto& s : subscribers) {
    DriverScope scope(s.driver);
    s.callback(&notification, s.context);
  }
}

Interface* FindInterface(const std::u16string& link) {
  for (auto& i : g_interfaces) {
    if (SameText(i.link, link))
      return &i;
  }
  return nullptr;
}

NTSTATUS ChangeState(const std::u16string& link, bool enable) {
  GUID cls{};
  {
    std::lock_guard<std::mutex> guard(g_lock);
    Interface* i = FindInterface(link);
    if (i == nullptr)
      return STATUS_OBJECT_NAME_NOT_FOUND;
    if (i->enabled == enable)
      return enable ? STATUS_OBJECT_NAME_EXISTS : STATUS_OBJECT_NAME_NOT_FOUND;
    if (g_starting.count(i->pdo) != 0 && (enable || i->held)) {
      i->enabled = enable;
      i->held = enable;
      return STATUS_SUCCESS;
    }
    const Instance& instance = g_instances.at(i->pdo);
    if (enable) {
      std::u16string target = instance.deviceName;
      if (!i->referenceString.empty())
        target += u"\\" + i->referenceString;
      const NTSTATUS status = ntemu::CreateSymbolicLink(i->link, target);
      if (!NT_SUCCESS(status))
        return status;
      i->enabledOrder = ++g_enableCounter;
    } else {
      ntemu::DeleteSymbolicLink(i->link);
    }
    i->enabled = enable;
    WriteLinked(*i, instance.path, enable);
    cls = i->interfaceClass;
  }
  Announce(cls, link, enable);
  return STATUS_SUCCESS;
}

}  // namespace

namespace ntemu::detail {

void HoldInterfaceArrivals(PDEVICE_OBJECT pdo) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_starting.insert(pdo);
}

void ReleaseInterfaceArrivals(PDEVICE_OBJECT pdo, bool started) {
  std::vector<std::u16string> arriving;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    g_starting.erase(pdo);
    for (auto& i : g_interfaces) {
      if (i.pdo != pdo || !i.held)
        continue;
      i.held = false;
      i.enabled = false;
      if (started)
        arriving.push_back(i.link);
    }
  }
  for (const auto& link : arriving)
    ChangeState(link, true);
}

void DeviceInterfacesShutdown() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_starting.clear();
  g_instances.clear();
  g_interfaces.clear();
  g_kernelSubscriptions.clear();
  g_listeners.clear();
}

}  // namespace ntemu::detail

namespace ntemu {

std::string GuidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

NTSTATUS SetDeviceInstance(PDEVICE_OBJECT pdo, const std::u16string& instancePath, const std::u16string& deviceName) {
  if (pdo == nullptr || instancePath.empty() || deviceName.empty())
    return STATUS_INVALID_PARAMETER;
  PDEVICE_OBJECT named = nullptr;
  std::u16string rest;
  if (!NT_SUCCESS(LookupDevice(deviceName, &named, &rest)) || named != pdo || !rest.empty()) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  ntemu::Registry().CreateKey(std::string(kEnumRoot) + "\\" + ToUtf8(instancePath));
  std::lock_guard<std::mutex> guard(g_lock);
  g_instances[pdo] = Instance{instancePath, deviceName};
  return STATUS_SUCCESS;
}

void ForgetDeviceInstance(PDEVICE_OBJECT pdo) {
  std::vector<std::u16string> enabled;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    for (const auto& i : g_interfaces) {
      if (i.pdo == pdo && i.enabled)
        enabled.push_back(i.link);
    }
  }
  for (const auto& link : enabled)
    ChangeState(link, false);
  std::lock_guard<std::mutex> guard(g_lock);
  g_interfaces.erase(
      std::remove_if(g_interfaces.begin(), g_interfaces.end(), [pdo](const Interface& i) { return i.pdo == pdo; }),
      g_interfaces.end());
  g_instances.erase(pdo);
}

std::optional<std::u16string> DeviceInstanceOf(PDEVICE_OBJECT pdo) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = g_instances.find(pdo);
  if (it == g_instances.end())
    return std::nullopt;
  return it->second.path;
}

uint64_t SubscribeDeviceInterfaces(DeviceInterfaceListener listener) {
  std::lock_guard<std::mutex> guard(g_lock);
  const uint64_t id = g_nextSubscription++;
  g_listeners.emplace(id, std::move(listener));
  return id;
}

void UnsubscribeDeviceInterfaces(uint64_t subscription) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_listeners.erase(subscription);
}

std::vector<std::u16string> EnabledDeviceInterfaces(const GUID& interfaceClass) {
  std::lock_guard<std::mutex> guard(g_lock);
  std::vector<const Interface*> found;
  for (const auto& i : g_interfaces) {
    if (i.enabled && !i.held && IsEqualGUID(i.interfaceClass, interfaceClass))
      found.push_back(&i);
  }
  std::sort(found.begin(), found.end(),
            [](const Interface* a, const Interface* b) { return a->enabledOrder < b->enabledOrder; });
  std::vector<std::u16string> links;
  for (const auto* i : found)
    links.push_back(i->link);
  return links;
}

}  // namespace ntemu

extern "C" {

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DevInstRegKey) {
  if (Thread().irql != PASSIVE_LEVEL) {
    VerifierFail("IoOpenDeviceRegistryKey above PASSIVE_LEVEL", "device " + AddressText(DeviceObject));
  }
  const auto instance = ntemu::DeviceInstanceOf(DeviceObject);
  if (!instance)
    return STATUS_INVALID_DEVICE_REQUEST;  // not a physical device object PnP knows
  const std::string enumKey = std::string(ntemu::kEnumRoot) + "\\" + ToUtf8(*instance);
  switch (DevInstKeyType) {
    case PLUGPLAY_REGKEY_DEVICE:
      return OpenRegistryPath(enumKey + "\\Device Parameters", DesiredAccess, true, DevInstRegKey);
    case PLUGPLAY_REGKEY_DRIVER: {
      const auto driver = ntemu::Registry().GetValue(enumKey, "Driver");
      if (!driver || driver->type != REG_SZ)
        return STATUS_OBJECT_NAME_NOT_FOUND;  // no driver installed
      return OpenRegistryPath(std::string(ntemu::kClassRoot) + "\\" + Utf8FromUtf16Data(driver->data), DesiredAccess,
                              true, DevInstRegKey);
    }
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName) {
  PDRIVER_OBJECT owner = RUVO_CALLING_DRIVER();
  if (Thread().irql != PASSIVE_LEVEL) {
    VerifierFail("IoRegisterDeviceInterface above PASSIVE_LEVEL", "device " + AddressText(PhysicalDeviceObject));
  }
  const auto instancePath = ntemu::DeviceInstanceOf(PhysicalDeviceObject);
  if (!instancePath)
    return STATUS_INVALID_DEVICE_REQUEST;
  const std::u16string reference = ReferenceString != nullptr ? FromUnicodeString(ReferenceString) : std::u16string();
  if (reference.find(u'\\') != std::u16string::npos || reference.find(u'/') != std::u16string::npos) {
    return STATUS_INVALID_PARAMETER;  // a reference string is one path component
  }
  std::u16string link =
      u"\\??\\" + Replace(*instancePath, u'\\', u'#') + u"#" + ToU16(ntemu::GuidText(*InterfaceClassGuid));
  if (!reference.empty())
    link += u"\\" + reference;

  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (FindInterface(link) == nullptr) {
      g_interfaces.push_back(Interface{*InterfaceClassGuid, link, reference, PhysicalDeviceObject});
    }
    const Interface& i = *FindInterface(link);
    auto& store = ntemu::Registry();
    const std::string interfaceKey = InterfaceKeyPath(i.interfaceClass, *instancePath);
    store.CreateKey(interfaceKey);
    store.SetValue(interfaceKey, "DeviceInstance", REG_SZ, Utf16DataFromUtf8(ToUtf8(*instancePath)));
    const std::string referenceKey = ReferenceKeyPath(i, *instancePath);
    store.CreateKey(referenceKey);
    store.SetValue(referenceKey, "SymbolicLink", REG_SZ, Utf16DataFromUtf8(UserModeLink(link)));
  }
  return CopyToUnicodeString(link, SymbolicLinkName, owner);
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
  if (Thread().irql != PASSIVE_LEVEL) {
    VerifierFail("IoSetDeviceInterfaceState above PASSIVE_LEVEL",
                 "link " + ToUtf8(FromUnicodeString(SymbolicLinkName)));
  }
  return ChangeState(FromUnicodeString(SymbolicLinkName), Enable != FALSE);
}

NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY EventCategory, ULONG EventCategoryFlags,
                                        PVOID EventCategoryData, PDRIVER_OBJECT DriverObject,
                                        PDRIVER_NOTIFICATION_CALLBACK_ROUTINE CallbackRoutine, PVOID Context,
                                        PVOID* NotificationEntry) {
  if (EventCategory != EventCategoryDeviceInterfaceChange || EventCategoryData == nullptr ||
      CallbackRoutine == nullptr || NotificationEntry == nullptr) {
    return STATUS_NOT_SUPPORTED;
  }
  const GUID cls = *static_cast<const GUID*>(EventCategoryData);
  std::vector<std::u16string> existing;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    const uint64_t entry = g_nextSubscription++;
    g_kernelSubscriptions.emplace(entry, KernelSubscription{cls, DriverObject, CallbackRoutine, Context});
    *NotificationEntry = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(entry));
  }
  if (EventCategoryFlags & PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES) {
    existing = ntemu::EnabledDeviceInterfaces(cls);
    for (auto& link : existing) {
      UNICODE_STRING linkString{static_cast<USHORT>(link.size() * sizeof(WCHAR)),
                                static_cast<USHORT>(link.size() * sizeof(WCHAR)), link.data()};
      DEVICE_INTERFACE_CHANGE_NOTIFICATION notification{1, sizeof(notification), GUID_DEVICE_INTERFACE_ARRIVAL, cls,
                                                        &linkString};
      DriverScope scope(DriverObject);
      CallbackRoutine(&notification, Context);
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS IoUnregisterPlugPlayNotificationEx(PVOID NotificationEntry) {
  std::lock_guard<std::mutex> guard(g_lock);
  const auto entry = static_cast<uint64_t>(reinterpret_cast<ULONG_PTR>(NotificationEntry));
  return g_kernelSubscriptions.erase(entry) == 1 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS IoUnregisterPlugPlayNotification(PVOID NotificationEntry) {
  return IoUnregisterPlugPlayNotificationEx(NotificationEntry);
}

}  // extern "C"
