// Debug output: into the machine's debug log, marked with the program's process name.
#pragma once

#include "win32/types.h"

EXTERN_C_START
VOID WINAPI OutputDebugStringA(LPCSTR lpOutputString);
VOID WINAPI OutputDebugStringW(LPCWSTR lpOutputString);
EXTERN_C_END
