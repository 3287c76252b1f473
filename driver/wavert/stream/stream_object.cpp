// The stream object: its interfaces, its initialisation from NewStream (the format it plays, the
// copy routines for it, the link, the miniport's count of streams) and its end.
#include "stream/wave_stream.h"

// With no outer unknown the stream aggregates itself, so every interface's AddRef/Release reaches
// the inner unknown; the count starts at 1, the creation reference. The event list and spinlock
// are set up here so the destructor and FindEvent work even when Initialize stops early.
WaveStream::WaveStream(PUNKNOWN outer) : inner(this), outerUnknown(outer != nullptr ? outer : &inner), references(1) {
  InitializeListHead(&events);
  KeInitializeSpinLock(&positionLock);
}

// The last release. The port gave back the buffer and the events before; whatever is still handed
// to the USB driver is withdrawn all the same, before the memory it names goes.
WaveStream::~WaveStream() {
  if (notifyRegistered) {
    WithdrawNotify();
  }
  ReleaseLink();
  // Any event nodes still listed belong to the stream and are freed here.
  while (!IsListEmpty(&events)) {
    ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&events), EventNode, link), QEN_TAG_STREAM);
  }
  // registered is TRUE only when RegisterStream succeeded, so a stream whose Initialize failed
  // earlier never lowers the miniport's count.
  if (registered) {
    miniport->UnregisterStream(this, pin);
  }
  // miniport is non-null only once Initialize passed its null check, where it was AddRef'd.
  if (miniport != nullptr) {
    static_cast<IMiniportWaveRT*>(miniport)->Release();
  }
  // adapter is set only by a successful QueryInterface in Initialize, which took the reference
  // released here.
  if (adapter != nullptr) {
    adapter->Release();
  }
  if (format != nullptr) {
    ExFreePoolWithTag(format, QEN_TAG_STREAM);
  }
  // Returns only after DPCs already queued on every processor have run.
  KeFlushQueuedDpcs();
}

// Both stream interfaces are answered with the notification interface, which derives from
// IMiniportWaveRTStream. The input interface is answered only for capture; the output interface is
// answered in either direction. Unknown IIDs clear *object.
NTSTATUS WaveStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (object == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  if (IsEqualGUID(iid, IID_IUnknown)) {
    return QenAnswerInterface(&inner, object);
  }
  if (IsEqualGUID(iid, IID_IMiniportWaveRTStream) || IsEqualGUID(iid, IID_IMiniportWaveRTStreamNotification)) {
    return QenAnswerInterface(static_cast<IMiniportWaveRTStreamNotification*>(this), object);
  }
  if (IsEqualGUID(iid, IID_IMiniportWaveRTInputStream) && capture) {
    return QenAnswerInterface(static_cast<IMiniportWaveRTInputStream*>(this), object);
  }
  if (IsEqualGUID(iid, IID_IMiniportWaveRTOutputStream)) {
    return QenAnswerInterface(static_cast<IMiniportWaveRTOutputStream*>(this), object);
  }
  if (IsEqualGUID(iid, IID_IDrmAudioStream)) {
    return QenAnswerInterface(static_cast<IDrmAudioStream*>(this), object);
  }
  *object = nullptr;
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS QenCreateWaveStream(const StreamSetup* setup, PMINIPORTWAVERTSTREAM* stream) {
  PAGED_CODE();
  *stream = nullptr;
  // NonPagedPoolNx, because the period callback touches the object at DISPATCH_LEVEL.
  auto* created = new (NonPagedPoolNx) WaveStream(nullptr);
  if (created == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  NTSTATUS status = created->Initialize(setup);
  if (NT_SUCCESS(status)) {
    *stream = static_cast<IMiniportWaveRTStreamNotification*>(created);
    (*stream)->AddRef();
  }
  // On success the caller holds its own AddRef, so this leaves one reference. On failure it is the
  // last one, and the destructor undoes whatever Initialize had already taken.
  created->InnerInterface()->Release();  // the creation reference, in every case
  return status;
}

// Five periods while that is at most 1024 frames, otherwise two periods, or 2048 from 2048 frames
// up. Examples: 192 gives 960, 256 gives 512, 1500 gives 3000, 4096 gives 2048.
ULONG QenLowWaterFrames(ULONG periodFrames) {
  if (5 * periodFrames <= 1024) {
    return 5 * periodFrames;
  }
  return periodFrames < 2048 ? 2 * periodFrames : 2048;
}

// The WAVEFORMATEX of a data format: right after the header, or 8 bytes later behind a
// DirectSound specifier.
static const WAVEFORMATEX* WaveFormatIn(const KSDATAFORMAT* dataFormat) {
  // A non-audio major format gives null, which Initialize reports as STATUS_UNSUCCESSFUL.
  if (!IsEqualGUID(dataFormat->MajorFormat, KSDATAFORMAT_TYPE_AUDIO)) {
    return nullptr;
  }
  const auto* bytes = reinterpret_cast<const UCHAR*>(dataFormat + 1);
  if (IsEqualGUID(dataFormat->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
    return reinterpret_cast<const WAVEFORMATEX*>(bytes);
  }
  if (IsEqualGUID(dataFormat->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND)) {
    return reinterpret_cast<const WAVEFORMATEX*>(bytes + 8);
  }
  return nullptr;
}

static NTSTATUS CopyFormat(const WAVEFORMATEX* wave, PWAVEFORMATEX* copy) {
  // The cbSize bytes after the header are copied too, so an extensible format keeps its tail.
  const SIZE_T bytes = sizeof(WAVEFORMATEX) + wave->cbSize;
  *copy = static_cast<PWAVEFORMATEX>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, QEN_TAG_STREAM));
  if (*copy == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlCopyMemory(*copy, wave, bytes);
  return STATUS_SUCCESS;
}

NTSTATUS WaveStream::Initialize(const StreamSetup* setup) {
  PAGED_CODE();
  // Each early return leaves fields partly set; the creation Release then runs the destructor,
  // which releases only what was taken.
  mode = setup->mode;
  const WAVEFORMATEX* wave = WaveFormatIn(setup->format);
  if (wave == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  if (setup->miniport == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  miniport = setup->miniport;
  static_cast<IMiniportWaveRT*>(miniport)->AddRef();
  portStream = setup->portStream;
  pin = setup->pin;
  endpointIndex = setup->endpointIndex;
  capture = setup->capture;
  avgBytesPerSec = wave->nAvgBytesPerSec;
  channels = wave->nChannels;
  // For example, 2 channels of 16 bits give 4 bytes and 2 channels of 32 bits give 8. Below 32
  // bits the 16-bit routines are chosen.
  frameBytes = channels * wave->wBitsPerSample / 8;
  captureCopy = wave->wBitsPerSample >= 32 ? QenCaptureCopy32 : QenCaptureCopy16;
  renderCopy = wave->wBitsPerSample >= 32 ? QenRenderCopy32 : QenRenderCopy16;
  NTSTATUS status = CopyFormat(wave, &format);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  PUNKNOWN adapterUnknown = miniport->Adapter();
  AdapterExtension* extension = QenExtensionOfAdapter(adapterUnknown);
  // Short-circuit: the adapter is queried only when the extension exists, and a successful query
  // holds a reference.
  if (extension == nullptr ||
      !NT_SUCCESS(adapterUnknown->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&adapter)))) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  link = QenWaveLinkOf(&extension->link);
  if (!QenLinkPresent(&link)) {
    return STATUS_INVALID_DEVICE_STATE;  // without the USB driver there is nothing to stream to
  }
  ReadUsbPeriod();
  status = miniport->RegisterStream(this, pin);
  registered = NT_SUCCESS(status);
  return status;
}

// The format is fixed when the stream is created.
STDMETHODIMP_(NTSTATUS) WaveStream::SetFormat(PKSDATAFORMAT DataFormat) {
  UNREFERENCED_PARAMETER(DataFormat);
  return STATUS_NOT_SUPPORTED;
}

// There is no hardware position register; the position comes from GetPosition.
STDMETHODIMP_(NTSTATUS) WaveStream::GetPositionRegister(PKSRTAUDIO_HWREGISTER Register) {
  UNREFERENCED_PARAMETER(Register);
  return STATUS_NOT_SUPPORTED;
}

STDMETHODIMP_(NTSTATUS) WaveStream::GetClockRegister(PKSRTAUDIO_HWREGISTER Register) {
  UNREFERENCED_PARAMETER(Register);
  return STATUS_NOT_IMPLEMENTED;
}

// Reports no FIFO, chipset or codec delay.
STDMETHODIMP_(VOID) WaveStream::GetHWLatency(PKSRTAUDIO_HWLATENCY hwLatency) {
  QenLinkPeriodFrames(&link);
  hwLatency->FifoSize = 0;
  hwLatency->ChipsetDelay = 0;
  hwLatency->CodecDelay = 0;
}

STDMETHODIMP_(NTSTATUS) WaveStream::SetContentId(ULONG ContentId, PCDRMRIGHTS DrmRights) {
  PAGED_CODE();
  UNREFERENCED_PARAMETER(DrmRights);
  // The new id is in place while the miniport updates rights; on failure the previous id is put
  // back.
  const ULONG previous = contentId;
  contentId = ContentId;
  const NTSTATUS status = miniport->UpdateContentRights();
  if (!NT_SUCCESS(status)) {
    contentId = previous;
  }
  return status;
}
