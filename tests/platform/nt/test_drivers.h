// Small WDM drivers the kernel tests run on: a bottom device that completes or queues what it
// receives (in a cancel-safe queue), and a pass-through device that records its completion
// routine calls.
#pragma once

#include <string>
#include <vector>

#include "wdm.h"

namespace testdrv {

enum class BottomMode : ULONG { Complete, Queue };

struct BottomExtension {
  BottomMode mode;
  NTSTATUS status;        // for Complete
  ULONG_PTR information;  // for Complete
  IO_CSQ csq;
  LIST_ENTRY queue;
  KSPIN_LOCK queueLock;
  IO_REMOVE_LOCK removeLock;
  LONG creates;
  LONG cleanups;
  LONG closes;
  KIRQL closeIrql;
  BOOLEAN inDispatch;  // set while the control dispatch routine runs
  WCHAR lastFileName[64];
  ULONG lastIoctl;
  UCHAR lastInput[16];
};

struct RoutineCall {
  std::string name;
  BOOLEAN pendingReturned;
  BOOLEAN cancel;
  NTSTATUS status;
  PDEVICE_OBJECT device;
};

// Shared record of completion routine calls, in order.
std::vector<RoutineCall>& Calls();

struct PassExtension {
  PDEVICE_OBJECT lower;
  const char* name;
  BOOLEAN pendBeforeForward;  // mark pending and return STATUS_PENDING itself
  BOOLEAN invokeOnSuccess, invokeOnError, invokeOnCancel;
};

// Driver entries.
DRIVER_INITIALIZE BottomDriverEntry;
DRIVER_INITIALIZE PassDriverEntry;

// The echo I/O control: output = input bytes with every byte + 1; information = input length.
constexpr ULONG kIoctlEcho = CTL_CODE(0x2A, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Reports a larger information than the output buffer.
constexpr ULONG kIoctlOverReport = CTL_CODE(0x2A, 0x902, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Any other code: queued in BottomMode::Queue, else completed with the device's status.
constexpr ULONG kIoctlQueued = CTL_CODE(0x2A, 0x903, METHOD_BUFFERED, FILE_ANY_ACCESS);

PDEVICE_OBJECT CreateBottomDevice(PDRIVER_OBJECT driver, const WCHAR* name, BottomMode mode);
PDEVICE_OBJECT CreatePassDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT below, const char* name);
BottomExtension* Bottom(PDEVICE_OBJECT device);
PassExtension* Pass(PDEVICE_OBJECT device);
// Removes the oldest queued request (whose file object equals `file`, if given) and completes it.
BOOLEAN CompleteQueued(PDEVICE_OBJECT bottom, NTSTATUS status, PFILE_OBJECT file = nullptr);

}  // namespace testdrv
