// Property requests (IOCTL_KS_PROPERTY) on a filter or a pin. The caller's buffers are named by
// address (METHOD_NEITHER): the property and its instance are copied in, the value travels in a
// system buffer that the I/O manager copies back for GET and basic support. The miniport's
// automation tables come first (the filter's, a pin instance's, a node's); what they do not
// handle, the port answers itself. A handler may pend the request and finish it later with
// PcCompletePendingPropertyRequest, once; the verifier stops a second completion.
#include <map>

#include "internal.h"

namespace pcemu {

namespace {

constexpr ULONG kValueTag = RUVO_POOL_TAG('P', 'c', 'P', 'r');
// The verb bits. ReadRequest requires exactly one of them to be set.
constexpr ULONG kVerbs = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;

// InHandler while the miniport's handler runs. CompletedInHandler when
// PcCompletePendingPropertyRequest came before the handler returned. Pending once the handler has
// returned STATUS_PENDING.
enum class CallState { InHandler, CompletedInHandler, Pending };

// A request handed to a miniport handler; kept until it is finished.
struct MiniportCall {
  PropertyCall call;
  // The request the handler sees. Its address is the key in g_calls, so it must stay in place
  // while registered.
  PCPROPERTY_REQUEST request;
  std::mutex lock;
  CallState state = CallState::InHandler;
  // The status from a completion made during the handler, applied once the handler returns
  // STATUS_PENDING.
  NTSTATUS earlyStatus = STATUS_SUCCESS;
};

std::mutex g_callsLock;
// Requests a handler may still complete, keyed by the address of their request.
std::map<PPCPROPERTY_REQUEST, MiniportCall*> g_calls;

template <typename T>
const T* Step(const T* first, ULONG stride, ULONG index) {
  return reinterpret_cast<const T*>(reinterpret_cast<const UCHAR*>(first) + static_cast<size_t>(stride) * index);
}

// Returns the first item with both the set and the ID. setKnown becomes true as soon as any item
// of the set appears and is otherwise left untouched; DispatchProperty uses it to choose
// STATUS_NOT_FOUND over STATUS_PROPSET_NOT_FOUND.
const PCPROPERTY_ITEM* FindItem(const PCAUTOMATION_TABLE* table, const GUID& set, ULONG id, bool* setKnown) {
  if (table == nullptr || table->PropertyCount == 0)
    return nullptr;
  if (table->PropertyItemSize < sizeof(PCPROPERTY_ITEM))
    ntemu::VerifierFail("automation table with a property item size smaller than its items", AddressText(table));
  for (ULONG k = 0; k < table->PropertyCount; ++k) {
    const PCPROPERTY_ITEM* item = Step(table->Properties, table->PropertyItemSize, k);
    if (item->Set == nullptr || !IsEqualGUID(*item->Set, set))
      continue;
    *setKnown = true;
    if (item->Id == id)
      return item;
  }
  return nullptr;
}

// The miniport table that speaks for this request's target.
const PCAUTOMATION_TABLE* TableFor(PropertyCall& call) {
  FilterInfo& filter = call.port->Filter();
  // Node requests go only to the node's table, pin requests to the pin descriptor's table, and the
  // rest to the filter's table. ReadRequest has already checked the node index.
  if (call.property.Flags & KSPROPERTY_TYPE_TOPOLOGY)
    return call.node < filter.nodes.size() ? filter.nodes[call.node].AutomationTable : nullptr;
  if (call.pin != nullptr)
    return filter.pins[call.pin->pinId].descriptor.AutomationTable;
  return filter.automation;
}

// Sets what the I/O manager does with the system buffer when the request completes.
NTSTATUS Finish(PropertyCall& call, NTSTATUS status) {
  const bool answers = call.verb != KSPROPERTY_TYPE_SET;
  ULONG_PTR information = 0;
  if (answers && (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW)) {
    if (NT_SUCCESS(status) && call.valueSize > call.valueLength) {
      ntemu::VerifierFail("property handler reported more value bytes than the buffer holds",
                          std::to_string(call.valueSize) + " bytes in a buffer of " + std::to_string(call.valueLength) +
                              " (IRP " + AddressText(call.irp) + ")");
    }
    information = call.valueSize;
    if (call.valueSize > 0 && call.valueSize <= call.valueLength)
      call.irp->Flags |= IRP_INPUT_OPERATION;
  }
  call.irp->IoStatus.Status = status;
  call.irp->IoStatus.Information = information;
  return status;
}

// Fills the request and registers it in g_calls before the handler runs, so the handler may
// complete it itself. On a non-pending status, the MiniportCall dies with owned when this returns;
// on STATUS_PENDING, PcCompletePendingPropertyRequest takes it over.
NTSTATUS CallMiniport(std::unique_ptr<MiniportCall> owned, const PCPROPERTY_ITEM* item) {
  MiniportCall* pending = owned.get();
  PropertyCall& call = pending->call;
  PCPROPERTY_REQUEST& request = pending->request;
  request.MajorTarget = call.port->Miniport();
  request.MinorTarget = call.pin != nullptr ? call.pin->stream->MiniportStream() : nullptr;
  request.Node = call.node;
  request.PropertyItem = item;
  request.Verb = call.verb;
  // The instance is whatever input follows the KSPROPERTY; for example, sizeof(KSPROPERTY)+4 input
  // bytes give a 4-byte instance. ReadRequest guarantees at least a KSPROPERTY.
  request.InstanceSize = static_cast<ULONG>(call.input.size() - sizeof(KSPROPERTY));
  request.Instance = request.InstanceSize > 0 ? call.input.data() + sizeof(KSPROPERTY) : nullptr;
  request.ValueSize = call.valueLength;
  request.Value = call.value;
  request.Irp = call.irp;
  {
    std::lock_guard<std::mutex> guard(g_callsLock);
    g_calls[&request] = pending;
  }
  // Called with no lock held, because the handler may call PcCompletePendingPropertyRequest, which
  // takes g_callsLock and the call's lock.
  const NTSTATUS status = item->Handler(&request);
  std::unique_lock<std::mutex> guard(pending->lock);
  const bool completedEarly = pending->state == CallState::CompletedInHandler;
  if (status != STATUS_PENDING) {
    if (completedEarly) {
      ntemu::VerifierFail("property request completed twice", "request " + AddressText(&request) +
                                                                  ": completed with PcCompletePendingPropertyRequest "
                                                                  "and by its handler's return");
    }
    {
      std::lock_guard<std::mutex> callsGuard(g_callsLock);
      g_calls.erase(&request);
    }
    // The handler may change ValueSize; Finish checks the result against the buffer length.
    call.valueSize = request.ValueSize;
    guard.unlock();
    return Finish(call, status);
  }
  // The IRP is marked pending before the state changes, so a completion waiting on pending->lock
  // always finishes an IRP that is already marked.
  IoMarkIrpPending(call.irp);
  pending->state = CallState::Pending;
  owned.release();  // PcCompletePendingPropertyRequest finishes it
  // Replays a completion that came during the handler. The lock is dropped first, because
  // PcCompletePendingPropertyRequest takes it and deletes pending.
  if (completedEarly) {
    guard.unlock();
    PcCompletePendingPropertyRequest(&request, pending->earlyStatus);
  }
  return STATUS_PENDING;
}

// Copies the caller's property and instance into call.input, checks the verb and node, and sets up
// the system buffer for the value. A failure after allocation leaves the buffer on the IRP,
// flagged for the I/O manager to free.
NTSTATUS ReadRequest(PIRP irp, PIO_STACK_LOCATION stack, PropertyCall& call) {
  const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  if (inputLength < sizeof(KSPROPERTY))
    return STATUS_INVALID_BUFFER_SIZE;
  call.input.resize(inputLength);
  NTSTATUS status =
      RuvoCopyFromCaller(call.input.data(), stack->Parameters.DeviceIoControl.Type3InputBuffer, inputLength);
  if (!NT_SUCCESS(status))
    return status;
  RtlCopyMemory(&call.property, call.input.data(), sizeof(KSPROPERTY));
  call.verb = call.property.Flags & kVerbs;
  // Exactly one verb is accepted; for example, GET|SET matches none of the three values and is
  // refused.
  if (call.verb != KSPROPERTY_TYPE_GET && call.verb != KSPROPERTY_TYPE_SET && call.verb != KSPROPERTY_TYPE_BASICSUPPORT)
    return STATUS_INVALID_PARAMETER;
  // No node unless the request is a topology one; only then does TableFor read call.node.
  call.node = ULONG(-1);
  if (call.property.Flags & KSPROPERTY_TYPE_TOPOLOGY) {
    if (inputLength < sizeof(KSP_NODE))
      return STATUS_INVALID_BUFFER_SIZE;
    call.node = reinterpret_cast<const KSP_NODE*>(call.input.data())->NodeId;
    if (call.node >= call.port->Filter().nodes.size())
      return STATUS_INVALID_PARAMETER;
  }
  call.valueLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
  // No output length means no buffer, so the handler sees a null value of size zero, which is the
  // size-query case.
  if (call.valueLength == 0)
    return STATUS_SUCCESS;
  call.value = ExAllocatePoolWithTag(NonPagedPoolNx, call.valueLength, kValueTag);
  if (call.value == nullptr)
    return STATUS_INSUFFICIENT_RESOURCES;
  irp->AssociatedIrp.SystemBuffer = call.value;
  // With IRP_DEALLOCATE_BUFFER set, the I/O manager frees the pool buffer on completion, whichever
  // path completes the IRP.
  irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
  if (call.verb == KSPROPERTY_TYPE_SET)
    return RuvoCopyFromCaller(call.value, irp->UserBuffer, call.valueLength);
  // GET and basic support start from zeros, so bytes a handler leaves unwritten don't carry old
  // pool contents back to the caller.
  RtlZeroMemory(call.value, call.valueLength);
  return STATUS_SUCCESS;
}

}  // namespace

// Records the needed size and returns the status Finish turns into Information. For a needed size
// of 8: a buffer of 0 gives STATUS_BUFFER_OVERFLOW and Information 8; a buffer of 4 gives
// STATUS_BUFFER_TOO_SMALL and Information 0; a buffer of 16 gives success with 8 bytes.
NTSTATUS CheckValueSize(PropertyCall& call, ULONG size) {
  call.valueSize = size;
  if (call.valueLength == 0)
    return STATUS_BUFFER_OVERFLOW;
  if (call.valueLength < size) {
    call.valueSize = 0;
    return STATUS_BUFFER_TOO_SMALL;
  }
  return STATUS_SUCCESS;
}

// Writes a KSMULTIPLE_ITEM header with the items directly after it, and Size counts the header
// too. Three 16-byte items need 8 + 48 = 56 bytes.
NTSTATUS AnswerMultipleItem(PropertyCall& call, const void* items, ULONG count, ULONG itemSize) {
  const ULONG size = sizeof(KSMULTIPLE_ITEM) + count * itemSize;
  const NTSTATUS status = CheckValueSize(call, size);
  if (!NT_SUCCESS(status))
    return status;
  auto* header = static_cast<KSMULTIPLE_ITEM*>(call.value);
  header->Size = size;
  header->Count = count;
  if (count > 0)
    RtlCopyMemory(header + 1, items, static_cast<size_t>(count) * itemSize);
  return STATUS_SUCCESS;
}

// Prefers a miniport handler that supports the verb. Otherwise it uses the port's own handler for
// filters or WaveRT pins, which never answers node requests, and failing that picks an error. Only
// the miniport path can pend, so the IRP is completed here unless CallMiniport returned
// STATUS_PENDING.
NTSTATUS DispatchProperty(Device& device, PIRP irp, FileObjectHeader* object) {
  UNREFERENCED_PARAMETER(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  auto owned = std::make_unique<MiniportCall>();
  PropertyCall& call = owned->call;
  call.irp = irp;
  if (object->kind == ObjectKind::Pin) {
    call.pin = reinterpret_cast<Pin*>(object);
    call.filter = call.pin->filter;
  } else {
    call.filter = reinterpret_cast<Filter*>(object);
  }
  call.port = call.filter->port;
  NTSTATUS status = ReadRequest(irp, stack, call);
  if (!NT_SUCCESS(status))
    return CompleteIrp(irp, status);
  bool setKnown = false;
  const PCPROPERTY_ITEM* item = FindItem(TableFor(call), call.property.Set, call.property.Id, &setKnown);
  if (item != nullptr && item->Handler != nullptr && (item->Flags & call.verb) != 0) {
    status = CallMiniport(std::move(owned), item);
    if (status != STATUS_PENDING)
      IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }
  BuiltinHandler builtin = call.pin != nullptr ? FindWaveRtPinProperty(call.property.Set, call.property.Id, call.verb)
                                               : FindFilterProperty(call.property.Set, call.property.Id, call.verb);
  if (builtin != nullptr && (call.property.Flags & KSPROPERTY_TYPE_TOPOLOGY) == 0) {
    status = builtin(call);
  } else if (item != nullptr) {
    status = STATUS_INVALID_DEVICE_REQUEST;  // the item exists, not for this verb
  } else {
    // STATUS_NOT_FOUND when the miniport's table or the port knows the set,
    // STATUS_PROPSET_NOT_FOUND when neither does.
    status = setKnown || KnowsPropertySet(call.property.Set) ? STATUS_NOT_FOUND : STATUS_PROPSET_NOT_FOUND;
  }
  Finish(call, status);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

}  // namespace pcemu

using namespace pcemu;

// Finds the request by address, and a verifier failure meets an unknown request or a
// STATUS_PENDING result. During the handler it only records the status for CallMiniport to replay.
// After the handler has pended, it finishes the call, frees it and completes the IRP.
extern "C" NTSTATUS PcCompletePendingPropertyRequest(PPCPROPERTY_REQUEST PropertyRequest, NTSTATUS NtStatus) {
  MiniportCall* pending = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_callsLock);
    auto it = g_calls.find(PropertyRequest);
    if (it == g_calls.end()) {
      ntemu::VerifierFail("property request completed twice", "request " + AddressText(PropertyRequest) +
                                                                  " is not pending (completed already, or "
                                                                  "its handler did not return STATUS_PENDING)");
    }
    pending = it->second;
  }
  if (NtStatus == STATUS_PENDING)
    ntemu::VerifierFail("property request completed with STATUS_PENDING", AddressText(PropertyRequest));
  std::unique_lock<std::mutex> guard(pending->lock);
  // The handler is still running, so CallMiniport holds no lock yet; recording the status is
  // enough, and the handler's return settles it.
  if (pending->state == CallState::InHandler) {
    pending->state = CallState::CompletedInHandler;
    pending->earlyStatus = NtStatus;
    return STATUS_SUCCESS;
  }
  // The only other state is CompletedInHandler, which means a second completion arrived while the
  // handler was still running.
  if (pending->state != CallState::Pending)
    ntemu::VerifierFail("property request completed twice", "request " + AddressText(PropertyRequest));
  {
    std::lock_guard<std::mutex> callsGuard(g_callsLock);
    g_calls.erase(PropertyRequest);
  }
  pending->call.valueSize = pending->request.ValueSize;
  Finish(pending->call, NtStatus);
  // The IRP pointer is saved because the object holding it is deleted. The lock is released before
  // delete because the mutex is a member of that object.
  PIRP irp = pending->call.irp;
  guard.unlock();
  delete pending;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}
