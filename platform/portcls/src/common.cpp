// Small routines the port class's files share.
#include <cstdarg>
#include <cstdio>

#include "internal.h"

namespace pcemu {

namespace {
// Completion routine that ForwardAndWait installs. It wakes the waiting thread and returns
// STATUS_MORE_PROCESSING_REQUIRED, so the I/O manager stops completing the IRP and the IRP stays
// with the thread that forwarded it.
NTSTATUS SignalEvent(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  UNREFERENCED_PARAMETER(device);
  UNREFERENCED_PARAMETER(irp);
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}
}  // namespace

// Returns the status it stored, so a dispatch routine can end with return CompleteIrp(...). The
// IRP must not be touched once IoCompleteRequest has run.
NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// The event can live on the stack because, when the call pends, this waits until the completion
// routine has signalled it. The caller still owns the IRP afterwards and must complete it; the
// returned status is the one the lower driver stored.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
  if (IoCallDriver(lower, irp) == STATUS_PENDING)
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}

// A file object counts as a port object only if its FsContext header says Filter or Pin. A null
// file, a null context or any other kind gives null.
FileObjectHeader* HeaderOf(PFILE_OBJECT file) {
  if (file == nullptr || file->FsContext == nullptr)
    return nullptr;
  auto* header = static_cast<FileObjectHeader*>(file->FsContext);
  if (header->kind != ObjectKind::Filter && header->kind != ObjectKind::Pin)
    return nullptr;
  return header;
}

std::string Utf8(const std::u16string& text) {
  std::string out;
  for (char16_t c : text)
    out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

std::string AddressText(const void* address) { return ntemu::VerifierAddressText(address); }

void Log(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_INFO_LEVEL, "PORTCLS: %s\n", text);
}

}  // namespace pcemu
