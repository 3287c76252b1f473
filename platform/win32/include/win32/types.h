// Types of the user-mode Windows interface, sized as on 64-bit Windows. The fixed-width types
// (DWORD, ULONG, LONG_PTR, LARGE_INTEGER, GUID, HANDLE, WCHAR as UTF-16) are the kernel
// stand-in's own (nt/types.h), so that a source which sees both sides (the in-process link, tests)
// sees one definition of each. Constants that kernel and user headers both define are written
// with the same tokens in both, so either order of inclusion builds.
#pragma once

#include "nt/types.h"

typedef int BOOL;
typedef BOOL* PBOOL;
typedef BOOL* LPBOOL;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef const BYTE* LPCBYTE;
typedef WORD* PWORD;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef LONG* LPLONG;
typedef ULONG_PTR DWORD_PTR;
typedef DWORD_PTR* PDWORD_PTR;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef WCHAR* PZZWSTR;
typedef const WCHAR* PCZZWSTR;
typedef LONG LSTATUS;
typedef LONG HRESULT;

// Handles of distinct kinds are distinct pointer types, as the SDK declares them.
#define RUVO_DECLARE_HANDLE(name) \
  struct name##__;                \
  typedef struct name##__* name
RUVO_DECLARE_HANDLE(HKEY);
RUVO_DECLARE_HANDLE(HINSTANCE);
RUVO_DECLARE_HANDLE(HWND);
typedef HKEY* PHKEY;
typedef HINSTANCE HMODULE;

typedef INT_PTR(WINAPI* FARPROC)();
typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

// The state of an asynchronous request: Internal receives its NTSTATUS (STATUS_PENDING while in
// flight), InternalHigh the bytes transferred.
typedef struct _OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  union {
    __extension__ struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    PVOID Pointer;
  };
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define MAX_PATH             260
#define ANYSIZE_ARRAY        1

// The few status values the user-mode headers share with the kernel's (same tokens as nt/status.h).
#define RUVO_NTSTATUS(v)                       ((NTSTATUS)(ULONG)(v))
#define STATUS_WAIT_0                          RUVO_NTSTATUS(0x00000000)
#define STATUS_TIMEOUT                         RUVO_NTSTATUS(0x00000102)
#define STATUS_PENDING                         RUVO_NTSTATUS(0x00000103)
#define STILL_ACTIVE                           259
#define HasOverlappedIoCompleted(lpOverlapped) (((DWORD)(lpOverlapped)->Internal) != STATUS_PENDING)

// Access rights (same tokens as nt/object.h).
#define DELETE                   0x00010000u
#define READ_CONTROL             0x00020000u
#define WRITE_DAC                0x00040000u
#define WRITE_OWNER              0x00080000u
#define SYNCHRONIZE              0x00100000u
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
#define STANDARD_RIGHTS_READ     READ_CONTROL
#define STANDARD_RIGHTS_WRITE    READ_CONTROL
#define STANDARD_RIGHTS_ALL      0x001F0000u
#define GENERIC_READ             0x80000000u
#define GENERIC_WRITE            0x40000000u
#define GENERIC_EXECUTE          0x20000000u
#define GENERIC_ALL              0x10000000u
#define MAXIMUM_ALLOWED          0x02000000u
#define EVENT_QUERY_STATE        0x0001u
#define EVENT_MODIFY_STATE       0x0002u
#define EVENT_ALL_ACCESS         (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3u)

#ifdef __cplusplus
static_assert(sizeof(BOOL) == 4, "BOOL is a 32-bit int");
static_assert(sizeof(OVERLAPPED) == 2 * sizeof(ULONG_PTR) + 8 + sizeof(HANDLE), "OVERLAPPED layout");
static_assert(sizeof(SECURITY_ATTRIBUTES) == 3 * sizeof(void*), "SECURITY_ATTRIBUTES layout");
#endif
