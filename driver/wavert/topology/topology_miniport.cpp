// The topology miniport object: created with its endpoint's model description, told its endpoint
// index at Init, handing its port the direction's filter with the jack of that index.
#include "topology/topology_miniport.h"

// Without an outer unknown the object aggregates with itself, so the delegating IUnknown lands on
// inner. The count starts at 1 for the pointer CreateTopology hands out. The descriptor's topology
// filter is copied by value, and GetDescription reads only this copy.
TopologyMiniport::TopologyMiniport(PUNKNOWN outer, const EndpointDescriptor* endpoint)
    : inner(this),
      outerUnknown(outer != nullptr ? outer : &inner),
      references(1),
      filterCopy(*endpoint->topologyFilter),
      maxChannels(static_cast<USHORT>(endpoint->maxChannels)),
      deviceKind(endpoint->deviceKind),
      endpointIndex(QEN_NO_ENDPOINT) {}

// Both pointers are set only by a successful Init, and every failing path of Init leaves them
// null, so nothing is released twice.
TopologyMiniport::~TopologyMiniport() {
  if (adapter != nullptr) {
    adapter->Release();
  }
  if (portEvents != nullptr) {
    portEvents->Release();
  }
}

static NTSTATUS CreateTopology(PUNKNOWN* unknown, PUNKNOWN outerUnknown, POOL_TYPE poolType,
                               const EndpointDescriptor* descriptor) {
  *unknown = nullptr;
  // A null result from the pool allocator is the only failure, and *unknown then stays null.
  auto* miniport = new (poolType) TopologyMiniport(outerUnknown, descriptor);
  if (miniport == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *unknown = miniport->InnerInterface();
  return STATUS_SUCCESS;
}

NTSTATUS QenCreateRenderTopology(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown, POOL_TYPE poolType,
                                 PUNKNOWN adapter, const EndpointDescriptor* descriptor) {
  UNREFERENCED_PARAMETER(classId);
  UNREFERENCED_PARAMETER(adapter);
  // Render and capture creation are identical. The direction is told apart only later, from the
  // pin categories of the copied filter.
  return CreateTopology(unknown, outerUnknown, poolType, descriptor);
}

NTSTATUS QenCreateCaptureTopology(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown, POOL_TYPE poolType,
                                  PUNKNOWN adapter, const EndpointDescriptor* descriptor) {
  UNREFERENCED_PARAMETER(classId);
  UNREFERENCED_PARAMETER(adapter);
  return CreateTopology(unknown, outerUnknown, poolType, descriptor);
}

NTSTATUS TopologyMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (object == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  if (IsEqualGUID(iid, IID_IUnknown)) {
    return QenAnswerInterface(&inner, object);
  }
  if (IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportTopology)) {
    // IMiniport is answered with the IMiniportTopology pointer, because that interface derives
    // from it.
    return QenAnswerInterface(static_cast<IMiniportTopology*>(this), object);
  }
  *object = nullptr;
  return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS)
TopologyMiniport::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) {
  PAGED_CODE();
  UNREFERENCED_PARAMETER(ResourceList);
  if (UnknownAdapter == nullptr || Port == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS status = UnknownAdapter->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&adapter));
  if (!NT_SUCCESS(status)) {
    adapter = nullptr;
    return status;
  }
  // The index is read once here from the functional device's extension. A later change to that
  // cell does not reach this miniport.
  endpointIndex = *QenEndpointIndexCell(QenExtension(adapter->GetFunctionalDevice()));
  status = Port->QueryInterface(IID_IPortEvents, reinterpret_cast<PVOID*>(&portEvents));
  if (!NT_SUCCESS(status)) {
    // The adapter reference is undone so that a failed Init holds nothing.
    portEvents = nullptr;
    adapter->Release();
    adapter = nullptr;
  }
  return status;
}

static BOOLEAN PinHasCategory(const PCFILTER_DESCRIPTOR& filter, ULONG pin, const GUID& category) {
  // An out-of-range pin, or a pin without a category, never matches.
  const GUID* actual = pin < filter.PinCount ? filter.Pins[pin].KsPinDescriptor.Category : nullptr;
  return actual != nullptr && IsEqualGUID(*actual, category);
}

STDMETHODIMP_(NTSTATUS) TopologyMiniport::GetDescription(PPCFILTER_DESCRIPTOR* Description) {
  // Render is an audio pin 0 with a speaker pin 1, and capture is a microphone-array pin 0 with an
  // audio pin 1. The port gets the direction's shared jack filter for endpointIndex, not
  // filterCopy. When neither matches, *Description is left unwritten.
  if (PinHasCategory(filterCopy, 0, KSCATEGORY_AUDIO) && PinHasCategory(filterCopy, 1, KSNODETYPE_SPEAKER)) {
    *Description = const_cast<PPCFILTER_DESCRIPTOR>(QenRenderJackFilter(endpointIndex));
    return STATUS_SUCCESS;
  }
  if (PinHasCategory(filterCopy, 0, KSNODETYPE_MICROPHONE_ARRAY) && PinHasCategory(filterCopy, 1, KSCATEGORY_AUDIO)) {
    *Description = const_cast<PPCFILTER_DESCRIPTOR>(QenCaptureJackFilter(endpointIndex));
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_DEVICE_STATE;  // a description of neither direction
}

STDMETHODIMP_(NTSTATUS)
TopologyMiniport::DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                        ULONG OutputBufferLength, PVOID ResultantFormat, PULONG ResultantFormatLength) {
  UNREFERENCED_PARAMETER(PinId);
  UNREFERENCED_PARAMETER(DataRange);
  UNREFERENCED_PARAMETER(MatchingDataRange);
  UNREFERENCED_PARAMETER(OutputBufferLength);
  UNREFERENCED_PARAMETER(ResultantFormat);
  UNREFERENCED_PARAMETER(ResultantFormatLength);
  // Every pin and range gets STATUS_NOT_IMPLEMENTED, so this miniport never builds a format
  // itself.
  return STATUS_NOT_IMPLEMENTED;
}
