// The configuration manager's lists of device interfaces.
#pragma once

#include "win32/types.h"

typedef DWORD CONFIGRET;
typedef WCHAR* DEVINSTID_W;

#define CR_SUCCESS         0x00000000
#define CR_INVALID_POINTER 0x00000003
#define CR_INVALID_FLAG    0x00000004
#define CR_BUFFER_SMALL    0x0000001A
#define CR_REGISTRY_ERROR  0x0000001D

#define CM_GET_DEVICE_INTERFACE_LIST_PRESENT     0x00000000
#define CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES 0x00000001

EXTERN_C_START
// Length in characters of the list below, its last NUL included (1 for an empty list).
CONFIGRET WINAPI CM_Get_Device_Interface_List_SizeW(PULONG pulLen, LPGUID InterfaceClassGuid, DEVINSTID_W pDeviceID,
                                                    ULONG ulFlags);
// The symbolic links ("\\?\...") of the class's interfaces, each NUL-terminated, and one more NUL.
CONFIGRET WINAPI CM_Get_Device_Interface_ListW(LPGUID InterfaceClassGuid, DEVINSTID_W pDeviceID, PZZWSTR Buffer,
                                               ULONG BufferLen, ULONG ulFlags);
EXTERN_C_END
