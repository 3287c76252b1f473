// Requests the PnP and power managers originate: built like the I/O manager's own requests,
// preset with a status (STATUS_NOT_SUPPORTED: what a request nobody answers completes with), sent
// to the top of a device's stack and waited for.
#include <chrono>
#include <cstdio>

#include "pnp_internal.h"
#include "trace_internal.h"

namespace ntemu::detail {

namespace {
constexpr std::chrono::seconds kWatchdog{120};
}  // namespace

StackAnswer SendToStack(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor,
                        const std::function<void(IO_STACK_LOCATION&)>& fill, NTSTATUS preset) {
  struct Waiter {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    StackAnswer answer{};
  };
  auto waiter = std::make_shared<Waiter>();
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
  ThreadIrpInfo info;
  info.done = [waiter](NTSTATUS status, ULONG_PTR information) {
    std::lock_guard<std::mutex> guard(waiter->lock);
    waiter->answer = StackAnswer{status, information};
    waiter->finished = true;
    waiter->done.notify_all();
  };
  PIRP irp = AllocateThreadIrp(top->StackSize, KernelMode, std::move(info));
  irp->IoStatus.Status = preset;
  irp->IoStatus.Information = 0;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  next->MinorFunction = minor;
  fill(*next);
  const ntemu::TraceChannel channel = major == IRP_MJ_POWER ? ntemu::TraceChannel::Power : ntemu::TraceChannel::Pnp;
  const bool traced = ntemu::TraceOn(channel);
  std::string request;
  if (traced) [[unlikely]] {
    std::string where = DeviceText(pdo);
    if (where.empty())  // asked before it became a device instance (its IDs)
      where = "device " + AddressText(pdo);
    request = TraceRequestText(*next) + " " + where;
    ntemu::TracePrint(channel, "send %s IRP %p", request.c_str(), static_cast<void*>(irp));
  }
  {
    ContextScope context(SystemProcessObject(), KernelMode);
    IoCallDriver(top, irp);
  }
  ObDereferenceObject(top);
  // A stack that never completes a PnP or power request stops the system in Windows (a power
  // request after a time-out, on purpose); here the verifier names it instead of hanging a test.
  std::unique_lock<std::mutex> guard(waiter->lock);
  if (!waiter->done.wait_for(guard, kWatchdog, [&] { return waiter->finished; })) {
    char text[96];
    std::snprintf(text, sizeof text, "major 0x%02X minor 0x%02X to device %p", major, minor, static_cast<void*>(pdo));
    VerifierFail("PnP or power request not completed within 120 s", text);
  }
  if (traced) [[unlikely]] {
    ntemu::TracePrint(channel, "result %s %s information 0x%llX", request.c_str(),
                      ntemu::TraceStatusName(waiter->answer.status).c_str(),
                      static_cast<unsigned long long>(waiter->answer.information));
  }
  return waiter->answer;
}

}  // namespace ntemu::detail
