// Pool belongs to the driver whose code allocated it. A driver built into this program (the
// borrower) calls the keeper module's direct-call interface; what the keeper allocates in those
// calls is the keeper's, at the borrower's unload and at its own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ntemu/kernel.h"
#include "ntemu/pnp.h"
#include "ntemu/registry.h"
#include "test_common.h"

namespace {

const std::u16string kKeeperInstance = u"ROOT\\RUVOTESTKEEPER\\0000";
constexpr ULONG kPoolWithTagTag = RUVO_POOL_TAG('T', 'k', 'p', '1');

// What the borrower's DriverEntry works with: the keeper's device (its physical device object)
// and the kinds to have kept.
PDEVICE_OBJECT g_keeperDevice = nullptr;
std::vector<ULONG> g_kinds;

NTSTATUS QueryKeeper(PDEVICE_OBJECT device, PRUVO_TEST_KEEPER_INTERFACE keeper) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK ioStatus{};
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, device, nullptr, 0, nullptr, &event, &ioStatus);
  if (irp == nullptr)
    return STATUS_INSUFFICIENT_RESOURCES;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
  stack->Parameters.QueryInterface.InterfaceType = &GUID_RUVO_TEST_KEEPER;
  stack->Parameters.QueryInterface.Size = sizeof(*keeper);
  stack->Parameters.QueryInterface.Version = 1;
  stack->Parameters.QueryInterface.Interface = &keeper->Header;
  NTSTATUS status = IoCallDriver(device, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = ioStatus.Status;
  }
  return status;
}

NTSTATUS KeepAll(PRUVO_TEST_KEEPER_INTERFACE keeper) {
  for (ULONG kind : g_kinds) {
    const NTSTATUS status = keeper->Keep(keeper->Header.Context, kind);
    if (!NT_SUCCESS(status))
      return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS BorrowerEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  UNREFERENCED_PARAMETER(driver);
  UNREFERENCED_PARAMETER(registryPath);
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(g_keeperDevice);
  RUVO_TEST_KEEPER_INTERFACE keeper{};
  NTSTATUS status = QueryKeeper(top, &keeper);
  if (NT_SUCCESS(status)) {
    status = KeepAll(&keeper);
    keeper.Header.InterfaceDereference(keeper.Header.Context);
  }
  ObDereferenceObject(top);
  return status;
}

class PoolOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ntemu::AttachRegistry(std::shared_ptr<ruvo::registry::Store>(ruvo::registry::Store::InMemory()));
    kernel_ = ntemu::Kernel::Boot();
    ntemu::pnp::SetDriverFolder(RUVO_TEST_DRIVER_DIR);
    ASSERT_EQ(ntemu::pnp::InstallDriverPackage(
                  {u"RuvoTestKeeper", "ruvo_pnp_test_keeper", {u"ROOT\\RUVOTESTKEEPER"}, GUID_RUVO_TEST_CLASS}),
              STATUS_SUCCESS);
    ntemu::pnp::PlugRootDevice(u"ROOT\\RUVOTESTKEEPER");
    ntemu::pnp::WaitUntilSettled();
    ntemu::pnp::DeviceInfo keeper{};
    ASSERT_TRUE(ntemu::pnp::FindDevice(kKeeperInstance, &keeper));
    g_keeperDevice = keeper.pdo;
  }

  void TearDown() override { kernel_.reset(); }

  // Loads the borrower, which has the keeper keep `kinds`, and unloads it with the verifier's
  // pool check.
  void BorrowAndUnload(std::vector<ULONG> kinds) {
    g_kinds = std::move(kinds);
    PDRIVER_OBJECT borrower = kernel_->LoadDriver(u"RuvoTestBorrower", BorrowerEntry);
    ASSERT_NE(borrower, nullptr);
    kernel_->UnloadDriver(borrower);
  }

  static void UnplugKeeper() {
    ntemu::pnp::UnplugRootDevice(kKeeperInstance);
    ntemu::pnp::WaitUntilSettled();
  }

  std::unique_ptr<ntemu::Kernel> kernel_;
};

TEST_F(PoolOwnerTest, WhatACalledDriverAllocatesIsNotChargedToItsCaller) {
  std::vector<ULONG> all;
  for (ULONG kind = 0; kind < kKeepKinds; ++kind)
    all.push_back(kind);
  BorrowAndUnload(all);  // the verifier stops here if the borrower were charged
  EXPECT_EQ(ntemu::PoolOutstanding(kPoolWithTagTag).blocks, 1u) << "still the keeper's";

  auto release =
      reinterpret_cast<void (*)()>(ntemu::pnp::DriverModuleSymbol(u"RuvoTestKeeper", "RuvoTestKeeperRelease"));
  ASSERT_NE(release, nullptr);
  release();
  UnplugKeeper();  // and the keeper, having given everything back, unloads cleanly
  EXPECT_FALSE(ntemu::pnp::DriverLoaded(u"RuvoTestKeeper"));
  EXPECT_EQ(ntemu::PoolOutstanding(kPoolWithTagTag).blocks, 0u);
}

TEST_F(PoolOwnerTest, WhatACalledDriverKeepsIsReportedAtItsOwnUnload) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    ULONG kind;
    const char* tag;
  };
  const Case cases[] = {{kKeepPool, "None"},
                        {kKeepPoolWithTag, "Tkp1"},
                        {kKeepPool2, "Tkp2"},
                        {kKeepMdl, "Mdl "},
                        {kKeepIrp, "Irp "},
                        {kKeepWorkItem, "IoWk"},
                        {kKeepCompletionRecord, "IoCx"},
                        {kKeepGuidText, "Strg"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_DEATH(
        {
          BorrowAndUnload({c.kind});
          UnplugKeeper();
        },
        std::string("pool still allocated at driver unload: driver \\\\Driver\\\\RuvoTestKeeper: .*tag '") + c.tag +
            "' 1 allocation");
  }
}

}  // namespace
