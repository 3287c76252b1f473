// One WaveRT pin: the miniport's stream, the pages it allocates through the port stream, the
// cyclic buffer the client maps, the state and the notification events. The verifier checks what
// the miniport does with them: pages are the port stream's and freed through it, unmapped first; a
// position lies inside the buffer; when the pin closes, the stream and the port stream are let go
// of, with no page left behind.
#include "wavert.h"

namespace pcemu {

namespace {
// Pool tag of the pages AllocatePagesForMdl hands out; FreePagesFromMdl must give the same tag
// when returning them.
constexpr ULONG kPagesTag = RUVO_POOL_TAG('P', 'c', 'W', 'r');
}  // namespace

// format_ holds the pin's data format as raw bytes, starting with a KSDATAFORMAT header whose
// FormatSize covers the whole.
WaveRtStream::WaveRtStream(Port& port, Pin& pin, bool capture, std::vector<UCHAR> format)
    : port_(port), pin_(pin), capture_(capture), format_(std::move(format)) {}

WaveRtStream::~WaveRtStream() = default;

std::string WaveRtStream::Describe() {
  return "stream " + AddressText(stream_) + " of '" + Utf8(port_.Name()) + "' pin " + std::to_string(pin_.pinId);
}

NTSTATUS WaveRtStream::Open(IMiniportWaveRT* miniport) {
  // The miniport receives this object as its IPortWaveRTStream, through which it allocates pages.
  // On failure stream_ is cleared so Close skips the miniport-side teardown. The notification,
  // input and output interfaces are optional; each one obtained holds a reference that Close
  // releases.
  auto* format = reinterpret_cast<PKSDATAFORMAT>(format_.data());
  NTSTATUS status = miniport->NewStream(&stream_, this, pin_.pinId, capture_ ? TRUE : FALSE, format);
  if (!NT_SUCCESS(status)) {
    stream_ = nullptr;
    return status;
  }
  if (stream_ == nullptr)
    ntemu::VerifierFail("NewStream succeeded without a stream", "miniport " + AddressText(miniport));
  PVOID object = nullptr;
  if (NT_SUCCESS(stream_->QueryInterface(IID_IMiniportWaveRTStreamNotification, &object)))
    notification_ = static_cast<PMINIPORTWAVERTSTREAMNOTIFICATION>(object);
  if (NT_SUCCESS(stream_->QueryInterface(IID_IMiniportWaveRTInputStream, &object)))
    input_ = static_cast<IMiniportWaveRTInputStream*>(object);
  if (NT_SUCCESS(stream_->QueryInterface(IID_IMiniportWaveRTOutputStream, &object)))
    output_ = static_cast<IMiniportWaveRTOutputStream*>(object);
  return STATUS_SUCCESS;
}

// ---- lifetime ------------------------------------------------------------------------------------
STDMETHODIMP_(NTSTATUS) WaveRtStream::QueryInterface(REFIID iid, PVOID* object) {
  // Only IUnknown and IPortWaveRTStream are answered, both as the same base, with a reference
  // added.
  if (object == nullptr)
    return STATUS_INVALID_PARAMETER;
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPortWaveRTStream)) {
    *object = static_cast<IPortWaveRTStream*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  *object = nullptr;
  return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(ULONG) WaveRtStream::Release() {
  // Release never frees the object, which the pin owns. The pin's own reference is the last one,
  // so a count that drops below one is reported as released too often.
  const LONG left = --refs_;
  if (left < 1)
    ntemu::VerifierFail("IPortWaveRTStream released more often than referenced", AddressText(this));
  return static_cast<ULONG>(left);
}

void WaveRtStream::Close() {
  // Teardown order: the pin is stepped down to STOP through the miniport, events are unregistered,
  // the buffer is unmapped and freed, and only then are the optional interfaces and the stream
  // released, since each earlier step calls into them. events_ only grows while notification_ is
  // set, which the loop relies on.
  if (stream_ != nullptr) {
    SetState(KSSTATE_STOP);
    for (PKEVENT event : events_) {
      notification_->UnregisterNotificationEvent(event);
      ObDereferenceObject(event);
    }
    events_.clear();
    FreeBuffer();
    if (notification_ != nullptr)
      notification_->Release();
    if (input_ != nullptr)
      input_->Release();
    if (output_ != nullptr)
      output_->Release();
    const ULONG left = stream_->Release();
    if (left != 0 && ntemu::VerifierEnabled()) {
      ntemu::VerifierFail("miniport stream still referenced after its pin closed",
                          Describe() + ": " + std::to_string(left) + " reference(s) left");
    }
    stream_ = nullptr;
  }
  // After the stream is gone the verifier checks that every page was freed and that only the pin's
  // own reference remains; both checks run even when Open failed.
  if (!pages_.empty() && ntemu::VerifierEnabled()) {
    ntemu::VerifierFail("pages of IPortWaveRTStream not freed when their pin closed",
                        "port stream " + AddressText(this) + ": " + std::to_string(pages_.size()) + " MDL(s)");
  }
  if (refs_.load() != 1 && ntemu::VerifierEnabled()) {
    ntemu::VerifierFail("IPortWaveRTStream still referenced after its pin closed",
                        "port stream " + AddressText(this) + ": " + std::to_string(refs_.load() - 1) +
                            " reference(s) the miniport took");
  }
}

// ---- IPortWaveRTStream: pages ----------------------------------------------------------------------
STDMETHODIMP_(PMDL) WaveRtStream::AllocatePagesForMdl(PHYSICAL_ADDRESS HighAddress, SIZE_T TotalBytes) {
  PAGED_CODE();
  UNREFERENCED_PARAMETER(HighAddress);
  // IoAllocateMdl takes a ULONG length, so larger requests fail with null, as does zero.
  if (TotalBytes == 0 || TotalBytes > MAXULONG)
    return nullptr;
  // Whole pages of their own, zeroed, so that the client's view shows nothing else.
  const SIZE_T bytes = ROUND_TO_PAGES(TotalBytes);
  // Example: 5000 bytes with 4096-byte pages round to 8192 bytes allocated and zeroed, while the
  // MDL describes 5000 bytes.
  PVOID memory = ExAllocatePoolWithTag(NonPagedPoolNx, bytes < PAGE_SIZE ? PAGE_SIZE : bytes, kPagesTag);
  if (memory == nullptr)
    return nullptr;
  RtlZeroMemory(memory, bytes);
  PMDL mdl = IoAllocateMdl(memory, static_cast<ULONG>(TotalBytes), FALSE, FALSE, nullptr);
  if (mdl == nullptr) {
    ExFreePoolWithTag(memory, kPagesTag);
    return nullptr;
  }
  MmBuildMdlForNonPagedPool(mdl);
  // The record starts unmapped; pages_ is shared with the map, unmap and free calls, all under
  // lock_.
  std::lock_guard<std::mutex> guard(lock_);
  pages_.push_back(Pages{mdl, memory, TotalBytes, 0});
  return mdl;
}

STDMETHODIMP_(PMDL)
WaveRtStream::AllocateContiguousPagesForMdl(PHYSICAL_ADDRESS LowAddress, PHYSICAL_ADDRESS HighAddress,
                                            SIZE_T TotalBytes) {
  UNREFERENCED_PARAMETER(LowAddress);
  return AllocatePagesForMdl(HighAddress, TotalBytes);  // pool pages are contiguous here
}

// The caller holds lock_; returns null when the MDL is not one of this stream's.
WaveRtStream::Pages* WaveRtStream::FindPages(PMDL mdl) {
  for (auto& pages : pages_) {
    if (pages.mdl == mdl)
      return &pages;
  }
  return nullptr;
}

// Reports through the verifier when the miniport names an MDL this stream never allocated or has
// already freed; call names the method in the report.
WaveRtStream::Pages& WaveRtStream::OwnPages(PMDL mdl, const char* call) {
  Pages* pages = FindPages(mdl);
  if (pages == nullptr) {
    ntemu::VerifierFail(std::string(call) + " of an MDL this port stream did not allocate",
                        "MDL " + AddressText(mdl) + " on port stream " + AddressText(this));
  }
  return *pages;
}

STDMETHODIMP_(PVOID) WaveRtStream::MapAllocatedPages(PMDL MemoryDescriptorList, MEMORY_CACHING_TYPE CacheType) {
  PAGED_CODE();
  UNREFERENCED_PARAMETER(CacheType);
  std::lock_guard<std::mutex> guard(lock_);
  Pages& pages = OwnPages(MemoryDescriptorList, "MapAllocatedPages");
  // Each map returns the pool address itself, and the count lets UnmapAllocatedPages and
  // FreePagesFromMdl check that maps and unmaps balance.
  ++pages.maps;
  return pages.memory;
}

STDMETHODIMP_(VOID) WaveRtStream::UnmapAllocatedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
  PAGED_CODE();
  std::lock_guard<std::mutex> guard(lock_);
  Pages& pages = OwnPages(MemoryDescriptorList, "UnmapAllocatedPages");
  // An unmap must name the address a map returned and follow at least one map.
  if (pages.maps == 0 || BaseAddress != pages.memory) {
    ntemu::VerifierFail("UnmapAllocatedPages of pages not mapped there",
                        "MDL " + AddressText(MemoryDescriptorList) + " address " + AddressText(BaseAddress));
  }
  --pages.maps;
}

STDMETHODIMP_(VOID) WaveRtStream::FreePagesFromMdl(PMDL MemoryDescriptorList) {
  PAGED_CODE();
  // The record is copied out and erased under the lock, and the MDL and pool are freed after it is
  // released. Freeing pages the miniport still maps, or the cyclic buffer while its client view
  // exists, is reported first.
  Pages freed;
  {
    std::lock_guard<std::mutex> guard(lock_);
    Pages& pages = OwnPages(MemoryDescriptorList, "FreePagesFromMdl");
    if (pages.maps != 0) {
      ntemu::VerifierFail("FreePagesFromMdl of pages still mapped (UnmapAllocatedPages first)",
                          "MDL " + AddressText(MemoryDescriptorList));
    }
    if (buffer_.mdl == MemoryDescriptorList && buffer_.view != nullptr) {
      ntemu::VerifierFail("FreePagesFromMdl of a cyclic buffer its client still maps",
                          "MDL " + AddressText(MemoryDescriptorList));
    }
    freed = pages;
    std::erase_if(pages_, [&](const Pages& p) { return p.mdl == MemoryDescriptorList; });
  }
  IoFreeMdl(freed.mdl);
  ExFreePoolWithTag(freed.memory, kPagesTag);
}

STDMETHODIMP_(ULONG) WaveRtStream::GetPhysicalPagesCount(PMDL MemoryDescriptorList) {
  // Example: an MDL of 5000 bytes starting on a page boundary spans two pages.
  return ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(MemoryDescriptorList),
                                        MmGetMdlByteCount(MemoryDescriptorList));
}

STDMETHODIMP_(PHYSICAL_ADDRESS) WaveRtStream::GetPhysicalPageAddress(PMDL MemoryDescriptorList, ULONG Index) {
  PHYSICAL_ADDRESS address{};
  // An index past the last page yields a zero address; otherwise the page frame number is shifted
  // into a byte address.
  if (Index < GetPhysicalPagesCount(MemoryDescriptorList))
    address.QuadPart = static_cast<LONGLONG>(MmGetMdlPfnArray(MemoryDescriptorList)[Index]) << PAGE_SHIFT;
  return address;
}

// ---- the pin's work --------------------------------------------------------------------------------
NTSTATUS WaveRtStream::GetState(KSSTATE* state) {
  *state = state_;
  return STATUS_SUCCESS;
}

// Kernel streaming moves a pin one state at a time: STOP, ACQUIRE, PAUSE, RUN and back.
NTSTATUS WaveRtStream::SetState(KSSTATE state) {
  // Example: STOP to RUN passes ACQUIRE, PAUSE and RUN to the miniport in turn. If a step fails,
  // state_ stays at the last state reached and that status is returned.
  if (state < KSSTATE_STOP || state > KSSTATE_RUN)
    return STATUS_INVALID_PARAMETER;
  while (state_ != state) {
    const auto next = static_cast<KSSTATE>(state_ < state ? state_ + 1 : state_ - 1);
    const NTSTATUS status = stream_->SetState(next);
    if (!NT_SUCCESS(status))
      return status;
    state_ = next;
  }
  return STATUS_SUCCESS;
}

NTSTATUS WaveRtStream::GetFormat(PropertyCall& call) {
  // The stored format's own FormatSize decides how many bytes are checked against the caller's
  // buffer and returned.
  const ULONG size = reinterpret_cast<const KSDATAFORMAT*>(format_.data())->FormatSize;
  const NTSTATUS status = CheckValueSize(call, size);
  if (!NT_SUCCESS(status))
    return status;
  RtlCopyMemory(call.value, format_.data(), size);
  call.valueSize = size;
  return STATUS_SUCCESS;
}

NTSTATUS WaveRtStream::SetFormat(PropertyCall& call) {
  if (call.valueLength < sizeof(KSDATAFORMAT))
    return STATUS_BUFFER_TOO_SMALL;
  auto* format = static_cast<PKSDATAFORMAT>(call.value);
  // FormatSize must cover the header and fit in the caller's buffer; the stored copy changes only
  // when the miniport accepts the new format.
  if (format->FormatSize < sizeof(KSDATAFORMAT) || format->FormatSize > call.valueLength)
    return STATUS_INVALID_PARAMETER;
  const NTSTATUS status = stream_->SetFormat(format);
  if (NT_SUCCESS(status)) {
    const auto* bytes = static_cast<const UCHAR*>(call.value);
    format_.assign(bytes, bytes + format->FormatSize);
  }
  return status;
}

NTSTATUS WaveRtStream::GetPosition(KSAUDIO_POSITION* position) {
  *position = KSAUDIO_POSITION{};
  // The position is zeroed before the miniport fills it. Offsets are checked only while a cyclic
  // buffer exists: with a 4800-byte buffer an offset of 4800 is already outside it.
  const NTSTATUS status = stream_->GetPosition(position);
  if (NT_SUCCESS(status) && buffer_.mdl != nullptr &&
      (position->PlayOffset >= buffer_.size || position->WriteOffset >= buffer_.size)) {
    ntemu::VerifierFail("WaveRT position outside the cyclic buffer",
                        Describe() + ": PlayOffset " + std::to_string(position->PlayOffset) + " WriteOffset " +
                            std::to_string(position->WriteOffset) + " in a buffer of " + std::to_string(buffer_.size) +
                            " bytes");
  }
  return status;
}

NTSTATUS WaveRtStream::GetLatency(KSRTAUDIO_HWLATENCY* latency) {
  *latency = KSRTAUDIO_HWLATENCY{};
  // The miniport's answer carries no status, so the call always succeeds and any field the
  // miniport leaves untouched stays zero.
  stream_->GetHWLatency(latency);
  return STATUS_SUCCESS;
}

// A register the miniport exposes would have to be mapped into the client; the stand-in passes
// the miniport's refusal on and maps none.
NTSTATUS WaveRtStream::GetRegister(bool clock, KSRTAUDIO_HWREGISTER* reg) {
  *reg = KSRTAUDIO_HWREGISTER{};
  const NTSTATUS status = clock ? stream_->GetClockRegister(reg) : stream_->GetPositionRegister(reg);
  return NT_SUCCESS(status) ? STATUS_NOT_IMPLEMENTED : status;
}

NTSTATUS WaveRtStream::AllocateBuffer(PIRP irp, ULONG requested, ULONG notifications, bool withNotification,
                                      KSRTAUDIO_BUFFER* buffer) {
  // A buffer can be allocated only while the pin is stopped, and any earlier buffer is freed
  // first, so a repeated request replaces it.
  if (state_ != KSSTATE_STOP)
    return STATUS_INVALID_DEVICE_STATE;
  if (withNotification && notification_ == nullptr)
    return STATUS_NOT_SUPPORTED;
  FreeBuffer();
  PMDL mdl = nullptr;
  ULONG size = 0;
  ULONG offset = 0;
  MEMORY_CACHING_TYPE cache = MmCached;
  NTSTATUS status = withNotification ? notification_->AllocateBufferWithNotification(notifications, requested, &mdl,
                                                                                     &size, &offset, &cache)
                                     : stream_->AllocateAudioBuffer(requested, &mdl, &size, &offset, &cache);
  if (!NT_SUCCESS(status))
    return status;
  {
    std::lock_guard<std::mutex> guard(lock_);
    Pages& pages = OwnPages(mdl, withNotification ? "AllocateBufferWithNotification" : "AllocateAudioBuffer");
    // The miniport must have allocated the buffer through this stream, with the offset inside the
    // first page and offset plus size within the pages. Example: 8192 bytes of pages, offset 64
    // and size 8192 reach 8256 and are reported.
    if (size == 0 || offset >= PAGE_SIZE || static_cast<SIZE_T>(offset) + size > pages.bytes) {
      ntemu::VerifierFail("cyclic buffer larger than its pages", Describe() + ": " + std::to_string(size) +
                                                                     " bytes at offset " + std::to_string(offset) +
                                                                     " of " + std::to_string(pages.bytes));
    }
  }
  buffer_ = Buffer{mdl, size, offset, withNotification, nullptr, nullptr};
  PVOID view = nullptr;
  // A kernel-mode requester gets the system address and no view is recorded, so UnmapView does
  // nothing for it. A user-mode requester gets a mapping in its own process, made inside an
  // exception handler since MmMapLockedPagesSpecifyCache raises on failure for UserMode; the
  // process is referenced so the view can be unmapped from it later.
  if (irp->RequestorMode == KernelMode) {
    view = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
  } else {
    RUVO_SEH_TRY {
      view =
          MmMapLockedPagesSpecifyCache(mdl, UserMode, cache, nullptr, FALSE, NormalPagePriority | MdlMappingNoExecute);
    }
    RUVO_SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) { status = RUVO_SEH_CODE(); }
    if (view != nullptr) {
      buffer_.view = view;
      buffer_.process = IoGetCurrentProcess();
      ObReferenceObject(buffer_.process);
    }
  }
  // Any failure to map frees the buffer again, reporting STATUS_INSUFFICIENT_RESOURCES when no
  // exception gave its own code.
  if (view == nullptr) {
    FreeBuffer();
    return NT_SUCCESS(status) ? STATUS_INSUFFICIENT_RESOURCES : status;
  }
  // The client sees the buffer at the miniport's offset within the mapped pages.
  buffer->BufferAddress = static_cast<UCHAR*>(view) + offset;
  buffer->ActualBufferSize = size;
  buffer->CallMemoryBarrier = FALSE;
  return STATUS_SUCCESS;
}

void WaveRtStream::UnmapView() {
  if (buffer_.view == nullptr)
    return;
  // A user view can only be unmapped in the process that mapped it, so when teardown runs in
  // another process the thread attaches to that one for the call.
  if (buffer_.process == IoGetCurrentProcess()) {
    MmUnmapLockedPages(buffer_.view, buffer_.mdl);
  } else {
    KAPC_STATE apc;
    KeStackAttachProcess(buffer_.process, &apc);
    MmUnmapLockedPages(buffer_.view, buffer_.mdl);
    KeUnstackDetachProcess(&apc);
  }
  ObDereferenceObject(buffer_.process);
  buffer_.view = nullptr;
  buffer_.process = nullptr;
}

void WaveRtStream::FreeBuffer() {
  if (buffer_.mdl == nullptr)
    return;
  // The view goes first, since FreePagesFromMdl reports a cyclic buffer its client still maps; the
  // pages then go back through the same miniport path that allocated them.
  UnmapView();
  if (buffer_.withNotification)
    notification_->FreeBufferWithNotification(buffer_.mdl, buffer_.size);
  else
    stream_->FreeAudioBuffer(buffer_.mdl, buffer_.size);
  buffer_ = Buffer{};
}

NTSTATUS WaveRtStream::RegisterEvent(PIRP irp, HANDLE handle, bool registering) {
  if (notification_ == nullptr)
    return STATUS_NOT_SUPPORTED;
  PVOID object = nullptr;
  // The handle is resolved in the requester's mode, so a user handle is looked up in that process.
  // On register, success keeps this reference in events_ and failure drops it.
  NTSTATUS status =
      ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, irp->RequestorMode, &object, nullptr);
  if (!NT_SUCCESS(status))
    return status;
  auto* event = static_cast<PKEVENT>(object);
  if (registering) {
    status = notification_->RegisterNotificationEvent(event);
    if (NT_SUCCESS(status))
      events_.push_back(event);  // keeps the reference
    else
      ObDereferenceObject(event);
    return status;
  }
  // An event not registered through this pin is refused. A successful unregister drops two
  // references, the one kept in events_ and the one the lookup just took; on failure only the
  // lookup's is dropped and the event stays registered.
  auto it = std::find(events_.begin(), events_.end(), event);
  if (it == events_.end()) {
    ObDereferenceObject(event);
    return STATUS_INVALID_PARAMETER;
  }
  status = notification_->UnregisterNotificationEvent(event);
  if (NT_SUCCESS(status)) {
    events_.erase(it);
    ObDereferenceObject(event);
  }
  ObDereferenceObject(event);
  return status;
}

}  // namespace pcemu
