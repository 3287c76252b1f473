// The driver loader: installed driver packages in the registry (a service per driver naming its
// module, and the hardware IDs each service claims, as an INF installation leaves them), and
// driver modules opened by name from the driver folder, entered through DriverEntry and unloaded
// when their last device is gone. The loader also knows which driver each module's code belongs
// to, so that pool is charged to the driver whose code allocates it.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "ntemu/registry.h"
#include "pnp_internal.h"
#include "registry_internal.h"

namespace ntemu::detail {
namespace {

constexpr const char* kDeviceIdsRoot = "\\Registry\\Machine\\System\\DriverDatabase\\DeviceIds";

struct LoadedModule {
  std::u16string service;
  void* handle;  // null for a built-in driver
  PDRIVER_OBJECT driver;
  PDRIVER_INITIALIZE entry;
};

std::mutex g_lock;  // modules are changed on the worker, read by the host's symbol lookups
std::vector<LoadedModule> g_modules;
std::string g_folder;
// Drivers linked into the program (the machine's own bus drivers), by module name.
std::map<std::string, PDRIVER_INITIALIZE> g_builtins;

// The code of a driver module the loader opened: where the module lies (its load address), the
// DriverEntry it was opened for, and the driver entered through that (null until Kernel::LoadDriver
// creates it, and again once its driver object is gone).
struct DriverImage {
  const void* base;
  PDRIVER_INITIALIZE entry;
  PDRIVER_OBJECT driver;
};
std::mutex g_imageLock;  // taken by every driver allocation while modules are loaded, for a lookup
std::vector<DriverImage> g_images;
std::atomic<size_t> g_imageCount{0};

const void* ImageBase(const void* address) {
  Dl_info info{};
  return dladdr(address, &info) != 0 ? info.dli_fbase : nullptr;
}

void AddImage(PDRIVER_INITIALIZE entry) {
  const void* base = ImageBase(reinterpret_cast<const void*>(entry));
  if (base == nullptr)
    return;
  std::lock_guard<std::mutex> guard(g_imageLock);
  g_images.push_back(DriverImage{base, entry, nullptr});
  g_imageCount.store(g_images.size());
}

// Before the module is closed: its addresses may hold another module afterwards.
void RemoveImage(PDRIVER_INITIALIZE entry) {
  std::lock_guard<std::mutex> guard(g_imageLock);
  auto it = std::find_if(g_images.begin(), g_images.end(),
                         [entry](const DriverImage& image) { return image.entry == entry && image.driver == nullptr; });
  if (it != g_images.end())
    g_images.erase(it);
  g_imageCount.store(g_images.size());
}

PDRIVER_INITIALIZE BuiltinEntry(const std::string& module) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = g_builtins.find(module);
  return it == g_builtins.end() ? nullptr : it->second;
}

std::string Folder() {
  std::lock_guard<std::mutex> guard(g_lock);
  if (!g_folder.empty())
    return g_folder;
  const char* env = std::getenv("RUVO_DRIVER_PATH");
  return env != nullptr ? env : ".";
}

std::optional<std::string> StringValue(const std::string& key, const char* name) {
  const auto value = ntemu::Registry().GetValue(key, name);
  if (!value || value->type != REG_SZ)
    return std::nullopt;
  return Utf8FromUtf16Data(value->data);
}

void* OpenModule(const std::string& module, std::string* opened) {
  const std::filesystem::path folder(Folder());
  for (const std::string& candidate : {module, module + ".so", "lib" + module + ".so"}) {
    const std::filesystem::path path = folder / candidate;
    if (!std::filesystem::exists(path))
      continue;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      PnpLog("PNP: module %s does not load: %s", path.c_str(), dlerror());
      return nullptr;
    }
    *opened = path.string();
    return handle;
  }
  PnpLog("PNP: module %s not found in %s", module.c_str(), folder.c_str());
  return nullptr;
}

void Unload(const LoadedModule& module) {
  PnpLog("PNP: unload driver %s", Narrow(module.service).c_str());
  Kernel::Current()->UnloadDriver(module.driver);  // DriverUnload, then the verifier's pool check
  if (module.handle != nullptr) {
    RemoveImage(module.entry);
    dlclose(module.handle);
  }
}

}  // namespace

void AttachDriverImage(PDRIVER_OBJECT driver) {
  std::lock_guard<std::mutex> guard(g_imageLock);
  for (DriverImage& image : g_images) {
    if (image.entry == driver->DriverInit && image.driver == nullptr) {
      image.driver = driver;
      return;
    }
  }
}

void DetachDriverImage(PDRIVER_OBJECT driver) {
  std::lock_guard<std::mutex> guard(g_imageLock);
  for (DriverImage& image : g_images) {
    if (image.driver == driver)
      image.driver = nullptr;
  }
}

PDRIVER_OBJECT DriverOfCode(const void* address) {
  if (g_imageCount.load() != 0) {
    const void* base = ImageBase(address);
    std::lock_guard<std::mutex> guard(g_imageLock);
    PDRIVER_OBJECT owner = nullptr;
    int owners = 0;
    for (const DriverImage& image : g_images) {
      if (base != nullptr && image.base == base && image.driver != nullptr) {
        owner = image.driver;
        ++owners;
      }
    }
    if (owners == 1)  // a module loaded for two services names neither
      return owner;
  }
  return Thread().driver;
}

bool FindBinding(const std::vector<std::u16string>& hardwareIds, Binding* binding) {
  for (const auto& id : hardwareIds) {
    const std::string key = std::string(kDeviceIdsRoot) + "\\" + Narrow(id);
    const auto service = StringValue(key, "Service");
    if (!service)
      continue;
    binding->service = ToU16(*service);
    binding->classGuid = StringValue(key, "ClassGUID").value_or("{00000000-0000-0000-0000-000000000000}");
    return true;
  }
  return false;
}

PDRIVER_OBJECT LoadServiceDriver(const std::u16string& service) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    for (const auto& module : g_modules) {
      if (Upcase(module.service) == Upcase(service))
        return module.driver;
    }
  }
  const auto image = StringValue(std::string(kServicesRoot) + "\\" + Narrow(service), "ImagePath");
  if (!image) {
    PnpLog("PNP: service %s has no ImagePath", Narrow(service).c_str());
    return nullptr;
  }
  std::string path = *image + " (built in)";
  void* handle = nullptr;
  PDRIVER_INITIALIZE entry = BuiltinEntry(*image);
  if (entry == nullptr) {
    handle = OpenModule(*image, &path);
    if (handle == nullptr)
      return nullptr;
    entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(handle, "DriverEntry"));
    if (entry == nullptr) {
      PnpLog("PNP: module %s exports no DriverEntry", path.c_str());
      dlclose(handle);
      return nullptr;
    }
    AddImage(entry);
  }
  PnpLog("PNP: load driver %s from %s", Narrow(service).c_str(), path.c_str());
  NTSTATUS status = STATUS_SUCCESS;
  PDRIVER_OBJECT driver = Kernel::Current()->LoadDriver(service, entry, &status);
  if (driver == nullptr) {
    PnpLog("PNP: DriverEntry of %s failed (0x%08X)", Narrow(service).c_str(), static_cast<unsigned>(status));
    if (handle != nullptr) {
      RemoveImage(entry);
      dlclose(handle);
    }
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(g_lock);
  g_modules.push_back(LoadedModule{service, handle, driver, entry});
  return driver;
}

void UnloadUnusedDrivers() {
  for (;;) {
    LoadedModule unused{};
    {
      std::lock_guard<std::mutex> guard(g_lock);
      auto it = std::find_if(g_modules.begin(), g_modules.end(),
                             [](const LoadedModule& m) { return m.driver->DeviceObject == nullptr; });
      if (it == g_modules.end())
        return;
      unused = *it;
      g_modules.erase(it);
    }
    Unload(unused);
  }
}

void UnloadAllDrivers() {
  std::vector<LoadedModule> modules;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    modules.swap(g_modules);
  }
  for (auto it = modules.rbegin(); it != modules.rend(); ++it)
    Unload(*it);
}

}  // namespace ntemu::detail

namespace ntemu::pnp {

void SetDriverFolder(const std::string& folder) {
  std::lock_guard<std::mutex> guard(detail::g_lock);
  detail::g_folder = folder;
}

namespace {

// The service key of a kernel driver that Plug and Play loads on demand.
void WriteServiceKey(const std::u16string& service, const std::string& module) {
  using namespace ntemu::detail;
  auto& store = ntemu::Registry();
  const std::string serviceKey = std::string(kServicesRoot) + "\\" + Narrow(service);
  store.CreateKey(serviceKey);
  store.SetValue(serviceKey, "ImagePath", REG_SZ, Utf16DataFromUtf8(module));
  store.SetValue(serviceKey, "Type", REG_DWORD, {1, 0, 0, 0});   // kernel driver
  store.SetValue(serviceKey, "Start", REG_DWORD, {3, 0, 0, 0});  // on demand: loaded by PnP
}

ruvo::registry::Result DeleteKeyTree(ruvo::registry::Store& store, const std::string& key) {
  for (const auto& subkey : store.SubKeys(key))
    DeleteKeyTree(store, key + "\\" + subkey);
  return store.DeleteKey(key);
}

}  // namespace

NTSTATUS InstallDriverPackage(const DriverPackage& package) {
  using namespace ntemu::detail;
  if (package.service.empty() || package.module.empty() || package.hardwareIds.empty())
    return STATUS_INVALID_PARAMETER;
  auto& store = ntemu::Registry();
  WriteServiceKey(package.service, package.module);
  const std::string classGuid = ntemu::GuidText(package.classGuid);
  for (const auto& id : package.hardwareIds) {
    const std::string key = std::string(kDeviceIdsRoot) + "\\" + Narrow(id);
    store.CreateKey(key);
    store.SetValue(key, "Service", REG_SZ, Utf16DataFromUtf8(Narrow(package.service)));
    store.SetValue(key, "ClassGUID", REG_SZ, Utf16DataFromUtf8(classGuid));
  }
  return STATUS_SUCCESS;
}

NTSTATUS UninstallDriverPackage(const DriverPackage& package) {
  using namespace ntemu::detail;
  if (package.service.empty())
    return STATUS_INVALID_PARAMETER;
  auto& store = ntemu::Registry();
  for (const auto& id : package.hardwareIds) {
    const std::string key = std::string(kDeviceIdsRoot) + "\\" + Narrow(id);
    const auto bound = StringValue(key, "Service");
    if (bound && Upcase(ToU16(*bound)) == Upcase(package.service))
      store.DeleteKey(key);  // a binding another package made since stays
  }
  // With what the driver kept below its service key (Parameters and the like).
  const auto result = DeleteKeyTree(store, std::string(kServicesRoot) + "\\" + Narrow(package.service));
  return result == ruvo::registry::Result::kOk || result == ruvo::registry::Result::kNotFound ? STATUS_SUCCESS
                                                                                              : STATUS_UNSUCCESSFUL;
}

NTSTATUS InstallFilterDriver(const std::u16string& service, const std::string& module) {
  if (service.empty() || module.empty())
    return STATUS_INVALID_PARAMETER;
  WriteServiceKey(service, module);
  return STATUS_SUCCESS;
}

void RegisterBuiltinDriver(const std::string& module, PDRIVER_INITIALIZE entry) {
  std::lock_guard<std::mutex> guard(detail::g_lock);
  if (entry == nullptr) {
    detail::g_builtins.erase(module);
  } else {
    detail::g_builtins[module] = entry;
  }
}

void* DriverModuleSymbol(const std::u16string& service, const char* symbol) {
  std::lock_guard<std::mutex> guard(detail::g_lock);
  for (const auto& module : detail::g_modules) {
    if (detail::Upcase(module.service) != detail::Upcase(service))
      continue;
    if (module.handle == nullptr) {
      return std::string(symbol) == "DriverEntry" ? reinterpret_cast<void*>(module.entry) : nullptr;
    }
    return dlsym(module.handle, symbol);
  }
  return nullptr;
}

bool DriverLoaded(const std::u16string& service) { return DriverModuleSymbol(service, "DriverEntry") != nullptr; }

}  // namespace ntemu::pnp
