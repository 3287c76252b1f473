// AsioDirectSound: the driver object an ASIO host creates by class id and drives through IASIO.
// The methods open the link to the USB driver on demand; createBuffers lays out one channel ring
// per channel in the buffer the USB driver maps into the host's process and leaves 100
// notification requests pending; disposeBuffers undoes that and closes the link.
//
// State: Loaded (opened_ false) -> opened (init, or any method that opens) -> prepared
// (createBuffers) -> started (start) -> back by stop, disposeBuffers (which also closes the link)
// and the final Release. The device's removal closes the link under a prepared object: its host
// buffers stay until disposeBuffers, every later call that needs the device answers
// ASE_NotPresent.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "channel_ring.h"
#include "com_frame.h"
#include "device_listener.h"
#include "error_text.h"
#include "iasiodrv.h"
#include "notify_block.h"
#include "status_block.h"
#include "stream_statistics.h"

namespace ruvo::asio {

// {A45B5745-3C9D-4FFD-BCDE-10F29A329021}: the class id, which hosts also ask for as the interface.
DEFINE_GUID(CLSID_RuvoKelMAsio, 0xA45B5745, 0x3C9D, 0x4FFD, 0xBC, 0xDE, 0x10, 0xF2, 0x9A, 0x32, 0x90, 0x21);

inline constexpr const char* kDriverName = "Ruvo ASIO DRIVER";
inline constexpr LONG kDriverVersion = 2;
inline constexpr int kChannelsPerDevice = 6;
inline constexpr int kMaxChannels = 64;
inline constexpr int kNotifyBlocks = 100;
inline constexpr LONG kMinBufferSize = 32;
inline constexpr LONG kMaxBufferSize = 2048;
inline constexpr LONG kFallbackBufferSize = 256;

// The listener window's procedure: the control interface's removal reaches the current object.
LRESULT CALLBACK ListenerProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

class AsioDirectSound final : public IASIO, public CUnknown {
 public:
  static INonDelegatingUnknown* Create(IUnknown* outer, HRESULT* result);
  // The most recent object, for the listener window and the pipe server; whoever uses it from
  // another thread holds CurrentLock, which the destructor takes to clear it.
  static AsioDirectSound* Current();
  static std::recursive_mutex& CurrentLock();

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return Owner()->QueryInterface(riid, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return Owner()->AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return Owner()->Release(); }
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  ASIOBool init(void* sysHandle) override;
  void getDriverName(char* name) override;
  LONG getDriverVersion() override;
  void getErrorMessage(char* string) override;
  ASIOError start() override;
  ASIOError stop() override;
  ASIOError getChannels(LONG* numInputChannels, LONG* numOutputChannels) override;
  ASIOError getLatencies(LONG* inputLatency, LONG* outputLatency) override;
  ASIOError getBufferSize(LONG* minSize, LONG* maxSize, LONG* preferredSize, LONG* granularity) override;
  ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
  ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
  ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
  ASIOError getClockSources(ASIOClockSource* clocks, LONG* numSources) override;
  ASIOError setClockSource(LONG reference) override;
  ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) override;
  ASIOError getChannelInfo(ASIOChannelInfo* info) override;
  ASIOError createBuffers(ASIOBufferInfo* bufferInfos, LONG numChannels, LONG bufferSize,
                          ASIOCallbacks* callbacks) override;
  ASIOError disposeBuffers() override;
  ASIOError controlPanel() override;
  ASIOError future(LONG selector, void* opt) override;
  ASIOError outputReady() override;

  // The control interface went away: the link closes, the host is asked to reset.
  void DeviceRemoved();
  // The panel's messages (pipe server thread): a rate of the table reaches the host as a rate
  // change and a reset request; a buffer size of 32..2048, a power of two, stops the stream, is set
  // on the device and reaches the host as a buffer-size change and a reset request.
  void PanelChangedRate(double rate);
  void PanelChangedBufferSize(LONG frames);

 private:
  // One created channel: its number, the host's double buffer and its ring in the shared buffer.
  struct Channel {
    LONG number = -1;
    int32_t* buffer = nullptr;
    ChannelRing* ring = nullptr;
  };
  struct Direction {
    Channel channels[kMaxChannels];
    int active = 0;
  };

  AsioDirectSound(IUnknown* outer, HRESULT* result);
  ~AsioDirectSound() override;

  bool Open();
  ASIOError AddChannel(ASIOBufferInfo& info, int slice);
  void StartChannels(bool start);
  void PostNotifyWaits();
  void EndNotifyWaits();
  void DetachRings();
  void FreeHostBuffers();
  // Everything createBuffers made, and the link with it (disposeBuffers' work).
  void ReleasePrepared();
  // What a second createBuffers finds: released, but the link stays open.
  void ReleaseForNewBuffers();
  void SetUpTime();
  LONG AskHost(LONG selector);

  // The stream thread (stream.cpp). OpenStreamPort binds the port before the requests are
  // posted, StartStream starts the thread once they are pending; EndStream ends the thread, then the requests, then the port, and must run before
  // anything the thread uses is freed. Neither may run on the stream thread itself.
  static DWORD WINAPI StreamThread(LPVOID port);
  void OpenStreamPort();
  void StartStream();
  void EndStream();
  bool OnStreamThread() const;
  void ReapplyUrbCount();
  void RepostNotifyWait(devicelink::NotifyBlock* block);
  void CountWakeUp(const devicelink::NotifyBlock& block);
  void HandleWakeUp();
  void ProcessPeriods();
  void ExchangePeriod(bool firstOfWakeUp);
  void SwitchBuffers();

  static AsioDirectSound* current_;

  bool opened_ = false;
  bool prepared_ = false;
  std::atomic<bool> started_{false};
  LONG maxPeriods_ = 0;
  LONG bytesPerHalf_ = 0;
  devicelink::NotifyBlock* notifyBlocks_[kNotifyBlocks] = {};
  bool notifyPending_[kNotifyBlocks] = {};
  int notifyCount_ = 0;
  std::atomic<ASIOCallbacks*> callbacks_{nullptr};
  ASIOTime asioTime_{};
  ASIOTimeStamp systemTime_{};
  double samplePosition_ = 0.0;
  double sampleRate_ = 48000.0;
  LONG inputChannelCount_ = 0;
  LONG outputChannelCount_ = 0;
  Direction inputs_;
  Direction outputs_;
  LONG bufferSize_ = 0;
  LONG currentHalf_ = 0;
  bool timeInfoMode_ = false;
  ErrorText errorText_{kDriverName};
  HANDLE portDevice_ = INVALID_HANDLE_VALUE;
  ULONG64 ringRegion_ = 0;
  HANDLE port_ = nullptr;
  HANDLE streamThread_ = nullptr;
  DWORD streamThreadId_ = 0;
  std::atomic<bool> streamEnding_{false};
  StatusBlock* statusBlock_ = nullptr;  // the view the stream thread reads, while it runs
  LONG resyncCount_ = 0;
  // The stream's counters for kFutureStreamStatistics: written by the stream thread only.
  struct Counters {
    std::atomic<ULONG64> wakeUps{0};
    std::atomic<ULONG64> missedWakeUps{0};
    std::atomic<ULONG64> resyncRequests{0};
    std::atomic<ULONG64> periods{0};
    std::atomic<ULONG64> lastCompletion{0};
    std::atomic<ULONG64> outputRingsEmptied{0};
    std::atomic<ULONG64> inputPeriodsShort{0};
  };
  Counters counters_;
  // kSampleRateChanged and kClockSourceChanged noted by host threads for the next period.
  std::atomic<ULONG> pendingTimeFlags_{0};
  std::unique_ptr<devicelink::DeviceListener> listener_;
};

}  // namespace ruvo::asio
