// The multimedia class scheduler (avrt.dll): a thread joins a task ("Pro Audio", "Audio", ...)
// and is scheduled as that task asks. Programs usually reach these through LoadLibraryW and
// GetProcAddress; the declarations serve the types of the pointers they get.
#pragma once

#include "win32/types.h"

EXTERN_C_START
HANDLE WINAPI AvSetMmThreadCharacteristicsW(LPCWSTR TaskName, LPDWORD TaskIndex);
BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE AvrtHandle);
EXTERN_C_END
