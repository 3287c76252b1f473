// The driver object: construction, its interface, and the methods that describe the device
// (name, version, errors, channels, latencies, buffer sizes, rates, clocks, position).
#include "asio_direct_sound.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "asio_link.h"
#include "pipe_server.h"
#include "rate_change.h"

namespace ruvo::asio {

namespace {

constexpr double kRates[] = {44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0};

bool IsTableRate(double rate) {
  for (double entry : kRates) {
    if (rate == entry)
      return true;
  }
  return false;
}

bool IsPowerOfTwo(LONG value) { return value > 0 && (value & (value - 1)) == 0; }

}  // namespace

INonDelegatingUnknown* AsioDirectSound::Create(IUnknown* outer, HRESULT* result) {
  auto* object = new (std::nothrow) AsioDirectSound(outer, result);
  return object != nullptr ? static_cast<INonDelegatingUnknown*>(object) : nullptr;
}

AsioDirectSound* AsioDirectSound::current_ = nullptr;

AsioDirectSound* AsioDirectSound::Current() { return current_; }

std::recursive_mutex& AsioDirectSound::CurrentLock() {
  static std::recursive_mutex lock;
  return lock;
}

AsioDirectSound::AsioDirectSound(IUnknown* outer, HRESULT* result)
    : CUnknown(kDriverName, outer, result), bufferSize_(Link().bufferSize) {
  std::lock_guard<std::recursive_mutex> hold(CurrentLock());
  current_ = this;
}

HRESULT AsioDirectSound::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr)
    return E_POINTER;
  if (IsEqualGUID(riid, CLSID_RuvoKelMAsio)) {
    *ppv = static_cast<IASIO*>(this);
    Owner()->AddRef();
    return S_OK;
  }
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

bool AsioDirectSound::Open() {
  if (opened_)
    return true;
  if (OpenAsioLink() != kLinkOpened)
    return false;
  opened_ = true;
  inputChannelCount_ = outputChannelCount_ = kChannelsPerDevice * DeviceCount();
  return true;
}

ASIOBool AsioDirectSound::init(void* sysHandle) {
  static_cast<void>(sysHandle);
  OutputDebugStringA("~init \n");
  const int opened = OpenAsioLink();
  if (opened != kLinkOpened) {
    opened_ = false;
    errorText_.Append(opened == kLinkBusy       ? "Open ASIO failed: Could not open HW driver:  Asio is running!?\n"
                      : opened == kLinkNoDevice ? "Open ASIO failed: Could not open HW driver: no hardware!?\n"
                                                : "Open ASIO failed: Could not open HW driver:  HOP\n");
    return ASIOFalse;
  }
  StartPipeServer();
  listener_ = devicelink::DeviceListener::Create(Module().module, devicelink::kAsioListenerClass, &ListenerProcedure);
  opened_ = true;
  Link().bufferSize = ReadBufferSize();
  Link().urbCount = ReadUrbCount();
  bufferSize_ = Link().bufferSize;
  bytesPerHalf_ = bufferSize_ * 4;
  sampleRate_ = QueryRate();
  inputChannelCount_ = outputChannelCount_ = kChannelsPerDevice * DeviceCount();
  return ASIOTrue;
}

void AsioDirectSound::getDriverName(char* name) {
  if (name != nullptr)
    std::memcpy(name, kDriverName, std::strlen(kDriverName) + 1);
}

LONG AsioDirectSound::getDriverVersion() { return kDriverVersion; }

void AsioDirectSound::getErrorMessage(char* string) {
  if (string != nullptr)
    errorText_.CopyTo(string);
}

ASIOError AsioDirectSound::getChannels(LONG* numInputChannels, LONG* numOutputChannels) {
  if (!Open())
    return ASE_NotPresent;
  if (numInputChannels == nullptr || numOutputChannels == nullptr)
    return ASE_InvalidParameter;
  const int devices = DeviceCount() > 1 ? DeviceCount() : 1;
  inputChannelCount_ = outputChannelCount_ = kChannelsPerDevice * devices;
  *numInputChannels = inputChannelCount_;
  *numOutputChannels = outputChannelCount_;
  return ASE_OK;
}

ASIOError AsioDirectSound::getLatencies(LONG* inputLatency, LONG* outputLatency) {
  if (!Open())
    return ASE_NotPresent;
  if (inputLatency == nullptr || outputLatency == nullptr)
    return ASE_InvalidParameter;
  Link().urbCount = ReadUrbCount();
  sampleRate_ = QueryRate();
  bufferSize_ = ReadBufferSize();
  // What the stream really takes, as a bound, since a host aligns its recordings with it. With m
  // frames a millisecond (44 at 44.1 kHz) and r the USB driver's request length in milliseconds
  // (RequestMilliseconds):
  //   input:  the period gathered, then up to two requests of transport;
  //   output: two periods from the host's half to its rings (a half goes to the rings at the
  //           second buffer switch after the host filled it), up to one period of older samples
  //           ahead of it in a ring and the further periods a wake-up carries beyond its first,
  //           then the request being filled, the L in flight, and three more for the quantisation
  //           of wake-ups, block production and the stream's start to whole requests.
  // On the stepped clock this lies 2 to 8 requests above the round trip measured through the
  // loopback (tests/asio/stream_test.cpp); in real time the stream's start and its glitches move
  // the round trip within that room.
  const auto framesPerMs = static_cast<LONG>(std::trunc(sampleRate_ / 1000.0));
  const auto requestMs =
      static_cast<LONG>(RequestMilliseconds(static_cast<uint32_t>(bufferSize_), static_cast<uint32_t>(sampleRate_)));
  const LONG transport = requestMs * framesPerMs;
  const LONG extraPeriods = PeriodsPerMillisecond(bufferSize_, sampleRate_) - 1;
  *inputLatency = bufferSize_ + 2 * transport;
  *outputLatency = 3 * bufferSize_ + extraPeriods * bufferSize_ + (Link().urbCount + 4) * transport;
  return ASE_OK;
}

ASIOError AsioDirectSound::getBufferSize(LONG* minSize, LONG* maxSize, LONG* preferredSize, LONG* granularity) {
  if (!Open())
    return ASE_NotPresent;
  if (minSize == nullptr || maxSize == nullptr || preferredSize == nullptr || granularity == nullptr)
    return ASE_InvalidParameter;
  const LONG device = ReadBufferSize();
  *minSize = kMinBufferSize;
  *maxSize = kMaxBufferSize;
  *preferredSize =
      IsPowerOfTwo(device) && device >= kMinBufferSize && device <= kMaxBufferSize ? device : kFallbackBufferSize;
  *granularity = -1;
  return ASE_OK;
}

ASIOError AsioDirectSound::canSampleRate(ASIOSampleRate sampleRate) {
  if (!Open())
    return ASE_NotPresent;
  return IsTableRate(sampleRate) ? ASE_OK : ASE_NoClock;
}

ASIOError AsioDirectSound::getSampleRate(ASIOSampleRate* sampleRate) {
  if (!Open())
    return ASE_NotPresent;
  if (sampleRate == nullptr)
    return ASE_InvalidParameter;
  *sampleRate = sampleRate_;
  return ASE_OK;
}

ASIOError AsioDirectSound::setSampleRate(ASIOSampleRate sampleRate) {
  if (!IsTableRate(sampleRate))
    return ASE_NoClock;
  if (sampleRate == sampleRate_)
    return ASE_OK;
  // A rate that reaches no device is no change: the host hears of none.
  if (!Open())
    return ASE_NotPresent;
  const auto oldRate = static_cast<ULONG>(sampleRate_);
  const auto newRate = static_cast<ULONG>(sampleRate);
  devicelink::DeviceSet& devices = *Link().devices;
  for (int index = 0; index < devices.Count(); ++index) {
    devices.SelectDevice(index);
    devicelink::RateChangeBegin(oldRate, newRate);
    devices.SetDeviceRate(newRate);
    devicelink::RateChangeEnd(newRate);
  }
  pendingTimeFlags_.fetch_or(kSampleRateChanged);
  sampleRate_ = sampleRate;
  asioTime_.timeInfo.sampleRate = sampleRate;
  if (ASIOCallbacks* callbacks = callbacks_.load(); callbacks != nullptr && callbacks->sampleRateDidChange != nullptr) {
    callbacks->sampleRateDidChange(sampleRate);
    AskHost(kAsioResetRequest);
  }
  return ASE_OK;
}

ASIOError AsioDirectSound::getClockSources(ASIOClockSource* clocks, LONG* numSources) {
  if (clocks == nullptr || numSources == nullptr || *numSources < 1)
    return ASE_InvalidParameter;
  std::memset(clocks, 0, sizeof *clocks);
  clocks->index = 0;
  clocks->associatedChannel = -1;
  clocks->associatedGroup = -1;
  clocks->isCurrentSource = ASIOTrue;
  std::snprintf(clocks->name, sizeof clocks->name, "%s", "Ruvo Clock");
  *numSources = 1;
  return ASE_OK;
}

ASIOError AsioDirectSound::setClockSource(LONG reference) {
  if (reference != 0)
    return ASE_NotPresent;
  pendingTimeFlags_.fetch_or(kClockSourceChanged);
  return ASE_OK;
}

ASIOError AsioDirectSound::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) {
  if (sPos == nullptr || tStamp == nullptr)
    return ASE_InvalidParameter;
  *tStamp = systemTime_;
  const double hi = std::trunc(samplePosition_ / 4294967296.0);
  sPos->hi = static_cast<ULONG>(hi);
  sPos->lo = static_cast<ULONG>(samplePosition_ - hi * 4294967296.0);
  return ASE_OK;
}

ASIOError AsioDirectSound::getChannelInfo(ASIOChannelInfo* info) {
  if (!Open())
    return ASE_NotPresent;
  if (info == nullptr || info->channel < 0)
    return ASE_InvalidParameter;
  const bool input = info->isInput != ASIOFalse;
  if (info->channel >= (input ? inputChannelCount_ : outputChannelCount_))
    return ASE_InvalidParameter;
  info->channelGroup = 0;
  info->type = ASIOSTInt32LSB;
  info->isActive = ASIOTrue;
  const LONG c = info->channel;
  const bool left = c % 2 == 0;
  std::snprintf(info->name, sizeof info->name, left ? "%s %s %d/%d:L" : "%s %s %d/%d:R", input ? "In" : "Out", "Ruvo",
                static_cast<int>(left ? c + 1 : c), static_cast<int>(left ? c + 2 : c + 1));
  return ASE_OK;
}

ASIOError AsioDirectSound::future(LONG selector, void* opt) {
  if (selector != kFutureStreamStatistics)
    return ASE_NotPresent;
  if (opt == nullptr)
    return ASE_InvalidParameter;
  StreamStatistics statistics{};
  statistics.wakeUps = counters_.wakeUps.load(std::memory_order_relaxed);
  statistics.missedWakeUps = counters_.missedWakeUps.load(std::memory_order_relaxed);
  statistics.resyncRequests = counters_.resyncRequests.load(std::memory_order_relaxed);
  statistics.periods = counters_.periods.load(std::memory_order_relaxed);
  statistics.lastCompletion = counters_.lastCompletion.load(std::memory_order_relaxed);
  statistics.outputRingsEmptied = counters_.outputRingsEmptied.load(std::memory_order_relaxed);
  statistics.inputPeriodsShort = counters_.inputPeriodsShort.load(std::memory_order_relaxed);
  std::memcpy(opt, &statistics, sizeof statistics);
  return ASE_SUCCESS;
}

ASIOError AsioDirectSound::outputReady() { return ASE_NotPresent; }

void AsioDirectSound::PanelChangedRate(double rate) {
  ASIOCallbacks* callbacks = callbacks_.load();
  if (!IsTableRate(rate) || callbacks == nullptr)
    return;
  // The host re-reads the rate after its reset; the driver's own is left as it is.
  if (callbacks->sampleRateDidChange != nullptr)
    callbacks->sampleRateDidChange(rate);
  AskHost(kAsioResetRequest);
}

void AsioDirectSound::PanelChangedBufferSize(LONG frames) {
  if (!IsPowerOfTwo(frames) || frames < kMinBufferSize || frames > kMaxBufferSize)
    return;
  stop();
  if (!LinkOpen())
    return;  // no device set: the host is not told
  devicelink::DeviceSet& devices = *Link().devices;
  devices.SelectDevice(0);
  if (!devices.SetBufferSize(static_cast<ULONG>(frames)) || callbacks_.load() == nullptr)
    return;
  AskHost(kAsioBufferSizeChange);
  AskHost(kAsioResetRequest);
}

LONG AsioDirectSound::AskHost(LONG selector) {
  ASIOCallbacks* callbacks = callbacks_.load();
  if (callbacks == nullptr || callbacks->asioMessage == nullptr)
    return 0;
  return callbacks->asioMessage(selector, 0, nullptr, nullptr);
}

}  // namespace ruvo::asio
