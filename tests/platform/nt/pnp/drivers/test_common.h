// What the PnP test drivers and the tests share: interface identifiers, the direct-call
// interface the function driver answers on its child, and the logging the tests read back.
#pragma once

#include "support/irp_helpers.h"
#include "wdm.h"

// Device interface classes the function device and the child device enable at START.
DEFINE_GUID(GUID_DEVINTERFACE_RUVO_TEST_FUNCTION, 0x5c1f3a10, 0x2b6e, 0x4a51, 0x9d, 0x0e, 0x71, 0x3a, 0x55, 0x20, 0x9c,
            0x01);
DEFINE_GUID(GUID_DEVINTERFACE_RUVO_TEST_CHILD, 0x5c1f3a10, 0x2b6e, 0x4a51, 0x9d, 0x0e, 0x71, 0x3a, 0x55, 0x20, 0x9c,
            0x02);
// Query-interface type the function driver answers on its child device.
DEFINE_GUID(GUID_RUVO_TEST_LINK, 0x5c1f3a10, 0x2b6e, 0x4a51, 0x9d, 0x0e, 0x71, 0x3a, 0x55, 0x20, 0x9c, 0x03);
// A type nobody answers: the child forwards it to its parent's stack.
DEFINE_GUID(GUID_RUVO_TEST_NOBODY, 0x5c1f3a10, 0x2b6e, 0x4a51, 0x9d, 0x0e, 0x71, 0x3a, 0x55, 0x20, 0x9c, 0x04);
// Setup class of the test devices.
DEFINE_GUID(GUID_RUVO_TEST_CLASS, 0x5c1f3a10, 0x2b6e, 0x4a51, 0x9d, 0x0e, 0x71, 0x3a, 0x55, 0x20, 0x9c, 0x05);

typedef ULONG RUVO_TEST_LINK_CALL(PVOID Context, ULONG Value);

typedef struct _RUVO_TEST_LINK_INTERFACE {
  INTERFACE Header;
  RUVO_TEST_LINK_CALL* Call;  // answers Value + 1
} RUVO_TEST_LINK_INTERFACE, *PRUVO_TEST_LINK_INTERFACE;

// Query-interface type the keeper driver answers on its device: whatever the caller asks it to
// keep, the keeper allocates in its own code and holds until the test releases it.
DEFINE_GUID(GUID_RUVO_TEST_KEEPER, 0x5c1f3a10, 0x2b6e, 0x4a51, 0x9d, 0x0e, 0x71, 0x3a, 0x55, 0x20, 0x9c, 0x06);

// What the keeper can be asked to keep: one block from each of the routines that allocate for
// the driver calling them.
enum RuvoKeepKind : ULONG {
  kKeepPool,              // ExAllocatePool
  kKeepPoolWithTag,       // ExAllocatePoolWithTag, tag 'Tkp1'
  kKeepPool2,             // ExAllocatePool2, tag 'Tkp2'
  kKeepMdl,               // IoAllocateMdl
  kKeepIrp,               // IoAllocateIrp
  kKeepWorkItem,          // IoAllocateWorkItem
  kKeepCompletionRecord,  // IoSetCompletionRoutineEx on a request of its own
  kKeepGuidText,          // RtlStringFromGUID
  kKeepKinds
};

typedef NTSTATUS RUVO_TEST_KEEP(PVOID Context, ULONG Kind);

typedef struct _RUVO_TEST_KEEPER_INTERFACE {
  INTERFACE Header;
  RUVO_TEST_KEEP* Keep;  // STATUS_INVALID_PARAMETER for an unknown kind or one already kept
} RUVO_TEST_KEEPER_INTERFACE, *PRUVO_TEST_KEEPER_INTERFACE;

#define RUVO_TEST_EXPORT extern "C" __attribute__((visibility("default")))

inline const char* TestPnpMinorName(UCHAR minor) {
  static const char* const names[] = {"START_DEVICE",
                                      "QUERY_REMOVE_DEVICE",
                                      "REMOVE_DEVICE",
                                      "CANCEL_REMOVE_DEVICE",
                                      "STOP_DEVICE",
                                      "QUERY_STOP_DEVICE",
                                      "CANCEL_STOP_DEVICE",
                                      "QUERY_DEVICE_RELATIONS",
                                      "QUERY_INTERFACE",
                                      "QUERY_CAPABILITIES",
                                      "QUERY_RESOURCES",
                                      "QUERY_RESOURCE_REQUIREMENTS",
                                      "QUERY_DEVICE_TEXT",
                                      "FILTER_RESOURCE_REQUIREMENTS",
                                      "MINOR_0E",
                                      "READ_CONFIG",
                                      "WRITE_CONFIG",
                                      "EJECT",
                                      "SET_LOCK",
                                      "QUERY_ID",
                                      "QUERY_PNP_DEVICE_STATE",
                                      "QUERY_BUS_INFORMATION",
                                      "DEVICE_USAGE_NOTIFICATION",
                                      "SURPRISE_REMOVAL"};
  return minor < sizeof names / sizeof names[0] ? names[minor] : "MINOR_HIGH";
}

#define TEST_LOG(...) DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_INFO_LEVEL, __VA_ARGS__)

// A new ID string (or one-entry list) from paged pool, doubly terminated.
inline PWCHAR AllocateId(const WCHAR* text, ULONG tag) {
  size_t chars = 0;
  while (text[chars] != 0)
    ++chars;
  const size_t bytes = (chars + 2) * sizeof(WCHAR);
  auto* id = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, bytes, tag));
  if (id == nullptr)
    return nullptr;
  RtlZeroMemory(id, bytes);
  RtlCopyMemory(id, text, chars * sizeof(WCHAR));
  return id;
}

// A bus answers QUERY_ID for its child: the device ID doubles as the one hardware ID.
inline NTSTATUS AnswerQueryId(PIRP irp, PIO_STACK_LOCATION stack, const WCHAR* deviceId, const WCHAR* instanceId,
                              ULONG tag) {
  PWCHAR id = nullptr;
  switch (stack->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
    case BusQueryHardwareIDs:
      id = AllocateId(deviceId, tag);
      break;
    case BusQueryInstanceID:
      id = AllocateId(instanceId, tag);
      break;
    default:
      return testsupport::CompleteWithStatus(irp, STATUS_NOT_SUPPORTED);
  }
  if (id == nullptr)
    return testsupport::CompleteWithStatus(irp, STATUS_INSUFFICIENT_RESOURCES);
  irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(id);
  return testsupport::CompleteWithStatus(irp, STATUS_SUCCESS);
}

// The end of a function driver's AddDevice: register its interface on the PDO, attach, and let
// requests in. On failure the new device object is deleted.
inline NTSTATUS RegisterAndAttach(PDEVICE_OBJECT fdo, PDEVICE_OBJECT pdo, const GUID& interfaceClass,
                                  PUNICODE_STRING interfaceName, PDEVICE_OBJECT* lower) {
  const NTSTATUS status = IoRegisterDeviceInterface(pdo, &interfaceClass, nullptr, interfaceName);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(fdo);
    return status;
  }
  *lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  fdo->Flags |= DO_POWER_PAGABLE;
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

// The relations the drivers above built (if any) with `extra` added; the old list is freed.
inline PDEVICE_RELATIONS RelationsWith(PDEVICE_RELATIONS old, PDEVICE_OBJECT extra, ULONG tag) {
  const ULONG oldCount = old != nullptr ? old->Count : 0;
  const ULONG count = oldCount + (extra != nullptr ? 1 : 0);
  const size_t bytes = sizeof(DEVICE_RELATIONS) + count * sizeof(PDEVICE_OBJECT);
  auto* relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, bytes, tag));
  if (relations == nullptr)
    return nullptr;
  relations->Count = count;
  for (ULONG k = 0; k < oldCount; ++k)
    relations->Objects[k] = old->Objects[k];
  if (extra != nullptr) {
    ObReferenceObject(extra);
    relations->Objects[oldCount] = extra;
  }
  if (old != nullptr)
    ExFreePool(old);
  return relations;
}

// A function driver's answer to BusRelations: the list with `child` (if any) added, then down the
// stack.
inline NTSTATUS AnswerBusRelations(PIRP irp, PDEVICE_OBJECT child, PDEVICE_OBJECT lower, ULONG tag) {
  auto* old = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
  PDEVICE_RELATIONS relations = RelationsWith(old, child, tag);
  if (relations == nullptr)
    return testsupport::CompleteWithStatus(irp, STATUS_INSUFFICIENT_RESOURCES);
  irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
  return testsupport::SucceedAndPassDown(lower, irp);
}
