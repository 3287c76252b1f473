// Shell execution: starting a program of the machine by its file name (see platform/win32/README.md
// for the programs the stand-in knows).
#pragma once

#include "win32/types.h"
#include "win32/window.h"

#define SEE_MASK_DEFAULT        0x00000000
#define SEE_MASK_NOCLOSEPROCESS 0x00000040
#define SEE_MASK_NOASYNC        0x00000100
#define SEE_MASK_FLAG_DDEWAIT   0x00000100
#define SEE_MASK_FLAG_NO_UI     0x00000400

#define SE_ERR_FNF          2
#define SE_ERR_PNF          3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_OOM          8
#define SE_ERR_NOASSOC      31

typedef struct _SHELLEXECUTEINFOW {
  DWORD cbSize;
  ULONG fMask;
  HWND hwnd;
  LPCWSTR lpVerb;
  LPCWSTR lpFile;
  LPCWSTR lpParameters;
  LPCWSTR lpDirectory;
  int nShow;
  HINSTANCE hInstApp;
  void* lpIDList;
  LPCWSTR lpClass;
  HKEY hkeyClass;
  DWORD dwHotKey;
  __extension__ union {
    HANDLE hIcon;
    HANDLE hMonitor;
  };
  HANDLE hProcess;
} SHELLEXECUTEINFOW, *LPSHELLEXECUTEINFOW;

EXTERN_C_START
// The verb "open" (or none) on a program registered under App Paths; with SEE_MASK_NOCLOSEPROCESS
// hProcess receives a handle to wait on (WaitForSingleObject) and to close.
BOOL WINAPI ShellExecuteExW(SHELLEXECUTEINFOW* pExecInfo);
EXTERN_C_END

#ifdef __cplusplus
static_assert(sizeof(SHELLEXECUTEINFOW) == (sizeof(void*) == 8 ? 112 : 60), "SHELLEXECUTEINFOW layout");
#endif
