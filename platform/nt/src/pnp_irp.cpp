// Requests the PnP and power managers originate: built like the I/O manager's own requests,
// preset with a status (STATUS_NOT_SUPPORTED: what a request nobody answers completes with), sent
// to the top of a device's stack and waited for.
#include "pnp_internal.h"

namespace ntemu::detail {

StackAnswer SendToStack(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor, const std::function<void(IO_STACK_LOCATION&)>& fill,
                        NTSTATUS preset) {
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
  {
    ContextScope context(SystemProcessObject(), KernelMode);
    IoCallDriver(top, irp);
  }
  ObDereferenceObject(top);
  std::unique_lock<std::mutex> guard(waiter->lock);
  waiter->done.wait(guard, [&] { return waiter->finished; });
  return waiter->answer;
}

}  // namespace ntemu::detail
