// The multimedia class scheduler (avrt.dll): a thread joins a task ("Pro Audio", "Audio", ...)
// and is scheduled as that task asks. Programs usually reach these through LoadLibraryW and
// GetProcAddress; the declarations serve the types of the pointers they get.
#pragma once

#include "win32/types.h"

typedef enum _AVRT_PRIORITY {
  AVRT_PRIORITY_VERYLOW = -2,
  AVRT_PRIORITY_LOW,
  AVRT_PRIORITY_NORMAL,
  AVRT_PRIORITY_HIGH,
  AVRT_PRIORITY_CRITICAL
} AVRT_PRIORITY;

EXTERN_C_START
HANDLE WINAPI AvSetMmThreadCharacteristicsW(LPCWSTR TaskName, LPDWORD TaskIndex);
HANDLE WINAPI AvSetMmThreadCharacteristicsA(LPCSTR TaskName, LPDWORD TaskIndex);
// The thread's priority inside its task; remembered only (the task's policy already applies).
BOOL WINAPI AvSetMmThreadPriority(HANDLE AvrtHandle, AVRT_PRIORITY Priority);
BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE AvrtHandle);
EXTERN_C_END
