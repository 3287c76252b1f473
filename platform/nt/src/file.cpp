// File objects: what a caller's open handle on a device refers to. CLEANUP goes down when the
// last handle closes, CLOSE when the last reference goes.
#include <condition_variable>

#include "internal.h"
#include "file.h"
#include "pnp_internal.h"

using namespace ntemu::detail;

namespace {

constexpr ULONG kFileNameTag = RUVO_POOL_TAG('F', 'i', 'l', 'N');

struct Waiter {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
};

void LastHandleClosed(PVOID body) {
  SendFileRequestAndWait(static_cast<PFILE_OBJECT>(body), IRP_MJ_CLEANUP, UserMode, nullptr, nullptr);
}

void DeleteFile(PVOID body) {
  auto* file = static_cast<PFILE_OBJECT>(body);
  if (file->Flags & FO_HANDLE_CREATED)
    SendFileRequestAndWait(file, IRP_MJ_CLOSE, KernelMode, nullptr, nullptr);
  NoteFileClosed(file);
  if (file->FileName.Buffer != nullptr)
    KernelFree(file->FileName.Buffer);
  ObDereferenceObject(file->DeviceObject);
  if (file->RelatedFileObject != nullptr)
    ObDereferenceObject(file->RelatedFileObject);
}

}  // namespace

namespace ntemu::detail {

void FileInit() {
  TypeInfo(FileType())->lastHandleClosed = LastHandleClosed;
  TypeInfo(FileType())->deleteProcedure = DeleteFile;
}

PFILE_OBJECT NewFileObject(PDEVICE_OBJECT device, const std::u16string& name) {
  PVOID body = nullptr;
  ntemu::CreateObject(FileType(), sizeof(FILE_OBJECT), &body);
  auto* file = static_cast<PFILE_OBJECT>(body);
  file->Type = 5;
  file->Size = sizeof(FILE_OBJECT);
  ObReferenceObject(device);
  file->DeviceObject = device;
  KeInitializeEvent(&file->Lock, SynchronizationEvent, FALSE);
  KeInitializeEvent(&file->Event, NotificationEvent, FALSE);
  NoteFileOpened(file);
  if (!name.empty()) {
    const size_t bytes = (name.size() + 1) * sizeof(WCHAR);
    file->FileName.Buffer = static_cast<PWCH>(KernelAllocate(bytes, kFileNameTag));
    memcpy(file->FileName.Buffer, name.c_str(), bytes);
    file->FileName.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
    file->FileName.MaximumLength = static_cast<USHORT>(bytes);
  }
  return file;
}

NTSTATUS SendFileRequest(PFILE_OBJECT file, UCHAR major, KPROCESSOR_MODE mode, const RequestSetup& setup,
                         ThreadIrpInfo info) {
  PDEVICE_OBJECT top = IoGetAttachedDevice(file->DeviceObject);
  // A request holds the file until it finishes; CLOSE is sent when the last reference is gone.
  if (major != IRP_MJ_CLOSE) {
    ObReferenceObject(file);
    auto done = std::move(info.done);
    info.done = [file, done](NTSTATUS status, ULONG_PTR information) {
      if (done)
        done(status, information);
      ObDereferenceObject(file);
    };
  }
  PIRP irp = AllocateThreadIrp(top->StackSize, mode, std::move(info));
  irp->Tail.Overlay.OriginalFileObject = file;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  next->FileObject = file;
  if (setup) {
    const NTSTATUS status = setup(irp, next);
    if (!NT_SUCCESS(status)) {
      irp->IoStatus.Status = status;
      irp->IoStatus.Information = 0;
      FailUnsentRequest(irp);
      return status;
    }
  }
  return IoCallDriver(top, irp);
}

NTSTATUS SendFileRequestAndWait(PFILE_OBJECT file, UCHAR major, KPROCESSOR_MODE mode, const RequestSetup& setup,
                                ULONG_PTR* information, ThreadIrpInfo info) {
  auto waiter = std::make_shared<Waiter>();
  info.done = [waiter](NTSTATUS status, ULONG_PTR info2) {
    std::lock_guard<std::mutex> guard(waiter->lock);
    waiter->finished = true;
    waiter->status = status;
    waiter->information = info2;
    waiter->done.notify_all();
  };
  SendFileRequest(file, major, mode, setup, std::move(info));
  std::unique_lock<std::mutex> guard(waiter->lock);
  waiter->done.wait(guard, [&] { return waiter->finished; });
  if (information != nullptr)
    *information = waiter->information;
  return waiter->status;
}

}  // namespace ntemu::detail

extern "C" {

NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess, PFILE_OBJECT* FileObject,
                                  PDEVICE_OBJECT* DeviceObject) {
  UNREFERENCED_PARAMETER(DesiredAccess);
  if (Thread().irql > PASSIVE_LEVEL)
    VerifierFail("IoGetDeviceObjectPointer above PASSIVE_LEVEL", "IRQL " + std::to_string(Thread().irql));
  PDEVICE_OBJECT named = nullptr;
  std::u16string remainder;
  NTSTATUS status = ntemu::LookupDevice(FromUnicodeString(ObjectName), &named, &remainder);
  if (NT_SUCCESS(status))
    status = CheckDeviceOpenable(named);
  if (!NT_SUCCESS(status))
    return status;
  PFILE_OBJECT file = NewFileObject(named, remainder);
  status = SendFileRequestAndWait(file, IRP_MJ_CREATE, KernelMode, nullptr, nullptr);
  if (!NT_SUCCESS(status)) {
    ObDereferenceObject(file);
    return status;
  }
  file->Flags |= FO_HANDLE_CREATED;
  // The caller's reference on the file keeps the device; cleanup goes with the last reference.
  *FileObject = file;
  *DeviceObject = IoGetRelatedDeviceObject(file);
  return STATUS_SUCCESS;
}

}  // extern "C"
