// KMDF as a port class miniport uses it: the binding to the framework loader at DriverEntry and
// unload, a framework driver object that leaves the driver's dispatch table alone, a framework
// device over a device object the port class created, and deleting it. Calls reach the framework
// through the function table the bind hands out, as on Windows; the bind record, the table pointer
// and the driver globals live in the driver (ruvo_kmdf_stub).
#pragma once

#include "wdm.h"

typedef struct WDFOBJECT__* WDFOBJECT;
typedef struct WDFDRIVER__* WDFDRIVER;
typedef struct WDFDEVICE__* WDFDEVICE;

#define WDF_NO_OBJECT_ATTRIBUTES nullptr
#define WDF_NO_HANDLE            nullptr
#define WDF_NO_EVENT_CALLBACK    nullptr

// Object attributes: the stand-in takes none (WDF_NO_OBJECT_ATTRIBUTES).
typedef struct _WDF_OBJECT_ATTRIBUTES WDF_OBJECT_ATTRIBUTES, *PWDF_OBJECT_ATTRIBUTES;

struct WDFDEVICE_INIT;
typedef struct WDFDEVICE_INIT* PWDFDEVICE_INIT;
typedef NTSTATUS EVT_WDF_DRIVER_DEVICE_ADD(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit);
typedef EVT_WDF_DRIVER_DEVICE_ADD* PFN_WDF_DRIVER_DEVICE_ADD;
typedef VOID EVT_WDF_DRIVER_UNLOAD(WDFDRIVER Driver);
typedef EVT_WDF_DRIVER_UNLOAD* PFN_WDF_DRIVER_UNLOAD;

typedef enum _WDF_DRIVER_INIT_FLAGS {
  WdfDriverInitNonPnpDriver = 0x00000001,
  WdfDriverInitNoDispatchOverride = 0x00000002,
  WdfVerifyOn = 0x00000004,
  WdfVerifierOn = 0x00000008,
} WDF_DRIVER_INIT_FLAGS;

typedef struct _WDF_DRIVER_CONFIG {
  ULONG Size;
  PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
  PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
  ULONG DriverInitFlags;
  ULONG DriverPoolTag;
} WDF_DRIVER_CONFIG, *PWDF_DRIVER_CONFIG;

FORCEINLINE VOID WDF_DRIVER_CONFIG_INIT(PWDF_DRIVER_CONFIG Config, PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd) {
  RtlZeroMemory(Config, sizeof(WDF_DRIVER_CONFIG));
  Config->Size = sizeof(WDF_DRIVER_CONFIG);
  Config->EvtDriverDeviceAdd = EvtDriverDeviceAdd;
}

// ---- binding -------------------------------------------------------------------------------------
typedef struct _WDF_VERSION {
  ULONG Major;
  ULONG Minor;
  ULONG Build;
} WDF_VERSION;

// Entries of the table, each cast to its own type at the call (a bit cast: function pointers of
// different types have one representation).
typedef VOID (*WDFFUNC)(VOID);

typedef struct _WDF_BIND_INFO {
  ULONG Size;
  PWCHAR Component;  // the library class: RUVO_WSTR("KmdfLibrary")
  WDF_VERSION Version;
  ULONG FuncCount;
  WDFFUNC* FuncTable;  // where the bind stores the address of the framework's table
  PVOID Module;
} WDF_BIND_INFO, *PWDF_BIND_INFO;

typedef struct _WDF_DRIVER_GLOBALS {
  WDFDRIVER Driver;
  ULONG DriverFlags;
  ULONG DriverTag;
  CHAR DriverName[32];
  BOOLEAN DisplaceDriverUnload;
} WDF_DRIVER_GLOBALS, *PWDF_DRIVER_GLOBALS;

typedef struct _WDF_COMPONENT_GLOBALS* PWDF_COMPONENT_GLOBALS;

#define KMDF_VERSION_MAJOR 1
#define KMDF_VERSION_MINOR 15

#define WDFAPI __attribute__((visibility("default")))

EXTERN_C_START
// Binds the driver to the framework library of BindInfo's class and version; fills the table
// pointer and the driver globals. Unbind at unload, with what the bind handed out.
WDFAPI NTSTATUS WdfVersionBind(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath, PWDF_BIND_INFO BindInfo,
                               PWDF_COMPONENT_GLOBALS* ComponentGlobals);
WDFAPI NTSTATUS WdfVersionUnbind(PUNICODE_STRING RegistryPath, PWDF_BIND_INFO BindInfo,
                                 PWDF_COMPONENT_GLOBALS ComponentGlobals);
EXTERN_C_END

// ---- the function table ------------------------------------------------------------------------
typedef enum _WDFFUNCENUM {
  WdfDeviceMiniportCreateTableIndex,
  WdfDriverCreateTableIndex,
  WdfObjectDeleteTableIndex,
  WdfFunctionTableNumEntries
} WDFFUNCENUM;

typedef NTSTATUS (*PFN_WDFDRIVERCREATE)(PWDF_DRIVER_GLOBALS DriverGlobals, PDRIVER_OBJECT DriverObject,
                                        PCUNICODE_STRING RegistryPath, PWDF_OBJECT_ATTRIBUTES DriverAttributes,
                                        PWDF_DRIVER_CONFIG DriverConfig, WDFDRIVER* Driver);
typedef NTSTATUS (*PFN_WDFDEVICEMINIPORTCREATE)(PWDF_DRIVER_GLOBALS DriverGlobals, WDFDRIVER Driver,
                                                PWDF_OBJECT_ATTRIBUTES Attributes, PDEVICE_OBJECT DeviceObject,
                                                PDEVICE_OBJECT AttachedDeviceObject, PDEVICE_OBJECT Pdo,
                                                WDFDEVICE* Device);
typedef VOID (*PFN_WDFOBJECTDELETE)(PWDF_DRIVER_GLOBALS DriverGlobals, WDFOBJECT Object);

// In the driver (ruvo_kmdf_stub): what WdfVersionBind fills.
extern PWDF_DRIVER_GLOBALS WdfDriverGlobals;
extern const WDFFUNC* WdfFunctions_01015;
extern WDF_BIND_INFO WdfBindInfo;
#define WdfFunctions WdfFunctions_01015

// A WDFDRIVER for the driver; with WdfDriverInitNoDispatchOverride the dispatch table stays the
// driver's (the stand-in offers nothing else: no device-add or unload callback, no attributes).
FORCEINLINE NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                                     PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                                     WDFDRIVER* Driver) {
  return __builtin_bit_cast(PFN_WDFDRIVERCREATE, WdfFunctions[WdfDriverCreateTableIndex])(
      WdfDriverGlobals, DriverObject, RegistryPath, DriverAttributes, DriverConfig, Driver);
}

// A framework device over a device object that another framework (the port class) created.
FORCEINLINE NTSTATUS WdfDeviceMiniportCreate(WDFDRIVER Driver, PWDF_OBJECT_ATTRIBUTES Attributes,
                                             PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT AttachedDeviceObject,
                                             PDEVICE_OBJECT Pdo, WDFDEVICE* Device) {
  return __builtin_bit_cast(PFN_WDFDEVICEMINIPORTCREATE, WdfFunctions[WdfDeviceMiniportCreateTableIndex])(
      WdfDriverGlobals, Driver, Attributes, DeviceObject, AttachedDeviceObject, Pdo, Device);
}

FORCEINLINE VOID WdfObjectDelete(WDFOBJECT Object) {
  __builtin_bit_cast(PFN_WDFOBJECTDELETE, WdfFunctions[WdfObjectDeleteTableIndex])(WdfDriverGlobals, Object);
}
