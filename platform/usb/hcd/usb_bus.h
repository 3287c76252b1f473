// The stand-in USB host controller with its root hub: a bus driver ("RuvoUsbHub") on the stand-in
// kernel. Attaching a device model creates its physical device object (USB hardware IDs from the
// model's device descriptor); the PDO executes URBs against the model: control requests at once,
// isochronous requests on the machine clock's 125 us microframes, completed at DISPATCH_LEVEL from
// the clock's context. Detaching is a surprise removal.
//
// Host side (this header): create the bus on a booted kernel, attach and detach models, record a
// usbmon capture, inject faults, read counters. Kernel side: drivers reach the bus only through
// IRPs sent to the PDO (IRP_MJ_INTERNAL_DEVICE_CONTROL, IRP_MJ_PNP, IRP_MJ_POWER).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "ntemu/kernel.h"
#include "usb.h"
#include "usb_types.h"
#include "wdm.h"

namespace ruvo::usb {

// What the bus needs of a device: the four calls of the emulated interface.
class UsbFunction {
 public:
  virtual ~UsbFunction() = default;
  virtual device::ControlResult Control(const device::SetupPacket& setup, std::span<uint8_t> data) = 0;
  virtual device::IsoResult DeliverOut(uint8_t endpoint, std::span<const uint8_t> packet) = 0;
  virtual device::IsoResult ProduceIn(uint8_t endpoint, std::span<uint8_t> buffer) = 0;
  virtual void Advance(uint64_t nowNs) = 0;
};

// Wraps any model with the same four calls (ruvo::device::RuvoDevice among them); the model
// must outlive its attachment.
template <typename Model>
class UsbFunctionAdapter final : public UsbFunction {
 public:
  explicit UsbFunctionAdapter(Model& model) : model_(model) {}
  device::ControlResult Control(const device::SetupPacket& setup, std::span<uint8_t> data) override {
    return model_.Control(setup, data);
  }
  device::IsoResult DeliverOut(uint8_t endpoint, std::span<const uint8_t> packet) override {
    return model_.DeliverOut(endpoint, packet);
  }
  device::IsoResult ProduceIn(uint8_t endpoint, std::span<uint8_t> buffer) override {
    return model_.ProduceIn(endpoint, buffer);
  }
  void Advance(uint64_t nowNs) override { model_.Advance(nowNs); }

 private:
  Model& model_;
};

struct BusCounters {
  uint64_t microframes = 0;      // microframes the schedule has run
  uint64_t wakeups = 0;          // times the schedule woke on the clock (see Pacing)
  uint64_t controlRequests = 0;  // control transfers sent to a device
  uint64_t controlFailures = 0;  // of those, stalled or failed
  uint64_t isoSubmitted = 0;     // isochronous requests accepted
  uint64_t isoCompleted = 0;     // completed after their last microframe
  uint64_t isoCancelled = 0;
  uint64_t isoFailed = 0;     // rejected at submission or failed by a detach
  uint64_t isoPackets = 0;    // packets exchanged with a device
  uint64_t packetErrors = 0;  // packets completed with an error status
  uint64_t latePackets = 0;   // packets whose microframe had passed when submitted
  uint64_t relationsInvalidated = 0;
  uint64_t refusedSuspended = 0;  // requests failed because the device's port was suspended
  uint64_t isoOutstanding = 0;    // accepted and not handed back yet (queued, or held by a late clock)
};

// One endpoint of an attached device, counted since it was attached: kept across interface and
// configuration selections, so a pipe chosen again continues the same counts.
struct EndpointCounters {
  uint64_t requests = 0;            // isochronous requests accepted
  uint64_t completed = 0;           // handed back after their last microframe
  uint64_t endedEarly = 0;          // handed back before it: cancelled, or failed by a detach
  uint64_t packets = 0;             // packets whose microframe ran (errors included)
  uint64_t bytes = 0;               // bytes they carried: sent (OUT) or produced by the device (IN)
  uint32_t lastRequestPackets = 0;  // packets of the most recent request accepted
  uint64_t Outstanding() const { return requests - completed - endedEarly; }
};

// Fault hooks. A control fault answers the USBD status the request fails with (STALL_PID for a
// stall) or nothing to let it reach the device. A packet fault answers the status of one packet
// of `endpoint` in `microframe`, or nothing for a normal exchange.
using ControlFault = std::function<std::optional<USBD_STATUS>(const device::SetupPacket&)>;
using PacketFault = std::function<std::optional<USBD_STATUS>(uint8_t endpoint, uint64_t microframe)>;

class UsbBus {
 public:
  static constexpr uint64_t kMicroframeNs = 125'000;

  // Loads the bus driver on the running kernel and starts the microframe schedule on its clock.
  // Null (and *status) when the driver cannot load. One bus per kernel.
  static std::unique_ptr<UsbBus> Create(ntemu::Kernel& kernel, NTSTATUS* status = nullptr);
  // The same bus as the machine has it: the host controller is a root-enumerated device
  // (ROOT\RUVOUSBHUB) whose driver the Plug and Play manager loads by binding and adds on top of
  // it; devices attached later are enumerated, bound and started by the PnP manager. The
  // destructor unplugs the host controller, so PnP removes the whole USB subtree first.
  static std::unique_ptr<UsbBus> CreateOnRootBus(ntemu::Kernel& kernel, NTSTATUS* status = nullptr);
  static constexpr const char16_t* kHostControllerId = u"ROOT\\RUVOUSBHUB";
  // Fails what is still outstanding, deletes the remaining device objects and unloads the
  // driver (the verifier then checks its pool). Function drivers must be gone by then.
  ~UsbBus();
  UsbBus(const UsbBus&) = delete;
  UsbBus& operator=(const UsbBus&) = delete;

  PDRIVER_OBJECT Driver() const;
  // The root hub's device object: it answers QUERY_DEVICE_RELATIONS(BusRelations).
  PDEVICE_OBJECT RootHub() const;

  // Plugs a model into the next free port (PASSIVE_LEVEL): address, descriptors, a new PDO,
  // bus relations invalidated. Null when the model does not enumerate. The bus calls the model
  // until it is detached; after Detach the model may go.
  template <typename Model>
  PDEVICE_OBJECT Attach(Model& model) {
    return AttachFunction(std::make_unique<UsbFunctionAdapter<Model>>(model));
  }
  PDEVICE_OBJECT AttachFunction(std::unique_ptr<UsbFunction> function);
  // Unplugs: outstanding requests fail with STATUS_DEVICE_NOT_CONNECTED / USBD_STATUS_DEVICE_GONE,
  // later ones too; the PDO leaves the bus relations and is deleted at its REMOVE_DEVICE.
  void Detach(PDEVICE_OBJECT pdo);

  // Records every request from now on as a usbmon pcap file.
  bool StartCapture(const std::filesystem::path& file, std::string* error);
  void StopCapture();

  void SetControlFault(ControlFault fault);
  void SetPacketFault(PacketFault fault);
  // A late clock: for the next `microframes` microframes the schedule keeps moving data but
  // holds back every completion, then delivers them together, as a starved completion DPC would.
  void InjectLateClock(uint32_t microframes);

  // How often the schedule wakes on the machine clock; what happens at which machine time is the
  // same either way. EveryMicroframe: at every microframe boundary, so the device's clock is
  // always current (the default on a manual clock). AtCompletions: only at the boundaries where
  // a request completes, at least every kIdleWakeMicroframes; the microframes in between run
  // together at the next wake-up, or first when a control transfer, cancel, power change or
  // detach from outside the clock's context needs them, as a host controller runs its schedule
  // by itself and interrupts only for completions (the default in real time).
  enum class Pacing { EveryMicroframe, AtCompletions };
  static constexpr uint64_t kIdleWakeMicroframes = 64;
  void SetPacing(Pacing pacing);

  BusCounters Counters() const;
  // The counters of one endpoint (address with its direction bit, e.g. 0x82) of an attached
  // device; zeros for an unknown device or an endpoint that never carried a request.
  EndpointCounters Endpoint(PDEVICE_OBJECT pdo, uint8_t endpoint) const;
  // The microframe the schedule runs next (machine time / 125 us, rounded up).
  uint64_t NextMicroframe() const;

  struct Impl;

 private:
  explicit UsbBus(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ruvo::usb
