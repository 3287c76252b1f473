#include "test_drivers.h"

#include "ntstrsafe.h"
#include "support/irp_helpers.h"

namespace testdrv {

namespace {
constexpr ULONG kTag = RUVO_POOL_TAG('T', 's', 't', '1');

BottomExtension* FromCsq(PIO_CSQ csq) { return CONTAINING_RECORD(csq, BottomExtension, csq); }

VOID CsqInsert(PIO_CSQ Csq, PIRP Irp) { InsertTailList(&FromCsq(Csq)->queue, &Irp->Tail.Overlay.ListEntry); }

VOID CsqRemove(PIO_CSQ Csq, PIRP Irp) {
  UNREFERENCED_PARAMETER(Csq);
  RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
}

PIRP CsqPeek(PIO_CSQ Csq, PIRP Irp, PVOID PeekContext) {
  BottomExtension* ext = FromCsq(Csq);
  PLIST_ENTRY entry = Irp == nullptr ? ext->queue.Flink : Irp->Tail.Overlay.ListEntry.Flink;
  for (; entry != &ext->queue; entry = entry->Flink) {
    PIRP candidate = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    if (PeekContext == nullptr || IoGetCurrentIrpStackLocation(candidate)->FileObject == PeekContext)
      return candidate;
  }
  return nullptr;
}

VOID CsqAcquire(PIO_CSQ Csq, PKIRQL Irql) { KeAcquireSpinLock(&FromCsq(Csq)->queueLock, Irql); }
VOID CsqRelease(PIO_CSQ Csq, KIRQL Irql) { KeReleaseSpinLock(&FromCsq(Csq)->queueLock, Irql); }

VOID CsqCompleteCanceled(PIO_CSQ Csq, PIRP Irp) {
  UNREFERENCED_PARAMETER(Csq);
  Irp->IoStatus.Status = STATUS_CANCELLED;
  Irp->IoStatus.Information = 0;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

NTSTATUS BottomCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  BottomExtension* ext = Bottom(DeviceObject);
  InterlockedIncrement(&ext->creates);
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
  RtlStringCchPrintfW(ext->lastFileName, RTL_NUMBER_OF(ext->lastFileName), RUVO_WSTR("%wZ"), &file->FileName);
  return testsupport::Complete(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS BottomCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  InterlockedIncrement(&Bottom(DeviceObject)->cleanups);
  return testsupport::Complete(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS BottomClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  Bottom(DeviceObject)->closeIrql = KeGetCurrentIrql();
  InterlockedIncrement(&Bottom(DeviceObject)->closes);
  return testsupport::Complete(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS BottomControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  BottomExtension* ext = Bottom(DeviceObject);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  ext->lastIoctl = code;
  if (code == kIoctlEcho || code == kIoctlOverReport) {
    const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    if (out < in)
      return testsupport::Complete(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    auto* bytes = static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
    for (ULONG i = 0; i < in; ++i) {
      if (i < sizeof(ext->lastInput))
        ext->lastInput[i] = bytes[i];
      bytes[i] = static_cast<UCHAR>(bytes[i] + 1);
    }
    ext->inDispatch = TRUE;
    const NTSTATUS status = testsupport::Complete(Irp, STATUS_SUCCESS, code == kIoctlEcho ? in : out + 8);
    ext->inDispatch = FALSE;
    return status;
  }
  if (ext->mode == BottomMode::Queue) {
    IoCsqInsertIrp(&ext->csq, Irp, nullptr);
    return STATUS_PENDING;
  }
  return testsupport::Complete(Irp, ext->status, ext->information);
}

NTSTATUS BottomOther(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  BottomExtension* ext = Bottom(DeviceObject);
  if (ext->mode == BottomMode::Queue) {
    IoCsqInsertIrp(&ext->csq, Irp, nullptr);
    return STATUS_PENDING;
  }
  return testsupport::Complete(Irp, ext->status, ext->information);
}

NTSTATUS PassCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PassExtension* ext = static_cast<PassExtension*>(Context);
  Calls().push_back(RoutineCall{ext->name, Irp->PendingReturned, Irp->Cancel, Irp->IoStatus.Status, DeviceObject});
  if (Irp->PendingReturned)
    IoMarkIrpPending(Irp);
  return STATUS_CONTINUE_COMPLETION;
}

NTSTATUS PassDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PassExtension* ext = Pass(DeviceObject);
  IoCopyCurrentIrpStackLocationToNext(Irp);
  IoSetCompletionRoutine(Irp, PassCompletion, ext, ext->invokeOnSuccess, ext->invokeOnError, ext->invokeOnCancel);
  if (ext->pendBeforeForward) {
    IoMarkIrpPending(Irp);
    IoCallDriver(ext->lower, Irp);
    return STATUS_PENDING;
  }
  return IoCallDriver(ext->lower, Irp);
}
}  // namespace

std::vector<RoutineCall>& Calls() {
  static std::vector<RoutineCall> calls;
  return calls;
}

NTSTATUS BottomDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  UNREFERENCED_PARAMETER(RegistryPath);
  DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "bottom driver entry %wZ\n", &DriverObject->DriverName);
  for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i)
    DriverObject->MajorFunction[i] = BottomOther;
  DriverObject->MajorFunction[IRP_MJ_CREATE] = BottomCreate;
  DriverObject->MajorFunction[IRP_MJ_CLEANUP] = BottomCleanup;
  DriverObject->MajorFunction[IRP_MJ_CLOSE] = BottomClose;
  DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = BottomControl;
  return STATUS_SUCCESS;
}

NTSTATUS PassDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  UNREFERENCED_PARAMETER(RegistryPath);
  for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i)
    DriverObject->MajorFunction[i] = PassDispatch;
  return STATUS_SUCCESS;
}

PDEVICE_OBJECT CreateBottomDevice(PDRIVER_OBJECT driver, const WCHAR* name, BottomMode mode) {
  UNICODE_STRING deviceName;
  RtlInitUnicodeString(&deviceName, name);
  PDEVICE_OBJECT device = nullptr;
  if (!NT_SUCCESS(IoCreateDevice(driver, sizeof(BottomExtension), name != nullptr ? &deviceName : nullptr,
                                 FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, &device))) {
    return nullptr;
  }
  BottomExtension* ext = Bottom(device);
  ext->mode = mode;
  ext->status = STATUS_SUCCESS;
  InitializeListHead(&ext->queue);
  KeInitializeSpinLock(&ext->queueLock);
  IoCsqInitialize(&ext->csq, CsqInsert, CsqRemove, CsqPeek, CsqAcquire, CsqRelease, CsqCompleteCanceled);
  IoInitializeRemoveLock(&ext->removeLock, kTag, 0, 0);
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return device;
}

PDEVICE_OBJECT CreatePassDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT below, const char* name) {
  PDEVICE_OBJECT device = nullptr;
  if (!NT_SUCCESS(IoCreateDevice(driver, sizeof(PassExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device)))
    return nullptr;
  PassExtension* ext = Pass(device);
  ext->name = name;
  ext->invokeOnSuccess = ext->invokeOnError = ext->invokeOnCancel = TRUE;
  ext->lower = IoAttachDeviceToDeviceStack(device, below);
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return device;
}

BottomExtension* Bottom(PDEVICE_OBJECT device) { return static_cast<BottomExtension*>(device->DeviceExtension); }
PassExtension* Pass(PDEVICE_OBJECT device) { return static_cast<PassExtension*>(device->DeviceExtension); }

BOOLEAN CompleteQueued(PDEVICE_OBJECT bottom, NTSTATUS status, PFILE_OBJECT file) {
  PIRP irp = IoCsqRemoveNextIrp(&Bottom(bottom)->csq, file);
  if (irp == nullptr)
    return FALSE;
  testsupport::Complete(irp, status, 0);
  return TRUE;
}

}  // namespace testdrv
