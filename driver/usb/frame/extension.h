// The device extensions of the function device and of the child device, and the frame's routines.
#pragma once

#include "ruvokelm.h"

struct DeviceContext;

// pnpState values.
enum : ULONG {
  PNP_NOT_STARTED = 0,
  PNP_STARTED = 1,
  PNP_STOP_PENDING = 2,
  PNP_REMOVE_PENDING = 3,
  PNP_SURPRISE_REMOVED = 4,
  PNP_REMOVED = 5,
};

#define QEN_KIND_FUNCTION 0u
#define QEN_KIND_CHILD    1u
#define QEN_MAX_CHILDREN  16u

struct FunctionExtension {
  ULONG kind;  // bit 0 tells the child's extension from this one
  LONG openCount;
  PDEVICE_OBJECT self;
  PDEVICE_OBJECT lowerDevice;
  PDEVICE_OBJECT physicalDevice;
  PDRIVER_OBJECT driverObject;
  ULONG pnpState;
  ULONG previousPnpState;
  ULONG devicePowerState;
  ULONG systemPowerState;
  DEVICE_CAPABILITIES capabilities;
  IO_REMOVE_LOCK removeLock;
  LIST_ENTRY notifyList;  // pended notification requests
  KSPIN_LOCK notifyLock;
  IO_CSQ notifyQueue;
  PDEVICE_OBJECT children[QEN_MAX_CHILDREN];
  ULONG childCount;
  LONG interfaceRefs;  // references the WaveRT driver holds on the direct-call link
  DeviceContext* device;
  ULONG startRate;
  UNICODE_STRING interfaceName;
};

// Where a child stands with Plug and Play. Its device object goes only after its own REMOVE:
// at once when it had been reported missing or its parent is going, otherwise with the parent.
enum : ULONG {
  QEN_CHILD_PRESENT = 0,  // in the bus relations
  QEN_CHILD_MISSING = 1,  // reported missing (parent surprise-removed); its REMOVE deletes it
  QEN_CHILD_REMOVED = 2,  // had its REMOVE while still present; the parent's REMOVE deletes it
};

struct ChildExtension {
  ULONG kind;
  ULONG index;
  PDEVICE_OBJECT self;
  PDEVICE_OBJECT parent;
  ULONG presence;
};

inline BOOLEAN QenIsChild(PDEVICE_OBJECT device) {
  return (*static_cast<const ULONG*>(device->DeviceExtension) & 1u) != 0;
}
inline FunctionExtension* QenFunction(PDEVICE_OBJECT device) {
  return static_cast<FunctionExtension*>(device->DeviceExtension);
}
inline ChildExtension* QenChild(PDEVICE_OBJECT device) { return static_cast<ChildExtension*>(device->DeviceExtension); }

// Entry points.
EXTERN_C DRIVER_INITIALIZE DriverEntry;
DRIVER_ADD_DEVICE QenAddDevice;
DRIVER_UNLOAD QenDriverUnload;
DRIVER_DISPATCH QenDispatchCreate;
DRIVER_DISPATCH QenDispatchClose;
DRIVER_DISPATCH QenDispatchPassDown;
DRIVER_DISPATCH QenDispatchInternalControl;
DRIVER_DISPATCH QenDispatchPnp;
DRIVER_DISPATCH QenDispatchPower;
DRIVER_DISPATCH QenDispatchDeviceControl;  // control/

// PnP halves.
NTSTATUS QenFunctionPnp(FunctionExtension* fx, PIRP irp);
NTSTATUS QenChildPnp(ChildExtension* cx, PIRP irp);
NTSTATUS QenChildQueryId(ChildExtension* cx, PIRP irp);

// Power halves.
NTSTATUS QenFunctionPower(FunctionExtension* fx, PIRP irp);
NTSTATUS QenChildPower(ChildExtension* cx, PIRP irp);
NTSTATUS QenPowerMachineStart(FunctionExtension* fx, PIRP irp);

// Request helpers.
NTSTATUS QenCompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information);
NTSTATUS QenForwardAndWait(PDEVICE_OBJECT lower, PIRP irp);
NTSTATUS QenPassDown(PDEVICE_OBJECT lower, PIRP irp);

// Children.
NTSTATUS QenCreateChild(FunctionExtension* fx);
// Surprise removal of the parent: the children leave the bus relations, their objects stay.
VOID QenReportChildrenMissing(FunctionExtension* fx);
// The parent's REMOVE: deletes the children that have had their own REMOVE.
VOID QenDeleteRemovedChildren(FunctionExtension* fx);

// Stops the engine's streams from resubmitting, stores the settings, tells registered clients that
// the device is going, and forgets their events. Used by STOP, surprise removal and REMOVE.
VOID QenEngineShutdown(FunctionExtension* fx);
