// Host side of the stand-in kernel (not a Windows interface): boots and shuts down a kernel
// instance, loads drivers from their entry points, creates user processes, and exposes the clock.
// One kernel exists at a time; tests boot and shut it down as often as they like.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ntemu/clock.h"
#include "ntemu/debuglog.h"
#include "wdm.h"

namespace ntemu {

class Process;
class AddressSpace;

struct KernelOptions {
  ClockMode clock = ClockMode::Manual;
  bool echoDebugLog = false;
  std::size_t nonPagedPoolBytes = 64u << 20;  // size of the mappable arena
};

class Kernel {
 public:
  // Aborts if a kernel is already running.
  static std::unique_ptr<Kernel> Boot(const KernelOptions& options = {});
  // The running kernel, or null.
  static Kernel* Current();

  // Shutdown: destroys the processes (closing their handles), then the verifier checks that no
  // request is still in flight, then everything is released.
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  MachineClock& Clock();

  // Creates a driver object named \Driver\<name> and calls `entry` at PASSIVE_LEVEL. On failure
  // the object is gone and null is returned; *status receives the entry's result.
  PDRIVER_OBJECT LoadDriver(const std::u16string& name, PDRIVER_INITIALIZE entry, NTSTATUS* status = nullptr);
  // Calls DriverUnload, then the verifier checks that the driver holds no pool (per tag).
  void UnloadDriver(PDRIVER_OBJECT driver);

  // A user process: its own handle table and views of mapped memory. Owned by the kernel;
  // DestroyProcess closes its handles and removes its views.
  Process& CreateProcess(const std::string& name);
  // A process whose memory is another Linux process's (`space`, kept until the process is
  // destroyed): copies to and from caller addresses and views go there.
  Process& CreateProcess(const std::string& name, std::unique_ptr<AddressSpace> space);
  void DestroyProcess(Process& process);
  PEPROCESS SystemProcess();

 private:
  Kernel();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend struct KernelAccess;
};

// Fault injection, for tests of failure paths: the next `count` driver allocations of pool
// (ExAllocatePool*, IoAllocateMdl, IoAllocateIrp) whose tag is `tag` (0: any tag) return null.
// IoAllocateMdl uses the tag 'Mdl ', IoAllocateIrp 'Irp ', IoAllocateWorkItem 'IoWk',
// IoSetCompletionRoutineEx 'IoCx'. Reset at boot.
void FailPoolAllocations(ULONG tag, unsigned count);
// The next `count` mappings of an MDL into a user process fail (null address).
void FailUserMappings(unsigned count);

// Pool figures per tag, for tests that show a driver allocates nothing on a path. Counted are
// driver allocations: ExAllocatePool*, and under the tags 'Irp ' and 'Mdl ' IoAllocateIrp,
// IoAllocateMdl and the requests built by IoBuildDeviceIoControlRequest and
// IoBuildSynchronousFsdRequest; 'IoWk' and 'IoCx' the work items and IoSetCompletionRoutineEx
// records drivers hold. The kernel's own pool (objects, names, system buffers, the
// requests and MDLs it makes for user-mode calls, PnP and power) is not. Reset at boot; safe
// from any thread at any IRQL up to DISPATCH_LEVEL.
//
// Successful allocations of pool with `tag` since boot; 0 for a tag never used. A failed
// (injected or exhausted) allocation does not count.
uint64_t PoolAllocationCount(ULONG tag);
// Bytes (as requested) and blocks of pool with `tag` allocated now and not yet freed. A request
// leaves these figures when IoFreeIrp frees it, or a built one when the I/O manager finishes it.
struct PoolUsage {
  uint64_t blocks;
  uint64_t bytes;
};
PoolUsage PoolOutstanding(ULONG tag);
// The same over every tag: what drivers hold now.
PoolUsage DriverPoolOutstanding();
// Requests of user-mode callers (every process) that the I/O manager has not finished.
size_t UserRequestsInFlight();

// The non-paged pool arena: its file descriptor, and the offset in it of a kernel address (false
// outside the arena). A block of whole pages lives in a sealed file of its own mapped over its
// place (what the socket link hands a program for a view), so the arena's file does not hold
// those pages' bytes.
int NonPagedPoolFd();
bool NonPagedPoolOffset(const void* kernelAddress, std::uint64_t* offset);

// Verifier switch (on by default).
void SetVerifierEnabled(bool enabled);
bool VerifierEnabled();

// How many times KeSetEvent was called on `event` since KeInitializeEvent (for tests).
uint64_t EventSetCount(const KEVENT* event);

// Runs `fn` at DISPATCH_LEVEL on the calling thread, as a DPC would.
template <typename F>
void RunAtDispatchLevel(F&& fn) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  fn();
  KeLowerIrql(old);
}

}  // namespace ntemu
