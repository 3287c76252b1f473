// Shared state of the stand-in kernel, visible to its own sources only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "ntemu/kernel.h"
#include "ntemu/objects.h"
#include "ntemu/process.h"
#include "verifier.h"
#include "wdm.h"

namespace ntemu::detail {

// ---- thread context -------------------------------------------------------------------------
struct ThreadContext {
  KIRQL irql = PASSIVE_LEVEL;
  PEPROCESS process = nullptr;  // null: the system process
  KPROCESSOR_MODE previousMode = KernelMode;
  PDRIVER_OBJECT driver = nullptr;  // driver whose code runs now (pool attribution)
  int cancelLockDepth = 0;
  int driverDepth = 0;             // driver code frames (dispatch, completion, entry) on this thread
  int mutexesHeld = 0;             // kernel mutexes this thread owns
  PKAPC_STATE attached = nullptr;  // innermost KeStackAttachProcess of this thread
};
ThreadContext& Thread();

// Restores the thread context fields it changed when it goes out of scope.
class ContextScope {
 public:
  ContextScope(PEPROCESS process, KPROCESSOR_MODE mode);
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  PEPROCESS process_;
  KPROCESSOR_MODE mode_;
};

class DriverScope {
 public:
  explicit DriverScope(PDRIVER_OBJECT driver);
  ~DriverScope();
  DriverScope(const DriverScope&) = delete;
  DriverScope& operator=(const DriverScope&) = delete;

 private:
  PDRIVER_OBJECT previous_;
};

// Runs `work` once this thread is at PASSIVE_LEVEL outside any driver code (at once if it is),
// as completion reaches user mode on Windows: after the completer has left its locks, raised
// levels and dispatch routines.
void RunAtPassive(std::function<void()> work);

// ---- which driver owns the calling code --------------------------------------------------------
// Pool belongs to the driver whose code allocates it, also when another driver called that code
// directly (through a function pointer it was handed). The driver whose code lies at `address`:
// the one loaded from the driver module that holds it; for code of the program or of a platform
// library (built-in and test drivers, the kernel's own), the driver the thread runs for.
PDRIVER_OBJECT DriverOfCode(const void* address);
// A driver entered through the DriverEntry of a module the loader opened owns that module's code
// (Kernel::LoadDriver), until its driver object goes (FreeDriverObject).
void AttachDriverImage(PDRIVER_OBJECT driver);
void DetachDriverImage(PDRIVER_OBJECT driver);
// The driver whose code called the kernel export this is written in: first thing in a routine
// that drivers call and that allocates for its caller. The kernel's own code passes the owner on
// instead of calling such a routine.
#define RUVO_CALLING_DRIVER() ::ntemu::detail::DriverOfCode(__builtin_return_address(0))

// ---- dispatcher (events and waits) ----------------------------------------------------------
std::mutex& DispatcherLock();
void DispatcherNotifyAll();
// Waits for any one of `events` (STATUS_WAIT_0 + the lowest index signalled) or all of them at
// once, resetting the auto-reset ones that end the wait; STATUS_TIMEOUT at the kernel time-out;
// STATUS_ALERTED as soon as `alert` (if any) is signalled; STATUS_PROCESS_IS_TERMINATING as soon
// as `ended` (if any) holds (DispatcherNotifyAll after setting it). No events: a delay.
NTSTATUS WaitForEvents(PKEVENT* events, ULONG count, bool waitAll, PLARGE_INTEGER timeout, PKEVENT alert = nullptr,
                       const std::atomic<bool>* ended = nullptr);

// ---- pool arena -----------------------------------------------------------------------------
struct Allocation {
  size_t size;
  ULONG tag;
  bool paged;
  PDRIVER_OBJECT driver;  // null for the kernel's own allocations
  bool counted = false;   // in the per-tag figures (ntemu::PoolAllocationCount, PoolOutstanding)
  int pagesFd = -1;       // the block's whole pages, in a file of their own (see PageBacking)
};
void PoolInit(size_t bytes);
void PoolShutdown();
// Kernel-internal non-paged memory (objects, IRPs, system buffers): not charged to a driver.
void* KernelAllocate(size_t size, ULONG tag);
// Kernel pool that may run out: null instead of a stop, for what a caller's request sizes.
// Not cleared (fresh pool holds a fill pattern).
void* KernelTryAllocate(size_t size, ULONG tag);
void KernelFree(void* p);
bool InKernelArena(const void* address, size_t length);
// Page frame number (arena page index) of a kernel address; false outside non-paged pool.
// Whether the pages from `pageStart` (page-aligned) belong wholly to one pool block, so that a
// view of them shows nothing but that block.
bool PagesHeldByOneAllocation(const void* pageStart, size_t pages);
bool ArenaPageOf(const void* address, PFN_NUMBER* pfn, bool* paged);
int ArenaFd();
unsigned char* ArenaBase();
// The file and offset that hold the pool page at `pageAddress`. A block of whole pages has a file
// of its own, so that its pages can be handed to another Linux process without the rest of the
// arena; other pages are the arena's.
void PageBacking(const void* pageAddress, int* fd, off_t* offset);
void CheckDriverPool(PDRIVER_OBJECT driver);
// Driver pool for `owner`, as ExAllocatePool* gives it (IRQL rules, fault injection by tag,
// per-tag figures, the owner's unload check): for kernel routines that allocate for their caller.
void* AllocateDriverPool(PDRIVER_OBJECT owner, bool paged, size_t bytes, ULONG tag);
// Charges a kernel allocation to a driver (its leaks are then reported at unload), or returns it.
void ChargeDriver(void* p, PDRIVER_OBJECT driver);
void ReleaseDriverCharge(void* p);
// Puts a kernel allocation made for a driver (the requests it allocates or has built) into the
// per-tag figures, or takes it out of the outstanding ones once it is logically freed (a freed
// request's memory waits in quarantine). Allocations of driver pool are counted by themselves.
void CountForDriver(void* p);
void CountAsFreed(void* p);
// Fault injection (see ntemu::FailPoolAllocations): true when this allocation is to fail.
bool InjectedPoolFailure(ULONG tag);
bool InjectedMappingFailure();

// ---- objects --------------------------------------------------------------------------------
struct ObjectTypeInfo {
  std::string name;
  ObjectDeleteProcedure deleteProcedure = nullptr;
  void (*lastHandleClosed)(PVOID body) = nullptr;
  ACCESS_MASK genericRead = 0, genericWrite = 0, genericExecute = 0, genericAll = 0;
};
void ObjectsInit();
void ObjectsShutdown();
POBJECT_TYPE EventType();
POBJECT_TYPE FileType();
POBJECT_TYPE DeviceType();
POBJECT_TYPE DriverType();
POBJECT_TYPE ProcessType();
ObjectTypeInfo* TypeInfo(POBJECT_TYPE type);
POBJECT_TYPE TypeOf(PVOID body);
bool IsObject(PVOID body);
ACCESS_MASK MapGenericAccess(POBJECT_TYPE type, ACCESS_MASK access);

// ---- processes ------------------------------------------------------------------------------
struct HandleEntry {
  PVOID object;
  ACCESS_MASK access;
};
struct View {
  unsigned char* base;  // in the process's address space (another Linux process's when remote)
  size_t pages;
  PMDL mdl;
  bool remote = false;
};
}  // namespace ntemu::detail

struct _EPROCESS {
  ULONG ProcessId;
  std::mutex* lock;
  std::map<ULONG_PTR, ntemu::detail::HandleEntry>* handles;
  std::vector<ntemu::detail::View>* views;
  ULONG_PTR nextHandle;
  ntemu::Process* host;  // null for the system process
  // Where the process's memory lives when it is another Linux process (the socket link's
  // programs); null for processes in this one.
  ntemu::AddressSpace* space;
};

namespace ntemu::detail {
PEPROCESS CurrentProcess();
PEPROCESS SystemProcessObject();
PEPROCESS NewProcessObject(ntemu::Process* host);
void CloseAllHandles(PEPROCESS process);
// An MDL of `owner`'s pool (IoAllocateMdl for the driver that called the kernel).
PMDL AllocateDriverMdl(PDRIVER_OBJECT owner, PVOID address, ULONG length, BOOLEAN secondary, PIRP irp);
// An MDL the I/O manager allocates for a user-mode caller's direct I/O: kernel pool, neither
// charged to a driver nor in the per-tag figures; freed with IoFreeMdl at completion.
PMDL AllocateIoManagerMdl(PVOID address, ULONG length, PIRP irp);
void UnmapAllViews(PEPROCESS process);
NTSTATUS CloseHandleIn(PEPROCESS process, HANDLE handle);
NTSTATUS ReferenceByHandle(PEPROCESS process, HANDLE handle, ACCESS_MASK desired, POBJECT_TYPE type,
                           KPROCESSOR_MODE mode, PVOID* object, ACCESS_MASK* granted);
NTSTATUS InsertHandleIn(PEPROCESS process, PVOID body, ACCESS_MASK access, HANDLE* handle);

// Writes caller memory on the caller's behalf at any IRQL (the I/O manager's copy-back, which
// Windows runs in the caller's thread); false for a bad address.
bool CopyUnchecked(void* destination, const void* source, size_t length);
// Copies kernel bytes to an address of `process` (its own address space when it is remote).
bool CopyToProcess(PEPROCESS process, void* destination, const void* source, size_t length);

// ---- I/O ------------------------------------------------------------------------------------
void IoInit();
void IoShutdownCheck();
void IoShutdown();
// A request the I/O manager issued on a caller's behalf: finished by CompleteThreadIrp.
struct ThreadIrpInfo {
  std::function<void(NTSTATUS, ULONG_PTR)> done;
  void* userOutput = nullptr;
  ULONG userOutputLength = 0;
  const void* requestKey = nullptr;  // the caller's name for the request (a cancel of one request)
};
PIRP AllocateThreadIrp(CCHAR stackSize, KPROCESSOR_MODE mode, ThreadIrpInfo info);
void ReleaseIrpHold(PIRP irp);
// Requests in flight that `file` was used for (or, for a null file, that `process` issued),
// narrowed to those `thread` issued and those issued with `requestKey` where these are given,
// held so that they stay valid while the caller cancels them; release with ReleaseIrpHold.
size_t CountUserRequestsInFlight();
std::vector<PIRP> HoldInFlightIrpsOf(PFILE_OBJECT file, PEPROCESS process = nullptr, PETHREAD thread = nullptr,
                                     const void* requestKey = nullptr);
PDRIVER_OBJECT NewDriverObject(const std::u16string& name);
void FreeDriverObject(PDRIVER_OBJECT driver);
// A bus driver deletes a physical device object the PnP manager knows only after that device's
// IRP_MN_REMOVE_DEVICE; the verifier stops otherwise (pnp_tree.cpp).
void CheckPhysicalDeviceDeletion(PDEVICE_OBJECT device);
// Waits until no work item that `driver` queued is waiting or running (workitem.cpp).
void WaitForWorkItemsOf(PDRIVER_OBJECT driver);

// ---- namespace ------------------------------------------------------------------------------
void NamespaceInit();
void NamespaceShutdown();
NTSTATUS AddDeviceName(const std::u16string& name, PDEVICE_OBJECT device);
void RemoveDeviceName(PDEVICE_OBJECT device);

// ---- clock ----------------------------------------------------------------------------------
MachineClock* Clock();
// Takes the host's wall-clock time as system time for the clock just booted (KeQuerySystemTime).
void SystemTimeInit();
// Machine time in 100 ns units.
LONGLONG Now100ns();

// ---- debug ----------------------------------------------------------------------------------
void DebugLogReset();

// ---- strings --------------------------------------------------------------------------------
std::u16string ToU16(const std::string& text);
std::string ToUtf8(const std::u16string& text);
std::u16string FromUnicodeString(PCUNICODE_STRING s);
std::u16string Upcase(std::u16string text);
// Formats with the Windows printf rules (see nt/debug.h, ntstrsafe.h).
std::string FormatNarrow(const char* format, va_list args);
std::u16string FormatWide(const char16_t* format, va_list args);

}  // namespace ntemu::detail
