// Shared state of the Plug and Play manager, the power manager and the driver loader.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "ntemu/pnp.h"

namespace ntemu::detail {

// One thread that runs posted work in order; PnP and power requests that must run at
// PASSIVE_LEVEL in the system process go through one.
class WorkQueue {
 public:
  explicit WorkQueue(std::string name);
  ~WorkQueue();  // drains what is queued, then ends the thread
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  void Post(std::function<void()> work);
  // Posts and waits until that work has run (runs it at once when called on the worker).
  void RunAndWait(const std::function<void()>& work);
  // Waits until nothing is queued or running.
  void WaitIdle();
  bool OnWorker() const;
  // Waits until no work queue of the kernel has anything queued or running (work that posts more
  // work, on any queue, keeps the count up).
  static void WaitAllIdle();

 private:
  void Loop();
  std::string name_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// The PnP manager's record of one device (Windows' device node), reachable from its physical
// device object through DEVOBJ_EXTENSION.DeviceNode.
struct DeviceNode {
  PDEVICE_OBJECT pdo = nullptr;  // referenced by the manager until the node is deleted
  DeviceNode* parent = nullptr;
  std::vector<DeviceNode*> children;
  std::u16string deviceId, instanceId, instancePath, deviceName;
  std::vector<std::u16string> hardwareIds;
  DEVICE_CAPABILITIES capabilities{};
  std::u16string service;
  std::atomic<pnp::DeviceState> state{pnp::DeviceState::Initialized};  // also read by opens
  bool missing = false;                 // gone from its bus; REMOVE follows once no file is open on it
  std::atomic<bool> removeSent{false};  // its bus driver may delete the object from then on
};

// The node of a physical device object (null for other device objects); read from any thread.
inline DeviceNode* NodeOfPdo(PDEVICE_OBJECT pdo) {
  return static_cast<DeviceNode*>(__atomic_load_n(&pdo->DeviceObjectExtension->DeviceNode, __ATOMIC_ACQUIRE));
}
inline void SetNodeOfPdo(PDEVICE_OBJECT pdo, DeviceNode* node) {
  __atomic_store_n(&pdo->DeviceObjectExtension->DeviceNode, static_cast<PVOID>(node), __ATOMIC_RELEASE);
}

// Lines of the kernel debug log, "PNP: ..." and "POWER: ...".
void PnpLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Narrow(const std::u16string& text);

// The manager's two threads: PnP work (enumeration, start, removal, sleep) and power requests
// that drivers asked for above PASSIVE_LEVEL.
WorkQueue& PnpQueue();
WorkQueue& PowerQueue();

// Sends a PnP or power request that the manager itself originates to the top of pdo's stack,
// preset to `preset`, and waits for its completion (the stack may pend it).
struct StackAnswer {
  NTSTATUS status;
  ULONG_PTR information;
};
StackAnswer SendToStack(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor,
                        const std::function<void(IO_STACK_LOCATION&)>& fill, NTSTATUS preset = STATUS_NOT_SUPPORTED);
const char* PnpMinorName(UCHAR minor);

// Boot and shutdown hooks of the kernel. PnpShutdown removes every device (drivers then finish
// their requests before the kernel looks for requests still in flight); PnpFinalize, after that
// check, takes down the root bus.
void PnpBoot();
void PnpShutdown();
void PnpFinalize();

// Root bus (pnp_root.cpp): the manager's own driver with the root device and the
// root-enumerated devices.
PDEVICE_OBJECT CreateRootBus();
void DestroyRootBus();
PDEVICE_OBJECT AddRootEnumeratedDevice(const std::u16string& hardwareId, const std::u16string& instanceId);
bool MarkRootDeviceMissing(const std::u16string& instancePath);

// Tree (pnp_tree.cpp), worker thread only.
DeviceNode* RootNode();
// The instance path of the device a device object stands for (its stack's physical device object),
// for log lines.
std::string DeviceText(PDEVICE_OBJECT device);
DeviceNode* NodeByInstance(const std::u16string& instancePath);
void EnumerateDevice(DeviceNode& node);
NTSTATUS QueryRemoveSubtree(DeviceNode& node);
NTSTATUS StopAndRestart(DeviceNode& node);
void FinishMissingRemovals();
void CreateRootNode();
void RemoveEverything();
void ForgetRootNode();
std::vector<DeviceNode*> SubtreePostorder(DeviceNode& node);
std::vector<DeviceNode*> SubtreePreorder(DeviceNode& node);

// Driver loader (driver_loader.cpp), worker thread only.
struct Binding {
  std::u16string service;
  std::string classGuid;  // "{...}"
};
bool FindBinding(const std::vector<std::u16string>& hardwareIds, Binding* binding);
PDRIVER_OBJECT LoadServiceDriver(const std::u16string& service);
void UnloadUnusedDrivers();
void UnloadAllDrivers();

// Power (power.cpp), worker thread only.
NTSTATUS SystemSleep(SYSTEM_POWER_STATE state);
NTSTATUS SystemResume();
void ResetPowerState();

// File objects opened on PnP devices: a device gone from its bus gets its REMOVE only after the
// last one is closed, and a query-remove is vetoed while one is open.
void NoteFileOpened(PFILE_OBJECT file);
void NoteFileClosed(PFILE_OBJECT file);

// Opens of a device whose stack PnP has not started (or has removed) fail, as Windows holds
// creates back until START has succeeded; devices outside PnP are always openable.
NTSTATUS CheckDeviceOpenable(PDEVICE_OBJECT device);

// Object namespace: the name of a named device ("" when it has none).
std::u16string DeviceNameOf(PDEVICE_OBJECT device);

// Device interfaces: while a device's START runs, interfaces enabled on it are only marked; their
// links and arrival notices follow when START has succeeded (and are dropped when it failed).
void HoldInterfaceArrivals(PDEVICE_OBJECT pdo);
void ReleaseInterfaceArrivals(PDEVICE_OBJECT pdo, bool started);

}  // namespace ntemu::detail
