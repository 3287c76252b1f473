// The bus as Plug and Play sees it: the attached interface's PDO with its USB IDs and
// capabilities, the root hub's bus relations, and surprise removal on detach.
#include "bus_fixture.h"

using namespace busfix;

namespace {

TEST_F(BusTest, PdoReportsUsbIdsOfTheAttachedInterface) {
  EXPECT_EQ(QueryId(pdo_, BusQueryDeviceID), std::vector<std::u16string>{u"USB\\VID_1209&PID_4B52"});
  EXPECT_EQ(QueryId(pdo_, BusQueryHardwareIDs),
            (std::vector<std::u16string>{u"USB\\VID_1209&PID_4B52&REV_0100", u"USB\\VID_1209&PID_4B52"}));
  EXPECT_EQ(QueryId(pdo_, BusQueryCompatibleIDs),
            (std::vector<std::u16string>{u"USB\\Class_01&SubClass_01&Prot_20", u"USB\\Class_01&SubClass_01",
                                         u"USB\\Class_01"}));
  EXPECT_EQ(QueryId(pdo_, BusQueryInstanceID), std::vector<std::u16string>{u"RK-EMU-0001"});
  NTSTATUS status = STATUS_SUCCESS;
  QueryId(pdo_, BusQueryContainerID, &status);
  EXPECT_EQ(status, STATUS_NOT_SUPPORTED) << "an ID the bus does not know keeps the status it came with";
}

TEST_F(BusTest, PdoReportsCapabilitiesAndItselfAsTarget) {
  DEVICE_CAPABILITIES caps{};
  caps.Size = sizeof(caps);
  caps.Version = 1;
  ASSERT_EQ(SendPnp(pdo_, IRP_MN_QUERY_CAPABILITIES,
                    [&](PIO_STACK_LOCATION l) { l->Parameters.DeviceCapabilities.Capabilities = &caps; }),
            STATUS_SUCCESS);
  EXPECT_TRUE(caps.Removable);
  EXPECT_TRUE(caps.UniqueID);
  EXPECT_EQ(caps.Address, 1u);
  EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
  EXPECT_EQ(caps.DeviceState[PowerSystemSleeping3], PowerDeviceD3);

  EXPECT_EQ(QueryRelations(pdo_, TargetDeviceRelation), std::vector<PDEVICE_OBJECT>{pdo_});
  NTSTATUS status = STATUS_SUCCESS;
  EXPECT_TRUE(QueryRelations(pdo_, BusRelations, &status).empty());
  EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
}

TEST_F(BusTest, DetachIsASurpriseRemovalThatEndsWithThePdoDeleted) {
  EXPECT_EQ(QueryRelations(bus_->RootHub(), BusRelations), std::vector<PDEVICE_OBJECT>{pdo_});
  EXPECT_EQ(SendPnp(fdo_, IRP_MN_START_DEVICE, nullptr), STATUS_SUCCESS);
  const uint64_t invalidatedBefore = bus_->Counters().relationsInvalidated;

  bus_->Detach(pdo_);
  EXPECT_EQ(bus_->Counters().relationsInvalidated, invalidatedBefore + 1);
  EXPECT_TRUE(QueryRelations(bus_->RootHub(), BusRelations).empty());
  EXPECT_EQ(SendPnp(fdo_, IRP_MN_SURPRISE_REMOVAL, nullptr), STATUS_SUCCESS);
  EXPECT_TRUE(dev_->removed);
  EXPECT_EQ(usbfn::Configure(dev_), STATUS_DEVICE_NOT_CONNECTED);

  RemoveStack();
  EXPECT_EQ(bus_->Driver()->DeviceObject, bus_->RootHub()) << "only the root hub is left";
  EXPECT_EQ(bus_->Driver()->DeviceObject->NextDevice, nullptr);
}

TEST_F(BusTest, RemovedPdoOfAPresentDeviceStaysOnTheBus) {
  RemoveStack();
  EXPECT_EQ(QueryRelations(bus_->RootHub(), BusRelations), std::vector<PDEVICE_OBJECT>{pdo_});
  EXPECT_EQ(QueryId(pdo_, BusQueryDeviceID), std::vector<std::u16string>{u"USB\\VID_1209&PID_4B52"});
}

TEST_F(BusTest, SecondDeviceGetsItsOwnPortAndInstance) {
  ruvo::device::RuvoDevice other;
  PDEVICE_OBJECT second = bus_->Attach(other);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(QueryRelations(bus_->RootHub(), BusRelations), (std::vector<PDEVICE_OBJECT>{pdo_, second}));
  DEVICE_CAPABILITIES caps{};
  caps.Size = sizeof(caps);
  caps.Version = 1;
  SendPnp(second, IRP_MN_QUERY_CAPABILITIES,
          [&](PIO_STACK_LOCATION l) { l->Parameters.DeviceCapabilities.Capabilities = &caps; });
  EXPECT_EQ(caps.Address, 2u);
  bus_->Detach(second);
  EXPECT_EQ(SendPnp(second, IRP_MN_REMOVE_DEVICE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(QueryRelations(bus_->RootHub(), BusRelations), std::vector<PDEVICE_OBJECT>{pdo_});
}

TEST_F(BusTest, UnpluggedDevicesGiveTheirAddressesBack) {
  // More plug-ins in one boot than a bus has addresses (127): each enumerates, at the address
  // the one before gave back.
  for (int cycle = 0; cycle < 200; ++cycle) {
    ruvo::device::RuvoDevice other;
    PDEVICE_OBJECT pdo = bus_->Attach(other);
    ASSERT_NE(pdo, nullptr) << "plug-in " << cycle;
    EXPECT_EQ(other.Usb().address, 2) << "plug-in " << cycle;
    bus_->Detach(pdo);
    ASSERT_EQ(SendPnp(pdo, IRP_MN_REMOVE_DEVICE, nullptr), STATUS_SUCCESS);
  }
}

TEST_F(BusTest, PowerRequestsSucceedAndWakeIsNotOffered) {
  auto sendPower = [&](UCHAR minor) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_POWER, pdo_, nullptr, 0, nullptr, &event, &iosb);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MinorFunction = minor;
    next->Parameters.Power.Type = DevicePowerState;
    next->Parameters.Power.State.DeviceState = PowerDeviceD0;
    PoCallDriver(pdo_, irp);
    return iosb.Status;
  };
  EXPECT_EQ(sendPower(IRP_MN_SET_POWER), STATUS_SUCCESS);
  EXPECT_EQ(sendPower(IRP_MN_QUERY_POWER), STATUS_SUCCESS);
  EXPECT_EQ(sendPower(IRP_MN_WAIT_WAKE), STATUS_NOT_SUPPORTED);
}

}  // namespace
