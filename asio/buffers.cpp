// createBuffers and disposeBuffers, start and stop, the pending notification requests, the
// device's removal and the object's end.
//
// The notification requests are queued on device index 0's handle without an event or a port
// until the stream thread takes their completions. They are ended (cancelled, then waited for)
// before their blocks are freed and before the handle closes: the I/O manager writes a request's
// outcome into its OVERLAPPED.
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "asio_direct_sound.h"
#include "asio_link.h"

namespace ruvo::asio {

namespace {

// Only powers of two in 32..2048 pass: 128 does, while 96 fails because 96 & 95 is 64.
bool IsAllowedBufferSize(LONG frames) {
  return frames >= kMinBufferSize && frames <= kMaxBufferSize && (frames & (frames - 1)) == 0;
}

void SetPendingFrames(int32_t frames) {
  // Does nothing while the status block is unmapped; the write goes through atomic_ref because the
  // block lives in memory mapped from the USB driver.
  if (StatusBlock* status = Status(); status != nullptr)
    std::atomic_ref<int32_t>(status->pendingFrames).exchange(frames);
}

}  // namespace

// The steps run in a fixed order: validate, release any earlier preparation, bring the device to
// the requested size, allocate and lay out the rings, then install the callbacks and start the
// stream machinery.
ASIOError AsioDirectSound::createBuffers(ASIOBufferInfo* bufferInfos, LONG numChannels, LONG bufferSize,
                                         ASIOCallbacks* callbacks) {
  if (!Open())
    return ASE_NotPresent;
  if (bufferInfos == nullptr || callbacks == nullptr || numChannels <= 0)
    return ASE_InvalidParameter;
  if (!IsAllowedBufferSize(bufferSize)) {
    errorText_.Append("ASIO Open Fails: createBuffers fail... bufferSize not allowed");
    return ASE_InvalidMode;
  }
  if (numChannels > inputChannelCount_ + outputChannelCount_)
    return ASE_InvalidParameter;
  if (OnStreamThread())
    return ASE_InvalidMode;  // the thread would wait for itself to end
  if (prepared_)
    ReleaseForNewBuffers();
  devicelink::DeviceSet& devices = *Link().devices;
  devices.SelectDevice(0);
  if (ReadBufferSize() != bufferSize) {
    if (!devices.SetBufferSize(static_cast<ULONG>(bufferSize))) {
      errorText_.Append("ASIO Open Fails: createBuffers fail... SetSysLatency");
      return ASE_NoMemory;
    }
    sampleRate_ = QueryRate();
  }
  Link().bufferSize = bufferSize;
  bufferSize_ = bufferSize;
  // Sized for numChannels rings per device, so 4 channels on 2 devices give 8 rings, though only
  // the first numChannels are cleared and used as slices.
  const ULONG regionBytes = static_cast<ULONG>(numChannels) * CHANNEL_RING_BYTES * static_cast<ULONG>(DeviceCount());
  devices.SelectDevice(0);
  if (!devices.AllocAsioBuffer(regionBytes, ringRegion_) || ringRegion_ == 0) {
    ringRegion_ = 0;
    return ASE_NoMemory;
  }
  std::memset(reinterpret_cast<void*>(static_cast<ULONG_PTR>(ringRegion_)), 0,
              static_cast<size_t>(numChannels) * CHANNEL_RING_BYTES);
  // Slice i of the region belongs to bufferInfos[i]; any failure undoes everything, the link
  // included, so opened_ ends false.
  for (LONG i = 0; i < numChannels; ++i) {
    const ASIOError added = AddChannel(bufferInfos[i], static_cast<int>(i));
    if (added != ASE_OK) {
      ReleasePrepared();
      return added;
    }
  }
  // Set before SetUpTime, which asks the host through callbacks_; the port, the requests and the
  // thread then follow in the order the stream thread needs.
  callbacks_ = callbacks;
  SetUpTime();
  prepared_ = true;
  OpenStreamPort();
  PostNotifyWaits();
  StartStream();
  return ASE_OK;
}

// Caps each direction at its channel count and rejects duplicates, so each channel number owns
// exactly one ring.
ASIOError AsioDirectSound::AddChannel(ASIOBufferInfo& info, int slice) {
  const bool input = info.isInput != ASIOFalse;
  Direction& direction = input ? inputs_ : outputs_;
  const LONG count = input ? inputChannelCount_ : outputChannelCount_;
  if (info.channelNum < 0 || info.channelNum >= count || direction.active >= count)
    return ASE_InvalidParameter;
  for (int k = 0; k < direction.active; ++k) {
    if (direction.channels[k].number == info.channelNum)
      return ASE_InvalidParameter;  // one ring per channel
  }
  // Both halves come from one zeroed allocation: with bufferSize_ 256 this is 512 samples, and
  // buffers[1] starts at sample 256.
  auto* buffer = new (std::nothrow) int32_t[2 * static_cast<size_t>(bufferSize_)]();
  if (buffer == nullptr)
    return ASE_NoMemory;
  Channel& channel = direction.channels[direction.active++];
  channel.number = info.channelNum;
  channel.buffer = buffer;
  info.buffers[0] = buffer;
  info.buffers[1] = buffer + bufferSize_;
  auto* ring = reinterpret_cast<ChannelRing*>(static_cast<ULONG_PTR>(ringRegion_) +
                                              static_cast<size_t>(slice) * CHANNEL_RING_BYTES);
  channel.ring = ring;
  // The ring is registered with device 0 only when its initialisation returns 0; the channel is
  // kept and ASE_OK is returned either way.
  if (ChannelRingInit(ring, CHANNEL_RING_SAMPLES) == 0) {
    devicelink::DeviceSet& devices = *Link().devices;
    devices.SelectDevice(0);
    devices.SetChannelBuffer(input ? 1 : 0, static_cast<ULONG>(channel.number),
                             static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(ring)));
  }
  return ASE_OK;
}

void AsioDirectSound::SetUpTime() {
  std::memset(&asioTime_, 0, sizeof asioTime_);
  asioTime_.timeInfo.sampleRate = sampleRate_;
  asioTime_.timeCode.speed = 1.0;
  timeInfoMode_ = false;
  // Time info mode is chosen only when the host answers 1; otherwise the plain defaults above
  // stay.
  if (AskHost(kAsioSupportsTimeInfo) == 1) {
    std::memset(&asioTime_, 0, sizeof asioTime_);
    asioTime_.timeInfo.speed = 1.0;
    asioTime_.timeInfo.sampleRate = sampleRate_;
    asioTime_.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
    asioTime_.timeCode.speed = 1.0;
    timeInfoMode_ = true;
  }
}

void AsioDirectSound::PostNotifyWaits() {
  devicelink::DeviceSet& devices = *Link().devices;
  devices.SelectDevice(0);
  pendingTimeFlags_.store(0);
  // Stops at the first failed allocation, so notifyCount_ is the number of blocks made; only those
  // answered with ERROR_IO_PENDING are marked for waiting.
  for (notifyCount_ = 0; notifyCount_ < kNotifyBlocks; ++notifyCount_) {
    auto* block = new (std::nothrow) devicelink::NotifyBlock();
    if (block == nullptr)
      break;
    std::memset(block, 0, sizeof *block);
    notifyBlocks_[notifyCount_] = block;
    notifyPending_[notifyCount_] = devices.PostNotifyWait(*block) == ERROR_IO_PENDING;
  }
}

void AsioDirectSound::EndNotifyWaits() {
  // Cancels every request on the handle, then waits (bWait TRUE) for each pending one before its
  // block is deleted, since the outcome is written into its OVERLAPPED.
  if (notifyCount_ > 0 && portDevice_ != INVALID_HANDLE_VALUE)
    CancelIoEx(portDevice_, nullptr);
  for (int i = 0; i < notifyCount_; ++i) {
    DWORD bytes = 0;
    if (notifyPending_[i])
      GetOverlappedResult(portDevice_, &notifyBlocks_[i]->overlapped, &bytes, TRUE);
    delete notifyBlocks_[i];
    notifyBlocks_[i] = nullptr;
    notifyPending_[i] = false;
  }
  notifyCount_ = 0;
  portDevice_ = INVALID_HANDLE_VALUE;
}

void AsioDirectSound::DetachRings() {
  // Registers address 0 for each ring on device 0 while the link is open; the local ring pointers
  // are dropped even when the link is closed.
  if (LinkOpen()) {
    devicelink::DeviceSet& devices = *Link().devices;
    devices.SelectDevice(0);
    for (int k = 0; k < inputs_.active; ++k)
      devices.SetChannelBuffer(1, static_cast<ULONG>(inputs_.channels[k].number), 0);
    for (int k = 0; k < outputs_.active; ++k)
      devices.SetChannelBuffer(0, static_cast<ULONG>(outputs_.channels[k].number), 0);
  }
  for (Direction* direction : {&inputs_, &outputs_}) {
    for (int k = 0; k < direction->active; ++k)
      direction->channels[k].ring = nullptr;
  }
}

void AsioDirectSound::FreeHostBuffers() {
  for (Direction* direction : {&inputs_, &outputs_}) {
    for (int k = 0; k < direction->active; ++k) {
      delete[] direction->channels[k].buffer;
      // Resetting each Channel, and active to 0, lets the next createBuffers start from an empty
      // table.
      direction->channels[k] = Channel{};
    }
    direction->active = 0;
  }
}

void AsioDirectSound::ReleasePrepared() {
  // The stream thread ends before the rings and buffers it uses go, the rings are detached before
  // the shared buffer is freed, and the notification requests end before CloseAsioLink closes
  // their handle.
  EndStream();
  DetachRings();
  FreeHostBuffers();
  if (ringRegion_ != 0)
    ReleaseSharedBuffer();
  EndNotifyWaits();
  CloseAsioLink();
  opened_ = false;
  ringRegion_ = 0;
}

// Unlike ReleasePrepared, this leaves the link open; the status view, lost with the shared buffer,
// is mapped again.
void AsioDirectSound::ReleaseForNewBuffers() {
  if (started_)
    stop();
  EndStream();
  DetachRings();
  FreeHostBuffers();
  if (ringRegion_ != 0) {
    ReleaseSharedBuffer();
    RemapStatus();
  }
  ringRegion_ = 0;
  prepared_ = false;
  callbacks_ = nullptr;
}

ASIOError AsioDirectSound::disposeBuffers() {
  // With the link closed, only the host's buffers are left to free, and the host still gets
  // ASE_NotPresent.
  if (!opened_) {
    // The device went while prepared: what is the host's side is released all the same.
    if (prepared_)
      FreeHostBuffers();
    prepared_ = false;
    callbacks_ = nullptr;
    return ASE_NotPresent;
  }
  if (!prepared_) {
    callbacks_ = nullptr;
    return ASE_InvalidMode;
  }
  if (OnStreamThread())
    return ASE_InvalidMode;  // from a callback: the period in progress still uses the buffers
  if (started_)
    stop();
  ReleasePrepared();
  prepared_ = false;
  callbacks_ = nullptr;
  return ASE_OK;
}

ASIOError AsioDirectSound::start() {
  SetPendingFrames(0);
  OutputDebugStringA("start ...\n");
  if (callbacks_ == nullptr || !opened_)
    return ASE_NotPresent;
  // started_ stays false while the position, half and time are reset, then turns true before the
  // channels start.
  started_ = false;
  resyncCount_ = 0;
  samplePosition_ = 0.0;
  currentHalf_ = 0;
  systemTime_ = ASIOTimeStamp{};
  // Four bytes per int32 sample; 32 frames at 48 kHz give maxPeriods_ 2 + 1 = 3.
  bytesPerHalf_ = bufferSize_ * 4;
  // Periods per wake-up: enough to cover one millisecond of frames, and one more.
  maxPeriods_ = PeriodsPerMillisecond(bufferSize_, sampleRate_) + 1;
  started_ = true;
  StartChannels(true);
  return ASE_OK;
}

ASIOError AsioDirectSound::stop() {
  OutputDebugStringA("stop ...\n");
  SetPendingFrames(0);
  started_ = false;
  if (prepared_ && LinkOpen())
    StartChannels(false);
  return ASE_OK;
}

void AsioDirectSound::StartChannels(bool start) {
  // The masks cover channel numbers 0..31, six bits per device: output channels 0, 1 and 7 give
  // 0x83, so device 0 gets 0x03 and device 1 (shift 6) gets 0x02.
  uint32_t outMask = 0;
  uint32_t inMask = 0;
  for (int k = 0; k < outputs_.active; ++k) {
    if (outputs_.channels[k].number < 32)
      outMask |= 1u << outputs_.channels[k].number;
  }
  for (int k = 0; k < inputs_.active; ++k) {
    if (inputs_.channels[k].number < 32)
      inMask |= 1u << inputs_.channels[k].number;
  }
  devicelink::DeviceSet& devices = *Link().devices;
  for (int device = 0; device < devices.Count(); ++device) {
    const int shift = kChannelsPerDevice * device;
    const ULONG outBits = shift < 32 ? (outMask >> shift) & 0x3Fu : 0;
    const ULONG inBits = shift < 32 ? (inMask >> shift) & 0x3Fu : 0;
    // Devices with no selected channel are skipped; device 0 is selected again at the end for the
    // reads that follow.
    if (outBits == 0 && inBits == 0)
      continue;
    devices.SelectDevice(device);
    devices.StartChannels(outBits, inBits, start);
  }
  devices.SelectDevice(0);
}

void AsioDirectSound::DeviceRemoved() {
  // The stream ends first; the host's buffers are kept for disposeBuffers, and the host is asked
  // to reset after the link closes.
  started_ = false;
  EndStream();
  // The device took the shared buffer and the status view with it: the rings are not touched
  // again, the host's buffers stay until disposeBuffers.
  for (Direction* direction : {&inputs_, &outputs_}) {
    for (int k = 0; k < direction->active; ++k)
      direction->channels[k].ring = nullptr;
  }
  ringRegion_ = 0;
  if (Link().devices != nullptr)
    Link().devices->ClearAsioStatusAddress();
  CloseAsioLink();
  opened_ = false;
  AskHost(kAsioResetRequest);
}

AsioDirectSound::~AsioDirectSound() {
  {
    // From here on the pipe server does not reach this object.
    std::lock_guard<std::recursive_mutex> hold(CurrentLock());
    if (current_ == this)
      current_ = nullptr;
  }
  OutputDebugStringA("~Destructor \n");
  if (StatusBlock* status = Status(); status != nullptr)
    std::atomic_ref<uint32_t>(status->asioActivity).store(0);
  if (opened_) {
    stop();
    if (prepared_)
      ReleasePrepared();
  } else {
    // Not opened, as after a device removal: any host buffers still held are freed here.
    FreeHostBuffers();
  }
  prepared_ = false;
  EndStream();
  CloseAsioLink();
  opened_ = false;
  listener_.reset();
}

}  // namespace ruvo::asio
