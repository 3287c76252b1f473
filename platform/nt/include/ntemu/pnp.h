// Host side of the Plug and Play manager, the power manager and the driver loader (not a Windows
// interface). A test or the machine installs driver packages, plugs devices into the root bus,
// asks for removals, stops, sleep and resume, and waits until the device tree has settled.
//
// Everything the PnP manager does to drivers runs at PASSIVE_LEVEL on its own worker thread, in
// the order Windows uses; the calls here queue work there and (except Plug, Unplug and
// InvalidateRelations) wait for its outcome. Do not call them from driver code.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "wdm.h"

namespace ntemu::pnp {

// What installing a driver package leaves behind: a service that names the module, and the
// hardware IDs it claims, with the setup class its devices belong to.
struct DriverPackage {
  std::u16string service;  // e.g. u"RuvoKelMDRV"
  std::string module;      // module file in the driver folder ("x.so", "x" or "libx.so" are tried)
  std::vector<std::u16string> hardwareIds;
  GUID classGuid{};
};

// Folder the driver loader opens modules from. Until set, the environment variable
// RUVO_DRIVER_PATH is used, then the current directory.
void SetDriverFolder(const std::string& folder);
NTSTATUS InstallDriverPackage(const DriverPackage& package);
// Undoes InstallDriverPackage: the service key (with what the driver stored below it) and those
// of the package's hardware-ID bindings that still name its service. Device instances keep their
// Enum and driver keys, as on Windows. A loaded driver stays loaded until its devices go.
NTSTATUS UninstallDriverPackage(const DriverPackage& package);
// A filter driver: its service only, bound to no hardware ID. A device whose Enum key lists the
// service in its REG_MULTI_SZ value "UpperFilters" gets it loaded and added above its function
// driver, in the order listed (AddDevice of the function driver, then of each filter); a filter
// that fails to load or to add its device fails the device's stack.
NTSTATUS InstallFilterDriver(const std::u16string& service, const std::string& module);
// A driver linked into the program itself (the machine's own bus drivers): a package whose module
// is `module` is entered through `entry` instead of a module file. A null entry forgets it.
void RegisterBuiltinDriver(const std::string& module, PDRIVER_INITIALIZE entry);

// Plugs a device into the root bus (a root-enumerated device whose device ID and only hardware
// ID is `hardwareId`, e.g. u"ROOT\\RUVOTESTBUS") and has the root bus enumerated; answers the new
// device's instance path (hardware ID + "\" + instance ID).
std::u16string PlugRootDevice(const std::u16string& hardwareId, const std::u16string& instanceId = u"0000");
// The device disappears from the root bus: surprise removal of its subtree, then removal.
void UnplugRootDevice(const std::u16string& instancePath);

enum class DeviceState {
  Initialized,   // IDs read, no driver yet
  NoDriver,      // no binding for its hardware IDs
  DriverFailed,  // module, DriverEntry or AddDevice failed
  Started,
  StartFailed,
  Stopped,          // between STOP and the restart of a rebalance
  SurpriseRemoved,  // gone from its bus, REMOVE not yet sent
  Removed,          // removed; still reported by its bus (after a query-remove)
  Deleted,          // gone for good
};
const char* DeviceStateName(DeviceState state);

struct DeviceInfo {
  std::u16string instancePath;
  std::u16string parentInstancePath;  // empty for the root device
  DeviceState state;
  std::u16string service;     // bound driver, empty without one
  PDEVICE_OBJECT pdo;         // valid while the device is not Deleted
  std::u16string deviceName;  // the physical device object's name, \DEVICE\...
};

// Every device node the manager knows, parents before children, the root first.
std::vector<DeviceInfo> Devices();
bool FindDevice(const std::u16string& instancePath, DeviceInfo* info);

// QUERY_REMOVE to the device's subtree (children first) and then REMOVE, or CANCEL_REMOVE to
// every stack asked when one refuses; answers the refusing status or STATUS_SUCCESS.
NTSTATUS QueryRemoveDevice(const std::u16string& instancePath);
// Resource rebalance: QUERY_STOP, then STOP and a new START; CANCEL_STOP when refused.
NTSTATUS StopAndRestartDevice(const std::u16string& instancePath);
// A bus driver's IoInvalidateDeviceRelations, from the host (for example after the emulated
// hardware behind a bus changed).
void InvalidateRelations(PDEVICE_OBJECT pdo);

// System sleep (PowerSystemSleeping3 or PowerSystemHibernate): QUERY_POWER to every started
// stack, leaves first, then SET_POWER in the same order, each stack's request waited for. A
// refused query sends SET_POWER(working) to the stacks already asked and answers the refusal.
NTSTATUS Sleep(SYSTEM_POWER_STATE state = PowerSystemSleeping3);
// SET_POWER(working) to every started stack, parents first.
NTSTATUS Resume();

// What user-mode programs hear of system sleep (the Win32 stand-in broadcasts it to their
// windows): Suspending before the stacks are asked, Resumed once they work again, or SleepFailed
// when a stack refused the sleep. Listeners run on the power worker, without the manager's locks;
// they must not call Sleep or Resume. Cleared when the kernel boots.
enum class SystemPowerEvent { Suspending, Resumed, SleepFailed };
using SystemPowerListener = std::function<void(SystemPowerEvent)>;
uint64_t SubscribeSystemPower(SystemPowerListener listener);
void UnsubscribeSystemPower(uint64_t subscription);

// Waits until the worker has nothing queued or running (enumerations that drivers asked for
// with IoInvalidateDeviceRelations included).
void WaitUntilSettled();

// An exported symbol of a loaded driver module (test hooks), or null.
void* DriverModuleSymbol(const std::u16string& service, const char* symbol);
// True while the driver of that service is loaded.
bool DriverLoaded(const std::u16string& service);

}  // namespace ntemu::pnp
