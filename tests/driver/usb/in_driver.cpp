#include "in_driver.h"

#include <gtest/gtest.h>

#include "support/irp_helpers.h"

namespace qentest {
namespace {

NTSTATUS DispatchRun(PDEVICE_OBJECT, PIRP irp) {
  const auto* work =
      static_cast<const std::function<void()>*>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
  (*work)();
  return testsupport::Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchRun;
  return STATUS_SUCCESS;
}

}  // namespace

InDriver::InDriver(ntemu::Kernel& kernel) : kernel_(kernel) {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  driver_ = kernel_.LoadDriver(u"QenTestInDriver", Entry, &status);
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device_), STATUS_SUCCESS);
  device_->Flags &= ~DO_DEVICE_INITIALIZING;
}

InDriver::~InDriver() {
  IoDeleteDevice(device_);
  kernel_.UnloadDriver(driver_);
}

void InDriver::Run(const std::function<void()>& work) {
  PIRP irp = IoAllocateIrp(device_->StackSize, FALSE);
  ASSERT_NE(irp, nullptr);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.Others.Argument1 = const_cast<std::function<void()>*>(&work);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, testsupport::SignalEvent, &done, TRUE, TRUE, TRUE);
  IoCallDriver(device_, irp);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  IoFreeIrp(irp);
}

}  // namespace qentest
