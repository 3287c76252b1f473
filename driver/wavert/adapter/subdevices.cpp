// Installing subdevices: a port driven by a new miniport, registered under its name, with a record
// in the adapter's list; an endpoint is a topology and a wave subdevice with their bridge
// connection. Records are found by exact name; a start after a stop finds none and installs anew.
#include "adapter/audio_adapter.h"
#include "ntstrsafe.h"

// Compares at most QEN_NAME_CHARS characters and stops at the first difference or at a terminator
// both names share. Two names that fill all QEN_NAME_CHARS without a terminator count as
// different, so only terminated names can match.
static BOOLEAN SameName(PCWSTR a, PCWSTR b) {
  for (ULONG k = 0; k < QEN_NAME_CHARS; ++k) {
    if (a[k] != b[k]) {
      return FALSE;
    }
    if (a[k] == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

// Releases each interface the record holds. Power and port events are released only when their
// queries returned them. The record is then freed, so the caller must already have unlinked it
// from the list.
VOID QenFreeSubdeviceRecord(SubdeviceRecord* record) {
  PUNKNOWN held[] = {record->port, record->miniport, record->power, record->portEvents};
  for (PUNKNOWN interfaceHeld : held) {
    if (interfaceHeld != nullptr) {
      interfaceHeld->Release();
    }
  }
  RtlZeroMemory(record->name, sizeof(record->name));
  ExFreePoolWithTag(record, QEN_TAG_ADAPTER);
}

// Walks the list without taking the lock, so callers hold it, as InstallSubdevice does. The first
// record with that exact name is returned.
SubdeviceRecord* AudioAdapter::FindRecord(PCWSTR name) {
  for (PLIST_ENTRY entry = subdevices.Flink; entry != &subdevices; entry = entry->Flink) {
    auto* record = CONTAINING_RECORD(entry, SubdeviceRecord, link);
    if (SameName(record->name, name)) {
      return record;
    }
  }
  return nullptr;
}

// The record takes its own references on port and miniport, so the caller still releases its own.
// The power and port-events interfaces are optional: a failed query leaves the field null and the
// record is kept.
NTSTATUS AudioAdapter::AddRecord(PCWSTR name, PUNKNOWN port, PUNKNOWN miniport) {
  auto* record =
      static_cast<SubdeviceRecord*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(SubdeviceRecord), QEN_TAG_ADAPTER));
  if (record == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(record, sizeof(*record));
  NTSTATUS status = RtlStringCchCopyW(record->name, QEN_NAME_CHARS, name);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(record, QEN_TAG_ADAPTER);
    return status;
  }
  record->port = port;
  port->AddRef();
  record->miniport = miniport;
  miniport->AddRef();
  if (!NT_SUCCESS(miniport->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID*>(&record->power)))) {
    record->power = nullptr;
  }
  if (!NT_SUCCESS(port->QueryInterface(IID_IPortEvents, reinterpret_cast<PVOID*>(&record->portEvents)))) {
    record->portEvents = nullptr;
  }
  // The record is filled completely before it is linked, so a walker holding the lock never sees a
  // half-built record.
  LockList();
  InsertTailList(&subdevices, &record->link);
  UnlockList();
  return STATUS_SUCCESS;
}

// Only the first record holding that port pointer is unlinked. It is freed after the lock is
// dropped, so its interface releases run without the list lock.
VOID AudioAdapter::DropRecordOf(PUNKNOWN port) {
  SubdeviceRecord* found = nullptr;
  LockList();
  for (PLIST_ENTRY entry = subdevices.Flink; entry != &subdevices; entry = entry->Flink) {
    auto* record = CONTAINING_RECORD(entry, SubdeviceRecord, link);
    if (record->port == port) {
      RemoveEntryList(&record->link);
      found = record;
      break;
    }
  }
  UnlockList();
  if (found != nullptr) {
    QenFreeSubdeviceRecord(found);
  }
}

STDMETHODIMP_(NTSTATUS)
AudioAdapter::CreateSubdevice(PIRP Irp, PWSTR Name, REFCLSID PortClassId, REFCLSID MiniportClassId,
                              QEN_CREATE_MINIPORT* Create, const EndpointDescriptor* Descriptor, PUNKNOWN* Port,
                              PUNKNOWN* Miniport) {
  PAGED_CODE();
  *Port = nullptr;
  *Miniport = nullptr;
  if (Create == nullptr) {
    return STATUS_INVALID_PARAMETER;  // every descriptor names its create functions
  }
  UNICODE_STRING reference;
  RtlInitUnicodeString(&reference, Name);
  UNICODE_STRING link{};
  // Only the returned link string is freed here. The registration's result does not decide the
  // outcome, because PcNewPort sets status again.
  NTSTATUS status = IoRegisterDeviceInterface(physicalDevice, &KSCATEGORY_AUDIO, &reference, &link);
  if (NT_SUCCESS(status)) {
    RtlFreeUnicodeString(&link);
  }
  PPORT port = nullptr;
  PUNKNOWN miniport = nullptr;
  status = PcNewPort(&port, PortClassId);
  if (NT_SUCCESS(status)) {
    // The miniport is created aggregated under this adapter's outer unknown and receives the
    // endpoint descriptor.
    status = Create(&miniport, MiniportClassId, nullptr, NonPagedPoolNx, outerUnknown, Descriptor);
  }
  if (NT_SUCCESS(status)) {
    status = port->Init(functionalDevice, Irp, miniport, outerUnknown, nullptr);
  }
  if (NT_SUCCESS(status)) {
    status = PcRegisterSubdevice(functionalDevice, Name, port);
  }
  // On success the caller owns the references from PcNewPort and Create. On any failure both are
  // released and the outputs stay null.
  if (NT_SUCCESS(status)) {
    *Port = port;
    *Miniport = miniport;
    return STATUS_SUCCESS;
  }
  if (miniport != nullptr) {
    miniport->Release();
  }
  if (port != nullptr) {
    port->Release();
  }
  return status;
}

STDMETHODIMP_(NTSTATUS) AudioAdapter::RemoveSubdevice(PUNKNOWN Port) {
  PAGED_CODE();
  PUNREGISTERSUBDEVICE unregister = nullptr;
  // Unregistering goes through the port's IUnregisterSubdevice; if the port lacks it, the failed
  // query's status is returned.
  NTSTATUS status = Port->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<PVOID*>(&unregister));
  if (NT_SUCCESS(status)) {
    status = unregister->UnregisterSubdevice(functionalDevice, Port);
    unregister->Release();
  }
  return status;
}

NTSTATUS AudioAdapter::InstallSubdevice(PIRP irp, PWSTR name, REFCLSID portClass, QEN_CREATE_MINIPORT* create,
                                        const EndpointDescriptor* descriptor, PUNKNOWN* port, BOOLEAN* created) {
  *created = FALSE;
  // Lookup and AddRef happen under one lock, so the record cannot be freed between them. A reused
  // port leaves created FALSE, so an undo of this call does not remove it.
  LockList();
  SubdeviceRecord* record = FindRecord(name);
  const BOOLEAN reuse = record != nullptr && record->port != nullptr && record->miniport != nullptr;
  if (reuse) {
    *port = record->port;
    record->port->AddRef();
  }
  UnlockList();
  if (reuse) {
    return STATUS_SUCCESS;
  }
  PUNKNOWN miniport = nullptr;
  // The same class id is passed as both the port class and the miniport class.
  NTSTATUS status = CreateSubdevice(irp, name, portClass, portClass, create, descriptor, port, &miniport);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // The local miniport reference is dropped either way, since the record keeps its own. If the
  // record cannot be added, the subdevice is unregistered and the port reference given up, so
  // nothing stays registered without a record.
  status = AddRecord(name, *port, miniport);
  miniport->Release();
  if (!NT_SUCCESS(status)) {
    RemoveSubdevice(*port);
    (*port)->Release();
    *port = nullptr;
    return status;
  }
  *created = TRUE;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
AudioAdapter::InstallEndpoint(PIRP Irp, const EndpointDescriptor* Descriptor, PUNKNOWN* TopologyPort,
                              PUNKNOWN* WavePort) {
  PAGED_CODE();
  *TopologyPort = nullptr;
  *WavePort = nullptr;
  BOOLEAN topologyCreated = FALSE;
  BOOLEAN waveCreated = FALSE;
  // Topology first, then wave, then the bridge connections. A failure at any stage skips the later
  // stages.
  NTSTATUS status = InstallSubdevice(Irp, Descriptor->topologyName, CLSID_PortTopology, Descriptor->createTopology,
                                     Descriptor, TopologyPort, &topologyCreated);
  if (NT_SUCCESS(status)) {
    status = InstallSubdevice(Irp, Descriptor->waveName, CLSID_PortWaveRT, Descriptor->createWave, Descriptor, WavePort,
                              &waveCreated);
  }
  if (NT_SUCCESS(status)) {
    status = ConnectBridges(*TopologyPort, *WavePort, Descriptor->connections, Descriptor->connectionCount);
  }
  if (NT_SUCCESS(status)) {
    return STATUS_SUCCESS;
  }
  // What this call installed goes again; what existed before stays.
  UndoSubdevice(WavePort, waveCreated);
  UndoSubdevice(TopologyPort, topologyCreated);
  return status;
}

// A null port means that stage was never reached, so there is nothing to undo. A port this call
// created is unregistered and its record dropped, which releases the record's references. In every
// case the caller's reference is released and the slot cleared.
VOID AudioAdapter::UndoSubdevice(PUNKNOWN* port, BOOLEAN created) {
  if (*port == nullptr) {
    return;
  }
  if (created) {
    RemoveSubdevice(*port);
    DropRecordOf(*port);
  }
  (*port)->Release();
  *port = nullptr;
}

// Raises the pin-caps format-change event on pins 0 and 1 of every subdevice whose port has
// IPortEvents. The list lock stays held so no record is freed during the walk.
STDMETHODIMP_(VOID) AudioAdapter::FormatChangeNotice() {
  GUID set = KSEVENTSETID_PinCapsChange;
  LockList();
  for (PLIST_ENTRY entry = subdevices.Flink; entry != &subdevices; entry = entry->Flink) {
    auto* record = CONTAINING_RECORD(entry, SubdeviceRecord, link);
    if (record->portEvents == nullptr) {
      continue;
    }
    for (ULONG pin = 0; pin < 2; ++pin) {
      record->portEvents->GenerateEventList(&set, KSEVENT_PINCAPS_FORMATCHANGE, TRUE, pin, FALSE, ULONG(-1));
    }
  }
  UnlockList();
}

// Moves all records to a local list under the lock, then frees them after the lock is dropped. A
// concurrent walker therefore sees either the whole list or an empty one.
STDMETHODIMP_(VOID) AudioAdapter::ReleaseSubdevices() {
  LIST_ENTRY taken;
  InitializeListHead(&taken);
  LockList();
  while (!IsListEmpty(&subdevices)) {
    InsertTailList(&taken, RemoveHeadList(&subdevices));
  }
  UnlockList();
  while (!IsListEmpty(&taken)) {
    QenFreeSubdeviceRecord(CONTAINING_RECORD(RemoveHeadList(&taken), SubdeviceRecord, link));
  }
}
