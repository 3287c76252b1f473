// The render stream. Its cyclic buffer comes from the port stream's pages. The position is what a
// DMA engine running at 48 kHz would have read since RUN (the performance counter is the machine
// clock); the device's interrupt, which the test raises on the machine clock, takes the frames up
// to the position out of the buffer (as played, for the test to read back) and signals the
// notification events when a notification period ends.
#include "test_wavert_objects.h"

volatile ULONG g_misbehaviour = kBehave;
volatile ULONG g_positionStep = 0;

namespace {

constexpr ULONG kPlayedCapacity = 1u << 20;  // samples
constexpr ULONG kMaxEvents = 4;
constexpr LONGLONG kCounterRate = 10'000'000;

INT16 g_played[kPlayedCapacity];
ULONG g_playedCount = 0;
KSPIN_LOCK g_deviceLock = 0;  // the device: the running stream, its position, the played samples
class TestStream* g_running = nullptr;

LONGLONG Now() { return KeQueryPerformanceCounter(nullptr).QuadPart; }

class TestStream final : public IMiniportWaveRTStreamNotification, public PoolObject {
 public:
  explicit TestStream(PPORTWAVERTSTREAM port) : port_(port) {}
  ~TestStream() override {
    KIRQL irql;
    KeAcquireSpinLock(&g_deviceLock, &irql);
    if (g_running == this)
      g_running = nullptr;
    KeReleaseSpinLock(&g_deviceLock, irql);
  }

  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* object) override {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniportWaveRTStream) ||
        IsEqualGUID(iid, IID_IMiniportWaveRTStreamNotification)) {
      *object = static_cast<IMiniportWaveRTStreamNotification*>(this);
      AddRef();
      return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  TEST_IMPLEMENT_REFCOUNT;

  STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT) override { return STATUS_NOT_SUPPORTED; }

  STDMETHODIMP_(NTSTATUS) SetState(KSSTATE State) override {
    KIRQL irql;
    KeAcquireSpinLock(&g_deviceLock, &irql);
    if (State == KSSTATE_RUN) {
      runStart_ = Now();
      g_running = this;
    } else if (state_ == KSSTATE_RUN) {
      carried_ = PlayedBytes();
    }
    if (State == KSSTATE_STOP) {
      carried_ = 0;
      consumed_ = 0;
    }
    state_ = State;
    KeReleaseSpinLock(&g_deviceLock, irql);
    return STATUS_SUCCESS;
  }

  STDMETHODIMP_(NTSTATUS) GetPosition(PKSAUDIO_POSITION Position) override {
    KIRQL irql;
    KeAcquireSpinLock(&g_deviceLock, &irql);
    const ULONGLONG offset = size_ > 0 ? PlayedBytes() % size_ : 0;
    KeReleaseSpinLock(&g_deviceLock, irql);
    Position->PlayOffset = g_misbehaviour == kPositionOutsideBuffer ? size_ : offset;
    Position->WriteOffset = Position->PlayOffset;
    return STATUS_SUCCESS;
  }

  STDMETHODIMP_(NTSTATUS)
  AllocateAudioBuffer(ULONG RequestedSize, PMDL* AudioBufferMdl, ULONG* ActualSize, ULONG* OffsetFromFirstPage,
                      MEMORY_CACHING_TYPE* CacheType) override {
    const ULONG size = RequestedSize - RequestedSize % kTestFrameBytes;
    if (size == 0)
      return STATUS_UNSUCCESSFUL;
    PHYSICAL_ADDRESS highest;
    highest.QuadPart = 0xFFFFFFFF;
    PMDL mdl = port_->AllocatePagesForMdl(highest, size);
    if (mdl == nullptr)
      return STATUS_INSUFFICIENT_RESOURCES;
    buffer_ = static_cast<UCHAR*>(port_->MapAllocatedPages(mdl, MmCached));
    mdl_ = mdl;
    size_ = size;
    *AudioBufferMdl = mdl;
    *ActualSize = size;
    *OffsetFromFirstPage = 0;
    *CacheType = MmCached;
    return STATUS_SUCCESS;
  }

  STDMETHODIMP_(VOID) FreeAudioBuffer(PMDL AudioBufferMdl, ULONG) override {
    if (AudioBufferMdl == nullptr)
      return;
    port_->UnmapAllocatedPages(buffer_, AudioBufferMdl);
    port_->FreePagesFromMdl(AudioBufferMdl);
    buffer_ = nullptr;
    mdl_ = nullptr;
    size_ = 0;
    notifications_ = 0;
  }

  STDMETHODIMP_(VOID) GetHWLatency(PKSRTAUDIO_HWLATENCY hwLatency) override {
    *hwLatency = KSRTAUDIO_HWLATENCY{0, 0, 0};
  }
  STDMETHODIMP_(NTSTATUS) GetPositionRegister(PKSRTAUDIO_HWREGISTER) override { return STATUS_NOT_SUPPORTED; }
  STDMETHODIMP_(NTSTATUS) GetClockRegister(PKSRTAUDIO_HWREGISTER) override { return STATUS_NOT_SUPPORTED; }

  STDMETHODIMP_(NTSTATUS)
  AllocateBufferWithNotification(ULONG NotificationCount, ULONG RequestedSize, PMDL* AudioBufferMdl, ULONG* ActualSize,
                                 ULONG* OffsetFromFirstPage, MEMORY_CACHING_TYPE* CacheType) override {
    if (NotificationCount == 0 || RequestedSize % NotificationCount != 0)
      return STATUS_INVALID_PARAMETER;
    const NTSTATUS status =
        AllocateAudioBuffer(RequestedSize, AudioBufferMdl, ActualSize, OffsetFromFirstPage, CacheType);
    if (NT_SUCCESS(status))
      notifications_ = NotificationCount;
    return status;
  }
  STDMETHODIMP_(VOID) FreeBufferWithNotification(PMDL AudioBufferMdl, ULONG BufferSize) override {
    FreeAudioBuffer(AudioBufferMdl, BufferSize);
  }
  STDMETHODIMP_(NTSTATUS) RegisterNotificationEvent(PKEVENT NotificationEvent) override {
    if (notifications_ == 0)
      return STATUS_INSUFFICIENT_RESOURCES;
    KIRQL irql;
    KeAcquireSpinLock(&g_deviceLock, &irql);
    NTSTATUS status = eventCount_ < kMaxEvents ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status))
      events_[eventCount_++] = NotificationEvent;
    KeReleaseSpinLock(&g_deviceLock, irql);
    return status;
  }
  STDMETHODIMP_(NTSTATUS) UnregisterNotificationEvent(PKEVENT NotificationEvent) override {
    KIRQL irql;
    KeAcquireSpinLock(&g_deviceLock, &irql);
    NTSTATUS status = STATUS_NOT_FOUND;
    for (ULONG k = 0; k < eventCount_; ++k) {
      if (events_[k] != NotificationEvent)
        continue;
      events_[k] = events_[--eventCount_];
      status = STATUS_SUCCESS;
      break;
    }
    KeReleaseSpinLock(&g_deviceLock, irql);
    return status;
  }

  // The device's interrupt, with g_deviceLock held.
  void Interrupt() {
    if (state_ != KSSTATE_RUN || size_ == 0)
      return;
    const ULONGLONG now = PlayedBytes();
    const ULONGLONG period = notifications_ > 0 ? size_ / notifications_ : 0;
    const bool periodEnded = period > 0 && now / period != consumed_ / period;
    for (; consumed_ < now; consumed_ += sizeof(INT16)) {
      if (g_playedCount < kPlayedCapacity)
        g_played[g_playedCount++] = *reinterpret_cast<const INT16*>(buffer_ + consumed_ % size_);
    }
    if (periodEnded) {
      for (ULONG k = 0; k < eventCount_; ++k)
        KeSetEvent(events_[k], IO_NO_INCREMENT, FALSE);
    }
  }

 private:
  // What the device has read since STOP, with g_deviceLock held: in whole steps when the device
  // moves its position by packets. A stalled device stays where it stopped.
  ULONGLONG PlayedBytes() {
    if (state_ != KSSTATE_RUN)
      return carried_;
    const ULONGLONG frames = static_cast<ULONGLONG>(Now() - runStart_) * kTestRate / kCounterRate;
    ULONGLONG bytes = frames * kTestFrameBytes;
    if (g_positionStep > 0)
      bytes -= bytes % g_positionStep;
    if (g_misbehaviour != kStallPosition)
      return carried_ + bytes;
    if (!stalled_)
      stalledAt_ = carried_ + bytes;
    stalled_ = true;
    return stalledAt_;
  }

  PPORTWAVERTSTREAM port_;
  PMDL mdl_ = nullptr;
  UCHAR* buffer_ = nullptr;
  ULONG size_ = 0;
  ULONG notifications_ = 0;
  KSSTATE state_ = KSSTATE_STOP;
  LONGLONG runStart_ = 0;
  ULONGLONG carried_ = 0;
  ULONGLONG consumed_ = 0;
  bool stalled_ = false;
  ULONGLONG stalledAt_ = 0;
  PKEVENT events_[kMaxEvents] = {};
  ULONG eventCount_ = 0;
};

}  // namespace

NTSTATUS CreateTestStream(PPORTWAVERTSTREAM portStream, PMINIPORTWAVERTSTREAM* stream) {
  auto* created = new (NonPagedPoolNx, kTestTag) TestStream(portStream);
  if (created == nullptr)
    return STATUS_INSUFFICIENT_RESOURCES;
  *stream = static_cast<IMiniportWaveRTStreamNotification*>(created);
  return STATUS_SUCCESS;
}

// The device's interrupt: called by the test on the machine clock, at DISPATCH_LEVEL.
RUVO_TEST_EXPORT void RuvoTestWaveRtInterrupt() {
  KIRQL irql;
  KeAcquireSpinLock(&g_deviceLock, &irql);
  if (g_running != nullptr)
    g_running->Interrupt();
  KeReleaseSpinLock(&g_deviceLock, irql);
}

// The device moves its position in steps of `bytes` (0: frame by frame), as one that reports packets.
RUVO_TEST_EXPORT void RuvoTestWaveRtPositionStep(ULONG bytes) { g_positionStep = bytes; }

RUVO_TEST_EXPORT void RuvoTestWaveRtMisbehave(ULONG misbehaviour) {
  g_misbehaviour = misbehaviour;
  if (misbehaviour == kWriteIntoPortClassExtension)
    WriteIntoPortClassExtension();
}

// Moves the samples played so far (oldest first) into `out`; answers how many.
RUVO_TEST_EXPORT ULONG RuvoTestWaveRtTakePlayed(INT16* out, ULONG capacity) {
  KIRQL irql;
  KeAcquireSpinLock(&g_deviceLock, &irql);
  const ULONG count = g_playedCount < capacity ? g_playedCount : capacity;
  RtlCopyMemory(out, g_played, count * sizeof(INT16));
  RtlMoveMemory(g_played, g_played + count, (g_playedCount - count) * sizeof(INT16));
  g_playedCount -= count;
  KeReleaseSpinLock(&g_deviceLock, irql);
  return count;
}
