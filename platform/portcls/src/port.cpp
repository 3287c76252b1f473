// What the topology and WaveRT ports share: reference counting and the interfaces every port
// answers, binding to the adapter device, the copy of the miniport's filter description, the
// event list, event tracing, and the check at driver unload that no port is still referenced.
#include <set>

#include "internal.h"

namespace pcemu {

namespace {

// Holds every port from construction until its destructor runs, so CheckNoneLeftFor can find ports
// whose reference count never reached zero.
std::mutex g_portsLock;
std::set<Port*> g_ports;

// Guards g_trace, which all ports share. MiniportWriteEtwEvent takes a port's lock_ (through Name)
// while holding this lock.
std::mutex g_traceLock;
std::vector<EtwRecord> g_trace;
// The number of records kept. Once 4096 records are stored, each new record first erases the
// oldest one.
constexpr size_t kTraceLimit = 4096;

// Advances by the descriptor's declared item size rather than sizeof(T), so a miniport may hand
// over larger items. With a stride of 72 bytes, index 2 lands 144 bytes past first.
template <typename T>
const T* Step(const T* first, ULONG stride, ULONG index) {
  return reinterpret_cast<const T*>(reinterpret_cast<const UCHAR*>(first) + static_cast<size_t>(stride) * index);
}

}  // namespace

// Registers the port in g_ports for the unload check; the destructor takes it out again.
Port::Port() {
  KeInitializeSpinLock(&eventLock_);
  std::lock_guard<std::mutex> guard(g_portsLock);
  g_ports.insert(this);
}

Port::~Port() {
  // A miniport still held at destruction loses the port's reference here. DropMiniport and Unbind
  // clear miniport_ when they release it, so it is not released twice.
  if (miniport_ != nullptr)
    miniport_->Release();
  std::lock_guard<std::mutex> guard(g_portsLock);
  g_ports.erase(this);
}

ULONG Port::CommonAddRef() { return static_cast<ULONG>(++refs_); }

// Counts down atomically. At zero the port deletes itself, so the caller must not touch it
// afterwards. Going below zero is a verifier failure.
ULONG Port::CommonRelease() {
  const LONG left = --refs_;
  if (left < 0)
    ntemu::VerifierFail("port class port released more often than referenced", AddressText(this));
  if (left == 0)
    delete this;
  return static_cast<ULONG>(left);
}

// Answers the interfaces every port kind shares and adds one reference on a hit. A miss leaves
// object untouched and the port kind decides what to return. IID_IRuvoPortClassPort yields the
// Port itself, which PortFromUnknown relies on.
bool Port::CommonQuery(REFIID iid, PVOID* object) {
  if (IsEqualGUID(iid, IID_IPortEvents))
    *object = static_cast<IPortEvents*>(this);
  else if (IsEqualGUID(iid, IID_IPortClsEtwHelper))
    *object = static_cast<IPortClsEtwHelper*>(this);
  else if (IsEqualGUID(iid, IID_IUnregisterSubdevice))
    *object = static_cast<IUnregisterSubdevice*>(this);
  else if (IsEqualGUID(iid, IID_IUnregisterPhysicalConnection))
    *object = static_cast<IUnregisterPhysicalConnection*>(this);
  else if (IsEqualGUID(iid, IID_IRuvoPortClassPort))
    *object = this;
  else
    return false;
  CommonAddRef();
  return true;
}

// Fails on a device object without port class device state, and on a second Init. As a result,
// device_ and driver_ are set only once until Unbind clears them.
NTSTATUS Port::BindDevice(PDEVICE_OBJECT deviceObject) {
  Device* device = DeviceOf(deviceObject);
  if (device == nullptr)
    return STATUS_INVALID_PARAMETER;
  if (device_ != nullptr)
    return STATUS_INVALID_DEVICE_REQUEST;  // a port is initialised once
  device_ = device;
  driver_ = deviceObject->DriverObject;
  return STATUS_SUCCESS;
}

// Needs miniport_ set. Copies the miniport's filter description into filter_, including the GUIDs
// behind the pin category, pin name and node type pointers, so later lookups don't read the
// miniport's memory. Pins and nodes are walked by their declared sizes; connections and categories
// by plain index.
NTSTATUS Port::TakeDescription() {
  PPCFILTER_DESCRIPTOR description = nullptr;
  NTSTATUS status = miniport_->GetDescription(&description);
  if (!NT_SUCCESS(status))
    return status;
  if (description == nullptr)
    return STATUS_INVALID_PARAMETER;
  if ((description->PinCount > 0 && description->PinSize < sizeof(PCPIN_DESCRIPTOR)) ||
      (description->NodeCount > 0 && description->NodeSize < sizeof(PCNODE_DESCRIPTOR))) {
    ntemu::VerifierFail("filter description with an item size smaller than its items",
                        "miniport " + AddressText(miniport_));
  }
  filter_.automation = description->AutomationTable;
  for (ULONG k = 0; k < description->PinCount; ++k) {
    const PCPIN_DESCRIPTOR* pin = Step(description->Pins, description->PinSize, k);
    // A missing category or name pointer is kept as a false flag with an empty GUID; it is never
    // dereferenced.
    PinInfo info{*pin, {}, {}, pin->KsPinDescriptor.Category != nullptr, pin->KsPinDescriptor.Name != nullptr};
    if (info.hasCategory)
      info.category = *pin->KsPinDescriptor.Category;
    if (info.hasName)
      info.name = *pin->KsPinDescriptor.Name;
    filter_.pins.push_back(info);
  }
  for (ULONG k = 0; k < description->NodeCount; ++k) {
    const PCNODE_DESCRIPTOR* node = Step(description->Nodes, description->NodeSize, k);
    filter_.nodes.push_back(*node);
    // A node without a type still gets an entry, so nodeTypes stays index-aligned with nodes.
    filter_.nodeTypes.push_back(node->Type != nullptr ? *node->Type : GUID{});
  }
  for (ULONG k = 0; k < description->ConnectionCount; ++k)
    filter_.connections.push_back(description->Connections[k]);
  for (ULONG k = 0; k < description->CategoryCount; ++k)
    filter_.categories.push_back(description->Categories[k]);
  return STATUS_SUCCESS;
}

void Port::FilterOpened() {
  std::lock_guard<std::mutex> guard(lock_);
  ++openFilters_;
}

// The last close carries out a drop that DropMiniport deferred. The interfaces and the miniport
// are released after lock_ is dropped.
void Port::FilterClosed() {
  IMiniport* dropped = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (--openFilters_ == 0 && dropPending_) {
      dropped = miniport_;
      miniport_ = nullptr;
      dropPending_ = false;
    }
  }
  if (dropped != nullptr) {
    ReleaseMiniportInterfaces();
    dropped->Release();
  }
}

// Releases the miniport at once when no filter is open. Otherwise it sets dropPending_, and
// FilterClosed releases the miniport when openFilters_ reaches zero. In both paths the release
// happens outside lock_ and after ReleaseMiniportInterfaces.
void Port::DropMiniport() {
  IMiniport* dropped = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (openFilters_ > 0) {
      dropPending_ = true;
    } else {
      dropped = miniport_;
      miniport_ = nullptr;
    }
  }
  if (dropped != nullptr) {
    ReleaseMiniportInterfaces();
    dropped->Release();
  }
}

// Undoes a failed Init: drops the miniport reference and the device binding and empties filter_,
// so a later BindDevice can succeed again.
void Port::Unbind() {
  if (miniport_ != nullptr)
    miniport_->Release();
  miniport_ = nullptr;
  device_ = nullptr;
  driver_ = nullptr;
  filter_ = FilterInfo{};
}

// Refuses every pin creation, leaving *pin null.
NTSTATUS Port::CreatePin(pcemu::Filter& filter, ULONG pinId, std::vector<UCHAR> format, Pin** pin) {
  UNREFERENCED_PARAMETER(filter);
  UNREFERENCED_PARAMETER(pinId);
  UNREFERENCED_PARAMETER(format);
  *pin = nullptr;
  return STATUS_INVALID_DEVICE_REQUEST;
}

// ---- events --------------------------------------------------------------------------------------
STDMETHODIMP_(VOID) Port::AddEventToEventList(PKSEVENT_ENTRY EventEntry) {
  // The entry must be live, belong to this port and not be listed yet. The double-add check
  // releases the spin lock before reporting.
  auto* entry = reinterpret_cast<pcemu::EventEntry*>(EventEntry);
  if (!IsLiveEventEntry(entry) || entry->port != this)
    ntemu::VerifierFail("event entry of no enable request added to a port's list", AddressText(EventEntry));
  KIRQL irql;
  KeAcquireSpinLock(&eventLock_, &irql);
  if (entry->listed) {
    KeReleaseSpinLock(&eventLock_, irql);
    ntemu::VerifierFail("event entry added to its port's list twice", AddressText(EventEntry));
  }
  entry->listed = true;
  events_.push_back(entry);
  KeReleaseSpinLock(&eventLock_, irql);
}

// Unlinks the entry under the same spin lock that GenerateEventList holds, so once this returns
// the entry can no longer be signalled. An entry that was not listed only has its flag cleared.
void Port::RemoveEvent(EventEntry* entry) {
  KIRQL irql;
  KeAcquireSpinLock(&eventLock_, &irql);
  std::erase(events_, entry);
  entry->listed = false;
  KeReleaseSpinLock(&eventLock_, irql);
}

STDMETHODIMP_(VOID)
Port::GenerateEventList(GUID* Set, ULONG EventId, BOOL PinEvent, ULONG PinId, BOOL NodeEvent, ULONG NodeId) {
  // Events are signalled while a spin lock is held, so this may run at DISPATCH_LEVEL but not
  // above it.
  if (KeGetCurrentIrql() > DISPATCH_LEVEL)
    ntemu::VerifierFail("GenerateEventList above DISPATCH_LEVEL", AddressText(this));
  KIRQL irql;
  KeAcquireSpinLock(&eventLock_, &irql);
  for (EventEntry* entry : events_) {
    // A null Set matches any set, but the event ID must always match. Pin and node IDs are
    // compared only when PinEvent or NodeEvent is set; with PinEvent FALSE, an entry fires
    // whatever its pinId.
    if ((Set != nullptr && !IsEqualGUID(*Set, entry->set)) || EventId != entry->id)
      continue;
    if ((PinEvent && entry->pinId != PinId) || (NodeEvent && entry->nodeId != NodeId))
      continue;
    // Wait is FALSE because the spin lock is still held.
    KeSetEvent(entry->event, IO_NO_INCREMENT, FALSE);
  }
  KeReleaseSpinLock(&eventLock_, irql);
}

// ---- event tracing --------------------------------------------------------------------------------
STDMETHODIMP_(NTSTATUS)
Port::MiniportWriteEtwEvent(EPcMiniportEngineEvent miniportEventType, ULONGLONG pvData1, ULONGLONG pvData2,
                            ULONGLONG ulData3, ULONGLONG ulData4) {
  std::lock_guard<std::mutex> guard(g_traceLock);
  if (g_trace.size() == kTraceLimit)
    g_trace.erase(g_trace.begin());
  g_trace.push_back(EtwRecord{Name(), miniportEventType, {pvData1, pvData2, ulData3, ulData4}});
  return STATUS_SUCCESS;
}

std::u16string Port::Name() {
  std::lock_guard<std::mutex> guard(lock_);
  return name_;
}

void Port::SetName(const std::u16string& name) {
  std::lock_guard<std::mutex> guard(lock_);
  name_ = name;
}

// ---- lifetime ------------------------------------------------------------------------------------
void Port::CheckNoneLeftFor(PDRIVER_OBJECT driver) {
  // Reports each live port bound to the unloading driver, but only when the verifier is on. A port
  // still in g_ports never reached a zero count.
  std::lock_guard<std::mutex> guard(g_portsLock);
  for (Port* port : g_ports) {
    if (port->driver_ != driver || !ntemu::VerifierEnabled())
      continue;
    ntemu::VerifierFail("port class port still referenced at driver unload",
                        std::string(port->KindName()) + " port " + AddressText(port) + " '" + Utf8(port->name_) +
                            "': " + std::to_string(port->refs_.load()) + " reference(s)");
  }
}

// Returns the Port behind any interface of a port class port, with one reference added by
// QueryInterface, so the caller owes a ReleasePort. A null or foreign object gives null.
Port* PortFromUnknown(PUNKNOWN unknown) {
  if (unknown == nullptr)
    return nullptr;
  PVOID port = nullptr;
  if (!NT_SUCCESS(unknown->QueryInterface(IID_IRuvoPortClassPort, &port)))
    return nullptr;
  return static_cast<Port*>(port);
}

// Releases through the port kind's IPort, which ends in CommonRelease.
void ReleasePort(Port* port) { port->AsIPort()->Release(); }

// Returns a copy, so the caller can read the records without holding g_traceLock.
std::vector<EtwRecord> TraceRecords() {
  std::lock_guard<std::mutex> guard(g_traceLock);
  return g_trace;
}

void ClearTraceRecords() {
  std::lock_guard<std::mutex> guard(g_traceLock);
  g_trace.clear();
}

}  // namespace pcemu
