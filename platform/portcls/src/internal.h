// Inside the port class: the adapter device, its registered subdevices and physical connections,
// the ports, and the filter and pin objects behind the files clients open. Its own bookkeeping is
// host memory (the port class is not the miniport driver whose pool the verifier counts); only
// what a driver or client sees as kernel memory (property values, stream buffers) is pool.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ntemu/kernel.h"
#include "ntemu/verifier.h"
#include "pcemu/portcls_host.h"
#include "portcls.h"

namespace pcemu {

class Port;
struct Filter;
struct Pin;

// ---- the adapter device ------------------------------------------------------------------------
enum class DeviceState { Added, Started, Stopped, SurpriseRemoved };

struct Subdevice {
  std::u16string name;
  Port* port;  // referenced while registered
  std::vector<std::u16string> links;
  bool enabled = false;
};

struct PhysicalConnection {
  Port* from;
  ULONG fromPin;
  Port* to;
  ULONG toPin;
};

struct Device {
  PDEVICE_OBJECT fdo = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  PDEVICE_OBJECT lower = nullptr;
  PCPFNSTARTDEVICE startDevice = nullptr;
  ULONG maxObjects = 0;
  DeviceState state = DeviceState::Added;
  std::mutex lock;  // subdevices, connections, openFiles
  std::vector<Subdevice> subdevices;
  std::vector<PhysicalConnection> connections;
  PADAPTERPOWERMANAGEMENT power = nullptr;  // referenced
  DEVICE_POWER_STATE devicePower = PowerDeviceD0;
  int openFiles = 0;  // filters and pins
};

// The device of an adapter's functional device object (null for any other device).
Device* DeviceOf(PDEVICE_OBJECT fdo);
// The port class's part of an adapter device's extension past its device header: marked when the
// device is made, checked at every request (a driver writing there breaks the port class).
void MarkPortClassExtension(PDEVICE_OBJECT fdo);
void CheckPortClassExtension(PDEVICE_OBJECT fdo);
// The functional device object goes: its device is forgotten and freed.
void ForgetDevice(PDEVICE_OBJECT fdo);
// The registered subdevice `port` is, or null.
const Subdevice* FindSubdevice(Device& device, const Port* port);
// Disables the interfaces of every subdevice (surprise removal); unregisters every subdevice
// (interfaces disabled, references released) and forgets the connections (stop, removal).
void DisableSubdevices(Device& device);
void UnregisterAllSubdevices(Device& device);
// The symbolic link clients open a subdevice by (its KSCATEGORY_AUDIO interface).
std::u16string SubdeviceLink(const Subdevice& subdevice);

NTSTATUS DispatchPnp(Device& device, PIRP irp);
NTSTATUS DispatchPower(Device& device, PIRP irp);
NTSTATUS DispatchCreate(Device& device, PIRP irp);
NTSTATUS DispatchClose(Device& device, PIRP irp);
NTSTATUS DispatchDeviceControl(Device& device, PIRP irp);

// Completes the request with a status and information.
NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);
// Sends the request down with a copy of the stack location and waits for it to come back.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp);

// ---- ports -----------------------------------------------------------------------------------------
// A port's copy of its miniport's filter description, taken at Init: categories and names by
// value (a miniport may change its static description afterwards for its next port).
struct PinInfo {
  PCPIN_DESCRIPTOR descriptor;
  GUID category;
  GUID name;
  bool hasCategory;
  bool hasName;
  ULONG globalInstances = 0;  // across this port's filters
};

struct FilterInfo {
  const PCAUTOMATION_TABLE* automation = nullptr;
  std::vector<PinInfo> pins;
  std::vector<PCNODE_DESCRIPTOR> nodes;
  std::vector<GUID> nodeTypes;
  std::vector<PCCONNECTION_DESCRIPTOR> connections;
  std::vector<GUID> categories;  // the filter's own (none: the port's defaults)
};

// One enabled event: the kernel-streaming entry the miniport sees, and what the port needs to
// match and signal it.
struct EventEntry {
  KSEVENT_ENTRY entry;  // first: the miniport's PKSEVENT_ENTRY is this
  Port* port;
  const PCEVENT_ITEM* item;
  PKEVENT event;     // referenced
  PVOID clientData;  // the caller's KSEVENTDATA address, by which it disables the event
  GUID set;
  ULONG id;
  ULONG pinId;          // ULONG(-1): not a pin's
  ULONG nodeId;         // ULONG(-1): not a node's
  bool listed = false;  // in the port's list (AddEventToEventList)
};

// What every port is besides its own port interface: the event, tracing and unregistering
// interfaces, the copy of its filter description, its events. The concrete port answers
// IUnknown once for all its interfaces (QueryInterface, AddRef and Release forward to the
// Common* routines here).
class Port : public IPortEvents,
             public IPortClsEtwHelper,
             public IUnregisterSubdevice,
             public IUnregisterPhysicalConnection {
 public:
  virtual ~Port();
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  virtual IPort* AsIPort() = 0;
  virtual const char* KindName() const = 0;

  LONG References() const { return refs_.load(); }
  bool Initialized() const { return device_ != nullptr; }
  Device* OwnerDevice() const { return device_; }
  PDRIVER_OBJECT Driver() const { return driver_; }
  IMiniport* Miniport() const { return miniport_; }
  FilterInfo& Filter() { return filter_; }
  std::mutex& Lock() { return lock_; }
  // The subdevice name it was last registered under (for messages and traces).
  std::u16string Name();
  void SetName(const std::u16string& name);

  // The categories the port registers the subdevice under.
  virtual std::vector<GUID> InterfaceCategories() = 0;
  // A pin instance of this port's filter; the topology port has none.
  virtual NTSTATUS CreatePin(pcemu::Filter& filter, ULONG pinId, std::vector<UCHAR> format, Pin** pin);

  // Events of the filter and its pins, signalled by GenerateEventList.
  void RemoveEvent(EventEntry* entry);

  // Filters open on the port. When its subdevice is unregistered the port lets go of its miniport
  // (at once, or when its last filter closes): a miniport holds interfaces of its port (events,
  // content rights), and only this breaks that circle.
  void FilterOpened();
  void FilterClosed();
  void DropMiniport();
  // What a port holds of its miniport besides its interface, let go of with it.
  virtual void ReleaseMiniportInterfaces() {}

  // IPortEvents
  STDMETHODIMP_(VOID) AddEventToEventList(PKSEVENT_ENTRY EventEntry) override;
  STDMETHODIMP_(VOID)
  GenerateEventList(GUID* Set, ULONG EventId, BOOL PinEvent, ULONG PinId, BOOL NodeEvent, ULONG NodeId) override;
  // IPortClsEtwHelper
  STDMETHODIMP_(NTSTATUS)
  MiniportWriteEtwEvent(EPcMiniportEngineEvent miniportEventType, ULONGLONG pvData1, ULONGLONG pvData2,
                        ULONGLONG ulData3, ULONGLONG ulData4) override;
  // IUnregisterSubdevice
  STDMETHODIMP_(NTSTATUS) UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) override;
  // IUnregisterPhysicalConnection
  STDMETHODIMP_(NTSTATUS)
  UnregisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin, PUNKNOWN ToUnknown,
                               ULONG ToPin) override;
  STDMETHODIMP_(NTSTATUS)
  UnregisterPhysicalConnectionToExternal(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                         PUNICODE_STRING ToString, ULONG ToPin) override;
  STDMETHODIMP_(NTSTATUS)
  UnregisterPhysicalConnectionFromExternal(PDEVICE_OBJECT DeviceObject, PUNICODE_STRING FromString, ULONG FromPin,
                                           PUNKNOWN ToUnknown, ULONG ToPin) override;

  // Every port alive, for the unload check.
  static void CheckNoneLeftFor(PDRIVER_OBJECT driver);

 protected:
  Port();
  ULONG CommonAddRef();
  ULONG CommonRelease();
  // The interfaces every port offers; false for others.
  bool CommonQuery(REFIID iid, PVOID* object);
  // Init's shared steps: the device, the miniport's own interface (kept referenced), the
  // description after the miniport's Init (which the caller runs in between).
  NTSTATUS BindDevice(PDEVICE_OBJECT deviceObject);
  NTSTATUS TakeDescription();
  // A failed Init leaves the port as PcNewPort made it.
  void Unbind();

  std::atomic<LONG> refs_{1};
  std::mutex lock_;
  Device* device_ = nullptr;
  PDRIVER_OBJECT driver_ = nullptr;
  IMiniport* miniport_ = nullptr;  // referenced
  FilterInfo filter_;
  KSPIN_LOCK eventLock_ = 0;
  std::vector<EventEntry*> events_;  // under eventLock_
  std::u16string name_;
  int openFilters_ = 0;  // under lock_
  bool dropPending_ = false;
};

// Identifies our ports among interface pointers a driver passes back (QueryInterface with it
// answers the Port, referenced).
DEFINE_GUID(IID_IRuvoPortClassPort, 0x5C1F3A10, 0x2B6E, 0x4A51, 0x9D, 0x0E, 0x71, 0x3A, 0x55, 0x20, 0x9C, 0xF0);

Port* NewTopologyPort();
Port* NewWaveRtPort();
// The miniport's signal-processing interface, for a WaveRT port whose miniport has one.
IMiniportAudioSignalProcessing* SignalProcessingOf(Port& port);
// The port behind an interface pointer that one of our ports handed out, referenced; or null.
Port* PortFromUnknown(PUNKNOWN unknown);
// Releases a reference a Port* holds (through its port interface).
void ReleasePort(Port* port);

// ---- filters and pins (FILE_OBJECT.FsContext) ------------------------------------------------------
enum class ObjectKind : ULONG { Filter = 0x74466350, Pin = 0x6E506350 };  // "PcFt", "PcPn"

struct FileObjectHeader {
  ObjectKind kind;
};

struct Filter {
  FileObjectHeader header{ObjectKind::Filter};
  Device* device;
  Port* port;  // referenced
  std::vector<ULONG> pinInstances;
  std::vector<EventEntry*> events;
};

// A pin instance: the port's stream object behind it does the work.
class PinStream {
 public:
  virtual ~PinStream() = default;
  virtual PUNKNOWN MiniportStream() = 0;
  // The state goes to KSSTATE_STOP, buffers and registrations are given back, the miniport stream
  // is released; the verifier checks that nothing of it is left.
  virtual void Close() = 0;
};

struct Pin {
  FileObjectHeader header{ObjectKind::Pin};
  Filter* filter;
  ULONG pinId;
  std::unique_ptr<PinStream> stream;
  std::vector<EventEntry*> events;
};

FileObjectHeader* HeaderOf(PFILE_OBJECT file);

// ---- properties ------------------------------------------------------------------------------------
// A request on its way through the port: what the caller sent, and the value buffer.
struct PropertyCall {
  PIRP irp;
  Port* port;
  Filter* filter;
  Pin* pin;  // null for a filter's request
  KSPROPERTY property;
  std::vector<UCHAR> input;  // the whole input: property header and instance
  ULONG verb;
  ULONG node;
  PVOID value;
  ULONG valueLength;  // the caller's buffer
  ULONG valueSize;    // what the handler reports
  // the pin id of a KSP_PIN request, when the input holds one
  bool HasPinId() const { return input.size() >= sizeof(KSP_PIN); }
  ULONG PinId() const { return reinterpret_cast<const KSP_PIN*>(input.data())->PinId; }
};

// The port's own handler for a property, if it has one.
using BuiltinHandler = NTSTATUS (*)(PropertyCall& call);
BuiltinHandler FindFilterProperty(const GUID& set, ULONG id, ULONG verb);
BuiltinHandler FindWaveRtPinProperty(const GUID& set, ULONG id, ULONG verb);
// Whether the port knows the set at all (for STATUS_PROPSET_NOT_FOUND).
bool KnowsPropertySet(const GUID& set);

NTSTATUS DispatchProperty(Device& device, PIRP irp, FileObjectHeader* object);
NTSTATUS DispatchEnableEvent(Device& device, PIRP irp, FileObjectHeader* object);
NTSTATUS DispatchDisableEvent(Device& device, PIRP irp, FileObjectHeader* object);
// Disables every event enabled through a file that closes.
void DisableEvents(std::vector<EventEntry*>& events, Port& port, PUNKNOWN minorTarget);
// Whether an entry is one an enable request made and has not disabled yet.
bool IsLiveEventEntry(const EventEntry* entry);

// A value of `size` bytes for a GET: STATUS_BUFFER_OVERFLOW with the size for an empty buffer,
// STATUS_BUFFER_TOO_SMALL for a short one.
NTSTATUS CheckValueSize(PropertyCall& call, ULONG size);
// Writes a KSMULTIPLE_ITEM followed by `items` (each `itemSize` bytes) as the value.
NTSTATUS AnswerMultipleItem(PropertyCall& call, const void* items, ULONG count, ULONG itemSize);

// The data ranges of a pin, without the attribute lists that follow ranges flagged with them.
std::vector<const KSDATARANGE*> RangesOf(const PinInfo& pin);
const KSATTRIBUTE_LIST* AttributesOf(const PinInfo& pin, ULONG rangeIndex);
bool GuidMatches(const GUID& range, const GUID& format);
bool FormatMatchesRange(const KSDATAFORMAT& format, const KSDATARANGE& range);

// ---- the rest ----------------------------------------------------------------------------------------
// Content rights: ids and their rights (content 0 has none).
NTSTATUS ContentCreateMixed(const ULONG* ids, ULONG count, ULONG* mixed);
NTSTATUS ContentDestroy(ULONG id);
NTSTATUS ContentRights(ULONG id, DRMRIGHTS* rights);

std::string Utf8(const std::u16string& text);
std::string AddressText(const void* address);
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace pcemu
