// The port class driver as an adapter and its miniports see it: adapter and subdevice
// registration, the topology and WaveRT ports with the interfaces a miniport implements for them
// and those it gets from them (streams, events, event tracing, runtime power, stream resources,
// content rights), and the descriptions a miniport hands its port. Layouts are those of 64-bit
// Windows; interfaces follow portcls_com.h.
#pragma once

#include "drmk.h"
#include "ksmedia.h"
#include "portcls_com.h"
#include "wdm.h"

// The part of an adapter's device extension that belongs to the port class; the adapter's own
// part follows it.
#define PORT_CLASS_DEVICE_EXTENSION_SIZE (64 * sizeof(ULONG_PTR))

#ifndef STATUS_ALREADY_REGISTERED
#define STATUS_ALREADY_REGISTERED RUVO_NTSTATUS(0xC0000718)
#endif
#ifndef STATUS_DATA_OVERRUN
#define STATUS_DATA_OVERRUN RUVO_NTSTATUS(0xC000003C)
#endif
#ifndef STATUS_DATA_LATE_ERROR
#define STATUS_DATA_LATE_ERROR RUVO_NTSTATUS(0xC000003D)
#endif

// ---- class and interface identifiers -----------------------------------------------------------
DEFINE_GUID(CLSID_PortTopology, 0xB4C90A32, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
DEFINE_GUID(CLSID_PortWaveRT, 0xCC9BE57A, 0xEB9E, 0x42B4, 0x94, 0xFC, 0x0C, 0xAD, 0x3D, 0xBC, 0xE7, 0xFA);

DEFINE_GUID(IID_IPort, 0xB4C90A25, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
DEFINE_GUID(IID_IMiniport, 0xB4C90A24, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
DEFINE_GUID(IID_IPortTopology, 0xB4C90A30, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
DEFINE_GUID(IID_IMiniportTopology, 0xB4C90A31, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
DEFINE_GUID(IID_IPortWaveRT, 0x339FF909, 0x68A9, 0x4310, 0xB0, 0x9B, 0x27, 0x4E, 0x96, 0xEE, 0x4C, 0xBD);
DEFINE_GUID(IID_IPortWaveRTStream, 0x1809CE5A, 0x64BC, 0x4E62, 0xBD, 0x7D, 0x95, 0xBC, 0xE4, 0x3D, 0xE3, 0x93);
DEFINE_GUID(IID_IMiniportWaveRT, 0x0F9FC4D6, 0x6061, 0x4F3C, 0xB1, 0xFC, 0x07, 0x5E, 0x35, 0xF7, 0x96, 0x0A);
DEFINE_GUID(IID_IMiniportWaveRTStream, 0x000AC9AB, 0xFAAB, 0x4F3D, 0x94, 0x55, 0x6F, 0xF8, 0x30, 0x6A, 0x74, 0xA0);
DEFINE_GUID(IID_IMiniportWaveRTStreamNotification, 0x23759128, 0x96F1, 0x423B, 0xAB, 0x4D, 0x81, 0x63, 0x5B, 0xCF, 0x8C,
            0xA1);
DEFINE_GUID(IID_IMiniportWaveRTInputStream, 0xCD8E756A, 0x5FC7, 0x4624, 0x98, 0x4B, 0x2A, 0xF0, 0x29, 0x25, 0xB9, 0x1F);
DEFINE_GUID(IID_IMiniportWaveRTOutputStream, 0x831FC7BC, 0x6347, 0x44BC, 0xB4, 0x7B, 0xC0, 0xC6, 0x57, 0xB5, 0xBF,
            0x73);
DEFINE_GUID(IID_IMiniportAudioSignalProcessing, 0xB532678C, 0xBE50, 0x472D, 0x99, 0x73, 0x8A, 0x6F, 0x16, 0x59, 0x49,
            0x89);
DEFINE_GUID(IID_IPortEvents, 0xA80F29C4, 0x5498, 0x11D2, 0x95, 0xD9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
DEFINE_GUID(IID_IAdapterPowerManagement, 0x793417D0, 0x35FE, 0x11D1, 0xAD, 0x08, 0x00, 0xA0, 0xC9, 0x0A, 0xB1, 0xB0);
DEFINE_GUID(IID_IUnregisterSubdevice, 0x16738177, 0xE199, 0x41F9, 0x9A, 0x87, 0xAB, 0xB2, 0xA5, 0x43, 0x2F, 0x21);
DEFINE_GUID(IID_IUnregisterPhysicalConnection, 0x6C38E231, 0x2A0D, 0x428D, 0x81, 0xF8, 0x07, 0xCC, 0x42, 0x8B, 0xB0,
            0x7C);
DEFINE_GUID(IID_IDrmPort, 0x286D3DF8, 0xCA22, 0x4E2E, 0xB9, 0xBC, 0x20, 0xB4, 0xF0, 0xE2, 0x01, 0xCE);
DEFINE_GUID(IID_IDrmPort2, 0x1ACCE59C, 0x7311, 0x4B6B, 0x9F, 0xBA, 0xCC, 0x3B, 0xA5, 0x9A, 0xCD, 0xCE);
DEFINE_GUID(IID_IPortClsRuntimePower, 0xE057C351, 0x0430, 0x4DBC, 0xB1, 0x72, 0xC7, 0x11, 0xD4, 0x0A, 0x23, 0x73);
// The stand-in's own values: these three identifiers are not in the documentation it was written
// from. A driver names them by their symbols, so nothing depends on the numbers.
DEFINE_GUID(IID_IPortClsEtwHelper, 0x5C1F3A10, 0x2B6E, 0x4A51, 0x9D, 0x0E, 0x71, 0x3A, 0x55, 0x20, 0x9C, 0xE1);
DEFINE_GUID(IID_IPortClsStreamResourceManager, 0x5C1F3A10, 0x2B6E, 0x4A51, 0x9D, 0x0E, 0x71, 0x3A, 0x55, 0x20, 0x9C,
            0xE2);
DEFINE_GUID(IID_IPortClsStreamResourceManager2, 0x5C1F3A10, 0x2B6E, 0x4A51, 0x9D, 0x0E, 0x71, 0x3A, 0x55, 0x20, 0x9C,
            0xE3);

// ---- automation tables: properties, methods, events ------------------------------------------------
typedef struct _PCPROPERTY_REQUEST PCPROPERTY_REQUEST, *PPCPROPERTY_REQUEST;
typedef struct _PCMETHOD_REQUEST PCMETHOD_REQUEST, *PPCMETHOD_REQUEST;
typedef struct _PCEVENT_REQUEST PCEVENT_REQUEST, *PPCEVENT_REQUEST;

typedef NTSTATUS (*PCPFNPROPERTY_HANDLER)(PPCPROPERTY_REQUEST PropertyRequest);
typedef NTSTATUS (*PCPFNMETHOD_HANDLER)(PPCMETHOD_REQUEST MethodRequest);
typedef NTSTATUS (*PCPFNEVENT_HANDLER)(PPCEVENT_REQUEST EventRequest);

typedef struct {
  const GUID* Set;
  ULONG Id;
  ULONG Flags;
  PCPFNPROPERTY_HANDLER Handler;
} PCPROPERTY_ITEM, *PPCPROPERTY_ITEM;

#define PCPROPERTY_ITEM_FLAG_GET           KSPROPERTY_TYPE_GET
#define PCPROPERTY_ITEM_FLAG_SET           KSPROPERTY_TYPE_SET
#define PCPROPERTY_ITEM_FLAG_BASICSUPPORT  KSPROPERTY_TYPE_BASICSUPPORT
#define PCPROPERTY_ITEM_FLAG_DEFAULTVALUES KSPROPERTY_TYPE_DEFAULTVALUES

typedef struct {
  const GUID* Set;
  ULONG Id;
  ULONG Flags;
  PCPFNMETHOD_HANDLER Handler;
} PCMETHOD_ITEM, *PPCMETHOD_ITEM;

typedef struct {
  const GUID* Set;
  ULONG Id;
  ULONG Flags;
  PCPFNEVENT_HANDLER Handler;
} PCEVENT_ITEM, *PPCEVENT_ITEM;

#define PCEVENT_ITEM_FLAG_ENABLE       KSEVENT_TYPE_ENABLE
#define PCEVENT_ITEM_FLAG_ONESHOT      KSEVENT_TYPE_ONESHOT
#define PCEVENT_ITEM_FLAG_BASICSUPPORT KSEVENT_TYPE_BASICSUPPORT

// Items follow each other at their table's item size, which may exceed the item structure.
typedef struct {
  ULONG PropertyItemSize;
  ULONG PropertyCount;
  const PCPROPERTY_ITEM* Properties;
  ULONG MethodItemSize;
  ULONG MethodCount;
  const PCMETHOD_ITEM* Methods;
  ULONG EventItemSize;
  ULONG EventCount;
  const PCEVENT_ITEM* Events;
  ULONG Reserved;
} PCAUTOMATION_TABLE, *PPCAUTOMATION_TABLE;

#define DEFINE_PCAUTOMATION_TABLE_PROP(AutomationTable, PropertyTable)               \
  const PCAUTOMATION_TABLE AutomationTable = {sizeof(PropertyTable[0]),              \
                                              RTL_NUMBER_OF(PropertyTable),          \
                                              (const PCPROPERTY_ITEM*)PropertyTable, \
                                              0,                                     \
                                              0,                                     \
                                              nullptr,                               \
                                              0,                                     \
                                              0,                                     \
                                              nullptr,                               \
                                              0}
#define DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(AutomationTable, PropertyTable, EventTable)                            \
  const PCAUTOMATION_TABLE AutomationTable = {                                                                      \
      sizeof(PropertyTable[0]), RTL_NUMBER_OF(PropertyTable), (const PCPROPERTY_ITEM*)PropertyTable, 0, 0, nullptr, \
      sizeof(EventTable[0]),    RTL_NUMBER_OF(EventTable),    (const PCEVENT_ITEM*)EventTable,       0}

// The targets of a request: MajorTarget is the miniport, MinorTarget the miniport's stream (for a
// pin's request) or null; Node is the node id or ULONG(-1). Instance is what follows the property
// header (for a KSP_PIN, the pin id first).
struct _PCPROPERTY_REQUEST {
  PUNKNOWN MajorTarget;
  PUNKNOWN MinorTarget;
  ULONG Node;
  const PCPROPERTY_ITEM* PropertyItem;
  ULONG Verb;
  ULONG InstanceSize;
  PVOID Instance;
  ULONG ValueSize;
  PVOID Value;
  PIRP Irp;
};

struct _PCMETHOD_REQUEST {
  PUNKNOWN MajorTarget;
  PUNKNOWN MinorTarget;
  ULONG Node;
  const PCMETHOD_ITEM* MethodItem;
  ULONG Verb;
};

#define PCEVENT_VERB_NONE    0
#define PCEVENT_VERB_ADD     1
#define PCEVENT_VERB_REMOVE  2
#define PCEVENT_VERB_SUPPORT 4

struct _PCEVENT_REQUEST {
  PUNKNOWN MajorTarget;
  PUNKNOWN MinorTarget;
  ULONG Node;
  const PCEVENT_ITEM* EventItem;
  PKSEVENT_ENTRY EventEntry;
  ULONG Verb;
  PIRP Irp;
};

// ---- filter descriptions -----------------------------------------------------------------------
typedef struct {
  ULONG MaxGlobalInstanceCount;
  ULONG MaxFilterInstanceCount;
  ULONG MinFilterInstanceCount;
  const PCAUTOMATION_TABLE* AutomationTable;
  KSPIN_DESCRIPTOR KsPinDescriptor;
} PCPIN_DESCRIPTOR, *PPCPIN_DESCRIPTOR;

typedef struct {
  ULONG Flags;
  const PCAUTOMATION_TABLE* AutomationTable;
  const GUID* Type;
  const GUID* Name;
} PCNODE_DESCRIPTOR, *PPCNODE_DESCRIPTOR;

#define PCFILTER_NODE KSFILTER_NODE
typedef KSTOPOLOGY_CONNECTION PCCONNECTION_DESCRIPTOR, *PPCCONNECTION_DESCRIPTOR;

typedef struct {
  ULONG Version;
  const PCAUTOMATION_TABLE* AutomationTable;
  ULONG PinSize;
  ULONG PinCount;
  const PCPIN_DESCRIPTOR* Pins;
  ULONG NodeSize;
  ULONG NodeCount;
  const PCNODE_DESCRIPTOR* Nodes;
  ULONG ConnectionCount;
  const PCCONNECTION_DESCRIPTOR* Connections;
  ULONG CategoryCount;
  const GUID* Categories;
} PCFILTER_DESCRIPTOR, *PPCFILTER_DESCRIPTOR;

// ---- interfaces ---------------------------------------------------------------------------------
// The device's hardware resources (none on the buses of this machine).
typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR* PCM_PARTIAL_RESOURCE_DESCRIPTOR;
typedef UCHAR CM_RESOURCE_TYPE;

DEFINE_GUID(IID_IResourceList, 0x22C6AC60, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);
DECLARE_INTERFACE_(IResourceList, IUnknown) {
  RUVO_COM_INTERFACE(IResourceList)
  STDMETHOD_(ULONG, NumberOfEntries)(THIS) PURE;
  STDMETHOD_(ULONG, NumberOfEntriesOfType)(THIS_ CM_RESOURCE_TYPE Type) PURE;
  STDMETHOD_(PCM_PARTIAL_RESOURCE_DESCRIPTOR, FindTranslatedEntry)(THIS_ CM_RESOURCE_TYPE Type, ULONG Index) PURE;
  STDMETHOD_(PCM_PARTIAL_RESOURCE_DESCRIPTOR, FindUntranslatedEntry)(THIS_ CM_RESOURCE_TYPE Type, ULONG Index) PURE;
  STDMETHOD_(NTSTATUS, AddEntry)
  (THIS_ PCM_PARTIAL_RESOURCE_DESCRIPTOR Translated, PCM_PARTIAL_RESOURCE_DESCRIPTOR Untranslated) PURE;
  STDMETHOD_(NTSTATUS, AddEntryFromParent)(THIS_ IResourceList * Parent, CM_RESOURCE_TYPE Type, ULONG Index) PURE;
  STDMETHOD_(PCM_RESOURCE_LIST, TranslatedList)(THIS) PURE;
  STDMETHOD_(PCM_RESOURCE_LIST, UntranslatedList)(THIS) PURE;
};
typedef IResourceList* PRESOURCELIST;

typedef enum _DEVICE_REGISTRY_PROPERTY {
  DevicePropertyDeviceDescription = 0,
  DevicePropertyHardwareID = 1,
  DevicePropertyFriendlyName = 13,
  DevicePropertyDriverKeyName = 15,
} DEVICE_REGISTRY_PROPERTY;

struct IRegistryKey;
typedef IRegistryKey* PREGISTRYKEY;

DECLARE_INTERFACE_(IPort, IUnknown) {
  RUVO_COM_INTERFACE(IPort)
  STDMETHOD_(NTSTATUS, Init)
  (THIS_ PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
   PRESOURCELIST ResourceList) PURE;
  STDMETHOD_(NTSTATUS, GetDeviceProperty)
  (THIS_ DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength) PURE;
  STDMETHOD_(NTSTATUS, NewRegistryKey)
  (THIS_ PREGISTRYKEY * OutRegistryKey, PUNKNOWN OuterUnknown, ULONG RegistryKeyType, ACCESS_MASK DesiredAccess,
   POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions, PULONG Disposition) PURE;
};
typedef IPort* PPORT;

DECLARE_INTERFACE_(IMiniport, IUnknown) {
  RUVO_COM_INTERFACE(IMiniport)
  STDMETHOD_(NTSTATUS, GetDescription)(THIS_ PPCFILTER_DESCRIPTOR * Description) PURE;
  STDMETHOD_(NTSTATUS, DataRangeIntersection)
  (THIS_ ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
   PVOID ResultantFormat, PULONG ResultantFormatLength) PURE;
};
typedef IMiniport* PMINIPORT;

DECLARE_INTERFACE_(IPortTopology, IPort){RUVO_COM_INTERFACE(IPortTopology)};
typedef IPortTopology* PPORTTOPOLOGY;

DECLARE_INTERFACE_(IMiniportTopology, IMiniport) {
  RUVO_COM_INTERFACE(IMiniportTopology)
  STDMETHOD_(NTSTATUS, Init)(THIS_ PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) PURE;
};
typedef IMiniportTopology* PMINIPORTTOPOLOGY;

DECLARE_INTERFACE_(IPortWaveRTStream, IUnknown) {
  RUVO_COM_INTERFACE(IPortWaveRTStream)
  STDMETHOD_(PMDL, AllocatePagesForMdl)(THIS_ PHYSICAL_ADDRESS HighAddress, SIZE_T TotalBytes) PURE;
  STDMETHOD_(PMDL, AllocateContiguousPagesForMdl)
  (THIS_ PHYSICAL_ADDRESS LowAddress, PHYSICAL_ADDRESS HighAddress, SIZE_T TotalBytes) PURE;
  STDMETHOD_(PVOID, MapAllocatedPages)(THIS_ PMDL MemoryDescriptorList, MEMORY_CACHING_TYPE CacheType) PURE;
  STDMETHOD_(VOID, UnmapAllocatedPages)(THIS_ PVOID BaseAddress, PMDL MemoryDescriptorList) PURE;
  STDMETHOD_(VOID, FreePagesFromMdl)(THIS_ PMDL MemoryDescriptorList) PURE;
  STDMETHOD_(ULONG, GetPhysicalPagesCount)(THIS_ PMDL MemoryDescriptorList) PURE;
  STDMETHOD_(PHYSICAL_ADDRESS, GetPhysicalPageAddress)(THIS_ PMDL MemoryDescriptorList, ULONG Index) PURE;
};
typedef IPortWaveRTStream* PPORTWAVERTSTREAM;

DECLARE_INTERFACE_(IPortWaveRT, IPort){RUVO_COM_INTERFACE(IPortWaveRT)};
typedef IPortWaveRT* PPORTWAVERT;

DECLARE_INTERFACE_(IMiniportWaveRTStream, IUnknown) {
  RUVO_COM_INTERFACE(IMiniportWaveRTStream)
  STDMETHOD_(NTSTATUS, SetFormat)(THIS_ PKSDATAFORMAT DataFormat) PURE;
  STDMETHOD_(NTSTATUS, SetState)(THIS_ KSSTATE State) PURE;
  STDMETHOD_(NTSTATUS, GetPosition)(THIS_ PKSAUDIO_POSITION Position) PURE;
  STDMETHOD_(NTSTATUS, AllocateAudioBuffer)
  (THIS_ ULONG RequestedSize, PMDL * AudioBufferMdl, ULONG * ActualSize, ULONG * OffsetFromFirstPage,
   MEMORY_CACHING_TYPE * CacheType) PURE;
  STDMETHOD_(VOID, FreeAudioBuffer)(THIS_ PMDL AudioBufferMdl, ULONG BufferSize) PURE;
  STDMETHOD_(VOID, GetHWLatency)(THIS_ PKSRTAUDIO_HWLATENCY hwLatency) PURE;
  STDMETHOD_(NTSTATUS, GetPositionRegister)(THIS_ PKSRTAUDIO_HWREGISTER Register) PURE;
  STDMETHOD_(NTSTATUS, GetClockRegister)(THIS_ PKSRTAUDIO_HWREGISTER Register) PURE;
};
typedef IMiniportWaveRTStream* PMINIPORTWAVERTSTREAM;

DECLARE_INTERFACE_(IMiniportWaveRTStreamNotification, IMiniportWaveRTStream) {
  RUVO_COM_INTERFACE(IMiniportWaveRTStreamNotification)
  STDMETHOD_(NTSTATUS, AllocateBufferWithNotification)
  (THIS_ ULONG NotificationCount, ULONG RequestedSize, PMDL * AudioBufferMdl, ULONG * ActualSize,
   ULONG * OffsetFromFirstPage, MEMORY_CACHING_TYPE * CacheType) PURE;
  STDMETHOD_(VOID, FreeBufferWithNotification)(THIS_ PMDL AudioBufferMdl, ULONG BufferSize) PURE;
  STDMETHOD_(NTSTATUS, RegisterNotificationEvent)(THIS_ PKEVENT NotificationEvent) PURE;
  STDMETHOD_(NTSTATUS, UnregisterNotificationEvent)(THIS_ PKEVENT NotificationEvent) PURE;
};
typedef IMiniportWaveRTStreamNotification* PMINIPORTWAVERTSTREAMNOTIFICATION;

DECLARE_INTERFACE_(IMiniportWaveRTInputStream, IUnknown) {
  RUVO_COM_INTERFACE(IMiniportWaveRTInputStream)
  STDMETHOD_(NTSTATUS, GetReadPacket)
  (THIS_ ULONG * PacketNumber, DWORD * Flags, ULONG64 * PerformanceCounterValue, BOOL * MoreData) PURE;
};
typedef IMiniportWaveRTInputStream* PMINIPORTWAVERTINPUTSTREAM;

DECLARE_INTERFACE_(IMiniportWaveRTOutputStream, IUnknown) {
  RUVO_COM_INTERFACE(IMiniportWaveRTOutputStream)
  STDMETHOD_(NTSTATUS, SetWritePacket)(THIS_ ULONG PacketNumber, DWORD Flags, ULONG EosPacketLength) PURE;
  STDMETHOD_(NTSTATUS, GetOutputStreamPresentationPosition)
  (THIS_ KSAUDIO_PRESENTATION_POSITION * pPresentationPosition) PURE;
  STDMETHOD_(NTSTATUS, GetPacketCount)(THIS_ ULONG * pPacketCount) PURE;
};
typedef IMiniportWaveRTOutputStream* PMINIPORTWAVERTOUTPUTSTREAM;

DECLARE_INTERFACE_(IMiniportWaveRT, IMiniport) {
  RUVO_COM_INTERFACE(IMiniportWaveRT)
  STDMETHOD_(NTSTATUS, Init)(THIS_ PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVERT Port) PURE;
  STDMETHOD_(NTSTATUS, NewStream)
  (THIS_ PMINIPORTWAVERTSTREAM * Stream, PPORTWAVERTSTREAM PortStream, ULONG Pin, BOOLEAN Capture,
   PKSDATAFORMAT DataFormat) PURE;
  STDMETHOD_(NTSTATUS, GetDeviceDescription)(THIS_ PDEVICE_DESCRIPTION DeviceDescription) PURE;
};
typedef IMiniportWaveRT* PMINIPORTWAVERT;

DECLARE_INTERFACE_(IMiniportAudioSignalProcessing, IUnknown) {
  RUVO_COM_INTERFACE(IMiniportAudioSignalProcessing)
  STDMETHOD_(NTSTATUS, GetModes)(THIS_ ULONG Pin, GUID * SignalProcessingModes, ULONG * NumSignalProcessingModes) PURE;
};
typedef IMiniportAudioSignalProcessing* PMINIPORTAUDIOSIGNALPROCESSING;

// Events a miniport raises through its port; the entries come from its event handler's add verb.
DECLARE_INTERFACE_(IPortEvents, IUnknown) {
  RUVO_COM_INTERFACE(IPortEvents)
  STDMETHOD_(VOID, AddEventToEventList)(THIS_ PKSEVENT_ENTRY EventEntry) PURE;
  STDMETHOD_(VOID, GenerateEventList)
  (THIS_ GUID * Set, ULONG EventId, BOOL PinEvent, ULONG PinId, BOOL NodeEvent, ULONG NodeId) PURE;
};
typedef IPortEvents* PPORTEVENTS;

DECLARE_INTERFACE_(IAdapterPowerManagement, IUnknown) {
  RUVO_COM_INTERFACE(IAdapterPowerManagement)
  STDMETHOD_(VOID, PowerChangeState)(THIS_ POWER_STATE NewState) PURE;
  STDMETHOD_(NTSTATUS, QueryPowerChangeState)(THIS_ POWER_STATE NewStateQuery) PURE;
  STDMETHOD_(NTSTATUS, QueryDeviceCapabilities)(THIS_ PDEVICE_CAPABILITIES PowerDeviceCaps) PURE;
};
typedef IAdapterPowerManagement* PADAPTERPOWERMANAGEMENT;

DECLARE_INTERFACE_(IUnregisterSubdevice, IUnknown) {
  RUVO_COM_INTERFACE(IUnregisterSubdevice)
  STDMETHOD_(NTSTATUS, UnregisterSubdevice)(THIS_ PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) PURE;
};
typedef IUnregisterSubdevice* PUNREGISTERSUBDEVICE;

DECLARE_INTERFACE_(IUnregisterPhysicalConnection, IUnknown) {
  RUVO_COM_INTERFACE(IUnregisterPhysicalConnection)
  STDMETHOD_(NTSTATUS, UnregisterPhysicalConnection)
  (THIS_ PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin, PUNKNOWN ToUnknown, ULONG ToPin) PURE;
  STDMETHOD_(NTSTATUS, UnregisterPhysicalConnectionToExternal)
  (THIS_ PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin, PUNICODE_STRING ToString, ULONG ToPin) PURE;
  STDMETHOD_(NTSTATUS, UnregisterPhysicalConnectionFromExternal)
  (THIS_ PDEVICE_OBJECT DeviceObject, PUNICODE_STRING FromString, ULONG FromPin, PUNKNOWN ToUnknown, ULONG ToPin) PURE;
};
typedef IUnregisterPhysicalConnection* PUNREGISTERPHYSICALCONNECTION;

// Event tracing: the miniport reports glitches and buffer positions to the port's trace.
typedef enum {
  eMINIPORT_IHV_DEFINED = 0,
  eMINIPORT_BUFFER_COMPLETE,
  eMINIPORT_PIN_STATE,
  eMINIPORT_GET_STREAM_POS,
  eMINIPORT_SET_WAVERT_BUFFER_WRITE_POS,
  eMINIPORT_GET_PRESENTATION_POS,
  eMINIPORT_PROGRAM_DMA,
  eMINIPORT_GLITCH_REPORT,
  eMINIPORT_LAST_BUFFER_RENDERED,
  eMINIPORT_PROCESSING_MODE,
  eMINIPORT_FX_CLSID,
} EPcMiniportEngineEvent;

DECLARE_INTERFACE_(IPortClsEtwHelper, IUnknown) {
  RUVO_COM_INTERFACE(IPortClsEtwHelper)
  STDMETHOD_(NTSTATUS, MiniportWriteEtwEvent)
  (THIS_ EPcMiniportEngineEvent miniportEventType, ULONGLONG pvData1, ULONGLONG pvData2, ULONGLONG ulData3,
   ULONGLONG ulData4) PURE;
};
typedef IPortClsEtwHelper* PPORTCLSETWHELPER;

// Private power controls with the power framework.
typedef NTSTATUS (*PCPFNRUNTIME_POWER_CONTROL_CALLBACK)(PVOID Context, LPCGUID PowerControlCode, PVOID InBuffer,
                                                        SIZE_T InBufferSize, PVOID OutBuffer, SIZE_T OutBufferSize,
                                                        PSIZE_T BytesReturned);

DECLARE_INTERFACE_(IPortClsRuntimePower, IUnknown) {
  RUVO_COM_INTERFACE(IPortClsRuntimePower)
  STDMETHOD_(NTSTATUS, RegisterPowerControlCallback)
  (THIS_ PCPFNRUNTIME_POWER_CONTROL_CALLBACK Callback, PVOID Context) PURE;
  STDMETHOD_(NTSTATUS, UnregisterPowerControlCallback)(THIS) PURE;
  STDMETHOD_(NTSTATUS, SendPowerControl)
  (THIS_ LPCGUID PowerControlCode, PVOID InBuffer, SIZE_T InBufferSize, PVOID OutBuffer, SIZE_T OutBufferSize,
   PSIZE_T BytesReturned) PURE;
};
typedef IPortClsRuntimePower* PPORTCLSRUNTIMEPOWER;

// Stream resources: threads and interrupts a driver uses to stream, registered while they exist.
typedef enum { ePcStreamResourceThread = 0, ePcStreamResourceInterrupt } PcStreamResourceType;

typedef struct _PCSTREAMRESOURCE_DESCRIPTOR {
  ULONG Size;
  ULONG Flags;
  PDEVICE_OBJECT Pdo;
  PcStreamResourceType Type;
  union {
    struct {
      ULONG Version;
      PVOID Generic;
    } Interrupt;
    PETHREAD Thread;
    PVOID ResourceSet;
  } Resource;
} PCSTREAMRESOURCE_DESCRIPTOR, *PPCSTREAMRESOURCE_DESCRIPTOR;

typedef struct _PCSTREAMRESOURCE* PCSTREAMRESOURCE;

FORCEINLINE VOID PCSTREAMRESOURCE_DESCRIPTOR_INIT(PPCSTREAMRESOURCE_DESCRIPTOR Descriptor) {
  RtlZeroMemory(Descriptor, sizeof(*Descriptor));
  Descriptor->Size = sizeof(*Descriptor);
}

DECLARE_INTERFACE_(IPortClsStreamResourceManager, IUnknown) {
  RUVO_COM_INTERFACE(IPortClsStreamResourceManager)
  STDMETHOD_(NTSTATUS, AddStreamResource)
  (THIS_ PUNKNOWN Unknown, PPCSTREAMRESOURCE_DESCRIPTOR ResourceDescriptor, PCSTREAMRESOURCE * ResourceHandle) PURE;
  STDMETHOD_(NTSTATUS, RemoveStreamResource)(THIS_ PCSTREAMRESOURCE ResourceHandle) PURE;
};
typedef IPortClsStreamResourceManager* PPORTCLSSTREAMRESOURCEMANAGER;

DECLARE_INTERFACE_(IPortClsStreamResourceManager2, IPortClsStreamResourceManager) {
  RUVO_COM_INTERFACE(IPortClsStreamResourceManager2)
  STDMETHOD_(NTSTATUS, AddStreamResource2)
  (THIS_ PDEVICE_OBJECT PhysicalDeviceObject, PUNKNOWN Unknown, PPCSTREAMRESOURCE_DESCRIPTOR ResourceDescriptor,
   PCSTREAMRESOURCE * ResourceHandle) PURE;
};
typedef IPortClsStreamResourceManager2* PPORTCLSSTREAMRESOURCEMANAGER2;

// Content rights: ids of protected content, their mix, and their rights.
DECLARE_INTERFACE_(IDrmPort, IUnknown) {
  RUVO_COM_INTERFACE(IDrmPort)
  STDMETHOD_(NTSTATUS, CreateContentMixed)(THIS_ PULONG paContentId, ULONG cContentId, PULONG pMixedContentId) PURE;
  STDMETHOD_(NTSTATUS, DestroyContent)(THIS_ ULONG ContentId) PURE;
  STDMETHOD_(NTSTATUS, ForwardContentToFileObject)(THIS_ ULONG ContentId, PFILE_OBJECT FileObject) PURE;
  STDMETHOD_(NTSTATUS, ForwardContentToInterface)(THIS_ ULONG ContentId, PUNKNOWN pUnknown, ULONG NumMethods) PURE;
  STDMETHOD_(NTSTATUS, GetContentRights)(THIS_ ULONG ContentId, PDRMRIGHTS DrmRights) PURE;
};
typedef IDrmPort* PDRMPORT;

DECLARE_INTERFACE_(IDrmPort2, IDrmPort) {
  RUVO_COM_INTERFACE(IDrmPort2)
  STDMETHOD_(NTSTATUS, AddContentHandlers)(THIS_ ULONG ContentId, PVOID * paHandlers, ULONG NumHandlers) PURE;
  STDMETHOD_(NTSTATUS, ForwardContentToDeviceObject)
  (THIS_ ULONG ContentId, PVOID Reserved, PCDRMFORWARD DrmForward) PURE;
};
typedef IDrmPort2* PDRMPORT2;

// ---- adapter driver calls ------------------------------------------------------------------------
typedef NTSTATUS (*PCPFNSTARTDEVICE)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);

#define PORTCLASSAPI EXTERN_C __attribute__((visibility("default")))

// The driver's dispatch table goes to the port class, its AddDevice is recorded, and the port
// class's unload routine becomes the driver's.
PORTCLASSAPI NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                                PDRIVER_ADD_DEVICE AddDevice);
// Creates and attaches the functional device object (extension of DeviceExtensionSize bytes, at
// least PORT_CLASS_DEVICE_EXTENSION_SIZE); StartDevice runs at each IRP_MN_START_DEVICE.
PORTCLASSAPI NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                                         PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize);
PORTCLASSAPI NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
PORTCLASSAPI NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId);
// Built-in miniports by class id; the stand-in has none (STATUS_INVALID_PARAMETER).
PORTCLASSAPI NTSTATUS PcNewMiniport(PMINIPORT* OutMiniport, REFCLSID ClassId);
// Registers an initialised port as the subdevice Name: its device interfaces (KSCATEGORY_AUDIO and
// the categories of its filter) with Name as reference string, enabled.
PORTCLASSAPI NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown);
PORTCLASSAPI NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                                   PUNKNOWN ToUnknown, ULONG ToPin);
PORTCLASSAPI NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1);
PORTCLASSAPI NTSTATUS PcGetPhysicalDeviceObject(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT* PhysicalDeviceObject);
// Ends a property request whose handler returned STATUS_PENDING; exactly once per such request.
PORTCLASSAPI NTSTATUS PcCompletePendingPropertyRequest(PPCPROPERTY_REQUEST PropertyRequest, NTSTATUS NtStatus);
