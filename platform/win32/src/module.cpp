// Modules loaded at run time. The stand-in's own modules (avrt.dll) answer from a table; any
// other name is a module file: a shared library found by the path given, or by name in the
// program's folder, as <name>.so or lib<name>.so for a <name>.dll (or the file as named).
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "avrt.h"
#include "objects.h"
#include "win32emu/program.h"

namespace win32emu::detail {
namespace {

struct Export {
  const char* name;
  FARPROC address;
};

struct BuiltinModule {
  const char* name;  // lower case, with its extension
  std::vector<Export> exports;
};

// Any function as the FARPROC GetProcAddress answers (through the one type that converts to
// every function type without a warning).
template <typename F>
FARPROC Proc(F* function) {
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

const std::vector<BuiltinModule>& Builtins() {
  static const std::vector<BuiltinModule> modules = {
      {"avrt.dll",
       {{"AvSetMmThreadCharacteristicsW", Proc(&AvSetMmThreadCharacteristicsW)},
        {"AvSetMmThreadCharacteristicsA", Proc(&AvSetMmThreadCharacteristicsA)},
        {"AvSetMmThreadPriority", Proc(&AvSetMmThreadPriority)},
        {"AvRevertMmThreadCharacteristics", Proc(&AvRevertMmThreadCharacteristics)}}},
  };
  return modules;
}

// The loader lock: a module's DllMain runs under it and may call the loader again.
std::recursive_mutex g_modulesLock;
std::filesystem::path g_programFolder;
std::map<HMODULE, int> g_loaded;  // module file handles handed out, and how often

std::filesystem::path ProgramFolder() {
  if (!g_programFolder.empty())
    return g_programFolder;
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path() : executable.parent_path();
}

std::string Lower(std::string text) {
  for (char& c : text)
    c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return text;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// "avrt" is "avrt.dll"; a name that ends in '.' has no extension.
std::string WithExtension(std::string name) {
  if (!name.empty() && name.back() == '.') {
    name.pop_back();
    return name;
  }
  const size_t slash = name.find_last_of("/\\");
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    name += ".dll";
  return name;
}

const BuiltinModule* FindBuiltin(const std::string& name) {
  const std::string lower = Lower(name);
  for (const BuiltinModule& module : Builtins()) {
    if (lower == module.name)
      return &module;
  }
  return nullptr;
}

bool IsBuiltin(HMODULE module) {
  for (const BuiltinModule& builtin : Builtins()) {
    if (reinterpret_cast<const void*>(module) == &builtin)
      return true;
  }
  return false;
}

using DllMainFn = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);

// The module's entry point, when it has one, called as the Windows loader calls it (TRUE without one).
BOOL CallDllMain(HMODULE module, DWORD reason) {
  void* entry = dlsym(static_cast<void*>(module), "DllMain");
  if (entry == nullptr)
    return TRUE;
  return reinterpret_cast<DllMainFn>(entry)(module, reason, nullptr);
}

// The files a module name may stand for, in the order they are tried.
std::vector<std::filesystem::path> Candidates(const std::string& name) {
  std::string path = name;
  std::replace(path.begin(), path.end(), '\\', '/');
  std::filesystem::path given(path);
  const std::filesystem::path folder = given.has_parent_path() ? given.parent_path() : ProgramFolder();
  const std::string file = given.filename().string();
  std::vector<std::filesystem::path> candidates{folder / file};
  if (EndsWith(Lower(file), ".dll")) {
    const std::string stem = file.substr(0, file.size() - 4);
    candidates.push_back(folder / (stem + ".so"));
    candidates.push_back(folder / ("lib" + stem + ".so"));
  }
  return candidates;
}

}  // namespace
}  // namespace win32emu::detail

namespace win32emu {
void SetProgramFolder(const std::filesystem::path& folder) {
  std::lock_guard<std::recursive_mutex> guard(detail::g_modulesLock);
  detail::g_programFolder = folder;
}
}  // namespace win32emu

using namespace win32emu::detail;

extern "C" {

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) {
  Checkpoint();
  if (lpLibFileName == nullptr)
    return Fail(ERROR_INVALID_PARAMETER, static_cast<HMODULE>(nullptr));
  const std::string name = WithExtension(Utf8(lpLibFileName));
  if (const BuiltinModule* builtin = FindBuiltin(name))
    return reinterpret_cast<HMODULE>(const_cast<BuiltinModule*>(builtin));
  std::lock_guard<std::recursive_mutex> guard(g_modulesLock);
  for (const std::filesystem::path& candidate : Candidates(name)) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(candidate, error))
      continue;
    void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
      return Fail(ERROR_BAD_EXE_FORMAT, static_cast<HMODULE>(nullptr));
    auto module = static_cast<HMODULE>(handle);
    if (++g_loaded[module] == 1 && !CallDllMain(module, DLL_PROCESS_ATTACH)) {
      g_loaded.erase(module);
      dlclose(handle);
      return Fail(ERROR_DLL_INIT_FAILED, static_cast<HMODULE>(nullptr));
    }
    return module;
  }
  return Fail(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  Checkpoint();
  // A name, never an ordinal (a value below 64 K): the stand-in's modules export by name only.
  if (lpProcName == nullptr || reinterpret_cast<ULONG_PTR>(lpProcName) < 0x10000)
    return Fail(ERROR_PROC_NOT_FOUND, static_cast<FARPROC>(nullptr));
  if (IsBuiltin(hModule)) {
    for (const Export& entry : reinterpret_cast<const BuiltinModule*>(hModule)->exports) {
      if (std::string(entry.name) == lpProcName)
        return entry.address;
    }
    return Fail(ERROR_PROC_NOT_FOUND, static_cast<FARPROC>(nullptr));
  }
  {
    std::lock_guard<std::recursive_mutex> guard(g_modulesLock);
    if (g_loaded.count(hModule) == 0)
      return Fail(ERROR_INVALID_HANDLE, static_cast<FARPROC>(nullptr));
  }
  void* symbol = dlsym(static_cast<void*>(hModule), lpProcName);
  if (symbol == nullptr)
    return Fail(ERROR_PROC_NOT_FOUND, static_cast<FARPROC>(nullptr));
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(symbol));
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
  Checkpoint();
  if (IsBuiltin(hLibModule))
    return TRUE;
  std::lock_guard<std::recursive_mutex> guard(g_modulesLock);
  auto it = g_loaded.find(hLibModule);
  if (it == g_loaded.end())
    return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (--it->second == 0) {
    CallDllMain(hLibModule, DLL_PROCESS_DETACH);
    g_loaded.erase(hLibModule);
  }
  dlclose(static_cast<void*>(hLibModule));
  return TRUE;
}

// The stand-in sends no thread notices: the call only checks the module.
BOOL WINAPI DisableThreadLibraryCalls(HMODULE hLibModule) {
  Checkpoint();
  std::lock_guard<std::recursive_mutex> guard(g_modulesLock);
  if (g_loaded.count(hLibModule) == 0)
    return Fail(ERROR_INVALID_HANDLE, FALSE);
  return TRUE;
}

}  // extern "C"
