// IRPs: allocation, dispatch down a stack, completion back up through the completion routines,
// cancellation, and the requests the I/O manager builds for callers.
#include <cstdio>
#include <deque>

#include "internal.h"
#include "trace_internal.h"

using namespace ntemu::detail;

namespace {

// Pool tag of every request allocated here; InjectedPoolFailure checks it for driver-allocated
// requests only, so fault injection can make IoAllocateIrp return null.
constexpr ULONG kIrpTag = RUVO_POOL_TAG('I', 'r', 'p', ' ');
// Tag of the records IoSetCompletionRoutineEx allocates from the calling driver's pool;
// CompletionExTrampoline frees them with the same tag.
constexpr ULONG kCompletionExTag = RUVO_POOL_TAG('I', 'o', 'C', 'x');  // IoSetCompletionRoutineEx

// Lifecycle of one request. IofCallDriver moves it to InFlight, the completion walk moves it
// through DriverOwned to Completed, and IoReuseIrp or IoInitializeIrp moves it back to Allocated.
enum class IrpState : int {
  Allocated,    // not yet sent
  InFlight,     // sent, not yet completed back to its owner
  DriverOwned,  // a completion routine returned STATUS_MORE_PROCESSING_REQUIRED, or it is running
  Completed,    // completed to the top
};

// Bookkeeping that hangs off IRP::RuvoTracking. It outlives the request's logical free while the
// request waits in quarantine, and is deleted only by ReallyFree or IoShutdown.
struct IrpTrack {
  std::atomic<IrpState> state{IrpState::Allocated};
  bool threadIrp = false;  // built by the I/O manager for a caller; freed by it at completion
  ThreadIrpInfo info;
  // Outstanding HoldInFlightIrpsOf holds. A finished request is destroyed only when this drops to
  // zero, by FinishThreadIrp or by the last ReleaseIrpHold.
  int holds = 0;
  // Set under g_irpLock once FinishThreadIrp has run, so later hold requests skip the request and
  // the last release knows to destroy it.
  bool finished = false;
  // Set by DestroyIrp; it lets IoFreeIrp and IofCallDriver recognise a request that is already
  // freed while it still sits in quarantine.
  bool freed = false;
  // Pending bookkeeping per stack location (index = location number), to check that a dispatch
  // routine returns STATUS_PENDING exactly when its location ends up marked pending. Dispatch
  // return and the completion walk may come in either order; whichever comes second checks.
  std::unique_ptr<std::atomic<unsigned char>[]> pending;
  std::atomic<unsigned> generation{0};  // IoReuseIrp starts a new one
  std::atomic<int> dispatching{0};      // IofCallDriver frames still to look at the track
};

// Bits of IrpTrack::pending. The dispatch return sets one of the first two, and the completion
// walk sets kWalked plus kMarked when the location had SL_PENDING_RETURNED.
constexpr unsigned char kReturnedPending = 1;
constexpr unsigned char kReturnedOther = 2;
constexpr unsigned char kWalked = 4;
constexpr unsigned char kMarked = 8;

// Freed requests stay readable for a while, so that a late second completion is reported as
// what it is instead of touching freed memory.
constexpr size_t kQuarantine = 512;

// Guards g_liveIrps, g_quarantine and the holds/finished fields of every track.
std::mutex g_irpLock;
std::set<PIRP> g_liveIrps;
std::deque<PIRP> g_quarantine;
// The single cancel spin lock behind IoAcquireCancelSpinLock; zero is its released value.
KSPIN_LOCK g_cancelLock = 0;

// A request whose tracking pointer is null did not come from NewIrp, so every exported entry point
// goes through here before touching the track.
IrpTrack* Track(PIRP irp) {
  auto* track = static_cast<IrpTrack*>(irp->RuvoTracking);
  if (track == nullptr)
    VerifierFail("request not allocated by IoAllocateIrp", "IRP " + AddressText(irp));
  return track;
}

std::string IrpText(PIRP irp) {
  std::string text = "IRP " + AddressText(irp);
  // Only describes the current location when CurrentLocation points at a real one (1..StackCount);
  // before the first send and after the top it is StackCount+1.
  if (irp->CurrentLocation >= 1 && irp->CurrentLocation <= irp->StackCount) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    char detail[96];
    std::snprintf(detail, sizeof detail, " (major 0x%02X minor 0x%02X, device %p)", stack->MajorFunction,
                  stack->MinorFunction, static_cast<void*>(stack->DeviceObject));
    text += detail;
    if (stack->DeviceObject != nullptr && stack->DeviceObject->DriverObject != nullptr) {
      text += " of " + ToUtf8(FromUnicodeString(&stack->DeviceObject->DriverObject->DriverName));
    }
  }
  return text;
}

void InitializePacket(PIRP irp, USHORT size, CCHAR stackSize) {
  // The memset would wipe the tracking pointer, so it is saved and put back; reinitialising a
  // request keeps its track.
  PVOID tracking = irp->RuvoTracking;
  memset(irp, 0, size);
  irp->Type = 6;
  irp->Size = size;
  irp->StackCount = stackSize;
  // One past the last location. IofCallDriver steps down before each dispatch, so with stackSize 3
  // the first driver sees location 3 and the lowest sees location 1.
  irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
  // Stack locations follow the IRP in the same block (see RuvoIoSizeOfIrp); this points one past
  // the last of them, matching CurrentLocation.
  irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
  InitializeListHead(&irp->ThreadListEntry);
  irp->RuvoTracking = tracking;
}

// `owner`: the driver that allocates a request of its own (not for the I/O manager's requests).
PIRP NewIrp(CCHAR stackSize, bool threadIrp, PDRIVER_OBJECT owner) {
  if (stackSize < 1)
    VerifierFail("IRP allocated without stack locations", std::to_string(stackSize));
  const USHORT size = RuvoIoSizeOfIrp(stackSize);
  // Requests the I/O manager builds for callers never fail by injection and are not charged to a
  // driver; only IoAllocateIrp's requests are.
  if (!threadIrp && InjectedPoolFailure(kIrpTag))
    return nullptr;
  auto* irp = static_cast<PIRP>(KernelAllocate(size, kIrpTag));
  if (!threadIrp) {
    ChargeDriver(irp, owner);
    CountForDriver(irp);
  }
  irp->RuvoTracking = nullptr;
  InitializePacket(irp, size, stackSize);
  auto* track = new IrpTrack();
  track->threadIrp = threadIrp;
  // Indexed directly by location number (1..stackSize), hence the spare entries; all start at zero
  // so no location has a dispatch return or walk recorded yet.
  track->pending = std::make_unique<std::atomic<unsigned char>[]>(static_cast<size_t>(stackSize) + 2);
  for (int i = 0; i < stackSize + 2; ++i)
    track->pending[i].store(0);
  irp->RuvoTracking = track;
  std::lock_guard<std::mutex> guard(g_irpLock);
  // Membership here is what IoInitializeIrp checks and what HoldInFlightIrpsOf,
  // CountUserRequestsInFlight and IoShutdownCheck scan.
  g_liveIrps.insert(irp);
  return irp;
}

void ReallyFree(PIRP irp) {
  auto* track = static_cast<IrpTrack*>(irp->RuvoTracking);
  const bool threadIrp = track->threadIrp;
  UNREFERENCED_PARAMETER(threadIrp);
  delete track;
  irp->RuvoTracking = nullptr;
  KernelFree(irp);  // a driver's pool charge was returned when it freed the request
}

void DestroyIrp(PIRP irp) {
  IrpTrack* track = Track(irp);
  // Forces Completed so a late IofCallDriver or IofCompleteRequest on the freed request is
  // reported as such instead of acting on it.
  track->state.store(IrpState::Completed);
  track->freed = true;
  if (!track->threadIrp) {
    // Give the driver's pool charge back now; the memory itself waits in quarantine.
    ReleaseDriverCharge(irp);
  }
  CountAsFreed(irp);
  PIRP evicted = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_irpLock);
    g_liveIrps.erase(irp);
    g_quarantine.push_back(irp);
    // Bounded at kQuarantine entries. The 513th push evicts the oldest unless an IofCallDriver
    // frame on it has not yet returned; such a request goes back to the tail, because
    // NoteDispatchReturn still reads its track.
    if (g_quarantine.size() > kQuarantine) {
      PIRP oldest = g_quarantine.front();
      g_quarantine.pop_front();
      if (static_cast<IrpTrack*>(oldest->RuvoTracking)->dispatching.load() > 0) {
        g_quarantine.push_back(oldest);  // a dispatch frame still looks at it
      } else {
        evicted = oldest;
      }
    }
  }
  // ReallyFree runs outside g_irpLock; only the evicted request's memory is released here, never
  // the one just freed.
  if (evicted != nullptr)
    ReallyFree(evicted);
}

std::string LocationText(PIRP irp, int location) {
  // Locations are 1-based, so location 1 is the first IO_STACK_LOCATION after the IRP.
  PIO_STACK_LOCATION stack = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + (location - 1);
  char text[128];
  std::snprintf(text, sizeof text, "IRP %p location %d (major 0x%02X, device %p)", static_cast<void*>(irp), location,
                stack->MajorFunction, static_cast<void*>(stack->DeviceObject));
  std::string result = text;
  if (stack->DeviceObject != nullptr && stack->DeviceObject->DriverObject != nullptr) {
    result += " of " + ToUtf8(FromUnicodeString(&stack->DeviceObject->DriverObject->DriverName));
  }
  return result;
}

// Checks nothing until the completion walk has passed the location, so the check happens in
// whichever of NoteDispatchReturn and NoteWalk runs second. For example, kReturnedPending then
// kWalked without kMarked (1|4 = 5) stops with the first message.
void CheckPending(PIRP irp, int location, unsigned char state) {
  if (!(state & kWalked))
    return;
  const bool marked = (state & kMarked) != 0;
  if ((state & kReturnedPending) && !marked)
    VerifierFail("STATUS_PENDING returned without IoMarkIrpPending", LocationText(irp, location));
  if ((state & kReturnedOther) && marked)
    VerifierFail("IRP marked pending but STATUS_PENDING not returned", LocationText(irp, location));
}

// The dispatch routine at `location` returned `status`.
// `stackCount` was read before the dispatch: once it returns, the IRP may already be completed,
// reused and rebuilt on another thread, so nothing of it is read here unless the generation shows
// it is still the same request.
void NoteDispatchReturn(PIRP irp, IrpTrack* track, int location, int stackCount, unsigned generation, NTSTATUS status) {
  // A changed generation means the request was reinitialised after this dispatch began, so the
  // result belongs to an earlier use and is not recorded. dispatching is decremented in every
  // case, which releases the quarantine pin.
  if (track->generation.load() == generation && location >= 1 && location <= stackCount) {
    const unsigned char bit = status == STATUS_PENDING ? kReturnedPending : kReturnedOther;
    const unsigned char before = track->pending[location].fetch_or(bit);
    CheckPending(irp, location, static_cast<unsigned char>(before | bit));
  }
  track->dispatching.fetch_sub(1);
}

// The completion walk left `location`, which was marked pending or not.
void NoteWalk(PIRP irp, IrpTrack* track, int location, bool marked) {
  const unsigned char bits = static_cast<unsigned char>(kWalked | (marked ? kMarked : 0));
  // fetch_or merges with a dispatch return that may be racing on another thread; the combined
  // value decides whether to check now.
  const unsigned char before = track->pending[location].fetch_or(bits);
  CheckPending(irp, location, static_cast<unsigned char>(before | bits));
}

void CopyOut(PIRP irp, void* destination, const void* source, size_t length) {
  // A kernel-mode requestor's buffer is in this address space. A user-mode one goes through
  // CopyToProcess, which also reaches a remote process's memory.
  if (irp->RequestorMode == KernelMode) {
    memcpy(destination, source, length);
    return;
  }
  // The failure shows in IoStatus.Status, which FinishThreadIrp reads after the copy, so both the
  // caller's IOSB and the done callback see it.
  if (!CopyToProcess(IoGetRequestorProcess(irp), destination, source, length))
    irp->IoStatus.Status = STATUS_ACCESS_VIOLATION;
}

// What the I/O manager does once a request it built for a caller is completed to the top.
void FinishThreadIrp(PIRP irp) {
  IrpTrack* track = Track(irp);
  const ULONG_PTR information = irp->IoStatus.Information;
  // Copy-back only for buffered requests that return data and did not fail. Information bytes are
  // taken from the system buffer, after checking they fit in the caller's output buffer.
  if ((irp->Flags & IRP_BUFFERED_IO) && (irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(irp->IoStatus.Status) &&
      information > 0) {
    if (information > track->info.userOutputLength) {
      VerifierFail("IRP completed with Information larger than the output buffer",
                   IrpText(irp) + " information " + std::to_string(information) + " buffer " +
                       std::to_string(track->info.userOutputLength));
    }
    CopyOut(irp, track->info.userOutput, irp->AssociatedIrp.SystemBuffer, information);
  }
  if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer != nullptr) {
    KernelFree(irp->AssociatedIrp.SystemBuffer);
    irp->AssociatedIrp.SystemBuffer = nullptr;
  }
  // Each MDL in the chain was locked when the request was built, so each is unlocked before it is
  // freed; next is read first because IoFreeMdl releases mdl.
  for (PMDL mdl = irp->MdlAddress; mdl != nullptr;) {
    PMDL next = mdl->Next;
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    mdl = next;
  }
  irp->MdlAddress = nullptr;
  const NTSTATUS status = irp->IoStatus.Status;
  if (irp->UserIosb != nullptr)
    *irp->UserIosb = irp->IoStatus;
  if (irp->UserEvent != nullptr)
    KeSetEvent(irp->UserEvent, IO_NO_INCREMENT, FALSE);
  // Everything the callback needs is taken out of the request and the track before DestroyIrp,
  // because once quarantined they may be released by another thread's eviction.
  auto done = std::move(track->info.done);
  PEPROCESS requestor = irp->RuvoRequestorProcess;
  const KPROCESSOR_MODE requestorMode = irp->RequestorMode;
  bool destroy = false;
  {
    std::lock_guard<std::mutex> guard(g_irpLock);
    track->finished = true;
    // A request still held by a canceller is left for the last ReleaseIrpHold to destroy.
    destroy = track->holds == 0;
  }
  if (destroy)
    DestroyIrp(irp);
  if (done) {
    // The caller hears of completion as user-mode code does: at PASSIVE_LEVEL, in its process,
    // once the completing thread has left its raised levels and locks.
    RunAtPassive([done = std::move(done), status, information, requestor, requestorMode] {
      ContextScope scope(requestor, requestorMode);
      // The callback runs with the cancel lock depth at zero, and the thread's own depth is put
      // back afterwards.
      const int cancelDepth = Thread().cancelLockDepth;
      Thread().cancelLockDepth = 0;
      done(status, information);
      Thread().cancelLockDepth = cancelDepth;
    });
  }
}

bool ShouldInvoke(PIRP irp, UCHAR control) {
  const NTSTATUS status = irp->IoStatus.Status;
  // Example: a request completed with an error status and Cancel set runs a routine registered
  // with only SL_INVOKE_ON_CANCEL. Cancel is read atomically because IoCancelIrp sets it from
  // another thread.
  return (NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
         (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
         (__atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) && (control & SL_INVOKE_ON_CANCEL));
}

}  // namespace

namespace ntemu::detail {

// Allocation cannot fail here, because NewIrp skips fault injection for these requests. The
// requestor process and thread are those of the calling thread, which HoldInFlightIrpsOf later
// matches against.
PIRP AllocateThreadIrp(CCHAR stackSize, KPROCESSOR_MODE mode, ThreadIrpInfo info) {
  PIRP irp = NewIrp(stackSize, true, nullptr);
  Track(irp)->info = std::move(info);
  irp->RequestorMode = mode;
  irp->RuvoRequestorProcess = CurrentProcess();
  irp->Tail.Overlay.Thread = PsGetCurrentThread();
  return irp;
}

std::vector<PIRP> HoldInFlightIrpsOf(PFILE_OBJECT file, PEPROCESS process, PETHREAD thread, const void* requestKey) {
  std::vector<PIRP> held;
  std::lock_guard<std::mutex> guard(g_irpLock);
  for (PIRP irp : g_liveIrps) {
    auto* track = static_cast<IrpTrack*>(irp->RuvoTracking);
    // With a file, requests for that file object match. Without one, only user-mode requests of
    // `process` match; thread and requestKey narrow the set further when non-null.
    const bool matches = (file != nullptr ? irp->Tail.Overlay.OriginalFileObject == file
                                          : (irp->RuvoRequestorProcess == process && irp->RequestorMode == UserMode)) &&
                         (thread == nullptr || irp->Tail.Overlay.Thread == thread) &&
                         (requestKey == nullptr || track->info.requestKey == requestKey);
    // Only I/O-manager requests that have not finished are held; each hold delays DestroyIrp until
    // ReleaseIrpHold.
    if (track->threadIrp && !track->finished && matches) {
      ++track->holds;
      held.push_back(irp);
    }
  }
  return held;
}

size_t CountUserRequestsInFlight() {
  std::lock_guard<std::mutex> guard(g_irpLock);
  size_t count = 0;
  for (PIRP irp : g_liveIrps) {
    auto* track = static_cast<IrpTrack*>(irp->RuvoTracking);
    if (track->threadIrp && !track->finished && irp->RequestorMode == UserMode)
      ++count;
  }
  return count;
}

void ReleaseIrpHold(PIRP irp) {
  bool destroy = false;
  {
    std::lock_guard<std::mutex> guard(g_irpLock);
    IrpTrack* track = Track(irp);
    // Destroys only on the last release of a request FinishThreadIrp has already finished;
    // otherwise FinishThreadIrp destroys it itself when it sees no holds.
    destroy = --track->holds == 0 && track->finished;
  }
  if (destroy)
    DestroyIrp(irp);
}

// For an I/O-manager request that is never sent: it is finished with whatever IoStatus it holds,
// so buffers, MDLs, IOSB, event and callback are dealt with as on completion.
void FailUnsentRequest(PIRP irp) {
  Track(irp)->state.store(IrpState::Completed);
  FinishThreadIrp(irp);
}

void IoInit() {
  std::lock_guard<std::mutex> guard(g_irpLock);
  g_liveIrps.clear();
  g_cancelLock = 0;
}

void IoShutdownCheck() {
  std::lock_guard<std::mutex> guard(g_irpLock);
  for (PIRP irp : g_liveIrps) {
    // Only requests still InFlight are reported, and only with the verifier on; requests kept by a
    // completion routine (DriverOwned) pass.
    if (static_cast<IrpTrack*>(irp->RuvoTracking)->state.load() == IrpState::InFlight && VerifierEnabled()) {
      VerifierFail("IRP still pending at shutdown", IrpText(irp));
    }
  }
}

void IoShutdown() {
  std::lock_guard<std::mutex> guard(g_irpLock);
  for (PIRP irp : g_liveIrps)
    delete static_cast<IrpTrack*>(irp->RuvoTracking);
  for (PIRP irp : g_quarantine)
    delete static_cast<IrpTrack*>(irp->RuvoTracking);
  g_liveIrps.clear();
  g_quarantine.clear();
}

}  // namespace ntemu::detail

extern "C" {

// Header plus one IO_STACK_LOCATION per location; for StackSize 2 that is sizeof(IRP) + 2 *
// sizeof(IO_STACK_LOCATION), truncated to USHORT.
USHORT RuvoIoSizeOfIrp(CCHAR StackSize) {
  return static_cast<USHORT>(sizeof(IRP) + static_cast<size_t>(StackSize) * sizeof(IO_STACK_LOCATION));
}

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
  UNREFERENCED_PARAMETER(ChargeQuota);
  // Taken first, from the return address, so the request and its pool charge belong to the driver
  // whose code called this export.
  PDRIVER_OBJECT owner = RUVO_CALLING_DRIVER();
  if (Thread().irql > DISPATCH_LEVEL)
    VerifierFail("IoAllocateIrp above DISPATCH_LEVEL", std::to_string(StackSize));
  return NewIrp(StackSize, false, owner);
}

VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
  {
    std::lock_guard<std::mutex> guard(g_irpLock);
    // Membership in g_liveIrps is checked before the tracking field of Irp is read.
    if (g_liveIrps.count(Irp) == 0)
      VerifierFail("IoInitializeIrp on a request not allocated by IoAllocateIrp", "IRP " + AddressText(Irp));
  }
  IrpTrack* track = Track(Irp);
  if (track->state.load() == IrpState::InFlight)
    VerifierFail("IRP reinitialised while in flight", IrpText(Irp));
  // Reinitialising may only use the locations already allocated; PacketSize is taken as given.
  if (StackSize > Irp->StackCount)
    VerifierFail("IoInitializeIrp with more stack locations than allocated", IrpText(Irp));
  InitializePacket(Irp, PacketSize, StackSize);
  track->state.store(IrpState::Allocated);
  // Bumping the generation makes any dispatch frame still running from the previous use skip its
  // pending record, and the pending bits start over.
  track->generation.fetch_add(1);
  for (int i = 0; i < StackSize + 2; ++i)
    track->pending[i].store(0);
}

VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
  IrpTrack* track = Track(Irp);
  if (track->state.load() == IrpState::InFlight)
    VerifierFail("IRP reused while in flight", IrpText(Irp));
  // Keeps the allocated size and stack count and only resets the packet and the status.
  InitializePacket(Irp, Irp->Size, Irp->StackCount);
  Irp->IoStatus.Status = Iostatus;
  track->state.store(IrpState::Allocated);
  track->generation.fetch_add(1);
  for (int i = 0; i < Irp->StackCount + 2; ++i)
    track->pending[i].store(0);
}

VOID IoFreeIrp(PIRP Irp) {
  IrpTrack* track = Track(Irp);
  // Relies on the tracking record surviving in quarantine; a second IoFreeIrp within that window
  // is reported here.
  if (track->freed)
    VerifierFail("IRP freed twice", "IRP " + AddressText(Irp));
  if (track->threadIrp)
    VerifierFail("IoFreeIrp of a request the I/O manager owns", IrpText(Irp));
  if (track->state.load() == IrpState::InFlight)
    VerifierFail("IRP freed while in flight", IrpText(Irp));
  DestroyIrp(Irp);
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  if (Thread().irql > DISPATCH_LEVEL)
    VerifierFail("IoCallDriver above DISPATCH_LEVEL", IrpText(Irp));
  IrpTrack* track = Track(Irp);
  if (track->freed)
    VerifierFail("IRP used after it was freed", "IRP " + AddressText(Irp));
  const IrpState state = track->state.load();
  if (state == IrpState::Completed)
    VerifierFail("IRP sent on after it was completed", IrpText(Irp));
  // With CurrentLocation at 1 the lowest location is already in use, and stepping down would leave
  // the stack.
  if (Irp->CurrentLocation <= 1)
    VerifierFail("IRP passed on with no stack location left", IrpText(Irp) + " to device " + AddressText(DeviceObject));
  track->state.store(IrpState::InFlight);
  IoSetNextIrpStackLocation(Irp);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  const UCHAR major = stack->MajorFunction;
  // These majors must be sent at PASSIVE_LEVEL; the IRQL is the sender's, checked after the
  // request has moved to the new location.
  if (Thread().irql > PASSIVE_LEVEL &&
      (major == IRP_MJ_CREATE || major == IRP_MJ_CLEANUP || major == IRP_MJ_CLOSE || major == IRP_MJ_PNP)) {
    char text[64];
    std::snprintf(text, sizeof text, "major 0x%02X at IRQL %u", major, Thread().irql);
    VerifierFail("request that runs at PASSIVE_LEVEL sent above it", IrpText(Irp) + " " + text);
  }
  stack->DeviceObject = DeviceObject;
  PDRIVER_OBJECT driver = DeviceObject->DriverObject;
  if (ntemu::TraceOn(ntemu::TraceChannel::Irp)) [[unlikely]] {
    ntemu::TracePrint(ntemu::TraceChannel::Irp, "call IRP %p %s -> %s device %p location %d", static_cast<void*>(Irp),
                      TraceRequestText(*stack).c_str(), TraceDriverName(DeviceObject).c_str(),
                      static_cast<void*>(DeviceObject), Irp->CurrentLocation);
  }
  // Pool allocated during the dispatch is attributed to the target driver; the scope restores the
  // previous driver on return.
  DriverScope scope(driver);
  const KIRQL irql = Thread().irql;
  // Read before the call: once the dispatch routine returns, the request may have been completed,
  // reused or freed on another thread.
  const int location = Irp->CurrentLocation;
  const int stackCount = Irp->StackCount;
  const unsigned generation = track->generation.load();
  // Counts this frame so DestroyIrp's eviction keeps the request's memory until NoteDispatchReturn
  // has read the track.
  track->dispatching.fetch_add(1);
  const NTSTATUS status = driver->MajorFunction[major](DeviceObject, Irp);
  NoteDispatchReturn(Irp, track, location, stackCount, generation, status);
  if (status == STATUS_PENDING && ntemu::TraceOn(ntemu::TraceChannel::Irp)) [[unlikely]] {
    // Only what was read before the dispatch: the request may be completed and reused by now.
    ntemu::TracePrint(ntemu::TraceChannel::Irp, "pending IRP %p location %d returned by %s", static_cast<void*>(Irp),
                      location, ToUtf8(FromUnicodeString(&driver->DriverName)).c_str());
  }
  if (Thread().irql != irql) {
    char text[96];
    std::snprintf(text, sizeof text, "major 0x%02X of device %p: IRQL %u on entry, %u on return", major,
                  static_cast<void*>(DeviceObject), irql, Thread().irql);
    VerifierFail("dispatch routine returned at another IRQL", text);
  }
  return status;
}

VOID IofCompleteRequest(PIRP Irp, KPRIORITY PriorityBoost) {
  UNREFERENCED_PARAMETER(PriorityBoost);
  if (Thread().irql > DISPATCH_LEVEL)
    VerifierFail("IoCompleteRequest above DISPATCH_LEVEL", IrpText(Irp));
  IrpTrack* track = Track(Irp);
  if (track->state.load() == IrpState::Allocated)
    VerifierFail("IRP completed before it was sent", IrpText(Irp));
  IrpState expected = IrpState::InFlight;
  // Moves InFlight, or DriverOwned (a routine that kept it), to Completed in one step. Any other
  // state means it was already completed, so two racing completions cannot both pass.
  if (!track->state.compare_exchange_strong(expected, IrpState::Completed)) {
    expected = IrpState::DriverOwned;
    if (!track->state.compare_exchange_strong(expected, IrpState::Completed)) {
      VerifierFail("IRP completed twice", IrpText(Irp));
    }
  }
  if (Irp->IoStatus.Status == STATUS_PENDING)
    VerifierFail("IRP completed with STATUS_PENDING", IrpText(Irp));
  if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_ACQUIRE) != nullptr)
    VerifierFail("IRP completed with a cancel routine still set", IrpText(Irp));
  // A request whose walk already went past the top has CurrentLocation at StackCount+1.
  if (Irp->CurrentLocation > Irp->StackCount)
    VerifierFail("IRP completed twice", IrpText(Irp));
  if (ntemu::TraceOn(ntemu::TraceChannel::Irp)) [[unlikely]] {
    ntemu::TracePrint(ntemu::TraceChannel::Irp, "complete IRP %p %s information %llu at %s location %d",
                      static_cast<void*>(Irp), ntemu::TraceStatusName(Irp->IoStatus.Status).c_str(),
                      static_cast<unsigned long long>(Irp->IoStatus.Information),
                      TraceDriverName(IoGetCurrentIrpStackLocation(Irp)->DeviceObject).c_str(), Irp->CurrentLocation);
  }

  while (Irp->CurrentLocation <= Irp->StackCount) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // PendingReturned tells the routine of the location above whether the dispatch routine at this
    // location marked the request pending.
    Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
    NoteWalk(Irp, track, Irp->CurrentLocation, Irp->PendingReturned != FALSE);
    const PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
    const PVOID context = stack->Context;
    const UCHAR control = stack->Control;
    // Clearing before the call means a location reused by its routine
    // (STATUS_MORE_PROCESSING_REQUIRED, then resend) does not run the old routine again.
    stack->CompletionRoutine = nullptr;
    stack->Context = nullptr;
    stack->Control = 0;
    IoSkipCurrentIrpStackLocation(Irp);
    // The routine belongs to the location above and gets that location's device; above the top
    // location there is none, and the originator's routine gets null.
    PDEVICE_OBJECT upper =
        Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
    if (routine != nullptr && ShouldInvoke(Irp, control)) {
      // Marks the request as the routine's while it runs. A completion from inside the routine
      // moves it to Completed, which the compare-exchange after the routine then reports.
      track->state.store(IrpState::DriverOwned);
      if (ntemu::TraceOn(ntemu::TraceChannel::Irp)) [[unlikely]] {
        ntemu::TracePrint(ntemu::TraceChannel::Irp, "routine IRP %p of %s status %s%s", static_cast<void*>(Irp),
                          upper != nullptr ? TraceDriverName(upper).c_str() : "(originator)",
                          ntemu::TraceStatusName(Irp->IoStatus.Status).c_str(),
                          Irp->PendingReturned ? " pending-returned" : "");
      }
      NTSTATUS result;
      {
        DriverScope scope(upper != nullptr ? upper->DriverObject : nullptr);
        const KIRQL irql = Thread().irql;
        result = routine(upper, Irp, context);
        if (Thread().irql != irql) {
          VerifierFail("completion routine returned at another IRQL", "routine for device " + AddressText(upper));
        }
      }
      if (result == STATUS_MORE_PROCESSING_REQUIRED) {
        if (ntemu::TraceOn(ntemu::TraceChannel::Irp)) [[unlikely]] {
          ntemu::TracePrint(ntemu::TraceChannel::Irp, "kept IRP %p by %s (STATUS_MORE_PROCESSING_REQUIRED)",
                            static_cast<void*>(Irp),
                            upper != nullptr ? TraceDriverName(upper).c_str() : "(originator)");
        }
        // The walk stops here; the routine's driver must complete the request again or free it,
        // and the track stays DriverOwned.
        return;  // the routine owns the request now
      }
      expected = IrpState::DriverOwned;
      if (!track->state.compare_exchange_strong(expected, IrpState::Completed)) {
        VerifierFail("IRP completed twice",
                     IrpText(Irp) + " (completed again while its completion routine let it continue)");
      }
    } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
      IoMarkIrpPending(Irp);
    }
  }
  // A driver's own request has no I/O manager to finish it, so one of its completion routines must
  // stop the walk before the top.
  if (!track->threadIrp) {
    VerifierFail("driver-allocated IRP completed to the top without STATUS_MORE_PROCESSING_REQUIRED", IrpText(Irp));
  }
  FinishThreadIrp(Irp);
}

VOID IoAcquireCancelSpinLock(PKIRQL Irql) {
  KeAcquireSpinLock(&g_cancelLock, Irql);
  // The depth lets IoCancelIrp check that a cancel routine released the lock, and lets completion
  // callbacks run with it at zero.
  ++Thread().cancelLockDepth;
}

VOID IoReleaseCancelSpinLock(KIRQL Irql) {
  --Thread().cancelLockDepth;
  KeReleaseSpinLock(&g_cancelLock, Irql);
}

BOOLEAN IoCancelIrp(PIRP Irp) {
  if (Thread().irql > DISPATCH_LEVEL)
    VerifierFail("IoCancelIrp above DISPATCH_LEVEL", IrpText(Irp));
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  __atomic_store_n(&Irp->Cancel, TRUE, __ATOMIC_SEQ_CST);  // read without the lock by drivers that set cancel routines
  // Swapping the routine out under the cancel lock means the cancel path and a driver clearing its
  // own routine cannot both obtain it.
  PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
  if (routine == nullptr) {
    IoReleaseCancelSpinLock(irql);
    if (ntemu::TraceOn(ntemu::TraceChannel::Irp)) [[unlikely]] {
      ntemu::TracePrint(ntemu::TraceChannel::Irp, "cancel IRP %p: no cancel routine set", static_cast<void*>(Irp));
    }
    return FALSE;
  }
  // The cancel routine is entered holding the cancel lock and must release it with this IRQL.
  Irp->CancelIrql = irql;
  PDEVICE_OBJECT device =
      Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
  if (ntemu::TraceOn(ntemu::TraceChannel::Irp)) [[unlikely]] {
    ntemu::TracePrint(ntemu::TraceChannel::Irp, "cancel IRP %p: cancel routine of %s", static_cast<void*>(Irp),
                      TraceDriverName(device).c_str());
  }
  const int depth = Thread().cancelLockDepth;
  routine(device, Irp);
  // IoCancelIrp raised the depth by one before the call, so a routine that released the lock
  // returns with a lower depth; for example it is entered at 1 and must return at 0.
  if (Thread().cancelLockDepth >= depth) {
    VerifierFail("cancel routine returned holding the cancel spin lock", "routine for device " + AddressText(device));
  }
  return TRUE;
}

PEPROCESS IoGetRequestorProcess(PIRP Irp) {
  return Irp->RuvoRequestorProcess != nullptr ? Irp->RuvoRequestorProcess : SystemProcessObject();
}

// What IoSetCompletionRoutineEx keeps until the routine has run.
struct CompletionRecordEx {
  PIO_COMPLETION_ROUTINE routine;
  PVOID context;
  PDEVICE_OBJECT device;
  UCHAR control;
};

// Runs the driver's routine for the outcomes it asked for (otherwise completion goes on as if no
// routine were set), then gives the record and the device reference back.
static NTSTATUS CompletionExTrampoline(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  // All fields are copied out first, because the record is freed below before the result is
  // returned.
  auto* record = static_cast<CompletionRecordEx*>(Context);
  const PIO_COMPLETION_ROUTINE routine = record->routine;
  const PVOID context = record->context;
  const PDEVICE_OBJECT referenced = record->device;
  const UCHAR control = record->control;
  NTSTATUS result = STATUS_CONTINUE_COMPLETION;
  if (ShouldInvoke(Irp, control)) {
    result = routine(DeviceObject, Irp, context);
  } else if (Irp->PendingReturned) {
    IoMarkIrpPending(Irp);
  }
  ExFreePoolWithTag(record, kCompletionExTag);
  ObDereferenceObject(referenced);
  return result;
}

// A request the I/O manager builds for a driver and finishes itself: it signals `event` and fills
// `iosb` at the end, and its pool counts as the driver's.
static PIRP NewBuiltIrp(PDEVICE_OBJECT device, PVOID output, ULONG outputLength, PKEVENT event, PIO_STATUS_BLOCK iosb) {
  // The output buffer and its length drive the copy-back and the Information check in
  // FinishThreadIrp.
  ThreadIrpInfo info;
  info.userOutput = output;
  info.userOutputLength = outputLength;
  // Sized by the target device's StackSize and sent as kernel mode, so copy-back is a plain
  // memcpy.
  PIRP irp = AllocateThreadIrp(device->StackSize, KernelMode, std::move(info));
  // CountForDriver puts the request into the per-tag figures, although it is not charged to a
  // driver.
  CountForDriver(irp);
  irp->UserIosb = iosb;
  irp->UserEvent = event;
  irp->Flags |= IRP_SYNCHRONOUS_API;
  return irp;
}

NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine,
                                  PVOID Context, BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                  BOOLEAN InvokeOnCancel) {
  // Pool of the calling driver (its figures, its unload check, fault injection by tag), as the
  // record Windows allocates here is; null means STATUS_INSUFFICIENT_RESOURCES.
  auto* record = static_cast<CompletionRecordEx*>(
      AllocateDriverPool(RUVO_CALLING_DRIVER(), false, sizeof(CompletionRecordEx), kCompletionExTag));
  // The completion routine is not set when the record cannot be allocated.
  if (record == nullptr)
    return STATUS_INSUFFICIENT_RESOURCES;
  record->routine = CompletionRoutine;
  record->context = Context;
  record->device = DeviceObject;
  record->control =
      static_cast<UCHAR>((InvokeOnSuccess ? SL_INVOKE_ON_SUCCESS : 0) | (InvokeOnError ? SL_INVOKE_ON_ERROR : 0) |
                         (InvokeOnCancel ? SL_INVOKE_ON_CANCEL : 0));
  ObReferenceObject(DeviceObject);  // its driver stays loaded until the routine has run
  // Registered for every outcome so the trampoline always runs to free the record and the
  // reference; it applies the driver's own invoke flags itself.
  IoSetCompletionRoutine(Irp, CompletionExTrampoline, record, TRUE, TRUE, TRUE);
  return STATUS_SUCCESS;
}

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
  // Taken first, so any MDL made for the output buffer is the calling driver's pool.
  PDRIVER_OBJECT owner = RUVO_CALLING_DRIVER();
  if (Thread().irql > PASSIVE_LEVEL)
    VerifierFail("IoBuildDeviceIoControlRequest above PASSIVE_LEVEL", AddressText(DeviceObject));
  PIRP irp = NewBuiltIrp(DeviceObject, OutputBuffer, OutputBufferLength, Event, IoStatusBlock);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
  next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
  next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
  switch (METHOD_FROM_CTL_CODE(IoControlCode)) {
    case METHOD_BUFFERED: {
      // One system buffer serves both directions; for input 16 and output 64 it is 64 bytes with
      // the first 16 copied in. Nothing is allocated when both lengths are zero.
      const ULONG length = InputBufferLength > OutputBufferLength ? InputBufferLength : OutputBufferLength;
      if (length > 0) {
        irp->AssociatedIrp.SystemBuffer = KernelAllocate(length, RUVO_POOL_TAG('S', 'y', 's', 'B'));
        if (InputBuffer != nullptr && InputBufferLength > 0)
          memcpy(irp->AssociatedIrp.SystemBuffer, InputBuffer, InputBufferLength);
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        // With output expected, IRP_INPUT_OPERATION makes FinishThreadIrp copy Information bytes
        // back to OutputBuffer.
        if (OutputBufferLength > 0)
          irp->Flags |= IRP_INPUT_OPERATION;
      }
      irp->UserBuffer = OutputBuffer;
      break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
      if (InputBufferLength > 0) {
        irp->AssociatedIrp.SystemBuffer = KernelAllocate(InputBufferLength, RUVO_POOL_TAG('S', 'y', 's', 'B'));
        memcpy(irp->AssociatedIrp.SystemBuffer, InputBuffer, InputBufferLength);
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
      }
      if (OutputBufferLength > 0) {
        // The output buffer is described by an MDL, locked for the device to write into;
        // FinishThreadIrp unlocks and frees it.
        PMDL mdl = AllocateDriverMdl(owner, OutputBuffer, OutputBufferLength, FALSE, irp);
        MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
      }
      break;
    // For other methods the buffers are passed through as raw pointers and nothing is copied or
    // freed.
    default:
      irp->UserBuffer = OutputBuffer;
      next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
      break;
  }
  return irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                  PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
  PDRIVER_OBJECT owner = RUVO_CALLING_DRIVER();
  if (Thread().irql > PASSIVE_LEVEL)
    VerifierFail("IoBuildSynchronousFsdRequest above PASSIVE_LEVEL", AddressText(DeviceObject));
  PIRP irp = NewBuiltIrp(DeviceObject, Buffer, Length, Event, IoStatusBlock);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = static_cast<UCHAR>(MajorFunction);
  // Only reads and writes get parameters and a buffer; for any other major only the major function
  // is filled in.
  if (MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE) {
    next->Parameters.Read.Length = Length;
    if (StartingOffset != nullptr)
      next->Parameters.Read.ByteOffset = *StartingOffset;
    if (DeviceObject->Flags & DO_BUFFERED_IO) {
      // A zero length still allocates one byte, so the system buffer is never null for a buffered
      // device.
      irp->AssociatedIrp.SystemBuffer = KernelAllocate(Length > 0 ? Length : 1, RUVO_POOL_TAG('S', 'y', 's', 'B'));
      irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
      if (MajorFunction == IRP_MJ_WRITE) {
        memcpy(irp->AssociatedIrp.SystemBuffer, Buffer, Length);
      } else {
        irp->Flags |= IRP_INPUT_OPERATION;
      }
    } else if (DeviceObject->Flags & DO_DIRECT_IO) {
      PMDL mdl = AllocateDriverMdl(owner, Buffer, Length, FALSE, irp);
      // A read lets the device write into Buffer, so it is locked for IoWriteAccess; a write only
      // reads Buffer.
      MmProbeAndLockPages(mdl, KernelMode, MajorFunction == IRP_MJ_READ ? IoWriteAccess : IoReadAccess);
    } else {
      // A device with neither buffered nor direct I/O gets the caller's pointer as is.
      irp->UserBuffer = Buffer;
    }
  }
  return irp;
}

}  // extern "C"
