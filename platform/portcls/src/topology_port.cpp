// The topology port: a filter of bridge pins and nodes that describes a device's controls and
// jacks. It has no pin instances; its properties are the port's own filter properties and what
// the miniport's automation tables handle.
#include "internal.h"

namespace pcemu {

namespace {

class TopologyPort final : public IPortTopology, public Port {
 public:
  IPort* AsIPort() override { return static_cast<IPortTopology*>(this); }
  const char* KindName() const override { return "topology"; }

  std::vector<GUID> InterfaceCategories() override {
    std::vector<GUID> categories{KSCATEGORY_AUDIO};
    for (const GUID& own : filter_.categories) {
      if (!IsEqualGUID(own, KSCATEGORY_AUDIO))
        categories.push_back(own);
    }
    if (filter_.categories.empty())
      categories.push_back(KSCATEGORY_TOPOLOGY);
    return categories;
  }

  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* object) override {
    if (object == nullptr)
      return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPort) || IsEqualGUID(iid, IID_IPortTopology)) {
      *object = static_cast<IPortTopology*>(this);
      CommonAddRef();
      return STATUS_SUCCESS;
    }
    if (CommonQuery(iid, object))
      return STATUS_SUCCESS;
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return CommonAddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return CommonRelease(); }

  STDMETHODIMP_(NTSTATUS)
  Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
       PRESOURCELIST ResourceList) override {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Irp);
    if (UnknownMiniport == nullptr)
      return STATUS_INVALID_PARAMETER;
    PMINIPORTTOPOLOGY miniport = nullptr;
    NTSTATUS status = UnknownMiniport->QueryInterface(IID_IMiniportTopology, reinterpret_cast<PVOID*>(&miniport));
    if (!NT_SUCCESS(status))
      return status;
    status = BindDevice(DeviceObject);
    if (NT_SUCCESS(status)) {
      miniport_ = miniport;
      status = miniport->Init(UnknownAdapter, ResourceList, this);
    } else {
      miniport->Release();
    }
    if (NT_SUCCESS(status))
      status = TakeDescription();
    if (!NT_SUCCESS(status))
      Unbind();
    return status;
  }

  STDMETHODIMP_(NTSTATUS) GetDeviceProperty(DEVICE_REGISTRY_PROPERTY, ULONG, PVOID, PULONG) override {
    return STATUS_NOT_IMPLEMENTED;  // not offered by the stand-in
  }
  STDMETHODIMP_(NTSTATUS)
  NewRegistryKey(PREGISTRYKEY*, PUNKNOWN, ULONG, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG, PULONG) override {
    return STATUS_NOT_IMPLEMENTED;  // not offered by the stand-in
  }
};

}  // namespace

Port* NewTopologyPort() { return new TopologyPort; }

}  // namespace pcemu
