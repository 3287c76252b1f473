// The stream thread: it waits on the completion port that the 100 notification requests report
// to, puts each completed request back at once (so the USB driver always finds one), and turns
// the frames the USB driver counted in the status block into whole periods: outputs from the
// host's halves into their rings, inputs from their rings into the host's halves, then the host's
// buffer switch.
//
// What the USB driver writes (the pending-frames count, the block size, the rings' indices) is
// read as hostile: a negative or run-away count yields no period or a clamped one, and the rings
// are addressed with this driver's own capacity and masks, never with the header's.
//
// The thread is the only one that touches the rings and the host's halves while the object is
// prepared; disposeBuffers, a second createBuffers, the device's removal and the destructor end it
// (EndStream) before they free anything it uses, so a period in progress always runs to its end.
#include <atomic>
#include <cstring>

#include "asio_direct_sound.h"
#include "asio_link.h"
#include "avrt.h"
#include "mmsystem.h"

namespace ruvo::asio {

namespace {

constexpr ULONG kTimeChangeFlags = kSampleRateChanged | kClockSourceChanged;
constexpr int kInputPolls = 16;
constexpr LONG kResyncLimit = 50;
constexpr DWORD kAvrtPriorityCritical = 2;

using SetCharacteristicsA = HANDLE(WINAPI*)(LPCSTR, LPDWORD);
using SetPriority = BOOL(WINAPI*)(HANDLE, DWORD);
using RevertCharacteristics = BOOL(WINAPI*)(HANDLE);

// The scheduler registration of the stream thread, kept process-wide as the task handle is one
// per thread that joined.
std::atomic<HANDLE> g_avrtTask{nullptr};

// An export as the function it is (through the one type that converts to any function type).
template <typename F>
F Export(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

void JoinProAudioTask() {
  HMODULE avrt = LoadLibraryW(RUVO_WSTR("avrt.dll"));
  if (avrt == nullptr)
    return;
  auto join = Export<SetCharacteristicsA>(avrt, "AvSetMmThreadCharacteristicsA");
  auto raise = Export<SetPriority>(avrt, "AvSetMmThreadPriority");
  if (join == nullptr || raise == nullptr)
    return;  // runs without the registration
  DWORD taskIndex = 0;
  HANDLE task = join("Pro Audio", &taskIndex);
  g_avrtTask.store(task);
  if (task != nullptr)
    raise(task, kAvrtPriorityCritical);
}

void LeaveProAudioTask() {
  HMODULE avrt = LoadLibraryW(RUVO_WSTR("avrt.dll"));
  if (avrt == nullptr)
    return;
  auto revert = Export<RevertCharacteristics>(avrt, "AvRevertMmThreadCharacteristics");
  HANDLE task = g_avrtTask.exchange(nullptr);
  if (revert != nullptr && task != nullptr)
    revert(task);
}

// The ring as this driver laid it out: its own capacity and data offset, whatever the header says.
RingView ViewOf(ChannelRing* ring) {
  return RingView{&ring->writeIndex,
                  &ring->readIndex,
                  CHANNEL_RING_SAMPLES,
                  2 * CHANNEL_RING_SAMPLES - 1,
                  CHANNEL_RING_SAMPLES - 1,
                  sizeof(int32_t),
                  reinterpret_cast<uint8_t*>(ring) + CHANNEL_RING_HEADER_BYTES};
}

ASIOTimeStamp SplitNanoseconds(double nanoseconds) {
  const double hi = static_cast<double>(static_cast<ULONG64>(nanoseconds) >> 32);
  return ASIOTimeStamp{static_cast<ULONG>(hi), static_cast<ULONG>(static_cast<ULONG64>(nanoseconds) & 0xFFFFFFFFu)};
}

}  // namespace

DWORD WINAPI AsioDirectSound::StreamThread(LPVOID port) {
  JoinProAudioTask();
  DWORD error = ERROR_SUCCESS;
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    if (!GetQueuedCompletionStatus(static_cast<HANDLE>(port), &bytes, &key, &overlapped, INFINITE)) {
      error = GetLastError();
      break;
    }
    auto* self = reinterpret_cast<AsioDirectSound*>(key);
    if (overlapped == nullptr || self == nullptr) {
      error = ERROR_OPERATION_ABORTED;  // EndStream's packet
      break;
    }
    self->RepostNotifyWait(devicelink::NotifyBlockOf(overlapped));
    self->HandleWakeUp();
  }
  LeaveProAudioTask();
  return error;
}

void AsioDirectSound::CountWakeUp(const devicelink::NotifyBlock& block) {
  // Read before the block is zeroed for its next wait. Relaxed: the counters order nothing.
  counters_.wakeUps.fetch_add(1, std::memory_order_relaxed);
  counters_.missedWakeUps.fetch_add(block.request.missedCount, std::memory_order_relaxed);
  counters_.lastCompletion.store(block.request.timestamp, std::memory_order_relaxed);
}

void AsioDirectSound::RepostNotifyWait(devicelink::NotifyBlock* block) {
  int slot = -1;
  for (int i = 0; i < notifyCount_; ++i) {
    if (notifyBlocks_[i] == block)
      slot = i;
  }
  if (slot < 0)
    return;  // not one of ours: nothing to put back
  notifyPending_[slot] = false;
  CountWakeUp(*block);
  if (streamEnding_.load())
    return;
  std::memset(block, 0, sizeof *block);
  block->request.requestClass = REQ_CLASS_ASIO;
  block->request.command = NOTIFY_WAIT;
  SetLastError(ERROR_SUCCESS);
  DeviceIoControl(portDevice_, IOCTL_RUVO_NOTIFY, &block->request, sizeof block->request, &block->request,
                  sizeof block->request, nullptr, &block->overlapped);
  notifyPending_[slot] = GetLastError() == ERROR_IO_PENDING;
}

void AsioDirectSound::HandleWakeUp() {
  if (!started_.load() || statusBlock_ == nullptr)
    return;
  const auto blockFrames = std::atomic_ref<uint32_t>(statusBlock_->blockFrames).load();
  if (blockFrames != static_cast<uint32_t>(bufferSize_)) {
    // The device runs another period than the host's buffers: the host must reset, and a device
    // that never comes back to it stops the stream.
    AskHost(kAsioBufferSizeChange);
    AskHost(kAsioResetRequest);
    counters_.resyncRequests.fetch_add(1, std::memory_order_relaxed);
    if (resyncCount_++ > kResyncLimit)
      stop();
    return;
  }
  std::atomic_ref<uint32_t>(statusBlock_->asioActivity).store(20);
  ProcessPeriods();
}

void AsioDirectSound::ProcessPeriods() {
  systemTime_ = SplitNanoseconds(static_cast<double>(timeGetTime()) * 1000000.0);
  if (!started_.load() || callbacks_.load() == nullptr || bufferSize_ <= 0)
    return;
  std::atomic_ref<int32_t> pending(statusBlock_->pendingFrames);
  const int32_t periods = pending.load() / bufferSize_;
  if (periods <= 0)
    return;
  const LONG handled = periods < maxPeriods_ ? periods : maxPeriods_;
  if (periods > maxPeriods_ && periods > 10 * bufferSize_)
    pending.exchange(bufferSize_ * maxPeriods_);  // run away: clamped, not worked off
  pending.fetch_sub(bufferSize_ * handled);
  for (LONG period = 0; period < handled; ++period) {
    ExchangePeriod(period == 0);
    samplePosition_ += bufferSize_;
    counters_.periods.fetch_add(1, std::memory_order_relaxed);
    SwitchBuffers();
    currentHalf_ = 1 - currentHalf_;
  }
}

void AsioDirectSound::ExchangePeriod(bool firstOfWakeUp) {
  const auto frames = static_cast<uint32_t>(bufferSize_);
  const LONG offset = currentHalf_ != 0 ? bufferSize_ : 0;
  for (int k = 0; k < outputs_.active; ++k) {
    const Channel& channel = outputs_.channels[k];
    if (channel.ring == nullptr)
      continue;
    const RingView ring = ViewOf(channel.ring);
    // More than a period ahead when the wake-up began: the old samples go. The periods this
    // wake-up writes after its first are not stale; emptying the ring for each of them would
    // throw away all but the last one or two of every wake-up that catches up several.
    if (firstOfWakeUp && RingViewFilled(ring) > frames) {
      RingViewResetIndices(ring);
      counters_.outputRingsEmptied.fetch_add(1, std::memory_order_relaxed);
    }
    RingViewCopyIn(ring, channel.buffer + offset, frames);
  }
  bool delivered = false;
  bool shortRing = false;
  for (int k = 0; k < inputs_.active; ++k) {
    const Channel& channel = inputs_.channels[k];
    if (channel.ring == nullptr)
      continue;
    const RingView ring = ViewOf(channel.ring);
    const int polls = delivered ? 0 : kInputPolls;
    bool read = false;
    for (int poll = 0; poll <= polls && !read; ++poll) {
      if (RingViewFilled(ring) >= frames) {
        RingViewCopyOut(ring, channel.buffer + offset, frames);
        read = true;
      }
    }
    delivered = delivered || read;
    shortRing = shortRing || !read;
  }
  if (shortRing)
    counters_.inputPeriodsShort.fetch_add(1, std::memory_order_relaxed);
}

void AsioDirectSound::SwitchBuffers() {
  ASIOCallbacks* callbacks = callbacks_.load();
  if (callbacks == nullptr)
    return;
  if (!timeInfoMode_) {
    if (callbacks->bufferSwitch != nullptr)
      callbacks->bufferSwitch(currentHalf_, ASIOTrue);
    return;
  }
  // A change noted since the last period is shown in this one only.
  const ULONG changes = pendingTimeFlags_.exchange(0) & kTimeChangeFlags;
  AsioTimeInfo& info = asioTime_.timeInfo;
  info.flags = (info.flags & ~kTimeChangeFlags) | changes;
  getSamplePosition(&info.samplePosition, &info.systemTime);
  if (callbacks->bufferSwitchTimeInfo != nullptr)
    callbacks->bufferSwitchTimeInfo(&asioTime_, currentHalf_, ASIOFalse);
  info.flags &= ~kTimeChangeFlags;
}

void AsioDirectSound::ReapplyUrbCount() {
  devicelink::DeviceSet& devices = *Link().devices;
  devices.SelectDevice(0);
  MixerSettings settings{};
  if (!devices.GetSettings(settings))
    return;
  const ULONG urbCount = settings.urbCount;
  const auto write = [&devices](ULONG value) {
    MixerSettings current{};
    if (value < 2 || value > 10 || !devices.GetSettings(current))
      return;
    current.urbCount = value;
    devices.SetSettings(current);
  };
  write(urbCount == 4 ? 3 : 4);
  write(urbCount);
}

void AsioDirectSound::OpenStreamPort() {
  devicelink::DeviceSet& devices = *Link().devices;
  devices.SelectDevice(0);
  portDevice_ = devices.Handle(devices.Current());
  streamEnding_.store(false);
  // Bound before the first request is posted: a request reports to the port its handle had when
  // it was issued. A port that cannot be made leaves the thread a null one: it ends at once.
  if (portDevice_ != INVALID_HANDLE_VALUE)
    port_ = CreateIoCompletionPort(portDevice_, nullptr, reinterpret_cast<ULONG_PTR>(this), 0);
}

void AsioDirectSound::StartStream() {
  statusBlock_ = Status();
  if (portDevice_ == INVALID_HANDLE_VALUE)
    return;
  ReapplyUrbCount();
  for (auto* counter : {&counters_.wakeUps, &counters_.missedWakeUps, &counters_.resyncRequests, &counters_.periods,
                        &counters_.lastCompletion, &counters_.outputRingsEmptied, &counters_.inputPeriodsShort})
    counter->store(0);
  streamThread_ = CreateThread(nullptr, 0, &StreamThread, port_, 0, &streamThreadId_);
  if (streamThread_ != nullptr)
    SetThreadPriority(streamThread_, THREAD_PRIORITY_TIME_CRITICAL);
}

void AsioDirectSound::EndStream() {
  streamEnding_.store(true);
  if (streamThread_ != nullptr) {
    if (port_ != nullptr)
      PostQueuedCompletionStatus(port_, 0, 0, nullptr);
    WaitForSingleObject(streamThread_, INFINITE);
    CloseHandle(streamThread_);
    streamThread_ = nullptr;
    streamThreadId_ = 0;
  }
  EndNotifyWaits();
  if (port_ != nullptr) {
    CloseHandle(port_);
    port_ = nullptr;
  }
  statusBlock_ = nullptr;
}

bool AsioDirectSound::OnStreamThread() const {
  return streamThread_ != nullptr && GetCurrentThreadId() == streamThreadId_;
}

}  // namespace ruvo::asio
