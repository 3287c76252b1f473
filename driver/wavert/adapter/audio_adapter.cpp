// The AudioAdapter object: its interfaces, its life, the framework device it makes at Initialize,
// event tracing and adapter power management. The subdevices it installs are in subdevices.cpp.
#include "adapter/audio_adapter.h"

// When no outer object aggregates the adapter, outerUnknown points at its own inner unknown, so
// delegated calls land on this object. The count starts at one: that is the reference
// QenCreateAudioAdapter hands out.
AudioAdapter::AudioAdapter(PUNKNOWN outer)
    : inner(this), outerUnknown(outer != nullptr ? outer : &inner), references(1), powerState(PowerDeviceD0) {
  KeInitializeSpinLock(&traceLock);
  InitializeListHead(&subdevices);
  KeInitializeMutex(&listLock, 0);
}

// The last release: nothing of the subdevices is left (stop or removal released them, and every
// topology miniport that held the adapter is gone), only the tracing and the framework device.
AudioAdapter::~AudioAdapter() {
  // Frees any subdevice records still listed before the trace helper and the framework device are
  // let go.
  ReleaseSubdevices();
  if (traceHelper != nullptr) {
    traceHelper->Release();
  }
  if (frameworkDevice != nullptr) {
    WdfObjectDelete(reinterpret_cast<WDFOBJECT>(frameworkDevice));
  }
}

// Answers three interfaces. IUnknown gets the inner, non-delegating unknown, as COM aggregation
// requires. A null out-pointer, or any other iid, returns STATUS_INVALID_PARAMETER; only the
// second case clears *object.
NTSTATUS AudioAdapter::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (object == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  if (IsEqualGUID(iid, IID_IUnknown)) {
    return QenAnswerInterface(&inner, object);
  }
  if (IsEqualGUID(iid, IID_IAdapterCommon)) {
    return QenAnswerInterface(static_cast<IAdapterCommon*>(this), object);
  }
  if (IsEqualGUID(iid, IID_IAdapterPowerManagement)) {
    return QenAnswerInterface(static_cast<IAdapterPowerManagement*>(this), object);
  }
  *object = nullptr;
  return STATUS_INVALID_PARAMETER;
}

// *unknown is cleared first, so a caller sees null when allocation fails. The result is the inner
// unknown; callers query it for IAdapterCommon.
NTSTATUS QenCreateAudioAdapter(PUNKNOWN* unknown, PUNKNOWN outerUnknown) {
  PAGED_CODE();
  *unknown = nullptr;
  auto* adapter = new (NonPagedPoolNx) AudioAdapter(outerUnknown);
  if (adapter == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *unknown = adapter->InnerInterface();
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) AudioAdapter::Initialize(PDEVICE_OBJECT DeviceObject) {
  PAGED_CODE();
  functionalDevice = DeviceObject;
  // The framework device is created only when the physical device object was found. powerState is
  // reset to D0 whatever the status.
  NTSTATUS status = PcGetPhysicalDeviceObject(DeviceObject, &physicalDevice);
  if (NT_SUCCESS(status)) {
    status = WdfDeviceMiniportCreate(g_frameworkDriver, WDF_NO_OBJECT_ATTRIBUTES, DeviceObject, nullptr, nullptr,
                                     &frameworkDevice);
  }
  powerState = PowerDeviceD0;
  return status;
}

STDMETHODIMP_(VOID)
AudioAdapter::TraceEvent(EPcMiniportEngineEvent Type, ULONGLONG Data1, ULONGLONG Data2, ULONGLONG Data3,
                         ULONGLONG Data4) {
  KIRQL irql;
  // A spin lock, because streams trace at DISPATCH_LEVEL. SetTraceHelper swaps the pointer under
  // this same lock, so the helper cannot be released while a write is using it.
  KeAcquireSpinLock(&traceLock, &irql);
  if (traceHelper != nullptr) {
    traceHelper->MiniportWriteEtwEvent(Type, Data1, Data2, Data3, Data4);
  }
  KeReleaseSpinLock(&traceLock, irql);
}

STDMETHODIMP_(VOID) AudioAdapter::SetTraceHelper(PPORTCLSETWHELPER Helper) {
  // The new helper is referenced before the swap, and the old one is released only after the lock
  // is dropped. A null Helper turns tracing off.
  if (Helper != nullptr) {
    Helper->AddRef();
  }
  KIRQL irql;
  KeAcquireSpinLock(&traceLock, &irql);
  PPORTCLSETWHELPER previous = traceHelper;
  traceHelper = Helper;
  KeReleaseSpinLock(&traceLock, irql);
  if (previous != nullptr) {
    previous->Release();
  }
}

// ---- adapter power management ---------------------------------------------------------------------
STDMETHODIMP_(VOID) AudioAdapter::PowerChangeState(POWER_STATE NewState) {
  LockList();
  // Forwards the new state to each miniport that has a power interface, under listLock. The
  // adapter then records only states from D0 to D3. For example, PowerDeviceD3 is stored, while
  // PowerDeviceUnspecified leaves powerState unchanged.
  for (PLIST_ENTRY entry = subdevices.Flink; entry != &subdevices; entry = entry->Flink) {
    auto* record = CONTAINING_RECORD(entry, SubdeviceRecord, link);
    if (record->power != nullptr) {
      record->power->PowerChangeState(NewState);
    }
  }
  UnlockList();
  const DEVICE_POWER_STATE state = NewState.DeviceState;
  if (state != powerState && state >= PowerDeviceD0 && state <= PowerDeviceD3) {
    powerState = state;
  }
}

STDMETHODIMP_(NTSTATUS) AudioAdapter::QueryPowerChangeState(POWER_STATE NewStateQuery) {
  NTSTATUS status = STATUS_SUCCESS;
  LockList();
  // Stops at the first subdevice that refuses and returns its status; later subdevices are not
  // asked. An empty list answers STATUS_SUCCESS.
  for (PLIST_ENTRY entry = subdevices.Flink; entry != &subdevices && NT_SUCCESS(status); entry = entry->Flink) {
    auto* record = CONTAINING_RECORD(entry, SubdeviceRecord, link);
    if (record->power != nullptr) {
      status = record->power->QueryPowerChangeState(NewStateQuery);
    }
  }
  UnlockList();
  return status;
}

STDMETHODIMP_(NTSTATUS) AudioAdapter::QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) {
  UNREFERENCED_PARAMETER(PowerDeviceCaps);
  return STATUS_SUCCESS;
}

// A kernel mutex, so the list is held only at PASSIVE_LEVEL; the same thread may acquire it again.
VOID AudioAdapter::LockList() { KeWaitForSingleObject(&listLock, Executive, KernelMode, FALSE, nullptr); }

VOID AudioAdapter::UnlockList() { KeReleaseMutex(&listLock, FALSE); }

// ---- the adapter slot of the device extension -------------------------------------------------------
PADAPTERCOMMON QenReferenceAdapter(AdapterExtension* extension) {
  KIRQL irql;
  KeAcquireSpinLock(&extension->adapterLock, &irql);
  PADAPTERCOMMON adapter = extension->adapter;
  // The reference is added under the slot lock, so QenTakeAdapter cannot drop the slot's reference
  // between the read and the AddRef.
  if (adapter != nullptr) {
    adapter->AddRef();
  }
  KeReleaseSpinLock(&extension->adapterLock, irql);
  return adapter;
}

PADAPTERCOMMON QenTakeAdapter(AdapterExtension* extension) {
  KIRQL irql;
  KeAcquireSpinLock(&extension->adapterLock, &irql);
  // The slot's own reference moves to the caller without an AddRef. Later QenReferenceAdapter
  // calls get null.
  PADAPTERCOMMON adapter = extension->adapter;
  extension->adapter = nullptr;
  KeReleaseSpinLock(&extension->adapterLock, irql);
  return adapter;
}

VOID QenStoreAdapter(AdapterExtension* extension, PADAPTERCOMMON adapter) {
  // The slot takes its own reference, so adapter must not be null. The replaced adapter's
  // reference is released outside the lock.
  adapter->AddRef();
  KIRQL irql;
  KeAcquireSpinLock(&extension->adapterLock, &irql);
  PADAPTERCOMMON previous = extension->adapter;
  extension->adapter = adapter;
  KeReleaseSpinLock(&extension->adapterLock, irql);
  if (previous != nullptr) {
    previous->Release();
  }
}

AdapterExtension* QenExtensionOfAdapter(PUNKNOWN unknown) {
  PADAPTERCOMMON adapter = nullptr;
  // QueryInterface adds a reference, which is released at once. The result is null for a null
  // unknown, a failed query, or an adapter not yet given a functional device by Initialize.
  if (unknown == nullptr ||
      !NT_SUCCESS(unknown->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&adapter)))) {
    return nullptr;
  }
  PDEVICE_OBJECT device = adapter->GetFunctionalDevice();
  adapter->Release();
  return device != nullptr ? QenExtension(device) : nullptr;
}
