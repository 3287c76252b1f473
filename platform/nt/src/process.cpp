// User processes and the system calls made on their behalf.
#include <sys/uio.h>
#include <unistd.h>

#include <condition_variable>

#include "file.h"
#include "internal.h"
#include "pnp_internal.h"

using namespace ntemu::detail;

namespace ntemu {

// Per-process state behind Process: the process object, its name and an optional AddressSpace that
// it owns; NewProcess gives the process object a plain pointer to that space.
struct Process::Impl {
  PEPROCESS object = nullptr;
  std::string name;
  std::unique_ptr<AddressSpace> space;
  // Set by TerminateWaits and passed to detail::WaitForEvents, so that a blocked WaitForEvents of
  // this process can end.
  std::atomic<bool> waitsEnded{false};  // TerminateWaits
};

namespace {

ACCESS_MASK IoctlAccess(ULONG code) {
  // Bits 14 and 15 of a control code hold its required access, as CTL_CODE lays it out;
  // FILE_READ_ACCESS | FILE_WRITE_ACCESS gives 3 and asks for FILE_READ_DATA and FILE_WRITE_DATA,
  // while FILE_ANY_ACCESS gives 0 and asks for no right.
  const ULONG access = (code >> 14) & 3;
  ACCESS_MASK mask = 0;
  if (access & FILE_READ_ACCESS)
    mask |= FILE_READ_DATA;
  if (access & FILE_WRITE_ACCESS)
    mask |= FILE_WRITE_DATA;
  return mask;
}

// Bytes of a system buffer past the caller's input: on Windows they hold whatever the pool held, so
// a driver that reports more output than it wrote hands that out. A pattern makes it visible.
constexpr unsigned char kSystemBufferPoison = 0xBD;
constexpr ULONG kSystemBufferTag = RUVO_POOL_TAG('S', 'y', 's', 'B');

// The probe the I/O manager makes of a caller's buffer before anything else: a range that wraps or
// reaches kernel memory is refused; each page is touched, so an unmapped one fails here too.
bool ProbeUserRange(const void* address, size_t length) {
  // An empty range passes without any look at the address, null included.
  if (length == 0)
    return true;
  const auto start = reinterpret_cast<uintptr_t>(address);
  // A null start, or a length that wraps past the top of the address space, is refused before any
  // byte is read.
  if (start == 0 || start + length < start)
    return false;
  unsigned char scratch = 0;
  // One byte per page: the first page is touched at start, later ones at their first byte. With 4
  // KiB pages, start 0x1FF0 and length 0x20 touch 0x1FF0 and 0x2000, and 0x200F below.
  for (uintptr_t page = start & ~static_cast<uintptr_t>(PAGE_SIZE - 1); page < start + length; page += PAGE_SIZE) {
    const uintptr_t at = page < start ? start : page;
    if (!NT_SUCCESS(RuvoCopyFromCaller(&scratch, reinterpret_cast<const void*>(at), 1)))
      return false;
  }
  const uintptr_t last = start + length - 1;
  return NT_SUCCESS(RuvoCopyFromCaller(&scratch, reinterpret_cast<const void*>(last), 1));
}

// METHOD_BUFFERED and the input of the direct methods: probe, then a system buffer of the larger
// length that holds the input, then the pattern.
NTSTATUS SetUpSystemBuffer(PIRP irp, const void* input, ULONG inputLength, void* output, ULONG outputLength,
                           ULONG method) {
  // Both ranges are probed, even for the direct methods, whose output goes through an MDL
  // afterwards.
  if (!ProbeUserRange(input, inputLength) || !ProbeUserRange(output, outputLength))
    return STATUS_ACCESS_VIOLATION;
  // Buffered I/O uses one buffer both ways, so it takes the larger length; direct methods buffer
  // only the input. Buffered with 8 bytes in and 32 out gives 32 bytes, and bytes 8 to 31 get the
  // pattern.
  const ULONG length =
      method == METHOD_BUFFERED ? (inputLength > outputLength ? inputLength : outputLength) : inputLength;
  // With nothing to buffer, no system buffer is attached.
  if (length == 0)
    return STATUS_SUCCESS;
  void* buffer = KernelTryAllocate(length, kSystemBufferTag);
  if (buffer == nullptr)
    return STATUS_INSUFFICIENT_RESOURCES;
  memset(static_cast<unsigned char*>(buffer) + inputLength, kSystemBufferPoison, length - inputLength);
  irp->AssociatedIrp.SystemBuffer = buffer;
  // Attached and flagged before the copy, so the buffer is already the IRP's if the copy fails.
  irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
  // The copy's status is returned, so a caller buffer that faults after the probe still fails the
  // request.
  return RuvoCopyFromCaller(buffer, input, inputLength);
}

}  // namespace

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() = default;

PEPROCESS Process::Object() const { return impl_->object; }
const std::string& Process::Name() const { return impl_->name; }
AddressSpace* Process::Space() const { return impl_->space.get(); }

// The path splits into a device and the name inside it; the device must be openable and the create
// request must succeed before a handle is made.
NTSTATUS Process::OpenDevice(const std::u16string& path, HANDLE* handle, ACCESS_MASK access) {
  // Runs as this process in user mode, so the create request and the handle belong to it.
  ContextScope scope(impl_->object, UserMode);
  PDEVICE_OBJECT device = nullptr;
  std::u16string remainder;
  NTSTATUS status = LookupDevice(path, &device, &remainder);
  if (NT_SUCCESS(status))
    status = CheckDeviceOpenable(device);
  if (!NT_SUCCESS(status))
    return status;
  PFILE_OBJECT file = NewFileObject(device, remainder);
  // The create needs no parameters of its own, so its setup does nothing.
  status = SendFileRequestAndWait(
      file, IRP_MJ_CREATE, UserMode, [](PIRP, PIO_STACK_LOCATION) { return STATUS_SUCCESS; }, nullptr);
  if (NT_SUCCESS(status)) {
    file->Flags |= FO_HANDLE_CREATED;
    status = InsertHandleIn(impl_->object, file, access, handle);
  }
  // Drops the reference NewFileObject gave this method, whether or not a handle was made.
  ObDereferenceObject(file);
  return status;
}

NTSTATUS Process::OpenRelative(HANDLE root, const std::u16string& name, HANDLE* handle, ACCESS_MASK access) {
  ContextScope scope(impl_->object, UserMode);
  PVOID object = nullptr;
  // The root only has to be a file handle; no access right is asked of it.
  NTSTATUS status = ReferenceByHandle(impl_->object, root, 0, FileType(), UserMode, &object, nullptr);
  if (!NT_SUCCESS(status))
    return status;
  auto* related = static_cast<PFILE_OBJECT>(object);
  status = CheckDeviceOpenable(related->DeviceObject);
  if (!NT_SUCCESS(status)) {
    ObDereferenceObject(related);
    return status;
  }
  // Opened on the root's device, with the name taken relative to the root file.
  PFILE_OBJECT file = NewFileObject(related->DeviceObject, name);
  file->RelatedFileObject = related;  // the new file holds the reference taken above
  status = SendFileRequestAndWait(
      file, IRP_MJ_CREATE, UserMode, [](PIRP, PIO_STACK_LOCATION) { return STATUS_SUCCESS; }, nullptr);
  if (NT_SUCCESS(status)) {
    file->Flags |= FO_HANDLE_CREATED;
    status = InsertHandleIn(impl_->object, file, access, handle);
  }
  ObDereferenceObject(file);
  return status;
}

NTSTATUS Process::Close(HANDLE handle) {
  ContextScope scope(impl_->object, UserMode);
  return CloseHandleIn(impl_->object, handle);
}

NTSTATUS Process::DeviceIoControlAsync(HANDLE device, ULONG code, const void* input, ULONG inputLength, void* output,
                                       ULONG outputLength, Completion done, const void* requestKey) {
  ContextScope scope(impl_->object, UserMode);
  PVOID object = nullptr;
  // The handle must carry the rights the control code asks for.
  NTSTATUS status = ReferenceByHandle(impl_->object, device, IoctlAccess(code), FileType(), UserMode, &object, nullptr);
  if (!NT_SUCCESS(status)) {
    // A reference failure reaches the callback too, before this call returns.
    if (done)
      done(status, 0);
    return status;
  }
  auto* file = static_cast<PFILE_OBJECT>(object);
  // Shared between the completion callback and this call's return, since the request may finish on
  // another thread before or after dispatch returns.
  struct State {
    std::mutex lock;
    bool finished = false;
    NTSTATUS status = STATUS_PENDING;
  };
  auto state = std::make_shared<State>();
  ThreadIrpInfo info;
  info.userOutput = output;
  info.userOutputLength = outputLength;
  // The key lets CancelIo with CancelScope::RequestKey pick out this request.
  info.requestKey = requestKey;
  info.done = [state, done](NTSTATUS finalStatus, ULONG_PTR information) {
    {
      std::lock_guard<std::mutex> guard(state->lock);
      state->finished = true;
      state->status = finalStatus;
    }
    if (done)
      done(finalStatus, information);
  };
  auto setup = [&](PIRP irp, PIO_STACK_LOCATION stack) -> NTSTATUS {
    stack->Parameters.DeviceIoControl.IoControlCode = code;
    stack->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    stack->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    const ULONG method = METHOD_FROM_CTL_CODE(code);
    // METHOD_NEITHER hands the driver the caller's own pointers, with no probe and no copy.
    if (method == METHOD_NEITHER) {
      stack->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(input);
      irp->UserBuffer = output;
      return STATUS_SUCCESS;
    }
    const NTSTATUS buffered = SetUpSystemBuffer(irp, input, inputLength, output, outputLength, method);
    if (!NT_SUCCESS(buffered))
      return buffered;
    if (method == METHOD_BUFFERED) {
      // With output, buffered data flows back to the caller, which IRP_INPUT_OPERATION marks;
      // UserBuffer is where it goes.
      if (outputLength > 0)
        irp->Flags |= IRP_INPUT_OPERATION;
      irp->UserBuffer = output;
    } else if (outputLength > 0) {
      // Direct I/O locks the caller's pages for the driver; the pages of a program in another
      // Linux process are not this kernel's to lock.
      if (impl_->space != nullptr)
        return STATUS_NOT_SUPPORTED;
      // The MDL describes the caller's output buffer and is locked for writing, since the driver
      // writes the output there.
      PMDL mdl = AllocateIoManagerMdl(output, outputLength, irp);
      MmProbeAndLockPages(mdl, UserMode, IoWriteAccess);
    }
    return STATUS_SUCCESS;
  };
  const NTSTATUS dispatched = SendFileRequest(file, IRP_MJ_DEVICE_CONTROL, UserMode, setup, std::move(info));
  ObDereferenceObject(file);
  // As the system call answers: pending when the dispatch routine said so, however soon the
  // request finished after that.
  if (dispatched == STATUS_PENDING)
    return STATUS_PENDING;
  // When dispatch did not return pending, the final status is returned if the callback already
  // ran; otherwise the call still reports pending.
  std::lock_guard<std::mutex> guard(state->lock);
  return state->finished ? state->status : STATUS_PENDING;
}

// Starts the request and blocks until its completion callback runs, then returns the status that
// callback saw; the status DeviceIoControlAsync returns is not used.
NTSTATUS Process::DeviceIoControl(HANDLE device, ULONG code, const void* input, ULONG inputLength, void* output,
                                  ULONG outputLength, ULONG_PTR* information) {
  struct Waiter {
    std::mutex lock;
    std::condition_variable changed;
    bool finished = false;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
  };
  // Held by a shared pointer, so the callback's copy keeps it valid whichever side finishes last.
  auto waiter = std::make_shared<Waiter>();
  DeviceIoControlAsync(device, code, input, inputLength, output, outputLength,
                       [waiter](NTSTATUS status, ULONG_PTR info) {
                         std::lock_guard<std::mutex> guard(waiter->lock);
                         waiter->finished = true;
                         waiter->status = status;
                         waiter->information = info;
                         waiter->changed.notify_all();
                       });
  std::unique_lock<std::mutex> guard(waiter->lock);
  // The predicate covers a callback that ran before the wait began and a wakeup before finished is
  // set.
  waiter->changed.wait(guard, [&] { return waiter->finished; });
  if (information != nullptr)
    *information = waiter->information;
  return waiter->status;
}

// Cancels each request of this file still in flight, and succeeds even when there were none.
NTSTATUS Process::CancelIo(HANDLE device) {
  ContextScope scope(impl_->object, UserMode);
  PVOID object = nullptr;
  const NTSTATUS status = ReferenceByHandle(impl_->object, device, 0, FileType(), UserMode, &object, nullptr);
  if (!NT_SUCCESS(status))
    return status;
  for (PIRP irp : HoldInFlightIrpsOf(static_cast<PFILE_OBJECT>(object))) {
    IoCancelIrp(irp);
    // Each hold from HoldInFlightIrpsOf is released only after IoCancelIrp returns for that
    // request.
    ReleaseIrpHold(irp);
  }
  ObDereferenceObject(object);
  return STATUS_SUCCESS;
}

// Narrows the cancel to the calling thread's requests or to those with the given key, and reports
// STATUS_NOT_FOUND when nothing was held.
NTSTATUS Process::CancelIo(HANDLE device, CancelScope scope, const void* requestKey) {
  ContextScope context(impl_->object, UserMode);
  // A null key is refused for this scope, since null is what the other scopes pass in its place.
  if (scope == CancelScope::RequestKey && requestKey == nullptr)
    return STATUS_INVALID_PARAMETER;
  PVOID object = nullptr;
  const NTSTATUS status = ReferenceByHandle(impl_->object, device, 0, FileType(), UserMode, &object, nullptr);
  if (!NT_SUCCESS(status))
    return status;
  const auto held = HoldInFlightIrpsOf(static_cast<PFILE_OBJECT>(object), nullptr,
                                       scope == CancelScope::CallingThread ? PsGetCurrentThread() : nullptr,
                                       scope == CancelScope::RequestKey ? requestKey : nullptr);
  for (PIRP irp : held) {
    IoCancelIrp(irp);
    ReleaseIrpHold(irp);
  }
  ObDereferenceObject(object);
  return held.empty() ? STATUS_NOT_FOUND : STATUS_SUCCESS;
}

NTSTATUS Process::CreateEvent(bool manualReset, bool initialState, HANDLE* handle, ACCESS_MASK access) {
  ContextScope scope(impl_->object, UserMode);
  // Manual reset maps to a notification event, which stays signalled until reset; auto reset maps
  // to a synchronization event, which releases one waiter and clears.
  return ZwCreateEvent(handle, access, nullptr, manualReset ? NotificationEvent : SynchronizationEvent,
                       initialState ? TRUE : FALSE);
}

NTSTATUS Process::SetEvent(HANDLE event) {
  ContextScope scope(impl_->object, UserMode);
  return ZwSetEvent(event, nullptr);
}

NTSTATUS Process::ResetEvent(HANDLE event) {
  ContextScope scope(impl_->object, UserMode);
  PVOID object = nullptr;
  // The handle must carry EVENT_MODIFY_STATE, checked by the reference before the event is
  // cleared.
  const NTSTATUS status =
      ReferenceByHandle(impl_->object, event, EVENT_MODIFY_STATE, EventType(), UserMode, &object, nullptr);
  if (!NT_SUCCESS(status))
    return status;
  KeClearEvent(static_cast<PKEVENT>(object));
  ObDereferenceObject(object);
  return STATUS_SUCCESS;
}

NTSTATUS Process::WaitForEvent(HANDLE event, std::optional<Duration> timeout) {
  ContextScope scope(impl_->object, UserMode);
  PVOID object = nullptr;
  NTSTATUS status = ReferenceByHandle(impl_->object, event, SYNCHRONIZE, EventType(), UserMode, &object, nullptr);
  if (!NT_SUCCESS(status))
    return status;
  LARGE_INTEGER relative;
  if (timeout)
    relative.QuadPart = -(timeout->count() / 100);
  status = KeWaitForSingleObject(object, UserRequest, UserMode, FALSE, timeout ? &relative : nullptr);
  ObDereferenceObject(object);
  return status;
}

NTSTATUS Process::WaitForEvents(const HANDLE* handles, ULONG count, bool waitAll, std::optional<Duration> timeout,
                                HANDLE alert) {
  ContextScope scope(impl_->object, UserMode);
  // Up to MAXIMUM_WAIT_OBJECTS events; the alert takes the one extra slot of events.
  if (count > MAXIMUM_WAIT_OBJECTS)
    return STATUS_INVALID_PARAMETER;
  // The events to wait for, then the alert.
  PKEVENT events[MAXIMUM_WAIT_OBJECTS + 1];
  const ULONG total = count + (alert != nullptr ? 1 : 0);
  ULONG referenced = 0;
  NTSTATUS status = STATUS_SUCCESS;
  // referenced counts the handles tried; after a failure the loop's increment still runs before
  // the condition stops it.
  for (; referenced < total && NT_SUCCESS(status); ++referenced) {
    PVOID object = nullptr;
    const HANDLE handle = referenced < count ? handles[referenced] : alert;
    status = ReferenceByHandle(impl_->object, handle, SYNCHRONIZE, EventType(), UserMode, &object, nullptr);
    events[referenced] = static_cast<PKEVENT>(object);
  }
  if (!NT_SUCCESS(status)) {
    // With three handles and the second failing, the loop leaves referenced at 2 and this makes it
    // 1, so only the first is released below.
    --referenced;  // the failed one holds nothing
  } else if (waitAll) {
    // One object twice in a wait for all cannot be acquired twice: refused, as Windows does.
    for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) {
      for (ULONG j = i + 1; j < count; ++j) {
        if (events[i] == events[j])
          status = STATUS_INVALID_PARAMETER_MIX;
      }
    }
  }
  if (NT_SUCCESS(status)) {
    LARGE_INTEGER relative;
    if (timeout)
      relative.QuadPart = -(timeout->count() / 100);
    // The alert goes as events[count], apart from the waited events, with waitsEnded so
    // TerminateWaits can end the wait.
    status = detail::WaitForEvents(events, count, waitAll, timeout ? &relative : nullptr,
                                   alert != nullptr ? events[count] : nullptr, &impl_->waitsEnded);
  }
  // Every object referenced is released here, also after a refused duplicate or a failed wait.
  for (ULONG i = 0; i < referenced; ++i)
    ObDereferenceObject(events[i]);
  return status;
}

void Process::TerminateWaits() {
  impl_->waitsEnded.store(true);
  DispatcherNotifyAll();  // after the store: a waiter between its look and its sleep holds the lock
}

void Process::RunInContext(const std::function<void()>& fn) {
  // fn runs at once on this thread, as this process in user mode.
  ContextScope scope(impl_->object, UserMode);
  fn();
}

bool Process::HasView(const void* address, size_t length) const {
  // True only when one view holds the whole range, so a range spanning two adjacent views gives
  // false. With 4 KiB pages, a two-page view covers base to base + 8192: base + 8000 with length
  // 192 fits, length 193 does not.
  const auto* a = static_cast<const unsigned char*>(address);
  // The process object's lock guards its view list.
  std::lock_guard<std::mutex> guard(*impl_->object->lock);
  for (const View& view : *impl_->object->views) {
    if (a >= view.base && a + length <= view.base + view.pages * PAGE_SIZE)
      return true;
  }
  return false;
}

size_t Process::ViewCount() const {
  std::lock_guard<std::mutex> guard(*impl_->object->lock);
  return impl_->object->views->size();
}

}  // namespace ntemu

namespace ntemu::detail {
std::unique_ptr<Process> NewProcess(const std::string& name, std::unique_ptr<AddressSpace> space) {
  auto impl = std::make_unique<Process::Impl>();
  impl->name = name;
  impl->space = std::move(space);
  // The Process is made first so the process object can be created with its address; the object
  // then gets a plain pointer to the AddressSpace, which the Impl keeps owning.
  auto process = std::make_unique<Process>(std::move(impl));
  process->Internals().object = NewProcessObject(process.get());
  process->Internals().object->space = process->Internals().space.get();
  return process;
}

void EndProcess(Process& process) {
  PEPROCESS object = process.Internals().object;
  {
    ContextScope scope(object, UserMode);
    // Rundown as on Windows: the process's requests still in flight are cancelled first, then
    // its handles close.
    for (PIRP irp : HoldInFlightIrpsOf(nullptr, object)) {
      IoCancelIrp(irp);
      ReleaseIrpHold(irp);
    }
    CloseAllHandles(object);
  }
  // Views are unmapped only after the requests are cancelled and the handles closed, outside the
  // process's context.
  UnmapAllViews(object);
  ObDereferenceObject(object);
}
}  // namespace ntemu::detail
