// Modules loaded at run time: the stand-in's own (avrt.dll) and module files (shared libraries).
#pragma once

#include "win32/types.h"

// The reasons a module's entry point DllMain(module, reason, reserved) is called with. The loader
// calls it at a module's first load (FALSE refuses the load: ERROR_DLL_INIT_FAILED) and before its
// last unload; the stand-in sends no thread notices.
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH  2
#define DLL_THREAD_DETACH  3

EXTERN_C_START
HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName);
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
BOOL WINAPI FreeLibrary(HMODULE hLibModule);
BOOL WINAPI DisableThreadLibraryCalls(HMODULE hLibModule);
EXTERN_C_END
