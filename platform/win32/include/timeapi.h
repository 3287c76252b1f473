// The multimedia timer's clock: milliseconds of machine time since the machine booted.
#pragma once

#include "win32/types.h"

EXTERN_C_START
DWORD WINAPI timeGetTime(VOID);
EXTERN_C_END
