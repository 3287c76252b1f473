// RuvoKelMDRV on the emulated interface, as the machine will run it: the USB host controller is a
// root-enumerated device whose bus driver the PnP manager loads; plugging the interface into it
// makes PnP read its USB IDs, load the driver module by its binding, start it and enumerate the
// child; unplugging tears the subtree down and unloads the module.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "control_request.h"
#include "frame/extension.h"
#include "ntemu/kernel.h"
#include "ntemu/pnp.h"
#include "ntemu/process.h"
#include "ntemu/registry.h"
#include "ruvo_device.h"
#include "ruvokelm.h"
#include "transport/device_context.h"
#include "usb_bus.h"

namespace {

const std::u16string kUsbHardwareId = u"USB\\VID_1209&PID_4B52";

class OnInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel_ = ntemu::Kernel::Boot();
    ntemu::pnp::SetDriverFolder(RUVO_USB_DRIVER_DIR);
    ASSERT_EQ(
        ntemu::pnp::InstallDriverPackage({u"RuvoKelMDRV", "RuvoKelMDRV", {kUsbHardwareId}, GUID_RUVOKELM_INTERFACE}),
        STATUS_SUCCESS);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    bus_ = ruvo::usb::UsbBus::CreateOnRootBus(*kernel_, &status);
    ASSERT_NE(bus_, nullptr) << std::hex << status;
  }
  void TearDown() override {
    bus_.reset();
    kernel_.reset();
  }

  // The USB device node PnP made for the attached interface.
  bool FindUsbDevice(ntemu::pnp::DeviceInfo* found) {
    for (const auto& device : ntemu::pnp::Devices()) {
      if (device.instancePath.rfind(kUsbHardwareId + u"\\", 0) == 0 &&
          device.state != ntemu::pnp::DeviceState::Deleted) {
        *found = device;
        return true;
      }
    }
    return false;
  }

  // Plugs the interface in and answers the driver's function device extension.
  FunctionExtension* PlugInterface() {
    pdo_ = bus_->Attach(interface_);
    ntemu::pnp::WaitUntilSettled();
    ntemu::pnp::DeviceInfo usb{};
    if (pdo_ == nullptr || !FindUsbDevice(&usb) || usb.state != ntemu::pnp::DeviceState::Started) {
      return nullptr;
    }
    return QenFunction(pdo_->AttachedDevice);
  }

  // The state the PnP manager records for the interface's USB device node.
  ntemu::pnp::DeviceState UsbDeviceState() {
    ntemu::pnp::DeviceInfo usb{};
    return FindUsbDevice(&usb) ? usb.state : ntemu::pnp::DeviceState::Deleted;
  }

  // The driver package of the test driver that stands on the child where the WaveRT driver will,
  // holding the direct-call link. The module is named by its full path, so the loader takes it
  // from the test's build folder.
  static void InstallLinkHolder() {
    ASSERT_EQ(ntemu::pnp::InstallDriverPackage(
                  {u"RuvoLinkHolder", RUVO_LINK_HOLDER, {u"QEN\\RUVOKELM_01"}, GUID_RUVOKELM_INTERFACE}),
              STATUS_SUCCESS);
  }

  // The kernel event behind a client's event handle: the object the driver signals.
  static const KEVENT* EventObject(ntemu::Process& client, HANDLE event) {
    PVOID object = nullptr;
    client.RunInContext([&] {
      EXPECT_EQ(ObReferenceObjectByHandle(event, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr),
                STATUS_SUCCESS);
    });
    if (object != nullptr)
      ObDereferenceObject(object);  // the client's handle keeps it
    return static_cast<const KEVENT*>(object);
  }

  // Whether playback and capture frames move between the driver and the interface.
  bool Streams() {
    const auto before = interface_.Counters();
    kernel_->Clock().Advance(std::chrono::milliseconds(200));
    const auto after = interface_.Counters();
    return after.framesIn >= before.framesIn + 9000 && after.framesOut >= before.framesOut + 9000;
  }

  std::unique_ptr<ntemu::Kernel> kernel_;
  std::unique_ptr<ruvo::usb::UsbBus> bus_;
  PDEVICE_OBJECT pdo_ = nullptr;
  ruvo::device::RuvoDevice interface_;
};

TEST_F(OnInterface, PluggedInterfaceLoadsTheDriverByItsUsbIdsAndUnplugUnloadsIt) {
  ntemu::pnp::DeviceInfo hub{};
  ASSERT_TRUE(ntemu::pnp::FindDevice(u"ROOT\\RUVOUSBHUB\\0000", &hub));
  EXPECT_EQ(hub.state, ntemu::pnp::DeviceState::Started);
  EXPECT_EQ(hub.service, u"RuvoUsbHub");

  PDEVICE_OBJECT pdo = bus_->Attach(interface_);
  ASSERT_NE(pdo, nullptr);
  ntemu::pnp::WaitUntilSettled();
  ntemu::pnp::DeviceInfo usb{};
  ASSERT_TRUE(FindUsbDevice(&usb));
  EXPECT_EQ(usb.parentInstancePath, u"ROOT\\RUVOUSBHUB\\0000");
  EXPECT_EQ(usb.state, ntemu::pnp::DeviceState::Started);
  EXPECT_EQ(usb.service, u"RuvoKelMDRV");
  EXPECT_EQ(usb.pdo, pdo);
  ntemu::pnp::DeviceInfo child{};
  ASSERT_TRUE(ntemu::pnp::FindDevice(u"QEN\\RUVOKELM_01\\0001", &child));
  EXPECT_EQ(child.parentInstancePath, usb.instancePath);
  EXPECT_EQ(child.state, ntemu::pnp::DeviceState::NoDriver);  // the WaveRT driver is not installed here

  // A client finds the driver through its interface and identifies it.
  const auto links = ntemu::EnabledDeviceInterfaces(GUID_RUVOKELM_INTERFACE);
  ASSERT_EQ(links.size(), 1u);
  ntemu::Process& client = kernel_->CreateProcess("client");
  HANDLE handle = nullptr;
  ASSERT_EQ(client.OpenDevice(links[0], &handle), STATUS_SUCCESS);
  ControlRequest request{};
  request.requestClass = REQ_CLASS_INFO;
  request.command = INFO_GET_VERSION;
  ULONG_PTR information = 0;
  ASSERT_EQ(client.DeviceIoControl(handle, IOCTL_RUVO_CONTROL, &request, sizeof request, &request, sizeof request,
                                   &information),
            STATUS_SUCCESS);
  EXPECT_EQ(request.mapFlag, 1u);
  EXPECT_EQ(request.clientPointer, 1u);
  EXPECT_EQ(information, sizeof request);
  client.Close(handle);
  kernel_->DestroyProcess(client);

  bus_->Detach(pdo);
  ntemu::pnp::WaitUntilSettled();
  EXPECT_FALSE(FindUsbDevice(&usb));
  EXPECT_FALSE(ntemu::pnp::DriverLoaded(u"RuvoKelMDRV")) << "unloaded with its last device, no pool left";
  EXPECT_TRUE(ntemu::EnabledDeviceInterfaces(GUID_RUVOKELM_INTERFACE).empty());

  // Plugged in again (unplugged, the interface lost bus power and starts from reset), the same
  // driver comes back.
  interface_.BusReset();
  ASSERT_NE(bus_->Attach(interface_), nullptr);
  ntemu::pnp::WaitUntilSettled();
  ASSERT_TRUE(FindUsbDevice(&usb));
  EXPECT_EQ(usb.state, ntemu::pnp::DeviceState::Started);
  EXPECT_EQ(ntemu::EnabledDeviceInterfaces(GUID_RUVOKELM_INTERFACE).size(), 1u);
}

TEST_F(OnInterface, RemovingTheBusTakesTheDriverWithIt) {
  ASSERT_NE(bus_->Attach(interface_), nullptr);
  ntemu::pnp::WaitUntilSettled();
  ASSERT_TRUE(ntemu::pnp::DriverLoaded(u"RuvoKelMDRV"));
  bus_.reset();  // the host controller is unplugged: its subtree goes first
  EXPECT_FALSE(ntemu::pnp::DriverLoaded(u"RuvoKelMDRV"));
  EXPECT_FALSE(ntemu::pnp::DriverLoaded(u"RuvoUsbHub"));
}

TEST_F(OnInterface, UnplugSignalsTheClientsRemovalEventSixTimes) {
  ASSERT_NE(PlugInterface(), nullptr);
  ntemu::Process& client = kernel_->CreateProcess("client");
  HANDLE device = nullptr;
  ASSERT_EQ(client.OpenDevice(ntemu::EnabledDeviceInterfaces(GUID_RUVOKELM_INTERFACE).at(0), &device), STATUS_SUCCESS);
  HANDLE removal = nullptr;
  ASSERT_EQ(client.CreateEvent(true, false, &removal), STATUS_SUCCESS);
  ControlRequest request{};
  request.requestClass = REQ_CLASS_DEVICE;
  request.command = DEVICE_SET_EVENT_REMOVAL;
  request.resultPointer = reinterpret_cast<ULONG_PTR>(removal);
  ULONG_PTR information = 0;
  ASSERT_EQ(client.DeviceIoControl(device, IOCTL_RUVO_CONTROL, &request, sizeof request, &request, sizeof request,
                                   &information),
            STATUS_SUCCESS);
  const KEVENT* event = EventObject(client, removal);
  ASSERT_NE(event, nullptr);

  bus_->Detach(pdo_);  // the client still has the device open: surprise removal now, REMOVE at its close
  ASSERT_EQ(client.WaitForEvent(removal), STATUS_SUCCESS);
  client.Close(device);
  ntemu::pnp::WaitUntilSettled();
  EXPECT_EQ(ntemu::EventSetCount(event), 6u);
  EXPECT_FALSE(ntemu::pnp::DriverLoaded(u"RuvoKelMDRV"));
  kernel_->DestroyProcess(client);
}

TEST_F(OnInterface, SleepAndResumeReachTheDriverThroughTheBus) {
  FunctionExtension* fx = PlugInterface();
  ASSERT_NE(fx, nullptr);
  ASSERT_EQ(ntemu::pnp::Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(fx->systemPowerState, ULONG(PowerSystemSleeping3));
  EXPECT_EQ(fx->devicePowerState, ULONG(PowerDeviceD3));
  ASSERT_EQ(ntemu::pnp::Resume(), STATUS_SUCCESS);
  ntemu::pnp::WaitUntilSettled();
  EXPECT_EQ(fx->systemPowerState, ULONG(PowerSystemWorking));
  EXPECT_EQ(fx->devicePowerState, ULONG(PowerDeviceD0));
  // Back at D0 the engine restarted its streams.
  EXPECT_TRUE(QenRunning(fx->device->engine));
  EXPECT_TRUE(Streams());
}

TEST_F(OnInterface, StreamsOnceStartedAndAStopAndRestartStreamsAgain) {
  ASSERT_NE(PlugInterface(), nullptr);
  EXPECT_TRUE(Streams());
  ntemu::pnp::DeviceInfo usb{};
  ASSERT_TRUE(FindUsbDevice(&usb));
  ASSERT_EQ(ntemu::pnp::StopAndRestartDevice(usb.instancePath), STATUS_SUCCESS);
  ntemu::pnp::WaitUntilSettled();
  EXPECT_EQ(UsbDeviceState(), ntemu::pnp::DeviceState::Started);
  EXPECT_TRUE(Streams());
}

TEST_F(OnInterface, UnplugMidStreamDrainsEverythingAndUnloadsTheDriver) {
  ASSERT_NE(PlugInterface(), nullptr);
  EXPECT_TRUE(Streams());
  bus_->Detach(pdo_);
  ntemu::pnp::WaitUntilSettled();
  kernel_->Clock().Advance(std::chrono::milliseconds(10));
  EXPECT_EQ(bus_->Counters().isoOutstanding, 0u);
  EXPECT_FALSE(ntemu::pnp::DriverLoaded(u"RuvoKelMDRV")) << "unloaded, no pool left";
}

TEST_F(OnInterface, QueryRemoveAndStopFailWhileTheChildHoldsTheLink) {
  InstallLinkHolder();
  ASSERT_NE(PlugInterface(), nullptr);
  ntemu::pnp::DeviceInfo child{};
  ASSERT_TRUE(ntemu::pnp::FindDevice(u"QEN\\RUVOKELM_01\\0001", &child));
  ASSERT_EQ(child.state, ntemu::pnp::DeviceState::Started);

  ntemu::pnp::DeviceInfo usb{};
  ASSERT_TRUE(FindUsbDevice(&usb));
  EXPECT_EQ(ntemu::pnp::QueryRemoveDevice(usb.instancePath), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(UsbDeviceState(), ntemu::pnp::DeviceState::Started);
  EXPECT_EQ(ntemu::pnp::StopAndRestartDevice(usb.instancePath), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(UsbDeviceState(), ntemu::pnp::DeviceState::Started);
  ASSERT_TRUE(ntemu::pnp::FindDevice(u"QEN\\RUVOKELM_01\\0001", &child));
  EXPECT_EQ(child.state, ntemu::pnp::DeviceState::Started) << "a refused request leaves everything running";

  bus_->Detach(pdo_);  // surprise removal: the child goes first and gives the link back
  ntemu::pnp::WaitUntilSettled();
  EXPECT_FALSE(ntemu::pnp::DriverLoaded(u"RuvoLinkHolder"));
  EXPECT_FALSE(ntemu::pnp::DriverLoaded(u"RuvoKelMDRV"));
}

// The port is suspended while the system sleeps: no packet moves, nothing waits on the bus, and
// the driver sends nothing before D0 has reached the bus; after resume the streams run again.
TEST_F(OnInterface, NothingMovesWhileAsleepAndStreamsResumeAfterPowerUp) {
  ASSERT_NE(PlugInterface(), nullptr);
  ASSERT_TRUE(Streams());
  ASSERT_EQ(ntemu::pnp::Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
  kernel_->Clock().Advance(std::chrono::milliseconds(10));
  const auto asleep = interface_.Counters();
  kernel_->Clock().Advance(std::chrono::seconds(2));
  const auto later = interface_.Counters();
  EXPECT_EQ(later.outPackets, asleep.outPackets);
  EXPECT_EQ(later.inPackets, asleep.inPackets);
  EXPECT_EQ(later.feedbackPackets, asleep.feedbackPackets);
  EXPECT_EQ(bus_->Counters().isoOutstanding, 0u) << "no request waits on the suspended port";

  const uint64_t refused = bus_->Counters().refusedSuspended;
  ASSERT_EQ(ntemu::pnp::Resume(), STATUS_SUCCESS);
  ntemu::pnp::WaitUntilSettled();
  EXPECT_EQ(bus_->Counters().refusedSuspended, refused) << "a request of the restart reached the port before D0";
  EXPECT_TRUE(Streams());
}

// Orderly removal with a driver on the child: the child's own removal first (its object stays
// while it is still on the bus), then the parent's, which takes the child with it.
TEST_F(OnInterface, OrderlyRemovalOfTheChildThenTheParentUnloadsBothDrivers) {
  InstallLinkHolder();
  ASSERT_NE(PlugInterface(), nullptr);
  ASSERT_EQ(ntemu::pnp::QueryRemoveDevice(u"QEN\\RUVOKELM_01\\0001"), STATUS_SUCCESS);
  EXPECT_FALSE(ntemu::pnp::DriverLoaded(u"RuvoLinkHolder"));

  // The child's removal gave the link back: the parent's query-remove is granted.
  ntemu::pnp::DeviceInfo usb{};
  ASSERT_TRUE(FindUsbDevice(&usb));
  ASSERT_EQ(ntemu::pnp::QueryRemoveDevice(usb.instancePath), STATUS_SUCCESS);
  ntemu::pnp::WaitUntilSettled();
  EXPECT_FALSE(ntemu::pnp::DriverLoaded(u"RuvoKelMDRV")) << "unloaded: no device object, no pool left";
}

// The ASIO shared buffer is one for the whole driver, and the rings of every device's engine point
// into it: released through one device while two interfaces stream, it leaves no engine pointing
// at freed memory, both go on streaming, and both unplug cleanly.
TEST_F(OnInterface, SharedBufferReleasedWhileTwoDevicesStreamLeavesNoRingBehind) {
  ruvo::device::DeviceOptions secondOptions;
  secondOptions.serialNumber = "RK-EMU-0002";
  ruvo::device::RuvoDevice second(secondOptions);
  PDEVICE_OBJECT secondPdo = bus_->Attach(second);
  ASSERT_NE(secondPdo, nullptr);
  ASSERT_NE(PlugInterface(), nullptr);
  ASSERT_EQ(ntemu::EnabledDeviceInterfaces(GUID_RUVOKELM_INTERFACE).size(), 2u);
  FunctionExtension* engines[] = {QenFunction(pdo_->AttachedDevice), QenFunction(secondPdo->AttachedDevice)};
  std::u16string links[2];
  for (int i = 0; i < 2; ++i) {
    links[i].assign(engines[i]->interfaceName.Buffer, engines[i]->interfaceName.Length / sizeof(WCHAR));
  }

  ntemu::Process& asio = kernel_->CreateProcess("asio");
  HANDLE devices[2] = {};
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(asio.OpenDevice(links[i], &devices[i]), STATUS_SUCCESS);
  auto send = [&](HANDLE device, ControlRequest& request, ULONG command) {
    request.requestClass = REQ_CLASS_ASIO;
    request.command = command;
    return asio.DeviceIoControl(device, IOCTL_RUVO_CONTROL, &request, sizeof request, &request, sizeof request,
                                nullptr);
  };
  ULONG64 buffer = 0;
  ControlRequest alloc{};
  alloc.bufferBytes = 4 * CHANNEL_RING_BYTES;
  alloc.bufferKey = 0x5151;
  alloc.resultPointer = reinterpret_cast<ULONG_PTR>(&buffer);
  ASSERT_EQ(send(devices[0], alloc, ASIO_ALLOC_BUFFER), STATUS_SUCCESS);
  ASSERT_NE(buffer, 0u);
  for (int i = 0; i < 2; ++i) {
    ControlRequest channel{};
    channel.bufferKey = 0x5151;
    channel.direction = static_cast<ULONG>(i);
    channel.channel = 2;
    channel.channelAddress = buffer + static_cast<ULONG64>(i + 1) * CHANNEL_RING_BYTES;
    ASSERT_EQ(send(devices[i], channel, ASIO_SET_CHANNEL_BUFFER), STATUS_SUCCESS);
    ASSERT_NE(engines[i]->device->engine->asioRings[i][2], nullptr);
  }
  const auto firstBefore = interface_.Counters();
  const auto secondBefore = second.Counters();
  kernel_->Clock().Advance(std::chrono::milliseconds(50));

  ControlRequest release{};
  release.bufferKey = 0x5151;
  ASSERT_EQ(send(devices[1], release, ASIO_ALLOC_BUFFER), STATUS_SUCCESS);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(engines[i]->device->engine->asioRings[i][2], nullptr) << "device " << i;
  EXPECT_EQ(asio.ViewCount(), 0u);

  kernel_->Clock().Advance(std::chrono::milliseconds(200));
  EXPECT_GT(interface_.Counters().framesOut, firstBefore.framesOut + 9000);
  EXPECT_GT(second.Counters().framesOut, secondBefore.framesOut + 9000);
  for (HANDLE device : devices)
    asio.Close(device);
  kernel_->DestroyProcess(asio);
  bus_->Detach(secondPdo);
  bus_->Detach(pdo_);
  ntemu::pnp::WaitUntilSettled();
  EXPECT_FALSE(ntemu::pnp::DriverLoaded(u"RuvoKelMDRV")) << "unloaded, no pool left";
}

}  // namespace
