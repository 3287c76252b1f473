// Device lifecycle: load, AddDevice, START with the child and the interface, the child's answers,
// query-remove and query-stop under a held link, surprise removal, removal and unload.
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "link/wave_link.h"
#include "ntemu/debuglog.h"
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
      EXPECT_EQ(entry.component, 0x4Fu);
      EXPECT_EQ(entry.level, 0u);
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
  EXPECT_EQ(Fx()->lowerDevice, pdo_);
  EXPECT_EQ(Fx()->physicalDevice, pdo_);
  EXPECT_EQ(Fx()->self, fdo_);
  EXPECT_EQ(Fx()->kind, 0u);
  EXPECT_EQ(Fx()->pnpState, PNP_NOT_STARTED);
  EXPECT_EQ(Fx()->devicePowerState, ULONG(PowerDeviceD0));
  EXPECT_EQ(Fx()->systemPowerState, ULONG(PowerSystemWorking));
  EXPECT_EQ(Fx()->device, nullptr);
  EXPECT_NE(Fx()->interfaceName.Buffer, nullptr);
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
  EXPECT_EQ(SendPnp(fdo_, IRP_MN_START_DEVICE).status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Fx()->pnpState, PNP_NOT_STARTED);
  EXPECT_EQ(Fx()->device, nullptr);
  EXPECT_EQ(Fx()->childCount, 0u);
  StartDevice();  // the next START succeeds
  EXPECT_EQ(Fx()->pnpState, PNP_STARTED);
}

TEST_F(Started, StartBuildsTheEngineRegistersTheInterfaceAndCreatesTheChild) {
  EXPECT_EQ(Fx()->pnpState, PNP_STARTED);
  ASSERT_NE(Context(), nullptr);
  ASSERT_NE(Context()->engine, nullptr);
  EXPECT_EQ(Context()->statusBlock->sampleRate, 48000u);
  EXPECT_EQ(Context()->statusBlock->blockFrames, 256u);
  EXPECT_EQ(Context()->statusBlock->playbackUrbCount, 4u);
  EXPECT_EQ(Fx()->startRate, 48000u);
  EXPECT_EQ(ntemu::EnabledDeviceInterfaces(GUID_RUVOKELM_INTERFACE).size(), 1u);
  ASSERT_EQ(Fx()->childCount, 1u);
  ChildExtension* cx = QenChild(Child());
  EXPECT_EQ(cx->kind, 1u);
  EXPECT_EQ(cx->index, 1u);
  EXPECT_EQ(cx->parent, fdo_);
  EXPECT_EQ(Child()->DeviceType, 0x2Au);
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

  const IrpResult bus = SendPnp(fdo_, IRP_MN_QUERY_DEVICE_RELATIONS,
                                [](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = BusRelations; });
  ASSERT_EQ(bus.status, STATUS_SUCCESS);
  relations = reinterpret_cast<PDEVICE_RELATIONS>(bus.information);
  ASSERT_EQ(relations->Count, 1u);
  EXPECT_EQ(relations->Objects[0], Child());
  ObDereferenceObject(relations->Objects[0]);
  ExFreePool(relations);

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
  WaveLinkInterface link{};
  ASSERT_EQ(TakeLink(&link), STATUS_SUCCESS);
  EXPECT_EQ(link.Size, 64);
  EXPECT_EQ(link.Version, 1);
  EXPECT_EQ(link.Context, Fx());
  EXPECT_EQ(link.linkContext, Context());
  EXPECT_EQ(link.childIndex, 1u);
  EXPECT_EQ(link.startRate, 48000u);
  EXPECT_EQ(link.one, 1u);
  EXPECT_EQ(Fx()->interfaceRefs, 1);

  EXPECT_EQ(SendPnp(fdo_, IRP_MN_QUERY_REMOVE_DEVICE).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Fx()->pnpState, PNP_STARTED);
  EXPECT_EQ(SendPnp(fdo_, IRP_MN_QUERY_STOP_DEVICE).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Fx()->pnpState, PNP_STARTED);

  // The child's removal drops the reference the query took.
  EXPECT_EQ(SendPnp(Child(), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
  EXPECT_EQ(Fx()->interfaceRefs, 0);
  EXPECT_EQ(SendPnp(fdo_, IRP_MN_QUERY_STOP_DEVICE).status, STATUS_SUCCESS);
  EXPECT_EQ(Fx()->pnpState, PNP_STOP_PENDING);
  EXPECT_EQ(SendPnp(fdo_, IRP_MN_CANCEL_STOP_DEVICE).status, STATUS_SUCCESS);
  EXPECT_EQ(Fx()->pnpState, PNP_STARTED);
  EXPECT_EQ(SendPnp(fdo_, IRP_MN_QUERY_REMOVE_DEVICE).status, STATUS_SUCCESS);
  EXPECT_EQ(Fx()->pnpState, PNP_REMOVE_PENDING);
  EXPECT_EQ(SendPnp(fdo_, IRP_MN_CANCEL_REMOVE_DEVICE).status, STATUS_SUCCESS);
  EXPECT_EQ(Fx()->pnpState, PNP_STARTED);
}

TEST_F(Started, LinkQueryWithVersionZeroOrTooSmallTakesNoReference) {
  WaveLinkInterface link{};
  struct Case {
    USHORT size;
    USHORT version;
    NTSTATUS status;
  };
  for (const Case& c : {Case{64, 0, STATUS_NOT_SUPPORTED}, Case{32, 1, STATUS_INVALID_PARAMETER}}) {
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
  EXPECT_EQ(Fx()->interfaceRefs, 0);
  EXPECT_EQ(link.Size, 0);
}

TEST_F(Started, LinkReferenceFunctionsCountOnTheParent) {
  WaveLinkInterface link{};
  ASSERT_EQ(TakeLink(&link), STATUS_SUCCESS);
  link.InterfaceReference(link.Context);
  EXPECT_EQ(Fx()->interfaceRefs, 2);
  link.InterfaceDereference(link.Context);
  link.InterfaceDereference(link.Context);
  EXPECT_EQ(Fx()->interfaceRefs, 0);
}

TEST_F(Started, StopThenStartAgainKeepsTheEngineAndEnablesTheInterfaceAgain) {
  DeviceContext* context = Context();
  ASSERT_EQ(SendPnp(fdo_, IRP_MN_QUERY_STOP_DEVICE).status, STATUS_SUCCESS);
  ASSERT_EQ(SendPnp(fdo_, IRP_MN_STOP_DEVICE).status, STATUS_SUCCESS);
  EXPECT_EQ(Fx()->pnpState, PNP_NOT_STARTED);
  EXPECT_EQ(Fx()->interfaceName.Buffer, nullptr);
  EXPECT_TRUE(ntemu::EnabledDeviceInterfaces(GUID_RUVOKELM_INTERFACE).empty());
  StartDevice();
  EXPECT_EQ(Fx()->pnpState, PNP_STARTED);
  EXPECT_EQ(Context(), context);
  EXPECT_EQ(Fx()->childCount, 1u);
  EXPECT_EQ(ntemu::EnabledDeviceInterfaces(GUID_RUVOKELM_INTERFACE).size(), 1u);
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
  const auto* removalEvent = static_cast<const KEVENT*>(Context()->eventSlots[QEN_EVENT_REMOVAL]);
  ASSERT_NE(removalEvent, nullptr);
  EXPECT_EQ(client_->WaitForEvent(removal, ntemu::Duration::zero()), STATUS_TIMEOUT);

  SurpriseRemove();
  EXPECT_EQ(ntemu::EventSetCount(removalEvent), 6u) << "six times in a row";
  EXPECT_EQ(Fx()->pnpState, PNP_SURPRISE_REMOVED);
  const IrpResult bus = SendPnp(fdo_, IRP_MN_QUERY_DEVICE_RELATIONS,
                                [](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = BusRelations; });
  ASSERT_EQ(bus.status, STATUS_SUCCESS);
  auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(bus.information);
  EXPECT_EQ(relations->Count, 0u) << "the child is reported missing";
  ExFreePool(relations);
  EXPECT_EQ(Context()->engine->shuttingDown, 1);
  EXPECT_TRUE(ntemu::EnabledDeviceInterfaces(GUID_RUVOKELM_INTERFACE).empty());
  EXPECT_EQ(client_->WaitForEvent(removal, ntemu::Duration::zero()), STATUS_SUCCESS);
  for (ULONG slot = 0; slot < QEN_EVENTS_IN_USE; ++slot)
    EXPECT_EQ(Context()->eventSlots[slot], nullptr);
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
  EXPECT_EQ(Fx()->childCount, 1u);
  EXPECT_EQ(ntemu::EnabledDeviceInterfaces(GUID_RUVOKELM_INTERFACE).size(), 1u);
}

}  // namespace
}  // namespace qentest
