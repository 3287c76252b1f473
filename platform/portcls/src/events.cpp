// Events (IOCTL_KS_ENABLE_EVENT, IOCTL_KS_DISABLE_EVENT). The client's KSEVENTDATA names an event
// handle of its process; the port makes an entry for it and hands it to the miniport's event
// handler, which adds it to the port's list (IPortEvents) if it wants it raised. The client
// disables it by the address of the same KSEVENTDATA; closing the file disables what is left.
#include <set>

#include "internal.h"

namespace pcemu {

namespace {

// Set of the entries currently allocated, so that IsLiveEventEntry can check a pointer before it
// is used; g_entriesLock guards it.
std::mutex g_entriesLock;
std::set<const EventEntry*> g_entries;

// Steps by a byte stride rather than by sizeof(T), since items may be larger than the structure:
// stride 48 and index 2 land 96 bytes past first.
template <typename T>
const T* Step(const T* first, ULONG stride, ULONG index) {
  return reinterpret_cast<const T*>(reinterpret_cast<const UCHAR*>(first) + static_cast<size_t>(stride) * index);
}

// An EventItemSize smaller than PCEVENT_ITEM is reported through ntemu::VerifierFail. Items with a
// null Set are skipped, and the first match is returned.
const PCEVENT_ITEM* FindEventItem(const PCAUTOMATION_TABLE* table, const GUID& set, ULONG id) {
  if (table == nullptr || table->EventCount == 0)
    return nullptr;
  if (table->EventItemSize < sizeof(PCEVENT_ITEM))
    ntemu::VerifierFail("automation table with an event item size smaller than its items", AddressText(table));
  for (ULONG k = 0; k < table->EventCount; ++k) {
    const PCEVENT_ITEM* item = Step(table->Events, table->EventItemSize, k);
    if (item->Set != nullptr && IsEqualGUID(*item->Set, set) && item->Id == id)
      return item;
  }
  return nullptr;
}

// MajorTarget is the miniport, and MinorTarget is the miniport stream for a pin or null for a
// filter. Irp is null when the events of a closing file are disabled.
NTSTATUS CallHandler(EventEntry* entry, ULONG verb, PUNKNOWN minorTarget, PIRP irp) {
  PCEVENT_REQUEST request{};
  request.MajorTarget = entry->port->Miniport();
  request.MinorTarget = minorTarget;
  request.Node = entry->nodeId;
  request.EventItem = entry->item;
  request.EventEntry = &entry->entry;
  request.Verb = verb;
  request.Irp = irp;
  return entry->item->Handler(&request);
}

// The entry leaves the live set before it is freed, so IsLiveEventEntry stops reporting it first.
// The event reference taken by ObReferenceObjectByHandle is dropped here.
void FreeEntry(EventEntry* entry) {
  {
    std::lock_guard<std::mutex> guard(g_entriesLock);
    g_entries.erase(entry);
  }
  if (entry->event != nullptr)
    ObDereferenceObject(entry->event);
  delete entry;
}

// The order is fixed: the entry comes off the port's list, then the handler is told to remove it,
// then it is freed.
void Disable(EventEntry* entry, PUNKNOWN minorTarget, PIRP irp) {
  entry->port->RemoveEvent(entry);
  CallHandler(entry, PCEVENT_VERB_REMOVE, minorTarget, irp);
  FreeEntry(entry);
}

struct Target {
  Port* port;
  std::vector<EventEntry*>* events;
  const PCAUTOMATION_TABLE* table;
  PUNKNOWN minorTarget;
};

// A pin's handlers come from its descriptor's table and get its miniport stream as the minor
// target. A filter's come from the filter description and get no minor target.
Target TargetOf(FileObjectHeader* object) {
  if (object->kind == ObjectKind::Pin) {
    auto* pin = reinterpret_cast<Pin*>(object);
    Port* port = pin->filter->port;
    return {port, &pin->events, port->Filter().pins[pin->pinId].descriptor.AutomationTable,
            pin->stream->MiniportStream()};
  }
  auto* filter = reinterpret_cast<Filter*>(object);
  return {filter->port, &filter->events, filter->port->Filter().automation, nullptr};
}

}  // namespace

bool IsLiveEventEntry(const EventEntry* entry) {
  std::lock_guard<std::mutex> guard(g_entriesLock);
  return g_entries.count(entry) != 0;
}

// At most a KSE_PIN's worth of input is copied, and a shorter input leaves the rest zero. A
// topology event takes its node id from where a KSE_PIN keeps the pin id and uses that node's
// automation table.
NTSTATUS DispatchEnableEvent(Device& device, PIRP irp, FileObjectHeader* object) {
  UNREFERENCED_PARAMETER(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  if (inputLength < sizeof(KSEVENT))
    return CompleteIrp(irp, STATUS_INVALID_BUFFER_SIZE);
  KSE_PIN input{};
  NTSTATUS status = RuvoCopyFromCaller(&input, stack->Parameters.DeviceIoControl.Type3InputBuffer,
                                       inputLength < sizeof input ? inputLength : sizeof input);
  if (!NT_SUCCESS(status))
    return CompleteIrp(irp, status);
  Target target = TargetOf(object);
  ULONG nodeId = ULONG(-1);
  const PCAUTOMATION_TABLE* table = target.table;
  if (input.Event.Flags & KSEVENT_TYPE_TOPOLOGY) {
    nodeId = input.PinId;  // a KSE_NODE has its node id where a KSE_PIN has its pin id
    auto& nodes = target.port->Filter().nodes;
    if (inputLength < sizeof(KSE_NODE) || nodeId >= nodes.size())
      return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    table = nodes[nodeId].AutomationTable;
  }
  const PCEVENT_ITEM* item = FindEventItem(table, input.Event.Set, input.Event.Id);
  if (item == nullptr || item->Handler == nullptr)
    return CompleteIrp(irp, STATUS_NOT_FOUND);
  auto* entry = new EventEntry{};
  entry->port = target.port;
  entry->item = item;
  entry->set = input.Event.Set;
  entry->id = input.Event.Id;
  entry->nodeId = nodeId;
  // The pin id is kept only for a non-topology event on a filter whose input held a full KSE_PIN;
  // otherwise it is ULONG(-1).
  entry->pinId = (nodeId == ULONG(-1) && inputLength >= sizeof(KSE_PIN) && object->kind == ObjectKind::Filter)
                     ? input.PinId
                     : ULONG(-1);
  {
    // The entry is entered as live before any handler call, since the handler may put it on the
    // port's list.
    std::lock_guard<std::mutex> guard(g_entriesLock);
    g_entries.insert(entry);
  }
  // A basic-support query only asks the handler, then frees the entry without keeping it.
  if (input.Event.Flags & KSEVENT_TYPE_BASICSUPPORT) {
    status = CallHandler(entry, PCEVENT_VERB_SUPPORT, target.minorTarget, irp);
    FreeEntry(entry);
    return CompleteIrp(irp, status);
  }
  KSEVENTDATA data{};
  // The caller's output buffer address becomes the key that DispatchDisableEvent matches, and it
  // is also the EventData handed to the miniport.
  entry->clientData = irp->UserBuffer;
  if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof data)
    status = STATUS_INVALID_BUFFER_SIZE;
  else
    status = RuvoCopyFromCaller(&data, irp->UserBuffer, sizeof data);
  if (NT_SUCCESS(status) && data.NotificationType != KSEVENTF_EVENT_HANDLE)
    status = STATUS_NOT_SUPPORTED;  // the stand-in signals events, nothing else
  PVOID event = nullptr;
  if (NT_SUCCESS(status)) {
    // Turns the caller's handle into a referenced event object, checked as the requestor's mode
    // and needing EVENT_MODIFY_STATE; FreeEntry drops this reference.
    status = ObReferenceObjectByHandle(data.EventHandle.Event, EVENT_MODIFY_STATE, *ExEventObjectType,
                                       irp->RequestorMode, &event, nullptr);
  }
  if (NT_SUCCESS(status)) {
    entry->event = static_cast<PKEVENT>(event);
    entry->entry.NotificationType = data.NotificationType;
    entry->entry.EventData = static_cast<PKSEVENTDATA>(entry->clientData);
    entry->entry.FileObject = stack->FileObject;
    entry->entry.Object = entry->event;
    status = CallHandler(entry, PCEVENT_VERB_ADD, target.minorTarget, irp);
  }
  // If the ADD handler failed after listing the entry, it is taken off the port's list before
  // being freed.
  if (!NT_SUCCESS(status)) {
    if (entry->listed)
      target.port->RemoveEvent(entry);
    FreeEntry(entry);
    return CompleteIrp(irp, status);
  }
  // Kept on the file object's list so that a disable by address, or closing the file, finds it.
  target.events->push_back(entry);
  return CompleteIrp(irp, STATUS_SUCCESS);
}

// Matches by the address of the caller's KSEVENTDATA, not by its contents, and disables only the
// first entry that matches.
NTSTATUS DispatchDisableEvent(Device& device, PIRP irp, FileObjectHeader* object) {
  UNREFERENCED_PARAMETER(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  PVOID clientData = stack->Parameters.DeviceIoControl.Type3InputBuffer;
  if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(KSEVENTDATA))
    return CompleteIrp(irp, STATUS_INVALID_BUFFER_SIZE);
  Target target = TargetOf(object);
  for (auto it = target.events->begin(); it != target.events->end(); ++it) {
    if ((*it)->clientData != clientData)
      continue;
    EventEntry* entry = *it;
    target.events->erase(it);
    Disable(entry, target.minorTarget, irp);
    return CompleteIrp(irp, STATUS_SUCCESS);
  }
  return CompleteIrp(irp, STATUS_NOT_FOUND);
}

// Each entry is disabled with a null IRP, and the list is cleared afterwards. The port argument is
// not used.
void DisableEvents(std::vector<EventEntry*>& events, Port& port, PUNKNOWN minorTarget) {
  UNREFERENCED_PARAMETER(port);
  for (EventEntry* entry : events)
    Disable(entry, minorTarget, nullptr);
  events.clear();
}

}  // namespace pcemu
