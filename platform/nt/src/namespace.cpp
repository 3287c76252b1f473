// The object namespace: device names and symbolic links, compared case-insensitively.
#include "internal.h"
#include "pnp_internal.h"

using namespace ntemu::detail;

namespace {

std::mutex g_lock;
std::map<std::u16string, PDEVICE_OBJECT> g_devices;  // upcased name -> device
std::map<std::u16string, std::u16string> g_links;    // upcased link -> target

// \DosDevices\X and \GLOBAL??\X are the same directory as \??\X.
std::u16string Canonical(const std::u16string& name) {
  std::u16string upper = Upcase(name);
  for (const char16_t* prefixText : {u"\\DOSDEVICES\\", u"\\GLOBAL??\\"}) {
    const std::u16string prefix(prefixText);
    if (upper.rfind(prefix, 0) == 0)
      return u"\\??\\" + upper.substr(prefix.size());
  }
  return upper;
}

// Longest registered name that is `path` or a prefix of it followed by '\'.
template <typename Map>
typename Map::const_iterator FindPrefix(const Map& map, const std::u16string& path, size_t* length) {
  size_t end = path.size();
  while (end > 0) {
    auto it = map.find(path.substr(0, end));
    if (it != map.end()) {
      *length = end;
      return it;
    }
    const size_t slash = path.rfind(u'\\', end - 1);
    if (slash == std::u16string::npos || slash == 0)
      break;
    end = slash;
  }
  return map.end();
}

}  // namespace

namespace ntemu::detail {

void NamespaceInit() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_devices.clear();
  g_links.clear();
}

void NamespaceShutdown() { NamespaceInit(); }

NTSTATUS AddDeviceName(const std::u16string& name, PDEVICE_OBJECT device) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (!g_devices.emplace(Canonical(name), device).second)
    return STATUS_OBJECT_NAME_COLLISION;
  return STATUS_SUCCESS;
}

std::u16string DeviceNameOf(PDEVICE_OBJECT device) {
  std::lock_guard<std::mutex> guard(g_lock);
  for (const auto& [name, named] : g_devices) {
    if (named == device)
      return name;
  }
  return {};
}

void RemoveDeviceName(PDEVICE_OBJECT device) {
  std::lock_guard<std::mutex> guard(g_lock);
  for (auto it = g_devices.begin(); it != g_devices.end();) {
    it = it->second == device ? g_devices.erase(it) : std::next(it);
  }
}

}  // namespace ntemu::detail

namespace ntemu {

NTSTATUS CreateSymbolicLink(const std::u16string& link, const std::u16string& target) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (!g_links.emplace(Canonical(link), target).second)
    return STATUS_OBJECT_NAME_COLLISION;
  return STATUS_SUCCESS;
}

NTSTATUS DeleteSymbolicLink(const std::u16string& link) {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_links.erase(Canonical(link)) == 1 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS LookupDevice(const std::u16string& path, PDEVICE_OBJECT* device, std::u16string* remainder) {
  std::lock_guard<std::mutex> guard(g_lock);
  std::u16string current = path;
  for (int hops = 0; hops < 8; ++hops) {
    const std::u16string key = Canonical(current);
    size_t length = 0;
    auto dev = FindPrefix(g_devices, key, &length);
    if (dev != g_devices.end()) {
      *device = dev->second;
      *remainder = current.substr(length);
      return STATUS_SUCCESS;
    }
    auto link = FindPrefix(g_links, key, &length);
    if (link == g_links.end())
      return STATUS_OBJECT_NAME_NOT_FOUND;
    current = link->second + current.substr(length);
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

}  // namespace ntemu

extern "C" {

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
  return ntemu::CreateSymbolicLink(FromUnicodeString(SymbolicLinkName), FromUnicodeString(DeviceName));
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
  return ntemu::DeleteSymbolicLink(FromUnicodeString(SymbolicLinkName));
}

}  // extern "C"
