// Power: the child's answers, and the function device's system and device requests through the
// power state machine (the device requests that go with a system request come from the power
// manager's PoRequestPowerIrp).
#include "test_bus.h"
#include "usb_driver_fixture.h"

namespace qentest {
namespace {

class Power : public UsbDriverTest {
 protected:
  void SetUp() override {
    UsbDriverTest::SetUp();
    ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
    StartDevice();
  }
  static POWER_STATE System(SYSTEM_POWER_STATE state) {
    POWER_STATE s;
    s.SystemState = state;
    return s;
  }
  static POWER_STATE Device(DEVICE_POWER_STATE state) {
    POWER_STATE s;
    s.DeviceState = state;
    return s;
  }
  // Power requests that reached the bus below the driver.
  LONG BusPowerRequests() const { return static_cast<BusPdoExtension*>(pdo_->DeviceExtension)->powerCount; }
};

TEST_F(Power, DevicePowerDownRecordsTheStateAndPowerUpRestoresIt) {
  EXPECT_EQ(SendPower(fdo_, IRP_MN_QUERY_POWER, DevicePowerState, Device(PowerDeviceD3)).status, STATUS_SUCCESS);
  EXPECT_EQ(Fx()->devicePowerState, ULONG(PowerDeviceD0));  // a query changes nothing
  EXPECT_EQ(SendPower(fdo_, IRP_MN_SET_POWER, DevicePowerState, Device(PowerDeviceD3)).status, STATUS_SUCCESS);
  EXPECT_EQ(Fx()->devicePowerState, ULONG(PowerDeviceD3));
  EXPECT_EQ(SendPower(fdo_, IRP_MN_SET_POWER, DevicePowerState, Device(PowerDeviceD0)).status, STATUS_SUCCESS);
  EXPECT_EQ(Fx()->devicePowerState, ULONG(PowerDeviceD0));
  // Every request went down to the bus.
  EXPECT_EQ(BusPowerRequests(), 3);
}

TEST_F(Power, SleepAndResumePairEachSystemRequestWithADeviceRequest) {
  // Capabilities first, as the PnP manager asks for them before the device is used.
  DEVICE_CAPABILITIES caps{};
  caps.Size = sizeof(caps);
  caps.Version = 1;
  ASSERT_EQ(SendPnp(fdo_, IRP_MN_QUERY_CAPABILITIES,
                    [&](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; })
                .status,
            STATUS_SUCCESS);
  const LONG before = BusPowerRequests();

  EXPECT_EQ(SendPower(fdo_, IRP_MN_QUERY_POWER, SystemPowerState, System(PowerSystemSleeping3)).status, STATUS_SUCCESS);
  EXPECT_EQ(BusPowerRequests(), before + 2);  // the device query, then the system query
  EXPECT_EQ(Fx()->devicePowerState, ULONG(PowerDeviceD0));
  EXPECT_EQ(Fx()->systemPowerState, ULONG(PowerSystemWorking));

  EXPECT_EQ(SendPower(fdo_, IRP_MN_SET_POWER, SystemPowerState, System(PowerSystemSleeping3)).status, STATUS_SUCCESS);
  EXPECT_EQ(BusPowerRequests(), before + 4);
  EXPECT_EQ(Fx()->devicePowerState, ULONG(PowerDeviceD3));
  EXPECT_EQ(Fx()->systemPowerState, ULONG(PowerSystemSleeping3));

  EXPECT_EQ(SendPower(fdo_, IRP_MN_SET_POWER, SystemPowerState, System(PowerSystemWorking)).status, STATUS_SUCCESS);
  EXPECT_EQ(BusPowerRequests(), before + 6);
  EXPECT_EQ(Fx()->devicePowerState, ULONG(PowerDeviceD0));
  EXPECT_EQ(Fx()->systemPowerState, ULONG(PowerSystemWorking));
  // The engine came back with its settings.
  OpenInterface();
  EXPECT_EQ(CurrentSettings().rate, 48000u);
}

TEST_F(Power, ARefusedDeviceRequestEndsTheSystemRequestBeforeItGoesDown) {
  auto* bus = static_cast<BusPdoExtension*>(pdo_->DeviceExtension);
  bus->devicePowerStatus = STATUS_UNSUCCESSFUL;
  const LONG before = BusPowerRequests();
  EXPECT_EQ(SendPower(fdo_, IRP_MN_SET_POWER, SystemPowerState, System(PowerSystemSleeping3)).status,
            STATUS_UNSUCCESSFUL);
  EXPECT_EQ(BusPowerRequests(), before + 1);  // only the device request reached the bus
  EXPECT_EQ(Fx()->systemPowerState, ULONG(PowerSystemWorking));
}

TEST_F(Power, NoContextForTheMachineFailsTheRequestAtOnce) {
  ntemu::FailPoolAllocations(QEN_TAG_PNP, 1);
  EXPECT_EQ(SendPower(fdo_, IRP_MN_SET_POWER, DevicePowerState, Device(PowerDeviceD3)).status,
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Fx()->devicePowerState, ULONG(PowerDeviceD0));
}

TEST_F(Power, ChildAnswersPowerRequestsItself) {
  const std::vector<PDEVICE_OBJECT> children = BusChildren();
  ASSERT_EQ(children.size(), 1u);
  PDEVICE_OBJECT child = children[0];
  EXPECT_EQ(SendPower(child, IRP_MN_WAIT_WAKE, SystemPowerState, Device(PowerDeviceD0)).status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(SendPower(child, IRP_MN_SET_POWER, DevicePowerState, Device(PowerDeviceD3)).status, STATUS_SUCCESS);
  EXPECT_EQ(SendPower(child, IRP_MN_QUERY_POWER, DevicePowerState, Device(PowerDeviceD3)).status, STATUS_SUCCESS);
  EXPECT_EQ(SendPower(child, IRP_MN_POWER_SEQUENCE, DevicePowerState, Device(PowerDeviceD0)).status,
            STATUS_NOT_SUPPORTED);
}

TEST_F(Power, OtherPowerRequestsGoToTheBus) {
  const LONG before = BusPowerRequests();
  EXPECT_EQ(SendPower(fdo_, IRP_MN_POWER_SEQUENCE, DevicePowerState, Device(PowerDeviceD0)).status, STATUS_SUCCESS);
  EXPECT_EQ(BusPowerRequests(), before + 1);
}

}  // namespace
}  // namespace qentest
