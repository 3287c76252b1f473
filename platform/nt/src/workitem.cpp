// Work items: IoAllocateWorkItem, IoQueueWorkItem, IoFreeWorkItem. A queued routine runs once, at
// PASSIVE_LEVEL in the system process, on the system worker thread (one thread serves every queue
// type, in order). A work item is pool of the driver that allocated it (tag 'IoWk'), so the unload
// check finds one left behind; queueing references its device object until the routine has
// returned, and an unload waits for the driver's queued routines first.
#include "pnp_internal.h"

struct _IO_WORKITEM {
  PDEVICE_OBJECT device;
  std::atomic<bool> queued;
};

namespace ntemu::detail {
namespace {

constexpr ULONG kWorkItemTag = RUVO_POOL_TAG('I', 'o', 'W', 'k');

std::mutex g_workLock;
std::condition_variable g_workChanged;
std::map<PDRIVER_OBJECT, int> g_workOutstanding;  // queued or running, per driver

WorkQueue& SystemWorker() {
  static WorkQueue queue("system worker");
  return queue;
}

void NoteWorkItem(PDRIVER_OBJECT driver, int delta) {
  {
    std::lock_guard<std::mutex> guard(g_workLock);
    if ((g_workOutstanding[driver] += delta) == 0)
      g_workOutstanding.erase(driver);
  }
  g_workChanged.notify_all();
}

void RunWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, PVOID context) {
  PDEVICE_OBJECT device = item->device;
  PDRIVER_OBJECT driver = device->DriverObject;
  // The routine may queue the item again, or free it: it is not queued any more from here on.
  item->queued.store(false);
  {
    DriverScope scope(driver);
    ContextScope process(SystemProcessObject(), KernelMode);
    routine(device, context);
    if (Thread().irql != PASSIVE_LEVEL)
      VerifierFail("work item routine returned above PASSIVE_LEVEL", "device " + AddressText(device));
  }
  ObDereferenceObject(device);
  NoteWorkItem(driver, -1);
}

}  // namespace

void WaitForWorkItemsOf(PDRIVER_OBJECT driver) {
  std::unique_lock<std::mutex> guard(g_workLock);
  g_workChanged.wait(guard, [driver] { return g_workOutstanding.count(driver) == 0; });
}

}  // namespace ntemu::detail

using namespace ntemu::detail;

extern "C" {

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
  auto* item =
      static_cast<PIO_WORKITEM>(AllocateDriverPool(RUVO_CALLING_DRIVER(), false, sizeof(_IO_WORKITEM), kWorkItemTag));
  if (item == nullptr)
    return nullptr;
  item->device = DeviceObject;
  new (&item->queued) std::atomic<bool>(false);
  return item;
}

VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context) {
  if (Thread().irql > DISPATCH_LEVEL)
    VerifierFail("IoQueueWorkItem above DISPATCH_LEVEL", "work item " + AddressText(IoWorkItem));
  if (QueueType < CriticalWorkQueue || QueueType >= MaximumWorkQueue) {
    VerifierFail("IoQueueWorkItem with an unknown queue type", std::to_string(static_cast<int>(QueueType)));
  }
  if (IoWorkItem->queued.exchange(true))
    VerifierFail("work item queued while already queued", "work item " + AddressText(IoWorkItem));
  ObReferenceObject(IoWorkItem->device);
  NoteWorkItem(IoWorkItem->device->DriverObject, +1);
  SystemWorker().Post([IoWorkItem, WorkerRoutine, Context] { RunWorkItem(IoWorkItem, WorkerRoutine, Context); });
}

VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
  if (IoWorkItem->queued.load())
    VerifierFail("work item freed while queued", "work item " + AddressText(IoWorkItem));
  ExFreePoolWithTag(IoWorkItem, kWorkItemTag);
}

}  // extern "C"
