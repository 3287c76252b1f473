// The kernel's performance counter, as QueryPerformanceCounter reads it.
#pragma once

#include "win32/types.h"

EXTERN_C_START
BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
EXTERN_C_END
