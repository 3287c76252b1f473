// The calling thread's last error, which the calls below set when they fail.
#pragma once

#include "win32/types.h"
#include "winerror.h"

EXTERN_C_START
DWORD WINAPI GetLastError(VOID);
VOID WINAPI SetLastError(DWORD dwErrCode);
EXTERN_C_END
