// One open stream of a wave subdevice. The audio engine reads and writes the cyclic buffer; the
// stream moves audio between it and a LinkRing that the USB driver consumes (render) or fills
// (capture). Nothing runs on a clock of its own: the stream advances by a fixed quantum when the
// USB driver calls its PeriodCallback and whenever the engine asks for the position, but only when
// the ring can take the quantum (render) or holds it (capture), so the position follows the USB
// clock.
//
// positionLock (taken raised to DISPATCH_LEVEL) guards the positions, packet counters, quanta in
// use, this side's ring index, the state as the callback sees it and the event list. Link calls
// are never made with it held. Everything here is non-paged: the callback runs at DISPATCH_LEVEL
// in the USB driver's playback completion.
#pragma once

#include "control_request.h"
#include "wave/wave_miniport.h"

// What NewStream hands a new stream.
struct StreamSetup {
  WaveMiniport* miniport;
  PPORTWAVERTSTREAM portStream;
  ULONG pin;
  ULONG endpointIndex;
  BOOLEAN capture;
  PKSDATAFORMAT format;
  GUID mode;
};

// Creates and initialises a stream; on success *stream holds it referenced.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    QenCreateWaveStream(const StreamSetup* setup, PMINIPORTWAVERTSTREAM* stream);

constexpr ULONG QEN_RING_ELEMENTS = LINK_RING_ELEMENTS;
constexpr ULONG QEN_NO_PACKET = 0xFFFFFFFF;

// A registered notification event.
struct EventNode {
  LIST_ENTRY link;
  PKEVENT event;
};

class WaveStream;
// Moves `bytes` between the cyclic buffer (from linearPosition mod bufferSize) and the ring.
typedef VOID QEN_COPY_ROUTINE(WaveStream* stream, ULONG bytes);

class WaveStream final : public IDrmAudioStream,
                         public IMiniportWaveRTStreamNotification,
                         public IMiniportWaveRTInputStream,
                         public IMiniportWaveRTOutputStream,
                         public PoolAllocated<QEN_TAG_STREAM> {
 public:
  explicit WaveStream(PUNKNOWN outer);
  ~WaveStream();

  QEN_DELEGATING_UNKNOWN
  NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object);
  PUNKNOWN InnerInterface() { return &inner; }
  NTSTATUS Initialize(const StreamSetup* setup);

  // IMiniportWaveRTStream
  STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT DataFormat) override;
  STDMETHODIMP_(NTSTATUS) SetState(KSSTATE State) override;
  STDMETHODIMP_(NTSTATUS) GetPosition(PKSAUDIO_POSITION Position) override;
  STDMETHODIMP_(NTSTATUS)
  AllocateAudioBuffer(ULONG RequestedSize, PMDL* AudioBufferMdl, ULONG* ActualSize, ULONG* OffsetFromFirstPage,
                      MEMORY_CACHING_TYPE* CacheType) override;
  STDMETHODIMP_(VOID) FreeAudioBuffer(PMDL AudioBufferMdl, ULONG BufferSize) override;
  STDMETHODIMP_(VOID) GetHWLatency(PKSRTAUDIO_HWLATENCY hwLatency) override;
  STDMETHODIMP_(NTSTATUS) GetPositionRegister(PKSRTAUDIO_HWREGISTER Register) override;
  STDMETHODIMP_(NTSTATUS) GetClockRegister(PKSRTAUDIO_HWREGISTER Register) override;
  // IMiniportWaveRTStreamNotification
  STDMETHODIMP_(NTSTATUS)
  AllocateBufferWithNotification(ULONG NotificationCount, ULONG RequestedSize, PMDL* AudioBufferMdl, ULONG* ActualSize,
                                 ULONG* OffsetFromFirstPage, MEMORY_CACHING_TYPE* CacheType) override;
  STDMETHODIMP_(VOID) FreeBufferWithNotification(PMDL AudioBufferMdl, ULONG BufferSize) override;
  STDMETHODIMP_(NTSTATUS) RegisterNotificationEvent(PKEVENT NotificationEvent) override;
  STDMETHODIMP_(NTSTATUS) UnregisterNotificationEvent(PKEVENT NotificationEvent) override;
  // IMiniportWaveRTInputStream
  STDMETHODIMP_(NTSTATUS)
  GetReadPacket(ULONG* PacketNumber, DWORD* Flags, ULONG64* PerformanceCounterValue, BOOL* MoreData) override;
  // IMiniportWaveRTOutputStream
  STDMETHODIMP_(NTSTATUS) SetWritePacket(ULONG PacketNumber, DWORD Flags, ULONG EosPacketLength) override;
  STDMETHODIMP_(NTSTATUS) GetOutputStreamPresentationPosition(KSAUDIO_PRESENTATION_POSITION* Position) override;
  STDMETHODIMP_(NTSTATUS) GetPacketCount(ULONG* PacketCount) override;
  // IDrmAudioStream
  STDMETHODIMP_(NTSTATUS) SetContentId(ULONG ContentId, PCDRMRIGHTS DrmRights) override;

  ULONG ContentId() const { return contentId; }
  // The link's period callback (registered with the stream as its context).
  static LinkPeriodCallback PeriodCallback;

  // ---- positions (stream_advance.cpp); `counter` is a performance-counter value -------------------
  // Moves one quantum when the ring allows; answers whether data moved. positionLock held, RUN.
  BOOLEAN AdvancePosition(LONGLONG counter);
  // Under positionLock: advances when running, then reads both byte positions and the counter.
  VOID Snapshot(ULONG64* linear, ULONG64* total, LONGLONG* counter);
  KIRQL LockPosition() { return KeAcquireSpinLockRaiseToDpc(&positionLock); }
  VOID UnlockPosition(KIRQL irql) { KeReleaseSpinLock(&positionLock, irql); }

  // ---- the link (stream_buffer.cpp) ----------------------------------------------------------------
  LinkEndpoint Endpoint() const;
  VOID ReadUsbPeriod();
  NTSTATUS PrepareLink();
  VOID ReleaseLink();
  NTSTATUS AllocatePages(ULONG size, PMDL* mdl);
  VOID FreePages(PMDL mdl);
  VOID SetQuanta(BOOLEAN notifications);
  VOID WithdrawNotify();

  // ---- fields ------------------------------------------------------------------------------------------
  InnerUnknown<WaveStream> inner;
  PUNKNOWN outerUnknown{};
  volatile LONG references{};
  WaveMiniport* miniport{};  // referenced
  PADAPTERCOMMON adapter{};  // referenced: event tracing
  PPORTWAVERTSTREAM portStream{};
  ULONG pin{};
  ULONG endpointIndex{};
  BOOLEAN capture{};
  BOOLEAN registered{};  // counted by the miniport
  GUID mode{};
  PWAVEFORMATEX format{};  // private copy with its cbSize bytes
  ULONG channels{};
  ULONG frameBytes{};
  ULONG avgBytesPerSec{};
  WaveLink link{};
  ULONG usbPeriodFrames{};
  ULONG lowWaterFrames{};
  PUCHAR buffer{};
  PMDL bufferMdl{};
  ULONG bufferSize{};
  ULONG notificationCount{};
  ULONG notificationMs{};
  LinkRing ring{};
  PVOID ringStorage{};
  BOOLEAN ringHandedOver{};
  BOOLEAN notifyRegistered{};
  ULONG renderQuantumFrames{};
  ULONG renderQuantumBytes{};
  ULONG captureQuantumFrames{};
  ULONG captureQuantumBytes{};
  ULONG catchUpBytes{};
  ULONG renderFillLimit{};
  ULONG extraBytes{};
  ULONG64 linearPosition{};
  ULONG64 totalBytes{};
  ULONG64 currentOffset{};
  ULONG64 previousOffset{};
  KSSTATE state{KSSTATE_STOP};
  ULONG64 packetCounter{};
  ULONG lastReadPacket{QEN_NO_PACKET};
  ULONG lastWritePacket{QEN_NO_PACKET};
  ULONG writeOffset{};
  volatile LONG writeReported{};
  BOOLEAN endOfStream{};  // never set: no end-of-stream packets are taken
  LONGLONG counterFrequency{};
  LONGLONG positionTime{};  // 100-ns units
  LIST_ENTRY events{};
  ULONG contentId{};
  QEN_COPY_ROUTINE* captureCopy{};
  QEN_COPY_ROUTINE* renderCopy{};
  KSPIN_LOCK positionLock{};
};

// The copy routines (stream_copy.cpp).
QEN_COPY_ROUTINE QenCaptureCopy16;
QEN_COPY_ROUTINE QenRenderCopy16;
QEN_COPY_ROUTINE QenCaptureCopy32;
QEN_COPY_ROUTINE QenRenderCopy32;

// The low-water mark of a USB period of `periodFrames`.
ULONG QenLowWaterFrames(ULONG periodFrames);
// A performance-counter value in 100-ns units.
LONGLONG QenCounterTo100ns(LONGLONG counter, LONGLONG frequency);
