// Modules loaded at run time: the stand-in's own (avrt.dll) and module files (shared libraries).
#pragma once

#include "win32/types.h"

EXTERN_C_START
HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName);
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
BOOL WINAPI FreeLibrary(HMODULE hLibModule);
EXTERN_C_END
