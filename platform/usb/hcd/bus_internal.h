// Inside the bus: the state behind the driver's device objects. One mutex (`lock`) guards all of
// it; it is never held while a request is completed, so completion routines may submit again.
#pragma once

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ntemu/pnp.h"
#include "usb_bus.h"
#include "usb_capture.h"
#include "usbdlib.h"
#include "usbioctl.h"

namespace ruvo::usb {

struct AttachedDevice;
struct Pipe;

// One isochronous request while the bus owns it.
struct IsoRequest {
  PIRP irp = nullptr;
  PURB urb = nullptr;
  Pipe* pipe = nullptr;
  uint64_t firstFrame = 0;  // microframe of packet 0
  uint32_t next = 0;        // first packet not yet exchanged
  uint64_t captureId = 0;
};

struct Pipe {
  AttachedDevice* device = nullptr;
  uint8_t endpoint = 0;
  uint16_t maxPacket = 0;
  uint8_t interval = 0;  // bInterval as in the descriptor
  uint32_t spacing = 1;  // microframes between packets
  USBD_PIPE_TYPE type = UsbdPipeTypeControl;
  std::deque<std::unique_ptr<IsoRequest>> queue;
  bool streaming = false;  // ASAP requests continue at nextFrame
  uint64_t nextFrame = 0;
};

struct Interface {
  uint8_t number = 0;
  uint8_t alternate = 0;
  std::vector<std::unique_ptr<Pipe>> pipes;
};

// Device extension of every device object of the driver.
enum class DeviceKind : ULONG { RootHub = 0x48627552, Pdo = 0x6F645052 };
struct BusDeviceExtension {
  DeviceKind kind;
  UsbBus::Impl* bus;
  AttachedDevice* device;  // PDOs only
};

struct AttachedDevice {
  PDEVICE_OBJECT pdo = nullptr;
  std::unique_ptr<UsbFunction> model;
  uint32_t port = 0;
  uint8_t address = 0;
  bool present = true;  // false after Detach
  bool started = false;
  bool removed = false;    // REMOVE_DEVICE seen
  bool suspended = false;  // port suspended: the PDO is in D1 to D3
  std::vector<uint8_t> deviceDescriptor;
  std::vector<uint8_t> configDescriptor;
  std::u16string product;
  std::u16string serial;
  uint8_t configValue = 0;  // 0: unconfigured
  int configToken = 0;      // its address is the configuration handle
  std::map<uint8_t, std::unique_ptr<Interface>> interfaces;
  std::map<uint8_t, EndpointCounters> endpointCounters;  // by endpoint address, outlive the pipes
};

struct Completion {
  PIRP irp;
};

struct UsbBus::Impl {
  ntemu::Kernel* kernel = nullptr;
  PDRIVER_OBJECT driver = nullptr;
  PDEVICE_OBJECT rootHub = nullptr;
  std::u16string rootInstance;  // the host controller's instance path when PnP manages it

  // The microframe schedule on the machine clock.
  void StartSchedule();
  void RemoveRootHub(PDEVICE_OBJECT lower);
  void StopSchedule();

  mutable std::mutex lock;
  std::vector<std::unique_ptr<AttachedDevice>> devices;
  uint32_t nextPort = 1;
  // Device addresses 1 to 127, as a hub hands them out: taken at enumeration, free again when the
  // device is unplugged.
  static constexpr uint8_t kMaxAddress = 127;
  std::array<bool, kMaxAddress + 1> addressInUse{};
  uint64_t lastProcessed = 0;  // microframes processed: frames [0, lastProcessed) are done
  UsbBus::Pacing pacing = UsbBus::Pacing::EveryMicroframe;
  uint64_t nextCaptureId = 1;
  BusCounters counters;
  ControlFault controlFault;
  PacketFault packetFault;
  uint64_t holdUntil = 0;  // late clock: completions held until this microframe
  std::vector<Completion> held;

  std::mutex captureLock;
  std::unique_ptr<UsbCapture> capture;

  // The clock's callbacks reach the bus through this gate, which they share: a callback that
  // a real-time clock started just before the bus went away finds it closed.
  struct TickGate {
    std::mutex lock;  // held while a wake-up runs
    Impl* bus = nullptr;
  };
  std::shared_ptr<TickGate> gate = std::make_shared<TickGate>();

  // The one wake-up armed on the clock. `wakeLock` guards it and is never held while the bus
  // calls out (completions, the clock's callbacks), so any thread may ask for an earlier wake-up.
  std::mutex wakeLock;
  ntemu::MachineClock::TimerId wakeTimer = 0;
  uint64_t wakeAt = 0;               // the boundary (microframe index) it is armed for; 0: none
  bool waking = false;               // a wake-up runs and arms the next one itself
  uint64_t wakeWanted = UINT64_MAX;  // the earliest boundary asked for while it ran
  bool wakeStopped = false;          // the schedule is stopped: nothing is armed again

  // --- wake-ups (schedule_wakeups.cpp) ---
  void Wake();
  void ArmWake(uint64_t boundary);  // with `wakeLock` held
  // A request that finishes at `boundary` was queued: the next wake-up comes no later.
  void WakeBy(uint64_t boundary);
  // The boundary the schedule next has something to hand back at; with `lock` held.
  uint64_t NextWake() const;

  // --- schedule (iso_schedule.cpp) ---
  // A wake-up in the clock's context at machine time `nowNs`: runs the microframes up to it and
  // completes the requests whose last microframe has passed.
  void Tick(uint64_t nowNs);
  // Runs the microframes from `lastProcessed` up to `end`: each device's clock moves to the end
  // of the microframe, each pipe exchanges its packets in it. Stops after a microframe in which a
  // request's last packet ran: its completion, at that boundary, may change what comes next.
  // With `lock` held.
  void RunMicroframes(uint64_t end);
  // One pipe's packets in `frame`; true when a request's last packet ran in it.
  bool ExchangeMicroframe(Pipe& pipe, uint64_t frame);
  // Takes the requests whose last microframe lies before `end` off their queues, with their
  // completion values set. With `lock` held.
  void TakeFinished(uint64_t end, std::vector<Completion>& done);
  // What the wire carried up to now, before a request from outside the clock's context acts on
  // the device or the schedule (between wake-ups the microframes run later, together). It stops
  // short of handing anything back: completions stay with the clock's context. With `lock` held.
  void CatchUp();
  NTSTATUS SubmitIso(AttachedDevice& device, PIRP irp, PURB urb);
  void CancelIso(PIRP irp);
  // Takes every request of `pipes` (or of the whole device) out of the schedule, ending them
  // with `usbd` / `nt`; the caller completes them after dropping the lock.
  void EndRequests(Pipe& pipe, USBD_STATUS usbd, NTSTATUS nt, USBD_STATUS packetStatus, std::vector<Completion>& out);
  void EndDeviceRequests(AttachedDevice& device, USBD_STATUS usbd, NTSTATUS nt, USBD_STATUS packetStatus,
                         std::vector<Completion>& out);
  uint64_t FirstFreeFrame() const;
  static EndpointCounters& CountersOf(const Pipe& pipe);

  // --- URBs (urb_dispatch.cpp) ---
  NTSTATUS DispatchInternal(AttachedDevice& device, PIRP irp);
  NTSTATUS ExecuteUrb(AttachedDevice& device, PURB urb, std::vector<Completion>& ended);
  USBD_STATUS ControlTransfer(AttachedDevice& device, const device::SetupPacket& setup, PVOID buffer, ULONG* length);
  USBD_STATUS SelectConfiguration(AttachedDevice& device, PURB urb, std::vector<Completion>& ended);
  USBD_STATUS SelectInterface(AttachedDevice& device, PURB urb, std::vector<Completion>& ended);
  USBD_STATUS FillInterface(AttachedDevice& device, PUSBD_INTERFACE_INFORMATION info, ULONG room, bool setInterface);
  Pipe* FindPipe(AttachedDevice& device, USBD_PIPE_HANDLE handle);
  void ClearInterfaces(AttachedDevice& device, std::vector<Completion>& ended);

  // --- PnP and power (pdo_pnp.cpp) ---
  NTSTATUS PdoPnp(AttachedDevice& device, PIRP irp);
  NTSTATUS HubPnp(PIRP irp);
  NTSTATUS Power(PDEVICE_OBJECT deviceObject, PIRP irp);
  void SetPortPower(AttachedDevice& device, DEVICE_POWER_STATE state);
  void InvalidateBusRelations();

  // --- capture (bus_capture.cpp) ---
  void CaptureControl(uint64_t id, char type, uint8_t address, const device::SetupPacket& setup,
                      std::span<const uint8_t> data, USBD_STATUS status);
  void CaptureIso(const IsoRequest& request, char type);

  // --- attach, detach, helpers (usb_bus.cpp) ---
  AttachedDevice* FindDevice(PDEVICE_OBJECT pdo);
  uint8_t TakeAddress();  // lowest free address, 0 when none is; with `lock` held
  void FreeAddress(uint8_t address);
  void DeleteDevice(AttachedDevice& device);
  static void CompleteAll(std::vector<Completion>& completions);
  uint64_t NowNs() const;
};

NTSTATUS NtStatusFromUsbd(USBD_STATUS status);
int32_t ErrnoFromUsbd(USBD_STATUS status);
PVOID UrbBuffer(PVOID buffer, PMDL mdl);

// The usb trace channel (urb_trace.cpp): whether the function names a pipe, and the lines for a
// URB received (endpoint -1: none to name) and one about to be completed.
bool UrbNamesPipe(USHORT function);
void TraceUrbReceived(PIRP irp, PURB urb, int endpoint);
void TraceUrbCompleted(PIRP irp);

}  // namespace ruvo::usb
