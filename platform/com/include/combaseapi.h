// The COM library as a host and an in-process server use it: initialising a thread, creating an
// object of a class registered under HKEY_CLASSES_ROOT\CLSID (InprocServer32), unloading servers
// that allow it, and GUIDs as text. Class ids and interface ids are GUIDs (nt/types.h).
#pragma once

#include "windows.h"

#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
#define STDAPI              EXTERN_C HRESULT STDAPICALLTYPE
#define STDAPI_(type)       EXTERN_C type STDAPICALLTYPE
#define STDMETHODIMP        HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE

typedef GUID IID;
typedef GUID CLSID;
typedef IID* LPIID;
typedef CLSID* LPCLSID;
typedef WCHAR OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
#ifdef __cplusplus
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
#else
typedef const IID* REFIID;
typedef const CLSID* REFCLSID;
#endif

DEFINE_GUID(GUID_NULL, 0x00000000, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00);
#define CLSID_NULL GUID_NULL
#define IID_NULL   GUID_NULL

typedef enum tagCLSCTX {
  CLSCTX_INPROC_SERVER = 0x1,
  CLSCTX_INPROC_HANDLER = 0x2,
  CLSCTX_LOCAL_SERVER = 0x4,
  CLSCTX_REMOTE_SERVER = 0x10,
} CLSCTX;
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL    (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

typedef enum tagCOINIT {
  COINIT_APARTMENTTHREADED = 0x2,
  COINIT_MULTITHREADED = 0x0,
  COINIT_DISABLE_OLE1DDE = 0x4,
  COINIT_SPEED_OVER_MEMORY = 0x8,
} COINIT;

#ifdef __cplusplus
struct IUnknown;
#endif

// 38 characters and the NUL.
#define RUVO_GUID_STRING_CHARS 39

EXTERN_C_START
// S_OK the first time on a thread, S_FALSE again (with the same model), RPC_E_CHANGED_MODE when
// the thread is already in the other model (that call needs no CoUninitialize).
HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
HRESULT WINAPI CoInitialize(LPVOID pvReserved);
// The program's last CoUninitialize unloads every server module the library loaded.
void WINAPI CoUninitialize(void);

#ifdef __cplusplus
// In-process servers only (CLSCTX_INPROC_SERVER): the module named by the class's InprocServer32
// key is loaded with LoadLibraryW and asked through its DllGetClassObject.
HRESULT WINAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid, LPVOID* ppv);
HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);
#endif
// Unloads the server modules whose DllCanUnloadNow answers S_OK.
void WINAPI CoFreeUnusedLibraries(void);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}": the characters written with the NUL, 0 when cchMax is
// too small.
int WINAPI StringFromGUID2(const GUID* rguid, LPOLESTR lpsz, int cchMax);
// A braced GUID or a ProgID (HKEY_CLASSES_ROOT\<ProgID>\CLSID); NULL gives GUID_NULL.
HRESULT WINAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
HRESULT WINAPI IIDFromString(LPCOLESTR lpsz, LPIID lpiid);

// What an in-process server module exports, for the library to call.
#ifdef __cplusplus
HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
#endif
HRESULT STDAPICALLTYPE DllCanUnloadNow(void);
EXTERN_C_END
