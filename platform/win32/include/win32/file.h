// Devices opened by their interface paths, and device I/O control, waited for or overlapped;
// pipe ends (pipe.h) opened by name, read and written.
#pragma once

#include "win32/types.h"

#define FILE_SHARE_READ   0x00000001
#define FILE_SHARE_WRITE  0x00000002
#define FILE_SHARE_DELETE 0x00000004

#define CREATE_NEW        1
#define CREATE_ALWAYS     2
#define OPEN_EXISTING     3
#define OPEN_ALWAYS       4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_FLAG_OVERLAPPED  0x40000000

EXTERN_C_START
// Opens "\\?\<interface link>" or "\\.\<name>" (the device namespace), or the client end of
// "\\.\pipe\<name>"; INVALID_HANDLE_VALUE and the error when it cannot. FILE_FLAG_OVERLAPPED makes
// every request on the handle asynchronous.
HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped);
BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                BOOL bWait);
// Pipe ends only (on a device handle: ERROR_INVALID_FUNCTION).
BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped);
BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped);
// A pipe end: returns once the other end has read everything written.
BOOL WINAPI FlushFileBuffers(HANDLE hFile);
// The calling thread's requests on the handle.
BOOL WINAPI CancelIo(HANDLE hFile);
// Every request of this process on the handle, or the one issued with lpOverlapped.
BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);
EXTERN_C_END
