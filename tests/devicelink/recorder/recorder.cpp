// The recorder filter (recorder.h): above the USB driver's function device, it keeps a copy of
// each create, cleanup and device control that comes down the stack and passes it on, unless the
// device's parameters make it answer in the USB driver's place. The copies and the held request
// are the driver's own (one table for every device it filters), guarded by one spin lock.
#include "recorder.h"

#include "control_request.h"
#include "support/irp_helpers.h"

namespace {

// The table holds at most 256 entries, but Keep still counts requests beyond that. A count over
// 256 tells the test how many went unrecorded.
constexpr ULONG kKeptEntries = 256;
// The filter answers a device control in the USB driver's place only when both its input and
// output lengths reach this size.
constexpr ULONG kRecordBytes = sizeof(ControlRequest);

// The WaveRT driver's notification interface, which the filter stands in for when asked, with the
// reference string that driver registers it with.
DEFINE_GUID(kWaveControlInterface, 0x6FB04697, 0xEDFE, 0x43F4, 0x8D, 0x0B, 0x9E, 0xED, 0x6D, 0x12, 0x78, 0xD3);
const WCHAR kWaveControlReference[] = RUVO_WSTR("QENRUVOKELMPortClassRefName");

// Per-device state in the filter device's extension. AddDevice zeroes it and fills it before the
// device joins the stack.
struct RecorderExtension {
  PDEVICE_OBJECT self;
  // The device the filter sits on. Its registry key gives the parameters, the interface is
  // registered on it, and every kept entry names it.
  PDEVICE_OBJECT pdo;
  // Returned by IoAttachDeviceToDeviceStack. Every request the filter passes on or releases goes
  // here.
  PDEVICE_OBJECT lower;
  // Acquired once per IRP by each dispatch routine except power. It is released when the IRP is
  // passed down or completed, and a held IRP keeps it until released or cancelled.
  IO_REMOVE_LOCK removeLock;
  // The raw RecorderVersionAnswer DWORD. Zero never reaches ForgeVersion, and any value other than
  // 2, 3 or 4 takes that switch's default: success with the record unchanged.
  ULONG versionMode;
  BOOLEAN answerOffsets;
  UNICODE_STRING waveControlName;  // Buffer null unless the interface is registered
};

// Guards every global below, shared by all devices the driver filters. Holders run at
// DISPATCH_LEVEL, so nothing pageable may be touched under it.
KSPIN_LOCK g_lock;
RECORDER_ENTRY g_entries[kKeptEntries];
// Requests seen since the last RecorderTakeEntries, including those past the table's end.
ULONG g_kept;
BOOLEAN g_holdNext;
// At most one IRP is held across all devices; null when none is.
PIRP g_held;
// Names the device whose lower driver and remove lock the held IRP goes back through. It is read
// only while g_held is set.
RecorderExtension* g_heldBy;

RecorderExtension* ExtensionOf(PDEVICE_OBJECT device) {
  return static_cast<RecorderExtension*>(device->DeviceExtension);
}

// A file opened through the WaveRT notification interface carries its reference string.
BOOLEAN IsWaveControlFile(PIO_STACK_LOCATION stack) {
  // Any open whose file name is non-empty counts, while an open of the device itself carries an
  // empty name.
  return stack->FileObject != nullptr && stack->FileObject->FileName.Length != 0;
}

VOID Keep(RecorderExtension* ext, PIRP irp, PIO_STACK_LOCATION stack) {
  KIRQL irql;
  KeAcquireSpinLock(&g_lock, &irql);
  if (g_kept < kKeptEntries) {
    RECORDER_ENTRY* entry = &g_entries[g_kept];
    // Zeroed first, so a create or cleanup reads zero code and length, and input bytes past those
    // copied read zero.
    RtlZeroMemory(entry, sizeof(*entry));
    entry->pdo = ext->pdo;
    entry->majorFunction = stack->MajorFunction;
    entry->waveControl = IsWaveControlFile(stack);
    // Example: a buffered control with 300 input bytes stores inputLength 300 and its first 256
    // bytes. One with 40 bytes stores 40 and leaves 216 zero bytes.
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
      const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
      const ULONG length = stack->Parameters.DeviceIoControl.InputBufferLength;
      entry->ioControlCode = code;
      entry->inputLength = length;
      // Only a buffered request's bytes are the system's own copy; anything else stays unread.
      if (METHOD_FROM_CTL_CODE(code) == METHOD_BUFFERED && irp->AssociatedIrp.SystemBuffer != nullptr)
        RtlCopyMemory(entry->input, irp->AssociatedIrp.SystemBuffer, length < RECORDER_BYTES ? length : RECORDER_BYTES);
    }
  }
  // Counted even when the table is full, so the taker learns how many requests were seen.
  ++g_kept;
  KeReleaseSpinLock(&g_lock, irql);
}

// The lower driver sees the same stack location, and no completion routine is set. The remove lock
// is dropped only after IoCallDriver returns.
NTSTATUS PassDown(RecorderExtension* ext, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  const NTSTATUS status = IoCallDriver(ext->lower, irp);
  IoReleaseRemoveLock(&ext->removeLock, irp);
  return status;
}

// Every request the filter ends itself goes through here, so its remove lock is released exactly
// once.
NTSTATUS Finish(RecorderExtension* ext, PIRP irp, NTSTATUS status, ULONG_PTR information) {
  testsupport::Complete(irp, status, information);
  IoReleaseRemoveLock(&ext->removeLock, irp);
  return status;
}

// The record of a request whose input and output are both a whole ControlRequest, else null.
ControlRequest* RecordOf(PIRP irp, PIO_STACK_LOCATION stack) {
  // Answers overwrite the caller's record in the system buffer and report kRecordBytes, so both
  // directions must hold a whole record.
  if (stack->Parameters.DeviceIoControl.InputBufferLength < kRecordBytes ||
      stack->Parameters.DeviceIoControl.OutputBufferLength < kRecordBytes) {
    return nullptr;
  }
  return static_cast<ControlRequest*>(irp->AssociatedIrp.SystemBuffer);
}

// Every u32 of the answer holds its own offset.
NTSTATUS AnswerOffsets(RecorderExtension* ext, PIRP irp, ControlRequest* record) {
  // Every field is overwritten whatever was sent. Offset 0 holds 0, offset 4 holds 4, and so on up
  // to kRecordBytes minus 4.
  auto* bytes = reinterpret_cast<UCHAR*>(record);
  for (ULONG offset = 0; offset < kRecordBytes; offset += sizeof(ULONG))
    RtlCopyMemory(bytes + offset, &offset, sizeof offset);
  return Finish(ext, irp, STATUS_SUCCESS, kRecordBytes);
}

NTSTATUS ForgeVersion(RecorderExtension* ext, PIRP irp, ControlRequest* record) {
  // Only mapFlag and clientPointer are written; every other field goes back as sent. Mode 2 yields
  // 2 and 1, mode 3 yields 1 and 0.
  switch (ext->versionMode) {
    case kVersionTwoOne:
      record->mapFlag = 2;
      record->clientPointer = 1;
      break;
    case kVersionOneZero:
      record->mapFlag = 1;
      record->clientPointer = 0;
      break;
    case kFailVersion:
      return Finish(ext, irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    default:  // kLeaveVersion: the system buffer still holds what was sent
      break;
  }
  return Finish(ext, irp, STATUS_SUCCESS, kRecordBytes);
}

// The WaveRT driver's answer: the two rate-change messages succeed with no data.
NTSTATUS AnswerWaveControl(RecorderExtension* ext, PIRP irp, PIO_STACK_LOCATION stack) {
  ControlRequest* record = RecordOf(irp, stack);
  // A file opened through the interface never reaches the USB driver. Anything but a rate-change
  // begin or end in a whole INFO record fails here.
  if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_RUVO_NOTIFY || record == nullptr ||
      record->requestClass != REQ_CLASS_INFO ||
      (record->command != RateChangeBegin && record->command != RateChangeEnd)) {
    return Finish(ext, irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  // With answerOffsets, the rate-change messages also return the offset pattern and a full record
  // length instead of no data.
  if (ext->answerOffsets)
    return AnswerOffsets(ext, irp, record);
  return Finish(ext, irp, STATUS_SUCCESS, 0);
}

// Runs holding the cancel spin lock, which is released before touching g_lock and completing.
// g_held is cleared only if it still names this IRP.
VOID CancelHeld(PDEVICE_OBJECT device, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  KIRQL irql;
  KeAcquireSpinLock(&g_lock, &irql);
  if (g_held == irp)
    g_held = nullptr;
  KeReleaseSpinLock(&g_lock, irql);
  Finish(ExtensionOf(device), irp, STATUS_CANCELLED, 0);
}

NTSTATUS Hold(RecorderExtension* ext, PIRP irp) {
  // Marked pending first, because the dispatch returns STATUS_PENDING on both paths below.
  IoMarkIrpPending(irp);
  KIRQL irql;
  KeAcquireSpinLock(&g_lock, &irql);
  // The hold is consumed here, so each RecorderHoldNextControl holds one request.
  g_holdNext = FALSE;
  IoSetCancelRoutine(irp, CancelHeld);
  // If the IRP was already cancelled, taking the routine back means this code completes it. If
  // IoSetCancelRoutine returns null, CancelHeld is running and clears g_held once it gets the
  // lock.
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
    KeReleaseSpinLock(&g_lock, irql);
    Finish(ext, irp, STATUS_CANCELLED, 0);
    return STATUS_PENDING;
  }
  g_held = irp;
  g_heldBy = ext;
  KeReleaseSpinLock(&g_lock, irql);
  return STATUS_PENDING;
}

BOOLEAN TakeHoldNext() {
  KIRQL irql;
  KeAcquireSpinLock(&g_lock, &irql);
  // Only checks without clearing. While a request is held, further controls pass down.
  const BOOLEAN hold = g_holdNext && g_held == nullptr;
  KeReleaseSpinLock(&g_lock, irql);
  return hold;
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
  RecorderExtension* ext = ExtensionOf(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const NTSTATUS locked = IoAcquireRemoveLock(&ext->removeLock, irp);
  if (!NT_SUCCESS(locked))
    return testsupport::Complete(irp, locked, 0);
  // Kept before any answer, so the test also sees requests the filter answers itself.
  Keep(ext, irp, stack);
  if (IsWaveControlFile(stack))
    return AnswerWaveControl(ext, irp, stack);
  ControlRequest* record = RecordOf(irp, stack);
  if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_RUVO_CONTROL || record == nullptr)
    return PassDown(ext, irp);
  // Order matters. With versionMode 0 and answerOffsets set, a version query skips both answers
  // and passes down or is held, while every other control gets offsets.
  const bool versionQuery = record->requestClass == REQ_CLASS_INFO && record->command == INFO_GET_VERSION;
  if (versionQuery && ext->versionMode != kPassVersion)
    return ForgeVersion(ext, irp, record);
  if (!versionQuery && ext->answerOffsets)
    return AnswerOffsets(ext, irp, record);
  if (TakeHoldNext())
    return Hold(ext, irp);
  return PassDown(ext, irp);
}

// Creates, cleanups and closes of the stand-in WaveRT interface end here; the others go on.
NTSTATUS DispatchFile(PDEVICE_OBJECT device, PIRP irp) {
  RecorderExtension* ext = ExtensionOf(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const NTSTATUS locked = IoAcquireRemoveLock(&ext->removeLock, irp);
  if (!NT_SUCCESS(locked))
    return testsupport::Complete(irp, locked, 0);
  // Closes are not kept, so entries show only creates, cleanups and device controls.
  if (stack->MajorFunction != IRP_MJ_CLOSE)
    Keep(ext, irp, stack);
  // Create, cleanup and close on such a file succeed here, so the USB driver never sees that file
  // object.
  if (IsWaveControlFile(stack))
    return Finish(ext, irp, STATUS_SUCCESS, 0);
  return PassDown(ext, irp);
}

NTSTATUS DispatchOther(PDEVICE_OBJECT device, PIRP irp) {
  RecorderExtension* ext = ExtensionOf(device);
  const NTSTATUS locked = IoAcquireRemoveLock(&ext->removeLock, irp);
  if (!NT_SUCCESS(locked))
    return testsupport::Complete(irp, locked, 0);
  return PassDown(ext, irp);
}

VOID SetWaveControlState(RecorderExtension* ext, BOOLEAN enable) {
  // Buffer is null when RecorderWaveControl was zero, because the extension was zeroed and nothing
  // was registered.
  if (ext->waveControlName.Buffer != nullptr)
    IoSetDeviceInterfaceState(&ext->waveControlName, enable);
}

NTSTATUS Remove(RecorderExtension* ext, PIRP irp) {
  // The interface is disabled first, then removal waits for every IRP under the lock, including a
  // held one. Nothing touches ext after IoDeleteDevice.
  SetWaveControlState(ext, FALSE);
  IoReleaseRemoveLockAndWait(&ext->removeLock, irp);
  const NTSTATUS status = testsupport::SucceedAndPassDown(ext->lower, irp);
  IoDetachDevice(ext->lower);
  RtlFreeUnicodeString(&ext->waveControlName);
  IoDeleteDevice(ext->self);
  return status;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  RecorderExtension* ext = ExtensionOf(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const NTSTATUS locked = IoAcquireRemoveLock(&ext->removeLock, irp);
  if (!NT_SUCCESS(locked))
    return testsupport::CompleteWithStatus(irp, locked);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      // The interface is enabled only after the stack below started successfully. The filter then
      // completes the start with that status.
      const NTSTATUS status = testsupport::ForwardAndWait(ext->lower, irp);
      if (NT_SUCCESS(status))
        SetWaveControlState(ext, TRUE);
      testsupport::CompleteWithStatus(irp, status);
      IoReleaseRemoveLock(&ext->removeLock, irp);
      return status;
    }
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      // Disabled before the stop or removal goes down, so no new opens arrive through the
      // interface.
      SetWaveControlState(ext, FALSE);
      return PassDown(ext, irp);
    case IRP_MN_REMOVE_DEVICE:
      return Remove(ext, irp);
    default:
      return PassDown(ext, irp);
  }
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
  // Power IRPs pass down without taking the remove lock.
  return testsupport::PowerPassDown(ExtensionOf(device)->lower, irp);
}

ULONG ReadParameter(HANDLE key, const WCHAR* name) {
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, name);
  // Room for exactly one DWORD. A missing value, another type or another size reads as 0, the
  // pass-through setting.
  UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
  auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
  ULONG length = 0;
  ULONG value = 0;
  if (NT_SUCCESS(ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, info, sizeof buffer, &length)) &&
      info->Type == REG_DWORD && info->DataLength == sizeof(ULONG)) {
    RtlCopyMemory(&value, info->Data, sizeof value);
  }
  return value;
}

// The device's parameters: the answers the filter gives in the USB driver's place.
NTSTATUS ReadParameters(RecorderExtension* ext) {
  HANDLE key = nullptr;
  NTSTATUS status = IoOpenDeviceRegistryKey(ext->pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key);
  if (!NT_SUCCESS(status))
    return status;
  ext->versionMode = ReadParameter(key, RUVO_WSTR("RecorderVersionAnswer"));
  ext->answerOffsets = ReadParameter(key, RUVO_WSTR("RecorderAnswerOffsets")) != 0 ? TRUE : FALSE;
  const BOOLEAN waveControl = ReadParameter(key, RUVO_WSTR("RecorderWaveControl")) != 0 ? TRUE : FALSE;
  ZwClose(key);
  // Example: RecorderWaveControl absent reads 0, so nothing is registered and waveControlName
  // stays empty.
  if (!waveControl)
    return STATUS_SUCCESS;
  UNICODE_STRING reference;
  RtlInitUnicodeString(&reference, kWaveControlReference);
  // Registration leaves the interface disabled until IRP_MN_START_DEVICE. A failure here makes
  // AddDevice fail.
  return IoRegisterDeviceInterface(ext->pdo, &kWaveControlInterface, &reference, &ext->waveControlName);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT filter = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(RecorderExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                   FILE_DEVICE_SECURE_OPEN, FALSE, &filter);
  if (!NT_SUCCESS(status))
    return status;
  RecorderExtension* ext = ExtensionOf(filter);
  // Zeroing leaves waveControlName.Buffer null, which SetWaveControlState and the failure path
  // below rely on.
  RtlZeroMemory(ext, sizeof(*ext));
  ext->self = filter;
  ext->pdo = pdo;
  IoInitializeRemoveLock(&ext->removeLock, 0, 0, 0);
  // Parameters are read before attaching, so a failure leaves the stack untouched.
  status = ReadParameters(ext);
  if (NT_SUCCESS(status)) {
    ext->lower = IoAttachDeviceToDeviceStack(filter, pdo);
    status = ext->lower != nullptr ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
  }
  if (!NT_SUCCESS(status)) {
    RtlFreeUnicodeString(&ext->waveControlName);
    IoDeleteDevice(filter);
    return status;
  }
  // The filter copies the lower device's I/O style and power flag. Clearing DO_DEVICE_INITIALIZING
  // last lets requests reach it.
  filter->Flags |= ext->lower->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO | DO_POWER_PAGABLE);
  filter->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

VOID Unload(PDRIVER_OBJECT driver) { UNREFERENCED_PARAMETER(driver); }

}  // namespace

NTSTATUS RecorderDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  UNREFERENCED_PARAMETER(registryPath);
  driver->DriverExtension->AddDevice = AddDevice;
  driver->DriverUnload = Unload;
  // Every major passes through by default, and the entries below then override that.
  for (ULONG major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major)
    driver->MajorFunction[major] = DispatchOther;
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchFile;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchFile;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchFile;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  return STATUS_SUCCESS;
}

ULONG RecorderTakeEntries(PRECORDER_ENTRY entries, ULONG capacity) {
  KIRQL irql;
  KeAcquireSpinLock(&g_lock, &irql);
  const ULONG kept = g_kept;
  const ULONG stored = kept < kKeptEntries ? kept : kKeptEntries;
  // Copies the smallest of kept, 256 and capacity. Example: 300 kept and capacity 100 copies 100,
  // returns 300, and forgets all.
  RtlCopyMemory(entries, g_entries, (stored < capacity ? stored : capacity) * sizeof(RECORDER_ENTRY));
  g_kept = 0;
  KeReleaseSpinLock(&g_lock, irql);
  return kept;
}

VOID RecorderHoldNextControl(VOID) {
  KIRQL irql;
  KeAcquireSpinLock(&g_lock, &irql);
  // Arms the hold for the next qualifying IOCTL_RUVO_CONTROL on any filtered device.
  g_holdNext = TRUE;
  KeReleaseSpinLock(&g_lock, irql);
}

BOOLEAN RecorderHolding(VOID) {
  KIRQL irql;
  KeAcquireSpinLock(&g_lock, &irql);
  const BOOLEAN holding = g_held != nullptr;
  KeReleaseSpinLock(&g_lock, irql);
  return holding;
}

BOOLEAN RecorderReleaseHeld(VOID) {
  KIRQL irql;
  KeAcquireSpinLock(&g_lock, &irql);
  PIRP irp = g_held;
  RecorderExtension* ext = g_heldBy;
  // Cleared under the lock, so a cancel running afterwards sees nothing to clear.
  g_held = nullptr;
  if (irp != nullptr && IoSetCancelRoutine(irp, nullptr) == nullptr)
    irp = nullptr;  // being cancelled: its cancel routine finishes it
  KeReleaseSpinLock(&g_lock, irql);
  if (irp == nullptr)
    return FALSE;
  // Marked pending here, so it goes on in a copy of this location rather than in it.
  IoCopyCurrentIrpStackLocationToNext(irp);
  // The status is ignored, since the dispatch already returned STATUS_PENDING and completion flows
  // from the lower driver.
  IoCallDriver(ext->lower, irp);
  // The remove lock acquired at dispatch is released only now, so removal waited for the held
  // request.
  IoReleaseRemoveLock(&ext->removeLock, irp);
  return TRUE;
}
