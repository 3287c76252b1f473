// The WaveRT port: a filter whose host pins stream through a cyclic buffer the miniport's stream
// allocates and the client maps. At Init it asks the miniport for its DMA description and the
// device's bus for an adapter to go with it (a bus that offers none leaves the port without one,
// as Windows falls back to the platform's). It also offers the runtime-power, stream-resource and
// content-rights interfaces of the port class.
#include <set>

#include "wavert.h"
#include "wdmguid.h"

namespace pcemu {

namespace {

// The device's standard bus interface, asked for as IoGetDmaAdapter does.
PDMA_ADAPTER AskBusForAdapter(Device& device, DEVICE_DESCRIPTION* description) {
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device.pdo);
  BUS_INTERFACE_STANDARD bus{};
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK ioStatus{};
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &done, &ioStatus);
  PDMA_ADAPTER adapter = nullptr;
  if (irp != nullptr) {
    // PnP IRPs must start as STATUS_NOT_SUPPORTED, so that a stack in which no driver handles the
    // query reports that and not a false success.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
    stack->Parameters.QueryInterface.InterfaceType = &GUID_BUS_INTERFACE_STANDARD;
    stack->Parameters.QueryInterface.Size = sizeof(bus);
    stack->Parameters.QueryInterface.Version = 1;
    stack->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&bus);
    NTSTATUS status = IoCallDriver(top, irp);
    // A driver may complete the query asynchronously; the event given to
    // IoBuildSynchronousFsdRequest is signalled on completion, and the final status is then read
    // from ioStatus.
    if (status == STATUS_PENDING) {
      KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
      status = ioStatus.Status;
    }
    // A successful query can still leave GetDmaAdapter null, and then no adapter is made and
    // nullptr is returned; the count of map registers the bus grants is not kept.
    if (NT_SUCCESS(status) && bus.GetDmaAdapter != nullptr) {
      ULONG mapRegisters = 0;
      adapter = bus.GetDmaAdapter(bus.Context, description, &mapRegisters);
    }
    // The bus references the interface when it answers the query successfully, so it is
    // dereferenced once, after the adapter has been taken from it.
    if (NT_SUCCESS(status) && bus.InterfaceDereference != nullptr)
      bus.InterfaceDereference(bus.Context);
  }
  ObDereferenceObject(top);
  return adapter;
}

// Record behind each handle that AddResource hands out; the handle is this object's address.
struct StreamResource {
  PcStreamResourceType type;
  PDEVICE_OBJECT pdo;
};

// Init binds the port to a device and its miniport, CreatePin gives each pin a WaveRtStream, and
// the runtime-power and stream-resource interfaces share lock_ for the power callback and the
// resource set.
class WaveRtPort final : public IPortWaveRT,
                         public IPortClsRuntimePower,
                         public IPortClsStreamResourceManager2,
                         public IDrmPort2,
                         public Port {
 public:
  // Handles still in resources_ are only reported here; the destructor then drops the optional
  // signal-processing interface and returns the DMA adapter, which is null when the bus offered
  // none.
  ~WaveRtPort() override {
    if (!resources_.empty() && ntemu::VerifierEnabled()) {
      ntemu::VerifierFail("stream resource still registered when its port went away",
                          "WaveRT port " + AddressText(this) + " '" + Utf8(name_) +
                              "': " + std::to_string(resources_.size()) + " resource(s)");
    }
    ReleaseMiniportInterfaces();
    if (adapter_ != nullptr)
      adapter_->DmaOperations->PutDmaAdapter(adapter_);
  }

  IPort* AsIPort() override { return static_cast<IPortWaveRT*>(this); }
  const char* KindName() const override { return "WaveRT"; }

  // Every list starts with the audio category. A filter that names no categories of its own also
  // gets the real-time category plus render or capture, taken from the first pin a client can
  // connect to (sink or both): data flowing in means render, so pins {source out, sink in} give
  // {AUDIO, REALTIME, RENDER}. Own categories follow with AUDIO skipped so it is not listed twice;
  // own categories {AUDIO, X} give {AUDIO, X}.
  std::vector<GUID> InterfaceCategories() override {
    std::vector<GUID> categories{KSCATEGORY_AUDIO};
    if (filter_.categories.empty()) {
      categories.push_back(KSCATEGORY_REALTIME);
      for (const PinInfo& pin : filter_.pins) {
        const KSPIN_DESCRIPTOR& ks = pin.descriptor.KsPinDescriptor;
        if (ks.Communication != KSPIN_COMMUNICATION_SINK && ks.Communication != KSPIN_COMMUNICATION_BOTH)
          continue;
        categories.push_back(ks.DataFlow == KSPIN_DATAFLOW_IN ? KSCATEGORY_RENDER : KSCATEGORY_CAPTURE);
        break;
      }
    }
    for (const GUID& own : filter_.categories) {
      if (!IsEqualGUID(own, KSCATEGORY_AUDIO))
        categories.push_back(own);
    }
    return categories;
  }

  // The Pin and its stream are built before the miniport is asked, so on failure both are
  // destroyed here after Close undoes what Open managed; on success the caller owns the Pin and,
  // through it, the stream. A pin whose data flows out of the filter is a capture pin.
  NTSTATUS CreatePin(pcemu::Filter& filter, ULONG pinId, std::vector<UCHAR> format, Pin** out) override {
    auto pin = std::make_unique<Pin>();
    pin->filter = &filter;
    pin->pinId = pinId;
    const bool capture = filter_.pins[pinId].descriptor.KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
    auto stream = std::make_unique<WaveRtStream>(*this, *pin, capture, std::move(format));
    const NTSTATUS status = stream->Open(static_cast<IMiniportWaveRT*>(miniport_));
    if (!NT_SUCCESS(status)) {
      stream->Close();
      return status;
    }
    pin->stream = std::move(stream);
    *out = pin.release();
    return STATUS_SUCCESS;
  }

  IMiniportAudioSignalProcessing* SignalProcessing() const { return signalProcessing_; }

  // Drops the signal-processing reference Init may have taken and clears the pointer, so a second
  // call does nothing.
  void ReleaseMiniportInterfaces() override {
    if (signalProcessing_ != nullptr)
      signalProcessing_->Release();
    signalProcessing_ = nullptr;
  }

  // IUnknown
  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* object) override {
    // Each interface is handed out as the base that declares it, and every matched branch adds a
    // reference at the end; a CommonQuery success returns at once, skipping that AddRef. The
    // version 1 and version 2 IIDs of the stream-resource and DRM interfaces give the same base.
    if (object == nullptr)
      return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPort) || IsEqualGUID(iid, IID_IPortWaveRT))
      *object = static_cast<IPortWaveRT*>(this);
    else if (IsEqualGUID(iid, IID_IPortClsRuntimePower))
      *object = static_cast<IPortClsRuntimePower*>(this);
    else if (IsEqualGUID(iid, IID_IPortClsStreamResourceManager) ||
             IsEqualGUID(iid, IID_IPortClsStreamResourceManager2))
      *object = static_cast<IPortClsStreamResourceManager2*>(this);
    else if (IsEqualGUID(iid, IID_IDrmPort) || IsEqualGUID(iid, IID_IDrmPort2))
      *object = static_cast<IDrmPort2*>(this);
    else if (CommonQuery(iid, object))
      return STATUS_SUCCESS;
    else {
      *object = nullptr;
      return STATUS_INVALID_PARAMETER;
    }
    CommonAddRef();
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return CommonAddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return CommonRelease(); }

  // IPort
  STDMETHODIMP_(NTSTATUS)
  Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
       PRESOURCELIST ResourceList) override {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Irp);
    // Order matters: the miniport interface is taken first, then the port is bound to the device,
    // then the miniport is initialised with this port. Before miniport_ is set, a failed bind
    // releases the miniport here; from then on a failure is cleaned up through Unbind.
    if (UnknownMiniport == nullptr)
      return STATUS_INVALID_PARAMETER;
    PMINIPORTWAVERT miniport = nullptr;
    NTSTATUS status = UnknownMiniport->QueryInterface(IID_IMiniportWaveRT, reinterpret_cast<PVOID*>(&miniport));
    if (!NT_SUCCESS(status))
      return status;
    status = BindDevice(DeviceObject);
    if (!NT_SUCCESS(status)) {
      miniport->Release();
      return status;
    }
    miniport_ = miniport;
    status = miniport->Init(UnknownAdapter, ResourceList, this);
    if (NT_SUCCESS(status))
      status = TakeDescription();
    // The DMA description is asked for only when the miniport's Init and TakeDescription have both
    // succeeded.
    DEVICE_DESCRIPTION description{};
    if (NT_SUCCESS(status))
      status = miniport->GetDeviceDescription(&description);
    if (!NT_SUCCESS(status)) {
      Unbind();
      return status;
    }
    // A null adapter is kept as it is and Init still succeeds; the signal-processing interface is
    // likewise optional, and its absence is no error.
    adapter_ = AskBusForAdapter(*device_, &description);
    PVOID processing = nullptr;
    if (NT_SUCCESS(UnknownMiniport->QueryInterface(IID_IMiniportAudioSignalProcessing, &processing)))
      signalProcessing_ = static_cast<IMiniportAudioSignalProcessing*>(processing);
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS) GetDeviceProperty(DEVICE_REGISTRY_PROPERTY, ULONG, PVOID, PULONG) override {
    return STATUS_NOT_IMPLEMENTED;  // not offered by the stand-in
  }
  STDMETHODIMP_(NTSTATUS)
  NewRegistryKey(PREGISTRYKEY*, PUNKNOWN, ULONG, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG, PULONG) override {
    return STATUS_NOT_IMPLEMENTED;  // not offered by the stand-in
  }

  // IPortClsRuntimePower: the device takes no part in the power framework here, so a power
  // control reaches no one.
  STDMETHODIMP_(NTSTATUS)
  RegisterPowerControlCallback(PCPFNRUNTIME_POWER_CONTROL_CALLBACK Callback, PVOID Context) override {
    // Only one callback may be registered at a time; a second registration is refused until
    // UnregisterPowerControlCallback clears the first.
    if (Callback == nullptr)
      return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(lock_);
    if (powerCallback_ != nullptr)
      return STATUS_ALREADY_REGISTERED;
    powerCallback_ = Callback;
    powerContext_ = Context;
    return STATUS_SUCCESS;
  }
  // Fails when nothing is registered, so an unbalanced unregister shows in the caller's status.
  STDMETHODIMP_(NTSTATUS) UnregisterPowerControlCallback() override {
    std::lock_guard<std::mutex> guard(lock_);
    if (powerCallback_ == nullptr)
      return STATUS_UNSUCCESSFUL;
    powerCallback_ = nullptr;
    powerContext_ = nullptr;
    return STATUS_SUCCESS;
  }
  // Every request is refused, with BytesReturned zeroed when given so the caller never reads a
  // stale count.
  STDMETHODIMP_(NTSTATUS) SendPowerControl(LPCGUID, PVOID, SIZE_T, PVOID, SIZE_T, PSIZE_T BytesReturned) override {
    if (BytesReturned != nullptr)
      *BytesReturned = 0;
    return STATUS_NOT_SUPPORTED;
  }

  // IPortClsStreamResourceManager(2)
  STDMETHODIMP_(NTSTATUS)
  AddStreamResource(PUNKNOWN Unknown, PPCSTREAMRESOURCE_DESCRIPTOR ResourceDescriptor,
                    PCSTREAMRESOURCE* ResourceHandle) override {
    UNREFERENCED_PARAMETER(Unknown);
    // The first version takes no PDO, so the port's own device PDO is used; before Init binds a
    // device it passes null, which AddResource rejects.
    return AddResource(device_ != nullptr ? device_->pdo : nullptr, ResourceDescriptor, ResourceHandle);
  }
  STDMETHODIMP_(NTSTATUS)
  AddStreamResource2(PDEVICE_OBJECT PhysicalDeviceObject, PUNKNOWN Unknown,
                     PPCSTREAMRESOURCE_DESCRIPTOR ResourceDescriptor, PCSTREAMRESOURCE* ResourceHandle) override {
    UNREFERENCED_PARAMETER(Unknown);
    return AddResource(PhysicalDeviceObject, ResourceDescriptor, ResourceHandle);
  }
  STDMETHODIMP_(NTSTATUS) RemoveStreamResource(PCSTREAMRESOURCE ResourceHandle) override {
    std::lock_guard<std::mutex> guard(lock_);
    // The handle is deleted only after erase finds it in resources_: an unknown or already removed
    // handle returns STATUS_INVALID_PARAMETER untouched, so a second remove cannot free it again.
    auto* resource = reinterpret_cast<StreamResource*>(ResourceHandle);
    if (resources_.erase(resource) == 0)
      return STATUS_INVALID_PARAMETER;
    delete resource;
    return STATUS_SUCCESS;
  }

  // IDrmPort2
  STDMETHODIMP_(NTSTATUS) CreateContentMixed(PULONG paContentId, ULONG cContentId, PULONG pMixedContentId) override {
    return ContentCreateMixed(paContentId, cContentId, pMixedContentId);
  }
  STDMETHODIMP_(NTSTATUS) DestroyContent(ULONG ContentId) override { return ContentDestroy(ContentId); }
  STDMETHODIMP_(NTSTATUS) GetContentRights(ULONG ContentId, PDRMRIGHTS DrmRights) override {
    return ContentRights(ContentId, DrmRights);
  }
  // Forwarding content to other drivers is not offered by the stand-in.
  STDMETHODIMP_(NTSTATUS) ForwardContentToFileObject(ULONG, PFILE_OBJECT) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP_(NTSTATUS) ForwardContentToInterface(ULONG, PUNKNOWN, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP_(NTSTATUS) AddContentHandlers(ULONG, PVOID*, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP_(NTSTATUS) ForwardContentToDeviceObject(ULONG, PVOID, PCDRMFORWARD) override {
    return STATUS_NOT_IMPLEMENTED;
  }

 private:
  // All checks run before allocating: descriptor and handle present and the descriptor at least
  // the structure's size, both the argument PDO and the descriptor's PDO equal to this port's
  // device PDO, a thread or interrupt type, and a non-null thread for a thread resource. The
  // record is allocated outside the lock and only inserted under it.
  NTSTATUS AddResource(PDEVICE_OBJECT pdo, PPCSTREAMRESOURCE_DESCRIPTOR descriptor, PCSTREAMRESOURCE* handle) {
    if (descriptor == nullptr || handle == nullptr || descriptor->Size < sizeof(PCSTREAMRESOURCE_DESCRIPTOR))
      return STATUS_INVALID_PARAMETER;
    if (device_ == nullptr || pdo != device_->pdo || descriptor->Pdo != device_->pdo)
      return STATUS_INVALID_PARAMETER;  // a resource of this port's device
    if (descriptor->Type != ePcStreamResourceThread && descriptor->Type != ePcStreamResourceInterrupt)
      return STATUS_INVALID_PARAMETER;
    if (descriptor->Type == ePcStreamResourceThread && descriptor->Resource.Thread == nullptr)
      return STATUS_INVALID_PARAMETER;
    auto* resource = new StreamResource{descriptor->Type, pdo};
    std::lock_guard<std::mutex> guard(lock_);
    resources_.insert(resource);
    *handle = reinterpret_cast<PCSTREAMRESOURCE>(resource);
    return STATUS_SUCCESS;
  }

  // adapter_ comes from the bus at Init and may be null; signalProcessing_ holds a reference; the
  // power callback and context are guarded by lock_; resources_ owns the records behind live
  // handles.
  PDMA_ADAPTER adapter_ = nullptr;
  IMiniportAudioSignalProcessing* signalProcessing_ = nullptr;
  PCPFNRUNTIME_POWER_CONTROL_CALLBACK powerCallback_ = nullptr;
  PVOID powerContext_ = nullptr;
  std::set<StreamResource*> resources_;
};

}  // namespace

Port* NewWaveRtPort() { return new WaveRtPort; }

// Returns null for a port of any other kind, found by dynamic_cast, and also for a WaveRT port
// whose miniport offered no signal-processing interface.
IMiniportAudioSignalProcessing* SignalProcessingOf(Port& port) {
  auto* wave = dynamic_cast<WaveRtPort*>(&port);
  return wave != nullptr ? wave->SignalProcessing() : nullptr;
}

}  // namespace pcemu
