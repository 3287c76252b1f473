// The wave miniport object: creation (it reads the link and its endpoint index from the adapter's
// device extension), its interfaces, Init with the port's interfaces, the filter description, the
// DMA description the port asks the bus with, and the creation of streams.
#include "wave/wave_miniport.h"

#include "stream/wave_stream.h"

// The rate the miniport assumes until the USB driver has answered.
constexpr ULONG QEN_INITIAL_RATE = 48000;

// Render endpoints use host pin 0 and every other device kind uses pin 1; the constructor indexes
// the filter's pins with it to find the stream limit.
static ULONG HostPinOf(ULONG deviceKind) { return deviceKind == QEN_DEVICE_RENDER ? 0 : 1; }

// Without an outer unknown the object aggregates itself, so outerUnknown points at its own inner
// unknown; references starts at 1 for the pointer the factory hands out. filterCopy is a struct
// copy of the endpoint's wave filter, so its Pins array is still the descriptor's.
WaveMiniport::WaveMiniport(PUNKNOWN outer, PUNKNOWN adapterUnknown, const EndpointDescriptor* endpoint)
    : inner(this),
      outerUnknown(outer != nullptr ? outer : &inner),
      references(1),
      adapter(adapterUnknown),
      descriptor(endpoint),
      deviceKind(endpoint->deviceKind),
      endpointFlags(endpoint->flags),
      maxChannels(endpoint->maxChannels),
      filterCopy(*endpoint->waveFilter),
      pinFormats(endpoint->pinFormats),
      pinFormatCount(endpoint->pinFormatCount),
      currentRate(QEN_INITIAL_RATE) {
  // Initialised before RefreshRate because the lock guards currentRate.
  KeInitializeSpinLock(&lock);
  // With no extension, link and endpointIndex stay zero from the zero-filled allocation and the
  // member initialisers.
  AdapterExtension* extension = QenExtensionOfAdapter(adapterUnknown);
  if (extension != nullptr) {
    link = QenWaveLinkOf(&extension->link);
    // Read once here, so an index installed in the cell later does not reach this miniport.
    endpointIndex = *QenEndpointIndexCell(extension);
  }
  // Replaces the 48000 assumption when the USB driver answers; otherwise currentRate keeps it.
  RefreshRate();
  const ULONG hostPin = HostPinOf(deviceKind);
  // The host pin's MaxFilterInstanceCount caps the streams, and a filter with too few pins gives
  // 0. For example, a render filter whose pin 0 allows 1 instance gives maxStreams 1. A 0 makes
  // Init fail for render and makes NewStream refuse every stream.
  maxStreams = hostPin < filterCopy.PinCount ? filterCopy.Pins[hostPin].MaxFilterInstanceCount : 0;
}

// The mixed content id is destroyed through the DRM port before that port is released; only the
// pointer array is freed, not the streams it points at.
WaveMiniport::~WaveMiniport() {
  if (drmPort != nullptr) {
    if (mixedContentId != 0) {
      drmPort->DestroyContent(mixedContentId);
    }
    drmPort->Release();
  }
  if (portEvents != nullptr) {
    portEvents->Release();
  }
  if (renderStreams != nullptr) {
    ExFreePoolWithTag(renderStreams, QEN_TAG_MINIPORT);
  }
}

// classId is ignored. *unknown is cleared first so that a failed allocation leaves it null; on
// success the caller gets the inner unknown, which carries the constructor's one reference.
NTSTATUS QenCreateWaveMiniport(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown, POOL_TYPE poolType,
                               PUNKNOWN adapter, const EndpointDescriptor* descriptor) {
  UNREFERENCED_PARAMETER(classId);
  *unknown = nullptr;
  auto* miniport = new (poolType) WaveMiniport(outerUnknown, adapter, descriptor);
  if (miniport == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *unknown = miniport->InnerInterface();
  return STATUS_SUCCESS;
}

// IUnknown answers the inner (non-delegating) unknown, as aggregation needs, and IMiniport and
// IMiniportWaveRT share one pointer. Any other id gives STATUS_INVALID_PARAMETER with *object
// null.
NTSTATUS WaveMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (object == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  if (IsEqualGUID(iid, IID_IUnknown)) {
    return QenAnswerInterface(&inner, object);
  }
  if (IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportWaveRT)) {
    return QenAnswerInterface(static_cast<IMiniportWaveRT*>(this), object);
  }
  if (IsEqualGUID(iid, IID_IMiniportAudioSignalProcessing)) {
    return QenAnswerInterface(static_cast<IMiniportAudioSignalProcessing*>(this), object);
  }
  *object = nullptr;
  return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) WaveMiniport::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVERT Port) {
  PAGED_CODE();
  UNREFERENCED_PARAMETER(UnknownAdapter);
  UNREFERENCED_PARAMETER(ResourceList);
  if (Port == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // NewStream compares this count against maxStreams.
  streamCount = 0;
  if (deviceKind == QEN_DEVICE_RENDER) {
    if (maxStreams == 0) {
      return STATUS_INVALID_DEVICE_STATE;
    }
    // One pointer per allowed stream: maxStreams 4 on a 64-bit build gives 32 bytes, zeroed so
    // every slot starts empty.
    const SIZE_T bytes = static_cast<SIZE_T>(maxStreams) * sizeof(WaveStream*);
    renderStreams = static_cast<WaveStream**>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, QEN_TAG_MINIPORT));
    if (renderStreams == nullptr) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(renderStreams, bytes);
    // Only render asks for DRM. A port without IDrmPort2 leaves drmPort null, which the destructor
    // checks.
    if (!NT_SUCCESS(Port->QueryInterface(IID_IDrmPort2, reinterpret_cast<PVOID*>(&drmPort)))) {
      drmPort = nullptr;
    }
  }
  // Optional in both directions: a port without IPortEvents is not an error.
  if (!NT_SUCCESS(Port->QueryInterface(IID_IPortEvents, reinterpret_cast<PVOID*>(&portEvents)))) {
    portEvents = nullptr;
  }
  return STATUS_SUCCESS;
}

// Hands out the shared render or capture filter chosen by deviceKind, not filterCopy; the cast
// only meets the port class's non-const type.
STDMETHODIMP_(NTSTATUS) WaveMiniport::GetDescription(PPCFILTER_DESCRIPTOR* Description) {
  *Description = const_cast<PPCFILTER_DESCRIPTOR>(deviceKind == QEN_DEVICE_RENDER ? QenRenderWaveFilter()
                                                                                  : QenCaptureWaveFilter());
  return STATUS_SUCCESS;
}

// Bus-master scatter/gather: the port asks the bus for an adapter with this; the cyclic buffers
// come from the port stream's pages all the same.
STDMETHODIMP_(NTSTATUS) WaveMiniport::GetDeviceDescription(PDEVICE_DESCRIPTION DeviceDescription) {
  // Zeroed first so every field not set below stays 0; MaximumLength is the largest ULONG.
  RtlZeroMemory(DeviceDescription, sizeof(DEVICE_DESCRIPTION));
  DeviceDescription->Master = TRUE;
  DeviceDescription->ScatterGather = TRUE;
  DeviceDescription->Dma32BitAddresses = TRUE;
  DeviceDescription->InterfaceType = PCIBus;
  DeviceDescription->MaximumLength = 0xFFFFFFFF;
  return STATUS_SUCCESS;
}

// Which pin a new stream may open on: the host pin of the miniport's direction.
static BOOLEAN IsHostPinFor(const PinFormatEntry* entry, BOOLEAN capture) {
  // A null entry, meaning a pin id beyond the filter, never matches.
  return entry != nullptr && entry->pinKind == (capture ? QEN_PIN_CAPTURE_HOST : QEN_PIN_RENDER_HOST);
}

STDMETHODIMP_(NTSTATUS)
WaveMiniport::NewStream(PMINIPORTWAVERTSTREAM* Stream, PPORTWAVERTSTREAM PortStream, ULONG Pin, BOOLEAN Capture,
                        PKSDATAFORMAT DataFormat) {
  PAGED_CODE();
  if (Stream == nullptr || DataFormat == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *Stream = nullptr;
  // Stays the default when the format carries no mode attribute.
  GUID mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
  NTSTATUS status = QenModeOfFormat(DataFormat, &mode);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  if (!IsHostPinFor(PinEntry(Pin), Capture)) {
    return STATUS_NOT_SUPPORTED;
  }
  if (streamCount >= maxStreams) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The format's own FormatSize is taken as its readable length.
  status = IsFormatSupported(Pin, DataFormat, DataFormat->FormatSize);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // Aggregate initialisation in StreamSetup's field order; setup lives on this stack frame only
  // for the call.
  const StreamSetup setup = {this, PortStream, Pin, endpointIndex, Capture, DataFormat, mode};
  return QenCreateWaveStream(&setup, Stream);
}
