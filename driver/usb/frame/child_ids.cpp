// The child's identifiers: QEN\RUVOKELM_01 as device and hardware ID, 0001 as instance ID.
#include <ntstrsafe.h>

#include "frame/extension.h"

// A string from paged pool, zero-filled and two characters longer than the text, so that it ends
// in two null characters and serves as a one-entry ID list as well.
static NTSTATUS FormatId(PWSTR* result, size_t chars, PCWSTR format, ...) {
  const SIZE_T bytes = chars * sizeof(WCHAR) + 4;
  auto* text = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, QEN_TAG_ID));
  if (text == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(text, bytes);
  va_list args;
  va_start(args, format);
  const NTSTATUS status = RtlStringCchVPrintfW(text, chars + 1, format, args);
  va_end(args);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(text, QEN_TAG_ID);
    return status;
  }
  *result = text;
  return STATUS_SUCCESS;
}

NTSTATUS QenChildQueryId(ChildExtension* cx, PIRP irp) {
  PWSTR id = nullptr;
  NTSTATUS status;
  switch (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
      status = FormatId(&id, 15, RUVO_WSTR("%ws\\%ws_%02d"), RUVO_WSTR("QEN"), RUVO_WSTR("RUVOKELM"), cx->index);
      break;
    case BusQueryHardwareIDs:
      status = FormatId(&id, 15, RUVO_WSTR("%ws%02d"), RUVO_WSTR("QEN\\RUVOKELM_"), cx->index);
      break;
    case BusQueryInstanceID:
      status = FormatId(&id, 4, RUVO_WSTR("%04d"), cx->index);
      break;
    default:
      return QenCompleteRequest(irp, STATUS_NOT_SUPPORTED, irp->IoStatus.Information);
  }
  if (!NT_SUCCESS(status)) {
    return QenCompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  }
  return QenCompleteRequest(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(id));
}
