// The PnP manager's front: its life with the kernel, IoInvalidateDeviceRelations, and the host
// calls that plug, unplug, remove, stop, sleep and resume, each run on the PnP worker.
#include "pnp_internal.h"

namespace ntemu::detail {
namespace {

// The threads start with the first use of PnP or power, so a kernel that never uses them runs
// no threads of its own (and can be forked, as death tests do).
std::mutex g_queuesLock;
bool g_booted = false;
std::unique_ptr<WorkQueue> g_pnpQueue;
std::unique_ptr<WorkQueue> g_powerQueue;

WorkQueue& Lazy(std::unique_ptr<WorkQueue>& queue, const char* name) {
  std::lock_guard<std::mutex> guard(g_queuesLock);
  if (!g_booted)
    VerifierFail("Plug and Play used without a running kernel", name);
  if (!queue)
    queue = std::make_unique<WorkQueue>(name);
  return *queue;
}

WorkQueue& Queue() { return Lazy(g_pnpQueue, "pnp"); }

template <typename F>
auto OnWorker(F&& work) {
  decltype(work()) result{};
  Queue().RunAndWait([&] { result = work(); });
  return result;
}

void EnumerateLater(PDEVICE_OBJECT pdo) {
  ObReferenceObject(pdo);
  Queue().Post([pdo] {
    DeviceNode* node = NodeOfPdo(pdo);
    if (node != nullptr)
      EnumerateDevice(*node);
    ObDereferenceObject(pdo);
  });
}

}  // namespace

WorkQueue& PnpQueue() { return Queue(); }
WorkQueue& PowerQueue() { return Lazy(g_powerQueue, "power"); }

void PnpBoot() {
  {
    std::lock_guard<std::mutex> guard(g_queuesLock);
    g_booted = true;
  }
  CreateRootNode();
  ResetPowerState();
}

void PnpShutdown() {
  WorkQueue* pnpQueue = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_queuesLock);
    pnpQueue = g_pnpQueue.get();
  }
  if (pnpQueue != nullptr) {
    WorkQueue::WaitAllIdle();
    pnpQueue->RunAndWait([] {
      PnpLog("PNP: kernel shutting down, removing every device");
      RemoveEverything();
    });
    WorkQueue::WaitAllIdle();
  }
  std::unique_ptr<WorkQueue> pnp;
  std::unique_ptr<WorkQueue> power;
  {
    std::lock_guard<std::mutex> guard(g_queuesLock);
    g_booted = false;
    pnp = std::move(g_pnpQueue);
    power = std::move(g_powerQueue);
  }
  power.reset();
  pnp.reset();
}

void PnpFinalize() {
  ForgetRootNode();
  DestroyRootBus();
}

}  // namespace ntemu::detail

using namespace ntemu::detail;

extern "C" VOID IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type) {
  if (Thread().irql > DISPATCH_LEVEL)
    VerifierFail("IoInvalidateDeviceRelations above DISPATCH_LEVEL", AddressText(DeviceObject));
  if (Type != BusRelations)
    return;  // other relations are asked for when they are needed
  // Asked for a device PnP does not (or no longer) know, e.g. by a bus tearing down: nothing to do.
  if (NodeOfPdo(DeviceObject) == nullptr) {
    PnpLog("PNP: bus relations invalidated on device %p, which is no PnP device (ignored)",
           static_cast<void*>(DeviceObject));
    return;
  }
  EnumerateLater(DeviceObject);
}

namespace ntemu::pnp {

const char* DeviceStateName(DeviceState state) {
  switch (state) {
    case DeviceState::Initialized:
      return "initialized";
    case DeviceState::NoDriver:
      return "no driver";
    case DeviceState::DriverFailed:
      return "driver failed";
    case DeviceState::Started:
      return "started";
    case DeviceState::StartFailed:
      return "start failed";
    case DeviceState::Stopped:
      return "stopped";
    case DeviceState::SurpriseRemoved:
      return "surprise removed";
    case DeviceState::Removed:
      return "removed";
    case DeviceState::Deleted:
      return "deleted";
  }
  return "?";
}

std::u16string PlugRootDevice(const std::u16string& hardwareId, const std::u16string& instanceId) {
  PnpLog("PNP: plug %s\\%s into the root bus", Narrow(hardwareId).c_str(), Narrow(instanceId).c_str());
  Queue().RunAndWait([&] { AddRootEnumeratedDevice(hardwareId, instanceId); });
  EnumerateLater(RootNode()->pdo);
  return hardwareId + u"\\" + instanceId;
}

void UnplugRootDevice(const std::u16string& instancePath) {
  PnpLog("PNP: unplug %s from the root bus", Narrow(instancePath).c_str());
  if (MarkRootDeviceMissing(instancePath))
    EnumerateLater(RootNode()->pdo);
}

void InvalidateRelations(PDEVICE_OBJECT pdo) { IoInvalidateDeviceRelations(pdo, BusRelations); }

std::vector<DeviceInfo> Devices() {
  return OnWorker([] {
    std::vector<DeviceInfo> list;
    for (DeviceNode* node : SubtreePreorder(*RootNode())) {
      list.push_back(DeviceInfo{node->instancePath, node->parent != nullptr ? node->parent->instancePath : u"",
                                node->state, node->service, node->pdo, node->deviceName});
    }
    return list;
  });
}

bool FindDevice(const std::u16string& instancePath, DeviceInfo* info) {
  for (const auto& device : Devices()) {
    if (Upcase(device.instancePath) == Upcase(instancePath)) {
      *info = device;
      return true;
    }
  }
  return false;
}

NTSTATUS QueryRemoveDevice(const std::u16string& instancePath) {
  return OnWorker([&]() -> NTSTATUS {
    DeviceNode* node = NodeByInstance(instancePath);
    if (node == nullptr || node == RootNode())
      return STATUS_NO_SUCH_DEVICE;
    return QueryRemoveSubtree(*node);
  });
}

NTSTATUS StopAndRestartDevice(const std::u16string& instancePath) {
  return OnWorker([&]() -> NTSTATUS {
    DeviceNode* node = NodeByInstance(instancePath);
    if (node == nullptr || node == RootNode())
      return STATUS_NO_SUCH_DEVICE;
    return StopAndRestart(*node);
  });
}

NTSTATUS Sleep(SYSTEM_POWER_STATE state) {
  if (state != PowerSystemSleeping1 && state != PowerSystemSleeping2 && state != PowerSystemSleeping3 &&
      state != PowerSystemHibernate) {
    return STATUS_INVALID_PARAMETER;
  }
  return OnWorker([state] { return SystemSleep(state); });
}

NTSTATUS Resume() {
  return OnWorker([] { return SystemResume(); });
}

void WaitUntilSettled() { WorkQueue::WaitAllIdle(); }

}  // namespace ntemu::pnp
