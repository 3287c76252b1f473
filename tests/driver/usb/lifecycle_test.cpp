// Device lifecycle: load, AddDevice, START with the child and the interface, the child's answers,
// query-remove and query-stop under a held link, surprise removal, removal and unload.
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "link/wave_link.h"
#include "ntemu/debuglog.h"
#include "ntemu/objects.h"
#include "usb_driver_fixture.h"

namespace qentest {
namespace {

class Lifecycle : public UsbDriverTest {};

std::u16string IdText(ULONG_PTR information) { return std::u16string(reinterpret_cast<const char16_t*>(information)); }

class Started : public UsbDriverTest {
 protected:
  void SetUp() override {
    UsbDriverTest::SetUp();
    ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
    StartDevice();
  }
  PDEVICE_OBJECT Child() const { return Fx()->children[0]; }
  IrpResult QueryId(BUS_QUERY_ID_TYPE type) {
    return SendPnp(Child(), IRP_MN_QUERY_ID, [&](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = type; });
  }
  // Takes the direct-call link on the child as the WaveRT driver does.
  NTSTATUS TakeLink(WaveLinkInterface* link) {
    return SendPnp(Child(), IRP_MN_QUERY_INTERFACE,
                   [&](PIO_STACK_LOCATION s) {
                     s->Parameters.QueryInterface.InterfaceType = &GUID_RUVOKELM_INTERFACE;
                     s->Parameters.QueryInterface.Size = sizeof(WaveLinkInterface);
                     s->Parameters.QueryInterface.Version = 1;
                     s->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(link);
                   })
        .status;
  }
};

TEST_F(Lifecycle, DriverEntryPrintsItsBannerAndInstallsTheDispatchTable) {
  bool banner = false;
  for (const ntemu::DebugEntry& entry : ntemu::DebugLogEntries()) {
    if (entry.text.find("RuvoKelMDRV") != std::string::npos) {
      banner = true;
      EXPECT_EQ(entry.component, static_cast<unsigned>(QEN_DBG_COMPONENT));
      EXPECT_EQ(entry.level, static_cast<unsigned>(QEN_DBG_LEVEL));
    }
  }
  EXPECT_TRUE(banner);
  EXPECT_NE(driver_->DriverExtension->AddDevice, nullptr);
  for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_SYSTEM_CONTROL, IRP_MJ_DEVICE_CONTROL,
                      IRP_MJ_INTERNAL_DEVICE_CONTROL, IRP_MJ_POWER, IRP_MJ_PNP}) {
    EXPECT_NE(driver_->MajorFunction[major], nullptr) << int(major);
  }
}

TEST_F(Lifecycle, AddDeviceAttachesAboveThePhysicalDeviceWithItsInitialState) {
  ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
  ASSERT_NE(fdo_, nullptr);
  EXPECT_EQ(driver_->DeviceObject, fdo_);
  PDEVICE_OBJECT lower = IoGetLowerDeviceObject(fdo_);
  EXPECT_EQ(lower, pdo_);
  ObDereferenceObject(lower);
  EXPECT_EQ(Fx()->physicalDevice, pdo_);
  EXPECT_EQ(Fx()->self, fdo_);
  EXPECT_EQ(Fx()->kind, QEN_KIND_FUNCTION);
  EXPECT_EQ(Fx()->devicePowerState, ULONG(PowerDeviceD0));
  EXPECT_EQ(Fx()->systemPowerState, ULONG(PowerSystemWorking));
  EXPECT_NE(Fx()->interfaceName.Buffer, nullptr);
  // Not started and no engine yet: a client reaching the device by its name gets no answers.
  ASSERT_EQ(client_->OpenDevice(kPdoName, &handle_), STATUS_SUCCESS);
  EXPECT_EQ(VersionAnswer(), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(fdo_->DeviceType, ULONG(FILE_DEVICE_UNKNOWN));
  EXPECT_TRUE(fdo_->Flags & DO_POWER_PAGABLE);
  EXPECT_FALSE(fdo_->Flags & DO_DEVICE_INITIALIZING);
  EXPECT_TRUE(ntemu::EnabledDeviceInterfaces(GUID_RUVOKELM_INTERFACE).empty());
}

TEST_F(Lifecycle, AddDeviceUndoesEverythingWhenTheInterfaceCannotBeRegistered) {
  ntemu::ForgetDeviceInstance(pdo_);  // no longer a device Plug and Play knows
  EXPECT_FALSE(NT_SUCCESS(AddDevice()));
  EXPECT_EQ(pdo_->AttachedDevice, nullptr);
  EXPECT_EQ(driver_->DeviceObject, nullptr);
  ASSERT_EQ(ntemu::SetDeviceInstance(pdo_, kInstance, kPdoName), STATUS_SUCCESS);
}

TEST_F(Lifecycle, StartFailsWithoutMemoryForTheEngineAndLeavesTheStateAlone) {
  ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
  ntemu::FailPoolAllocations(QEN_TAG_CONTEXT, 1);
  ASSERT_EQ(client_->OpenDevice(kPdoName, &handle_), STATUS_SUCCESS);
  EXPECT_EQ(SendPnp(fdo_, IRP_MN_START_DEVICE).status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(ntemu::EnabledDeviceInterfaces(GUID_RUVOKELM_INTERFACE).empty());
  EXPECT_EQ(VersionAnswer(), STATUS_INVALID_PARAMETER) << "no engine";
  EXPECT_TRUE(BusChildren().empty());
  StartDevice();  // the next START succeeds
  EXPECT_EQ(ntemu::EnabledDeviceInterfaces(GUID_RUVOKELM_INTERFACE).size(), 1u);
  EXPECT_EQ(VersionAnswer(), STATUS_SUCCESS);
}

TEST_F(Started, StartBuildsTheEngineRegistersTheInterfaceAndCreatesTheChild) {
  ASSERT_EQ(ntemu::EnabledDeviceInterfaces(GUID_RUVOKELM_INTERFACE).size(), 1u);
  OpenInterface();
  const StatusBlock* status = StatusView();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->sampleRate, 48000u);
  EXPECT_EQ(status->blockFrames, 256u);
  EXPECT_EQ(status->playbackUrbCount, 4u);
  ASSERT_EQ(BusChildren(), std::vector<PDEVICE_OBJECT>{Child()});
  WaveLinkInterface link{};
  ASSERT_EQ(TakeLink(&link), STATUS_SUCCESS);
  EXPECT_EQ(link.startRate, 48000u);
  EXPECT_EQ(link.childIndex, 1u);
  ChildExtension* cx = QenChild(Child());
  EXPECT_EQ(cx->kind, QEN_KIND_CHILD);
  EXPECT_EQ(cx->parent, fdo_);
  EXPECT_EQ(Child()->DeviceType, ULONG(FILE_DEVICE_BUS_EXTENDER));
  EXPECT_FALSE(Child()->Flags & DO_DEVICE_INITIALIZING);
}

TEST_F(Started, ChildAnswersItsIdentifiers) {
  const IrpResult device = QueryId(BusQueryDeviceID);
  ASSERT_EQ(device.status, STATUS_SUCCESS);
  EXPECT_EQ(IdText(device.information), u"QEN\\RUVOKELM_01");
  ExFreePool(reinterpret_cast<PVOID>(device.information));

  const IrpResult hardware = QueryId(BusQueryHardwareIDs);
  ASSERT_EQ(hardware.status, STATUS_SUCCESS);
  const auto* list = reinterpret_cast<const char16_t*>(hardware.information);
  EXPECT_EQ(std::u16string(list), u"QEN\\RUVOKELM_01");
  EXPECT_EQ(list[15], u'\0');
  EXPECT_EQ(list[16], u'\0');  // the list ends with an empty string
  ExFreePool(reinterpret_cast<PVOID>(hardware.information));

  const IrpResult instance = QueryId(BusQueryInstanceID);
  ASSERT_EQ(instance.status, STATUS_SUCCESS);
  EXPECT_EQ(IdText(instance.information), u"0001");
  ExFreePool(reinterpret_cast<PVOID>(instance.information));

  EXPECT_EQ(QueryId(BusQueryCompatibleIDs).status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(QueryId(BusQueryContainerID).status, STATUS_NOT_SUPPORTED);
}

TEST_F(Started, ChildReportsItselfAsTargetRelationAndParentReportsChildAsBusRelation) {
  const IrpResult target = SendPnp(Child(), IRP_MN_QUERY_DEVICE_RELATIONS, [](PIO_STACK_LOCATION s) {
    s->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation;
  });
  ASSERT_EQ(target.status, STATUS_SUCCESS);
  auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(target.information);
  ASSERT_EQ(relations->Count, 1u);
  EXPECT_EQ(relations->Objects[0], Child());
  ObDereferenceObject(relations->Objects[0]);
  ExFreePool(relations);

  EXPECT_EQ(BusChildren(), std::vector<PDEVICE_OBJECT>{Child()});

  EXPECT_EQ(SendPnp(fdo_, IRP_MN_QUERY_DEVICE_RELATIONS,
                    [](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = RemovalRelations; })
                .status,
            STATUS_NOT_SUPPORTED);
}

TEST_F(Started, ChildForwardsCapabilitiesToTheParentStack) {
  DEVICE_CAPABILITIES caps{};
  caps.Size = sizeof(caps);
  caps.Version = 1;
  const IrpResult result = SendPnp(Child(), IRP_MN_QUERY_CAPABILITIES, [&](PIO_STACK_LOCATION s) {
    s->Parameters.DeviceCapabilities.Capabilities = &caps;
  });
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(caps.SurpriseRemovalOK, 1u);
  EXPECT_EQ(caps.DeviceState[PowerSystemSleeping3], PowerDeviceD3);  // filled by the bus below the parent
  EXPECT_EQ(Fx()->capabilities.DeviceState[PowerSystemSleeping3], PowerDeviceD3);
}

TEST_F(Started, ChildMapsNotSupportedFromTheParentToUnsuccessfulForItsListedRequests) {
  // The test bus leaves both unanswered: WRITE_CONFIG is one of the mapped requests, EJECT is not.
  EXPECT_EQ(SendPnp(Child(), IRP_MN_WRITE_CONFIG).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(SendPnp(Child(), IRP_MN_EJECT).status, STATUS_NOT_SUPPORTED);
}

TEST_F(Started, CapabilitiesWithoutSizeOrVersionAreRefused) {
  DEVICE_CAPABILITIES caps{};
  caps.Size = 32;
  caps.Version = 1;
  EXPECT_EQ(SendPnp(fdo_, IRP_MN_QUERY_CAPABILITIES,
                    [&](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; })
                .status,
            STATUS_UNSUCCESSFUL);
}

TEST_F(Started, QueryRemoveAndQueryStopFailWhileTheLinkIsHeld) {
  OpenInterface();
  WaveLinkInterface link{};
  ASSERT_EQ(TakeLink(&link), STATUS_SUCCESS);
  EXPECT_EQ(link.Size, USHORT{sizeof(WaveLinkInterface)});
  EXPECT_EQ(link.Version, 1);
  EXPECT_EQ(link.Context, Fx());
  EXPECT_EQ(link.linkContext, Context());
  EXPECT_EQ(link.childIndex, 1u);
  EXPECT_EQ(link.startRate, 48000u);
  EXPECT_EQ(link.one, 1u);

  // Refused, the queries leave the device taking commands.
  EXPECT_EQ(SendPnp(fdo_, IRP_MN_QUERY_REMOVE_DEVICE).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(VersionAnswer(), STATUS_SUCCESS);
  EXPECT_EQ(SendPnp(fdo_, IRP_MN_QUERY_STOP_DEVICE).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(VersionAnswer(), STATUS_SUCCESS);

  // The child's removal drops the reference the query took; granted, a query holds commands back
  // until it is cancelled.
  EXPECT_EQ(SendPnp(Child(), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
  EXPECT_EQ(SendPnp(fdo_, IRP_MN_QUERY_STOP_DEVICE).status, STATUS_SUCCESS);
  EXPECT_EQ(VersionAnswer(), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(SendPnp(fdo_, IRP_MN_CANCEL_STOP_DEVICE).status, STATUS_SUCCESS);
  EXPECT_EQ(VersionAnswer(), STATUS_SUCCESS);
  EXPECT_EQ(SendPnp(fdo_, IRP_MN_QUERY_REMOVE_DEVICE).status, STATUS_SUCCESS);
  EXPECT_EQ(VersionAnswer(), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(SendPnp(fdo_, IRP_MN_CANCEL_REMOVE_DEVICE).status, STATUS_SUCCESS);
  EXPECT_EQ(VersionAnswer(), STATUS_SUCCESS);
}

TEST_F(Started, LinkQueryWithVersionZeroOrTooSmallTakesNoReference) {
  WaveLinkInterface link{};
  struct Case {
    USHORT size;
    USHORT version;
    NTSTATUS status;
  };
  for (const Case& c :
       {Case{sizeof(WaveLinkInterface), 0, STATUS_NOT_SUPPORTED}, Case{32, 1, STATUS_INVALID_PARAMETER}}) {
    EXPECT_EQ(SendPnp(Child(), IRP_MN_QUERY_INTERFACE,
                      [&](PIO_STACK_LOCATION s) {
                        s->Parameters.QueryInterface.InterfaceType = &GUID_RUVOKELM_INTERFACE;
                        s->Parameters.QueryInterface.Size = c.size;
                        s->Parameters.QueryInterface.Version = c.version;
                        s->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&link);
                      })
                  .status,
              c.status);
  }
  EXPECT_FALSE(LinkHeld());
  EXPECT_EQ(link.Size, 0);
}

TEST_F(Started, LinkReferenceFunctionsCountOnTheParent) {
  WaveLinkInterface link{};
  ASSERT_EQ(TakeLink(&link), STATUS_SUCCESS);
  link.InterfaceReference(link.Context);
  link.InterfaceDereference(link.Context);
  EXPECT_TRUE(LinkHeld()) << "the query's own reference is left";
  link.InterfaceDereference(link.Context);
  EXPECT_FALSE(LinkHeld());
}

TEST_F(Started, StopThenStartAgainKeepsTheEngineAndEnablesTheInterfaceAgain) {
  OpenInterface();
  const StatusBlock* status = StatusView();  // the engine's status block, seen from the client
  ASSERT_NE(status, nullptr);
  const PDEVICE_OBJECT child = Child();
  auto pollStarted = [this] {
    LinkRequest poll{};
    EXPECT_EQ(WaveLinkCall(Context(), LINK_POLL_STARTED, &poll), STATUS_SUCCESS);
    return poll.single.value;
  };
  EXPECT_EQ(pollStarted(), 1u) << "the first START";
  ASSERT_EQ(SendPnp(fdo_, IRP_MN_QUERY_STOP_DEVICE).status, STATUS_SUCCESS);
  ASSERT_EQ(SendPnp(fdo_, IRP_MN_STOP_DEVICE).status, STATUS_SUCCESS);
  EXPECT_EQ(VersionAnswer(), STATUS_SUCCESS) << "stopped, the device takes commands again";
  EXPECT_EQ(Fx()->interfaceName.Buffer, nullptr);
  EXPECT_TRUE(ntemu::EnabledDeviceInterfaces(GUID_RUVOKELM_INTERFACE).empty());
  StartDevice();
  EXPECT_EQ(ntemu::EnabledDeviceInterfaces(GUID_RUVOKELM_INTERFACE).size(), 1u);
  EXPECT_EQ(pollStarted(), 1u) << "the WaveRT side hears of the START after the STOP";
  EXPECT_EQ(pollStarted(), 0u);
  // The same engine: a rate change shows in the status block the client mapped before the stop.
  ControlRequest change{};
  change.value = 96000;
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_SET_SAMPLE_RATE, change), STATUS_SUCCESS);
  EXPECT_EQ(status->sampleRate, 96000u);
  EXPECT_EQ(BusChildren(), std::vector<PDEVICE_OBJECT>{child});
}

TEST_F(Started, InternalDeviceControlIsCompletedAtOnceAsInvalid) {
  EXPECT_EQ(SendInternalControl(fdo_).status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(Started, SurpriseRemovalReportsTheChildMissingAndSignalsTheRemovalEventSixTimes) {
  OpenInterface();
  HANDLE removal = nullptr;
  ASSERT_EQ(client_->CreateEvent(true, false, &removal), STATUS_SUCCESS);
  ControlRequest request{};
  request.resultPointer = reinterpret_cast<ULONG_PTR>(removal);
  ASSERT_EQ(Command(REQ_CLASS_DEVICE, DEVICE_SET_EVENT_REMOVAL, request), STATUS_SUCCESS);
  const KEVENT* removalEvent = EventObject(removal);
  ASSERT_NE(removalEvent, nullptr);
  const LONG_PTR heldByDriver = ntemu::ObjectReferenceCount(const_cast<KEVENT*>(removalEvent));
  EXPECT_EQ(client_->WaitForEvent(removal, ntemu::Duration::zero()), STATUS_TIMEOUT);

  SurpriseRemove();
  EXPECT_EQ(ntemu::EventSetCount(removalEvent), 6u) << "six times in a row";
  EXPECT_EQ(VersionAnswer(), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_TRUE(BusChildren().empty()) << "the child is reported missing";
  EXPECT_TRUE(QenShuttingDown(Context()->engine));
  EXPECT_TRUE(ntemu::EnabledDeviceInterfaces(GUID_RUVOKELM_INTERFACE).empty());
  EXPECT_EQ(client_->WaitForEvent(removal, ntemu::Duration::zero()), STATUS_SUCCESS);
  EXPECT_EQ(ntemu::ObjectReferenceCount(const_cast<KEVENT*>(removalEvent)), heldByDriver - 1)
      << "the driver let go of the client's event";
}

// Minor codes beyond the known ones go down the stack untouched and give the remove lock back: a
// REMOVE afterwards waits for no holder. The removal runs on its own thread so that a held lock
// fails the test instead of hanging it.
TEST_F(Started, UnknownMinorCodesPassDownAndALaterRemoveCompletes) {
  for (UCHAR minor : {UCHAR{0x18}, UCHAR{IRP_MN_DEVICE_ENUMERATED}, UCHAR{0xFF}}) {
    const IrpResult answer = SendPnp(fdo_, minor, nullptr, 0x1234, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(answer.status, STATUS_NOT_SUPPORTED) << int(minor);
    EXPECT_EQ(answer.information, 0x1234u) << int(minor);
  }
  FunctionExtension* fx = Fx();
  std::promise<void> removed;
  std::future<void> done = removed.get_future();
  std::thread removal([&] {
    RemoveDevice();
    removed.set_value();
  });
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "REMOVE still waits for the remove lock";
    KeSetEvent(&fx->removeLock.Common.RemoveEvent, IO_NO_INCREMENT, FALSE);  // let the test end
  }
  removal.join();
  EXPECT_EQ(pdo_->AttachedDevice, nullptr);
}

TEST_F(Started, UnplugAndReplugLeaveNoPoolAndReloadTheModule) {
  OpenInterface();
  ControlRequest map{};
  map.mapFlag = 1;
  ASSERT_EQ(Command(REQ_CLASS_DEVICE, DEVICE_MAP_STATUS, map), STATUS_SUCCESS);
  SurpriseRemove();
  RemoveDevice();
  EXPECT_EQ(pdo_->AttachedDevice, nullptr);
  EXPECT_EQ(driver_->DeviceObject, nullptr);
  kernel_->UnloadDriver(driver_);  // the verifier stops here on pool left behind, per tag
  EXPECT_TRUE(ntemu::DebugLogContains("DRV DriverUnload >>>>>>"));

  NTSTATUS status = STATUS_UNSUCCESSFUL;
  driver_ = kernel_->LoadDriver(u"RuvoKelMDRV", DriverEntry, &status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
  StartDevice();
  EXPECT_EQ(BusChildren().size(), 1u);
  EXPECT_EQ(ntemu::EnabledDeviceInterfaces(GUID_RUVOKELM_INTERFACE).size(), 1u);
}

}  // namespace
}  // namespace qentest
