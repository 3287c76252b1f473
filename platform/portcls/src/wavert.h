// The WaveRT port's pin: the port stream a miniport's stream allocates its cyclic buffer through,
// and what the port keeps of one open stream (its state, its buffer and the client's view of it,
// its notification events).
#pragma once

#include "internal.h"

namespace pcemu {

class WaveRtStream final : public IPortWaveRTStream, public PinStream {
 public:
  WaveRtStream(Port& port, Pin& pin, bool capture, std::vector<UCHAR> format);
  ~WaveRtStream() override;

  // Creates the miniport's stream through NewStream and takes its optional interfaces.
  NTSTATUS Open(IMiniportWaveRT* miniport);

  // PinStream
  PUNKNOWN MiniportStream() override { return stream_; }
  void Close() override;

  // IUnknown: the pin owns the object; references only count the miniport's holds.
  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* object) override;
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs_); }
  STDMETHODIMP_(ULONG) Release() override;

  // IPortWaveRTStream
  STDMETHODIMP_(PMDL) AllocatePagesForMdl(PHYSICAL_ADDRESS HighAddress, SIZE_T TotalBytes) override;
  STDMETHODIMP_(PMDL)
  AllocateContiguousPagesForMdl(PHYSICAL_ADDRESS LowAddress, PHYSICAL_ADDRESS HighAddress, SIZE_T TotalBytes) override;
  STDMETHODIMP_(PVOID) MapAllocatedPages(PMDL MemoryDescriptorList, MEMORY_CACHING_TYPE CacheType) override;
  STDMETHODIMP_(VOID) UnmapAllocatedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) override;
  STDMETHODIMP_(VOID) FreePagesFromMdl(PMDL MemoryDescriptorList) override;
  STDMETHODIMP_(ULONG) GetPhysicalPagesCount(PMDL MemoryDescriptorList) override;
  STDMETHODIMP_(PHYSICAL_ADDRESS) GetPhysicalPageAddress(PMDL MemoryDescriptorList, ULONG Index) override;

  // What the pin's properties do.
  NTSTATUS GetState(KSSTATE* state);
  NTSTATUS SetState(KSSTATE state);
  NTSTATUS GetFormat(PropertyCall& call);
  NTSTATUS SetFormat(PropertyCall& call);
  NTSTATUS GetPosition(KSAUDIO_POSITION* position);
  NTSTATUS AllocateBuffer(PIRP irp, ULONG requested, ULONG notifications, bool withNotification,
                          KSRTAUDIO_BUFFER* buffer);
  NTSTATUS RegisterEvent(PIRP irp, HANDLE event, bool registering);
  NTSTATUS GetLatency(KSRTAUDIO_HWLATENCY* latency);
  NTSTATUS GetRegister(bool clock, KSRTAUDIO_HWREGISTER* reg);
  bool Notifies() const { return notification_ != nullptr; }
  IMiniportWaveRTInputStream* Input() const { return input_; }
  IMiniportWaveRTOutputStream* Output() const { return output_; }

 private:
  struct Pages {
    PMDL mdl;
    PVOID memory;
    SIZE_T bytes;
    int maps;
  };
  struct Buffer {
    PMDL mdl = nullptr;
    ULONG size = 0;
    ULONG offset = 0;
    bool withNotification = false;
    PVOID view = nullptr;         // the client's mapping
    PEPROCESS process = nullptr;  // referenced: the process the view lies in
  };

  Pages* FindPages(PMDL mdl);
  Pages& OwnPages(PMDL mdl, const char* call);
  void FreeBuffer();
  void UnmapView();
  std::string Describe();

  Port& port_;
  Pin& pin_;
  bool capture_;
  std::vector<UCHAR> format_;
  std::atomic<LONG> refs_{1};
  PMINIPORTWAVERTSTREAM stream_ = nullptr;
  PMINIPORTWAVERTSTREAMNOTIFICATION notification_ = nullptr;
  IMiniportWaveRTInputStream* input_ = nullptr;
  IMiniportWaveRTOutputStream* output_ = nullptr;
  std::mutex lock_;  // pages_
  std::vector<Pages> pages_;
  KSSTATE state_ = KSSTATE_STOP;
  Buffer buffer_;
  std::vector<PKEVENT> events_;  // registered with the miniport, referenced
};

}  // namespace pcemu
