// The COM library: threads in apartments (a count per thread, the model it chose), and in-process
// servers by class id. A server module is found through the registry as on Windows:
//
//   HKEY_CLASSES_ROOT\CLSID\{class id}\InprocServer32   (default) = the module's path
//
// loaded once with LoadLibraryW and kept until CoFreeUnusedLibraries finds that its
// DllCanUnloadNow answers S_OK, or the program's last CoUninitialize.
#include <mutex>
#include <string>
#include <vector>

#include "objbase.h"

namespace {

using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, LPVOID*);
using CanUnloadNowFn = HRESULT(STDAPICALLTYPE*)();

struct ServerModule {
  HMODULE module;
  GetClassObjectFn getClassObject;
  CanUnloadNowFn canUnloadNow;  // may be missing: then the module stays
};

thread_local int t_initialised = 0;
thread_local DWORD t_model = COINIT_MULTITHREADED;

std::mutex g_lock;
int g_initialisedThreads = 0;
std::vector<ServerModule> g_modules;

template <typename F>
F Export(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// The module path registered for the class, or empty.
std::u16string ServerPath(REFCLSID clsid) {
  WCHAR guid[RUVO_GUID_STRING_CHARS];
  StringFromGUID2(&clsid, guid, RUVO_GUID_STRING_CHARS);
  const std::u16string key = u"CLSID\\" + std::u16string(guid) + u"\\InprocServer32";
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_QUERY_VALUE, &handle) != ERROR_SUCCESS)
    return {};
  DWORD size = 0;
  DWORD type = REG_NONE;
  std::u16string path;
  if (RegQueryValueExW(handle, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && size >= sizeof(WCHAR)) {
    path.resize(size / sizeof(WCHAR));
    if (RegQueryValueExW(handle, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(path.data()), &size) !=
        ERROR_SUCCESS) {
      path.clear();
    }
  }
  RegCloseKey(handle);
  while (!path.empty() && path.back() == 0)
    path.pop_back();
  return path;
}

// The server module at `path`, loaded now if it is not yet.
HRESULT Server(const std::u16string& path, ServerModule* server) {
  HMODULE module = LoadLibraryW(path.c_str());
  if (module == nullptr)
    return HRESULT_FROM_WIN32(GetLastError());
  std::lock_guard<std::mutex> guard(g_lock);
  for (const ServerModule& loaded : g_modules) {
    if (loaded.module == module) {
      FreeLibrary(module);  // the library holds one reference per module
      *server = loaded;
      return S_OK;
    }
  }
  const auto getClassObject = Export<GetClassObjectFn>(module, "DllGetClassObject");
  if (getClassObject == nullptr) {
    FreeLibrary(module);
    return CO_E_ERRORINDLL;
  }
  *server = {module, getClassObject, Export<CanUnloadNowFn>(module, "DllCanUnloadNow")};
  g_modules.push_back(*server);
  return S_OK;
}

}  // namespace

extern "C" {

HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
  if (pvReserved != nullptr)
    return E_INVALIDARG;
  const DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
  if (t_initialised > 0) {
    if (model != t_model)
      return RPC_E_CHANGED_MODE;
    ++t_initialised;
    return S_FALSE;
  }
  t_initialised = 1;
  t_model = model;
  std::lock_guard<std::mutex> guard(g_lock);
  ++g_initialisedThreads;
  return S_OK;
}

HRESULT WINAPI CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void WINAPI CoUninitialize(void) {
  if (t_initialised == 0 || --t_initialised > 0)
    return;
  std::vector<ServerModule> unloading;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (--g_initialisedThreads > 0)
      return;
    unloading.swap(g_modules);
  }
  for (const ServerModule& server : unloading)
    FreeLibrary(server.module);
}

HRESULT WINAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr || pvReserved != nullptr)
    return E_INVALIDARG;
  *ppv = nullptr;
  if (t_initialised == 0)
    return CO_E_NOTINITIALIZED;
  // Local and remote servers are not provided: a class has an in-process server or none.
  if ((dwClsContext & CLSCTX_INPROC_SERVER) == 0)
    return REGDB_E_CLASSNOTREG;
  const std::u16string path = ServerPath(rclsid);
  if (path.empty())
    return REGDB_E_CLASSNOTREG;
  ServerModule server{};
  if (const HRESULT loaded = Server(path, &server); FAILED(loaded))
    return loaded;
  return server.getClassObject(rclsid, riid, ppv);
}

HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr)
    return E_POINTER;
  *ppv = nullptr;
  IClassFactory* factory = nullptr;
  const HRESULT found =
      CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<LPVOID*>(&factory));
  if (FAILED(found))
    return found;
  const HRESULT created = factory->CreateInstance(pUnkOuter, riid, ppv);
  factory->Release();
  return created;
}

void WINAPI CoFreeUnusedLibraries(void) {
  std::vector<ServerModule> unloading;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    for (auto it = g_modules.begin(); it != g_modules.end();) {
      if (it->canUnloadNow != nullptr && it->canUnloadNow() == S_OK) {
        unloading.push_back(*it);
        it = g_modules.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const ServerModule& server : unloading)
    FreeLibrary(server.module);
}

}  // extern "C"
