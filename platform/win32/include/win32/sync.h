// Events and waits. Time-outs count machine time (the machine clock, which runs in real time for
// programs and is stepped by hand in tests).
#pragma once

#include "win32/types.h"

#define INFINITE             0xFFFFFFFF
#define MAXIMUM_WAIT_OBJECTS 64
#define WAIT_OBJECT_0        ((DWORD)0x00000000L)
#define WAIT_ABANDONED_0     ((DWORD)0x00000080L)
#define WAIT_FAILED          ((DWORD)0xFFFFFFFF)
// WAIT_TIMEOUT (258) is in winerror.h, as in the SDK.

EXTERN_C_START
// Unnamed events only: a name fails with ERROR_NOT_SUPPORTED.
HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCWSTR lpName);
BOOL WINAPI SetEvent(HANDLE hEvent);
BOOL WINAPI ResetEvent(HANDLE hEvent);
// Events and thread handles.
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);
VOID WINAPI Sleep(DWORD dwMilliseconds);
EXTERN_C_END
