// Each verifier rule stops the process with a message that names the rule and the object.
#include "kernel_fixture.h"

namespace {

constexpr ULONG kQen2 = RUVO_POOL_TAG('Q', 'e', 'n', '2');
constexpr ULONG kQen5 = RUVO_POOL_TAG('Q', 'e', 'n', '5');

NTSTATUS LeakingEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  UNREFERENCED_PARAMETER(DriverObject);
  UNREFERENCED_PARAMETER(RegistryPath);
  ExAllocatePoolWithTag(NonPagedPoolNx, 32, kQen2);
  ExAllocatePoolWithTag(NonPagedPoolNx, 32, kQen2);
  PVOID freed = ExAllocatePoolWithTag(PagedPool, 8, kQen5);
  ExFreePoolWithTag(freed, kQen5);
  return STATUS_SUCCESS;
}

class VerifierDeathTest : public KernelTest {
 protected:
  PDEVICE_OBJECT Bottom(testdrv::BottomMode mode) { return testdrv::CreateBottomDevice(bottomDriver_, nullptr, mode); }

  PIRP SendEcho(PDEVICE_OBJECT device, ULONG code) {
    static UCHAR buffer[4];
    KeInitializeEvent(&event_, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(code, device, buffer, sizeof buffer, buffer, sizeof buffer, FALSE, &event_,
                                             &iosb_);
    IoCallDriver(device, irp);
    return irp;
  }

  KEVENT event_;
  IO_STATUS_BLOCK iosb_;
};

TEST_F(VerifierDeathTest, IrpCompletedTwice) {
  PDEVICE_OBJECT device = Bottom(testdrv::BottomMode::Complete);
  EXPECT_DEATH(
      {
        PIRP irp = SendEcho(device, testdrv::kIoctlEcho);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
      },
      "RUVO VERIFIER: IRP completed twice: IRP 0x");
}

TEST_F(VerifierDeathTest, WaitAtDispatchLevel) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  EXPECT_DEATH(ntemu::RunAtDispatchLevel([&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr); }),
               "RUVO VERIFIER: wait above APC_LEVEL: object 0x.* at IRQL 2");
}

TEST_F(VerifierDeathTest, PagedAccessAtDispatchLevel) {
  EXPECT_DEATH(ntemu::RunAtDispatchLevel([] { PAGED_CODE(); }),
               "RUVO VERIFIER: paged code run above APC_LEVEL: .* at IRQL 2");
  EXPECT_DEATH(ntemu::RunAtDispatchLevel([] { ExAllocatePoolWithTag(PagedPool, 16, kQen2); }),
               "RUVO VERIFIER: paged pool allocated above APC_LEVEL: tag 'Qen2'");
}

TEST_F(VerifierDeathTest, SpinLockReleasedAtTheWrongLevel) {
  EXPECT_DEATH(
      {
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        KeLowerIrql(PASSIVE_LEVEL);
        KeReleaseSpinLock(&lock, old);
      },
      "RUVO VERIFIER: spin lock released at the wrong IRQL: lock 0x.* at IRQL 0");
}

TEST_F(VerifierDeathTest, PoolStillAllocatedAtUnloadIsReportedPerTag) {
  PDRIVER_OBJECT leaking = kernel_->LoadDriver(u"Leaky", LeakingEntry);
  ASSERT_NE(leaking, nullptr);
  EXPECT_DEATH(kernel_->UnloadDriver(leaking),
               "RUVO VERIFIER: pool still allocated at driver unload: driver \\\\Driver\\\\Leaky: tag 'Qen2' 2 "
               "allocation\\(s\\) 64 bytes;");
}

TEST_F(VerifierDeathTest, RemoveLockReleasedMoreOftenThanAcquired) {
  IO_REMOVE_LOCK lock;
  IoInitializeRemoveLock(&lock, 0, 0, 0);
  int tag = 0;
  ASSERT_EQ(IoAcquireRemoveLock(&lock, &tag), STATUS_SUCCESS);
  IoReleaseRemoveLock(&lock, &tag);
  EXPECT_DEATH(IoReleaseRemoveLock(&lock, &tag),
               "RUVO VERIFIER: remove lock released more often than acquired: lock 0x");
}

TEST_F(VerifierDeathTest, IrpStillPendingAtShutdown) {
  PDEVICE_OBJECT device = Bottom(testdrv::BottomMode::Queue);
  SendEcho(device, testdrv::kIoctlQueued);
  EXPECT_DEATH(kernel_.reset(), "RUVO VERIFIER: IRP still pending at shutdown: IRP 0x.*major 0x0E.*RuvoBottom");
  // Leave the kernel clean for the fixture's own shutdown.
  ASSERT_TRUE(testdrv::CompleteQueued(device, STATUS_SUCCESS));
}

TEST_F(VerifierDeathTest, InformationLargerThanTheOutputBuffer) {
  PDEVICE_OBJECT device = Bottom(testdrv::BottomMode::Complete);
  EXPECT_DEATH(SendEcho(device, testdrv::kIoctlOverReport),
               "RUVO VERIFIER: IRP completed with Information larger than the output buffer");
}

TEST_F(VerifierDeathTest, DriverAllocatedIrpCompletedToTheTop) {
  PDEVICE_OBJECT device = Bottom(testdrv::BottomMode::Complete);
  EXPECT_DEATH(
      {
        PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoCallDriver(device, irp);
      },
      "RUVO VERIFIER: driver-allocated IRP completed to the top without STATUS_MORE_PROCESSING_REQUIRED");
}

NTSTATUS ReturnsRaised(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  UNREFERENCED_PARAMETER(DeviceObject);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  Irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

TEST_F(VerifierDeathTest, DispatchRoutineReturningAtRaisedIrql) {
  PDEVICE_OBJECT device = Bottom(testdrv::BottomMode::Complete);
  bottomDriver_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = ReturnsRaised;
  EXPECT_DEATH(SendEcho(device, testdrv::kIoctlEcho),
               "RUVO VERIFIER: dispatch routine returned at another IRQL: major 0x0E");
}

TEST_F(VerifierDeathTest, CreateSentAtDispatchLevel) {
  PDEVICE_OBJECT device = Bottom(testdrv::BottomMode::Complete);
  EXPECT_DEATH(ntemu::RunAtDispatchLevel([&] {
                 PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
                 IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_CREATE;
                 IoCallDriver(device, irp);
               }),
               "RUVO VERIFIER: request that runs at PASSIVE_LEVEL sent above it: .*major 0x00 at IRQL 2");
}

PIRP g_parked = nullptr;

NTSTATUS PendsWithoutMarking(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  UNREFERENCED_PARAMETER(DeviceObject);
  g_parked = Irp;
  return STATUS_PENDING;
}

NTSTATUS MarksButCompletes(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  UNREFERENCED_PARAMETER(DeviceObject);
  IoMarkIrpPending(Irp);
  Irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

TEST_F(VerifierDeathTest, PendingReturnedWithoutMarking) {
  PDEVICE_OBJECT device = Bottom(testdrv::BottomMode::Complete);
  bottomDriver_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = PendsWithoutMarking;
  EXPECT_DEATH(
      {
        SendEcho(device, testdrv::kIoctlEcho);
        g_parked->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(g_parked, IO_NO_INCREMENT);
      },
      "RUVO VERIFIER: STATUS_PENDING returned without IoMarkIrpPending: IRP 0x.* location 1 \\(major 0x0E");
}

TEST_F(VerifierDeathTest, MarkedPendingButCompletedWithAnotherStatus) {
  PDEVICE_OBJECT device = Bottom(testdrv::BottomMode::Complete);
  bottomDriver_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = MarksButCompletes;
  EXPECT_DEATH(SendEcho(device, testdrv::kIoctlEcho),
               "RUVO VERIFIER: IRP marked pending but STATUS_PENDING not returned: IRP 0x");
}

}  // namespace
