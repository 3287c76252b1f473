// Windows and message queues: hidden windows of registered classes (top-level or message-only),
// each thread's queue of posted and sent messages, and the broadcasts a program's windows receive
// (WM_DEVICECHANGE for registered device interface classes, WM_POWERBROADCAST). Nothing is ever
// shown: a window with WS_VISIBLE or WS_CHILD is not provided.
#pragma once

#include "win32/types.h"

#define CALLBACK

typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef WORD ATOM;
RUVO_DECLARE_HANDLE(HICON);
RUVO_DECLARE_HANDLE(HBRUSH);
RUVO_DECLARE_HANDLE(HMENU);
typedef HICON HCURSOR;
typedef PVOID HDEVNOTIFY;

typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);

typedef struct tagPOINT {
  LONG x;
  LONG y;
} POINT, *PPOINT, *LPPOINT;

typedef struct tagMSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
} MSG, *PMSG, *LPMSG;

typedef struct tagWNDCLASSEXW {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
  HICON hIconSm;
} WNDCLASSEXW, *PWNDCLASSEXW, *LPWNDCLASSEXW;

// The older form without a size and a small icon; RegisterClassW takes it as the Ex form would.
typedef struct tagWNDCLASSW {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
} WNDCLASSW, *PWNDCLASSW, *LPWNDCLASSW;

// What WM_NCCREATE and WM_CREATE carry in lParam.
typedef struct tagCREATESTRUCTW {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCWSTR lpszName;
  LPCWSTR lpszClass;
  DWORD dwExStyle;
} CREATESTRUCTW, *LPCREATESTRUCTW;

#define MAKEINTATOM(i)    ((LPWSTR)((ULONG_PTR)((WORD)(i))))
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)

#define HWND_BROADCAST ((HWND)(ULONG_PTR)0xffff)
#define HWND_MESSAGE   ((HWND)(LONG_PTR)-3)

#define WS_OVERLAPPED 0x00000000L
#define WS_POPUP      0x80000000L
#define WS_CHILD      0x40000000L
#define WS_VISIBLE    0x10000000L
#define CW_USEDEFAULT ((int)0x80000000)

#define SW_HIDE       0
#define SW_SHOWNORMAL 1
#define SW_NORMAL     1
#define SW_SHOW       5

#define WM_NULL           0x0000
#define WM_CREATE         0x0001
#define WM_DESTROY        0x0002
#define WM_CLOSE          0x0010
#define WM_QUIT           0x0012
#define WM_NCCREATE       0x0081
#define WM_NCDESTROY      0x0082
#define WM_KEYDOWN        0x0100
#define WM_KEYUP          0x0101
#define WM_CHAR           0x0102
#define WM_SYSKEYDOWN     0x0104
#define WM_SYSKEYUP       0x0105
#define WM_POWERBROADCAST 0x0218
#define WM_DEVICECHANGE   0x0219
#define WM_USER           0x0400
#define WM_APP            0x8000

#define PM_NOREMOVE 0x0000
#define PM_REMOVE   0x0001
#define PM_NOYIELD  0x0002

#define PBT_APMSUSPEND            0x0004
#define PBT_APMRESUMESUSPEND      0x0007
#define PBT_APMPOWERSTATUSCHANGE  0x000A
#define PBT_APMRESUMEAUTOMATIC    0x0012
#define PBTF_APMRESUMEFROMFAILURE 0x00000001
#define BROADCAST_QUERY_DENY      0x424D5144

#define DEVICE_NOTIFY_WINDOW_HANDLE         0x00000000
#define DEVICE_NOTIFY_SERVICE_HANDLE        0x00000001
#define DEVICE_NOTIFY_ALL_INTERFACE_CLASSES 0x00000004

EXTERN_C_START
ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* lpwcx);
ATOM WINAPI RegisterClassW(const WNDCLASSW* lpWndClass);
BOOL WINAPI UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance);
// Hidden windows only: no parent (top-level) or HWND_MESSAGE (message-only).
HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                            int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam);
BOOL WINAPI DestroyWindow(HWND hWnd);
LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// The calling thread's queue (made on first use). Sent messages (SendMessageW from another
// thread, the system's broadcasts) go to their window procedures inside GetMessageW and
// PeekMessageW, before a posted message is looked for.
BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
BOOL WINAPI TranslateMessage(const MSG* lpMsg);
LRESULT WINAPI DispatchMessageW(const MSG* lpMsg);
BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
BOOL WINAPI PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
VOID WINAPI PostQuitMessage(int nExitCode);

// Device interface arrivals and removals of a class (dbt.h: DEV_BROADCAST_DEVICEINTERFACE_W) as
// WM_DEVICECHANGE to a window; needs a machine.
HDEVNOTIFY WINAPI RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags);
BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle);
EXTERN_C_END

#ifdef __cplusplus
static_assert(sizeof(MSG) == (sizeof(void*) == 8 ? 48 : 28), "MSG layout");
static_assert(sizeof(WNDCLASSEXW) == (sizeof(void*) == 8 ? 80 : 48), "WNDCLASSEXW layout");
static_assert(sizeof(WNDCLASSW) == (sizeof(void*) == 8 ? 72 : 40), "WNDCLASSW layout");
#endif
