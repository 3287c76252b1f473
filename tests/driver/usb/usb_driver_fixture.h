// The USB driver loaded on the stand-in kernel above a test bus device, driven by hand as the
// Plug and Play manager and a user-mode client would drive it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "frame/extension.h"
#include "in_driver.h"
#include "ntemu/kernel.h"
#include "ntemu/process.h"
#include "ntemu/registry.h"
#include "ruvo_device.h"
#include "transport/device_context.h"
#include "usb_bus.h"

namespace qentest {

// The emulated interface as the bus sees it, with the sizes of the playback packets it received
// recorded while a test asks for it.
class RecordedInterface {
 public:
  explicit RecordedInterface(ruvo::device::RuvoDevice& device) : device_(device) {}
  ruvo::device::ControlResult Control(const ruvo::device::SetupPacket& setup, std::span<uint8_t> data) {
    return device_.Control(setup, data);
  }
  ruvo::device::IsoResult DeliverOut(uint8_t endpoint, std::span<const uint8_t> packet) {
    if (recording_.load()) {
      std::lock_guard<std::mutex> guard(lock_);
      playbackPackets_.push_back(static_cast<uint32_t>(packet.size()));
    }
    return device_.DeliverOut(endpoint, packet);
  }
  ruvo::device::IsoResult ProduceIn(uint8_t endpoint, std::span<uint8_t> buffer) {
    return device_.ProduceIn(endpoint, buffer);
  }
  void Advance(uint64_t nowNs) { device_.Advance(nowNs); }

  void Record(bool on) { recording_.store(on); }
  std::vector<uint32_t> PlaybackPackets() const {
    std::lock_guard<std::mutex> guard(lock_);
    return playbackPackets_;
  }

 private:
  ruvo::device::RuvoDevice& device_;
  std::atomic<bool> recording_{false};
  mutable std::mutex lock_;
  std::vector<uint32_t> playbackPackets_;
};

struct IrpResult {
  NTSTATUS status;
  ULONG_PTR information;
};

// Where the driver keeps the settings record, in the device's driver key.
inline constexpr const char* kSettingsValueName = "MixerRUVOKELM213";

class UsbDriverTest : public ::testing::Test {
 protected:
  static constexpr const char16_t* kPdoName = u"\\Device\\QenTestPdo";
  static constexpr const char16_t* kInstance = u"USB\\VID_1A2B&PID_0C01\\0001";

  void SetUp() override;
  void TearDown() override;

  // The PnP manager's part.
  NTSTATUS AddDevice();
  IrpResult SendPnp(PDEVICE_OBJECT device, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& fill = nullptr,
                    ULONG_PTR information = 0, NTSTATUS initial = STATUS_NOT_SUPPORTED);
  IrpResult SendPower(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state);
  IrpResult SendInternalControl(PDEVICE_OBJECT device);
  void StartDevice();
  // Stores a settings record with this rate and period in a new driver key, then adds and
  // starts the device.
  void StartAt(ULONG rate, ULONG blockFrames);
  // The same with `value` as the stored settings value, whatever its length and bytes.
  void StartWithStored(const std::vector<uint8_t>& value);
  void RemoveDevice();
  void SurpriseRemove();
  // The client's part.
  void OpenInterface();
  // Opens the function device's interface from `process` (another client of the same device).
  HANDLE OpenInterfaceIn(ntemu::Process& process);
  NTSTATUS Control(ControlRequest& request, ULONG_PTR* information = nullptr, ULONG code = IOCTL_RUVO_CONTROL,
                   ULONG inputLength = sizeof(ControlRequest), ULONG outputLength = sizeof(ControlRequest));
  NTSTATUS Command(ULONG requestClass, ULONG command, ControlRequest& request, ULONG_PTR* information = nullptr);
  // The client's version command: STATUS_SUCCESS while the driver takes commands (before the first
  // START, started, stopped), STATUS_INVALID_DEVICE_REQUEST while a stop or a removal is pending
  // and after surprise removal.
  NTSTATUS VersionAnswer();
  // The status block as the client reads it, in a view of its own (DEVICE_MAP_STATUS, which takes
  // the place of the client's earlier panel view); null when the mapping failed.
  const StatusBlock* StatusView();
  // The engine's settings record, as DEVICE_GET_SETTINGS answers it.
  MixerSettings CurrentSettings();
  // The kernel event behind one of the client's event handles: the object the driver signals.
  const KEVENT* EventObject(HANDLE event);
  // The children the function device reports in its bus relations.
  std::vector<PDEVICE_OBJECT> BusChildren();
  // Whether the direct-call link is held, as the PnP manager finds out: a query-remove is refused
  // while it is (and cancelled at once when it was granted).
  bool LinkHeld();
  // Runs `work` in a test driver's dispatch routine, as another kernel driver (the WaveRT driver)
  // calls the USB driver: a thread may not leave driver code holding the engine lock.
  void RunInDriver(const std::function<void()>& work);
  // Installs the device's driver key so that settings persist.
  void InstallDriverKey();
  std::string DriverKeyPath() const;

  FunctionExtension* Fx() const { return QenFunction(fdo_); }
  DeviceContext* Context() const { return Fx()->device; }

  std::unique_ptr<ntemu::Kernel> kernel_;
  // The emulated interface on the stand-in USB bus; the test bus device passes USB requests to it.
  // A test may set `interfaceOptions_` before SetUp.
  ruvo::device::DeviceOptions interfaceOptions_{};
  std::unique_ptr<ruvo::device::RuvoDevice> interface_;
  std::unique_ptr<RecordedInterface> recorded_;
  std::unique_ptr<ruvo::usb::UsbBus> usb_;
  PDEVICE_OBJECT usbPdo_ = nullptr;
  PDRIVER_OBJECT bus_ = nullptr;
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
  PDEVICE_OBJECT fdo_ = nullptr;
  ntemu::Process* client_ = nullptr;
  HANDLE handle_ = nullptr;
  std::unique_ptr<InDriver> inDriver_;  // made on first use, unloaded after the device's removal
};

// The driver started on a device whose driver key exists, with the client's handle open.
class StartedWithClient : public UsbDriverTest {
 protected:
  void SetUp() override {
    UsbDriverTest::SetUp();
    InstallDriverKey();
    ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
    StartDevice();
    OpenInterface();
  }
};

}  // namespace qentest
