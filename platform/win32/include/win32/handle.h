// Handles: every object the calls below hand out is reached through one per-program table.
#pragma once

#include "win32/types.h"

EXTERN_C_START
// Closes a handle of any kind this stand-in hands out (devices, events, threads, completion ports,
// registry keys). The pseudo-handles of the current process and thread need no closing: TRUE,
// nothing done.
BOOL WINAPI CloseHandle(HANDLE hObject);
EXTERN_C_END
