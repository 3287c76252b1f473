// The AudioAdapter object behind IAdapterCommon and IAdapterPowerManagement (adapter.h says what
// it is for). Its subdevice list is changed at start, stop and removal and walked by the
// format-change notice, all at PASSIVE_LEVEL, under listLock.
#pragma once

#include "adapter/adapter.h"
#include "com_unknown.h"

// One installed subdevice: its name and the interfaces the adapter keeps of it, each referenced.
struct SubdeviceRecord {
  LIST_ENTRY link;
  WCHAR name[QEN_NAME_CHARS];
  PUNKNOWN port;
  PUNKNOWN miniport;
  PADAPTERPOWERMANAGEMENT power;  // the miniport's, if it has one
  PPORTEVENTS portEvents;
};

class AudioAdapter final : public IAdapterCommon,
                           public IAdapterPowerManagement,
                           public PoolAllocated<QEN_TAG_ADAPTER> {
 public:
  explicit AudioAdapter(PUNKNOWN outer);
  ~AudioAdapter();

  QEN_DELEGATING_UNKNOWN
  NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object);
  PUNKNOWN InnerInterface() { return &inner; }

  // IAdapterCommon
  STDMETHODIMP_(NTSTATUS) Initialize(PDEVICE_OBJECT DeviceObject) override;
  STDMETHODIMP_(PDEVICE_OBJECT) GetFunctionalDevice() override { return functionalDevice; }
  STDMETHODIMP_(PDEVICE_OBJECT) GetPhysicalDevice() override { return physicalDevice; }
  STDMETHODIMP_(VOID)
  TraceEvent(EPcMiniportEngineEvent Type, ULONGLONG Data1, ULONGLONG Data2, ULONGLONG Data3, ULONGLONG Data4) override;
  STDMETHODIMP_(VOID) SetTraceHelper(PPORTCLSETWHELPER Helper) override;
  STDMETHODIMP_(NTSTATUS)
  CreateSubdevice(PIRP Irp, PWSTR Name, REFCLSID PortClassId, REFCLSID MiniportClassId, QEN_CREATE_MINIPORT* Create,
                  const EndpointDescriptor* Descriptor, PUNKNOWN* Port, PUNKNOWN* Miniport) override;
  STDMETHODIMP_(NTSTATUS) RemoveSubdevice(PUNKNOWN Port) override;
  STDMETHODIMP_(NTSTATUS)
  ConnectBridges(PUNKNOWN TopologyPort, PUNKNOWN WavePort, const PhysicalConnection* Connections, ULONG Count) override;
  STDMETHODIMP_(NTSTATUS)
  DisconnectBridges(PUNKNOWN TopologyPort, PUNKNOWN WavePort, const PhysicalConnection* Connections,
                    ULONG Count) override;
  STDMETHODIMP_(NTSTATUS)
  InstallEndpoint(PIRP Irp, const EndpointDescriptor* Descriptor, PUNKNOWN* TopologyPort, PUNKNOWN* WavePort) override;
  STDMETHODIMP_(VOID) FormatChangeNotice() override;
  STDMETHODIMP_(VOID) ReleaseSubdevices() override;

  // IAdapterPowerManagement
  STDMETHODIMP_(VOID) PowerChangeState(POWER_STATE NewState) override;
  STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE NewStateQuery) override;
  STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) override;

 private:
  // A subdevice of `name` with port and miniport, installed now or earlier (subdevices.cpp).
  NTSTATUS InstallSubdevice(PIRP irp, PWSTR name, REFCLSID portClass, QEN_CREATE_MINIPORT* create,
                            const EndpointDescriptor* descriptor, PUNKNOWN* port, BOOLEAN* created);
  SubdeviceRecord* FindRecord(PCWSTR name);
  NTSTATUS AddRecord(PCWSTR name, PUNKNOWN port, PUNKNOWN miniport);
  VOID DropRecordOf(PUNKNOWN port);
  // Releases a port InstallEndpoint got, unregistering its subdevice when this call installed it.
  VOID UndoSubdevice(PUNKNOWN* port, BOOLEAN created);
  VOID LockList();
  VOID UnlockList();

  InnerUnknown<AudioAdapter> inner;
  PUNKNOWN outerUnknown{};
  volatile LONG references{};
  PDEVICE_OBJECT functionalDevice{};
  PDEVICE_OBJECT physicalDevice{};
  WDFDEVICE frameworkDevice{};
  DEVICE_POWER_STATE powerState{};
  PPORTCLSETWHELPER traceHelper{};
  KSPIN_LOCK traceLock{};  // traceHelper: replaced at start, read by streams at DISPATCH_LEVEL
  LIST_ENTRY subdevices{};
  KMUTEX listLock{};
};

// Releases every interface a record holds and frees it (the record is unlinked).
VOID QenFreeSubdeviceRecord(SubdeviceRecord* record);
