// The adapter: one AudioAdapter per device, made at start. It owns the list of installed
// subdevices (port and miniport of each name), installs an endpoint's two subdevices with their
// bridge connection, raises the format-change event on all of them, hands the streams' event
// tracing to the port, and answers the port class's adapter power management.
#pragma once

#include "adapter/endpoint.h"
#include "ruvokelwdmrt.h"
#include "wavert.h"
#include "wdf.h"

DEFINE_GUID(IID_IAdapterCommon, 0x7EDA2950, 0xBF9F, 0x11D0, 0x87, 0x1F, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);

DECLARE_INTERFACE_(IAdapterCommon, IUnknown) {
  RUVO_COM_INTERFACE(IAdapterCommon)
  STDMETHOD_(NTSTATUS, Initialize)(THIS_ PDEVICE_OBJECT DeviceObject) PURE;
  STDMETHOD_(PDEVICE_OBJECT, GetFunctionalDevice)(THIS) PURE;
  STDMETHOD_(PDEVICE_OBJECT, GetPhysicalDevice)(THIS) PURE;
  // Forwarded to the port's event tracing, when there is one. Any IRQL up to DISPATCH_LEVEL.
  STDMETHOD_(VOID, TraceEvent)
  (THIS_ EPcMiniportEngineEvent Type, ULONGLONG Data1, ULONGLONG Data2, ULONGLONG Data3, ULONGLONG Data4) PURE;
  STDMETHOD_(VOID, SetTraceHelper)(THIS_ PPORTCLSETWHELPER Helper) PURE;
  STDMETHOD_(NTSTATUS, CreateSubdevice)
  (THIS_ PIRP Irp, PWSTR Name, REFCLSID PortClassId, REFCLSID MiniportClassId, QEN_CREATE_MINIPORT * Create,
   const EndpointDescriptor* Descriptor, PUNKNOWN* Port, PUNKNOWN* Miniport) PURE;
  STDMETHOD_(NTSTATUS, RemoveSubdevice)(THIS_ PUNKNOWN Port) PURE;
  STDMETHOD_(NTSTATUS, ConnectBridges)
  (THIS_ PUNKNOWN TopologyPort, PUNKNOWN WavePort, const PhysicalConnection* Connections, ULONG Count) PURE;
  STDMETHOD_(NTSTATUS, DisconnectBridges)
  (THIS_ PUNKNOWN TopologyPort, PUNKNOWN WavePort, const PhysicalConnection* Connections, ULONG Count) PURE;
  STDMETHOD_(NTSTATUS, InstallEndpoint)
  (THIS_ PIRP Irp, const EndpointDescriptor* Descriptor, PUNKNOWN* TopologyPort, PUNKNOWN* WavePort) PURE;
  STDMETHOD_(VOID, FormatChangeNotice)(THIS) PURE;
  STDMETHOD_(VOID, ReleaseSubdevices)(THIS) PURE;
};
typedef IAdapterCommon* PADAPTERCOMMON;

// The framework driver object made at DriverEntry.
extern WDFDRIVER g_frameworkDriver;

// A new AudioAdapter, referenced, in non-paged pool; `outerUnknown` null unless it is aggregated.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS QenCreateAudioAdapter(PUNKNOWN* unknown, PUNKNOWN outerUnknown);

// The adapter of a device extension's slot, referenced, or null (stop and removal clear the slot).
PADAPTERCOMMON QenReferenceAdapter(AdapterExtension* extension);
// Takes the adapter out of the slot; the caller releases the reference it held.
PADAPTERCOMMON QenTakeAdapter(AdapterExtension* extension);
VOID QenStoreAdapter(AdapterExtension* extension, PADAPTERCOMMON adapter);

// The adapter's functional device's extension, through the adapter interface behind `unknown`.
AdapterExtension* QenExtensionOfAdapter(PUNKNOWN unknown);

// Dispatch (dispatch_hooks.cpp) and the start (start_device.cpp).
DRIVER_DISPATCH QenDispatchCreate;
DRIVER_DISPATCH QenDispatchDeviceControl;
DRIVER_DISPATCH QenDispatchInternalControl;
DRIVER_DISPATCH QenDispatchPnp;
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS QenStartDevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS QenAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice);

// The private device interface's link (one device per driver): registered at AddDevice, enabled at
// start, disabled at unload.
extern UNICODE_STRING g_controlInterface;
