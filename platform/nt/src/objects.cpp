// Object headers, reference counts, object types and per-process handle tables.
#include "internal.h"

namespace ntemu::detail {

namespace {

constexpr ULONG64 kObjectMagic = 0x52564F4F424A4543ull;  // "RVOOBJEC"
constexpr ULONG_PTR kKernelHandleBit = 0xFFFFFFFF80000000ull;
constexpr ULONG kObjectTag = RUVO_POOL_TAG('O', 'b', 'j', 'T');

struct alignas(16) ObjectHeader {
  ULONG64 magic;
  std::atomic<LONG_PTR> references;
  std::atomic<LONG> handles;
  POBJECT_TYPE type;
};
static_assert(sizeof(ObjectHeader) % 16 == 0, "object bodies stay 16-byte aligned");

ObjectHeader* HeaderOf(PVOID body) {
  return reinterpret_cast<ObjectHeader*>(static_cast<unsigned char*>(body) - sizeof(ObjectHeader));
}

std::mutex g_typesLock;
std::vector<std::unique_ptr<ObjectTypeInfo>> g_types;
POBJECT_TYPE g_eventType, g_fileType, g_deviceType, g_driverType, g_processType;
POBJECT_TYPE g_eventTypeSlot, g_fileTypeSlot, g_deviceTypeSlot, g_driverTypeSlot, g_processTypeSlot;

std::atomic<ULONG> g_nextProcessId{4};
PEPROCESS g_systemProcess = nullptr;

POBJECT_TYPE AsType(ObjectTypeInfo* info) { return reinterpret_cast<POBJECT_TYPE>(info); }

ObjectHeader* CheckedHeader(PVOID body, const char* what) {
  if (body == nullptr)
    VerifierFail(std::string(what) + " of a null object", "null");
  ObjectHeader* header = HeaderOf(body);
  if (header->magic != kObjectMagic)
    VerifierFail(std::string(what) + " of something that is not an object", AddressText(body));
  return header;
}

void DeleteProcessObject(PVOID body) {
  auto* process = static_cast<PEPROCESS>(body);
  delete process->lock;
  delete process->handles;
  delete process->views;
}

bool IsKernelHandle(HANDLE handle) {
  return (reinterpret_cast<ULONG_PTR>(handle) & kKernelHandleBit) == kKernelHandleBit;
}

}  // namespace

ObjectTypeInfo* TypeInfo(POBJECT_TYPE type) { return reinterpret_cast<ObjectTypeInfo*>(type); }
POBJECT_TYPE TypeOf(PVOID body) { return CheckedHeader(body, "type query")->type; }
bool IsObject(PVOID body) { return body != nullptr && HeaderOf(body)->magic == kObjectMagic; }
POBJECT_TYPE EventType() { return g_eventType; }
POBJECT_TYPE FileType() { return g_fileType; }
POBJECT_TYPE DeviceType() { return g_deviceType; }
POBJECT_TYPE DriverType() { return g_driverType; }
POBJECT_TYPE ProcessType() { return g_processType; }

ACCESS_MASK MapGenericAccess(POBJECT_TYPE type, ACCESS_MASK access) {
  const ObjectTypeInfo* info = TypeInfo(type);
  ACCESS_MASK mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
  if (access & GENERIC_READ)
    mapped |= info->genericRead;
  if (access & GENERIC_WRITE)
    mapped |= info->genericWrite;
  if (access & GENERIC_EXECUTE)
    mapped |= info->genericExecute;
  if (access & (GENERIC_ALL | MAXIMUM_ALLOWED))
    mapped |= info->genericAll;
  return mapped;
}

void ObjectsInit() {
  g_eventType = ntemu::CreateObjectType("Event", nullptr);
  TypeInfo(g_eventType)->genericRead = READ_CONTROL | EVENT_QUERY_STATE;
  TypeInfo(g_eventType)->genericWrite = READ_CONTROL | EVENT_MODIFY_STATE;
  TypeInfo(g_eventType)->genericExecute = READ_CONTROL | SYNCHRONIZE;
  TypeInfo(g_eventType)->genericAll = EVENT_ALL_ACCESS;
  g_fileType = ntemu::CreateObjectType("File", nullptr);
  TypeInfo(g_fileType)->genericRead = READ_CONTROL | SYNCHRONIZE | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA;
  TypeInfo(g_fileType)->genericWrite =
      READ_CONTROL | SYNCHRONIZE | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA;
  TypeInfo(g_fileType)->genericExecute = READ_CONTROL | SYNCHRONIZE | FILE_EXECUTE | FILE_READ_ATTRIBUTES;
  TypeInfo(g_fileType)->genericAll = FILE_ALL_ACCESS;
  g_deviceType = ntemu::CreateObjectType("Device", nullptr);
  g_driverType = ntemu::CreateObjectType("Driver", nullptr);
  g_processType = ntemu::CreateObjectType("Process", DeleteProcessObject);
  TypeInfo(g_processType)->genericAll = STANDARD_RIGHTS_ALL | 0xFFFF;
  g_eventTypeSlot = g_eventType;
  g_fileTypeSlot = g_fileType;
  g_deviceTypeSlot = g_deviceType;
  g_driverTypeSlot = g_driverType;
  g_processTypeSlot = g_processType;
  ExEventObjectType = &g_eventTypeSlot;
  IoFileObjectType = &g_fileTypeSlot;
  IoDeviceObjectType = &g_deviceTypeSlot;
  IoDriverObjectType = &g_driverTypeSlot;
  PsProcessType = &g_processTypeSlot;
  g_nextProcessId = 4;
  g_systemProcess = NewProcessObject(nullptr);
}

void ObjectsShutdown() {
  if (g_systemProcess != nullptr) {
    CloseAllHandles(g_systemProcess);
    ObDereferenceObject(g_systemProcess);
    g_systemProcess = nullptr;
  }
  std::lock_guard<std::mutex> guard(g_typesLock);
  g_types.clear();
}

PEPROCESS SystemProcessObject() { return g_systemProcess; }

PEPROCESS CurrentProcess() {
  PEPROCESS process = Thread().process;
  return process != nullptr ? process : g_systemProcess;
}

PEPROCESS NewProcessObject(ntemu::Process* host) {
  PVOID body = nullptr;
  ntemu::CreateObject(g_processType, sizeof(_EPROCESS), &body);
  auto* process = static_cast<PEPROCESS>(body);
  process->ProcessId = g_nextProcessId.fetch_add(4);
  process->lock = new std::mutex();
  process->handles = new std::map<ULONG_PTR, HandleEntry>();
  process->views = new std::vector<View>();
  process->nextHandle = 4;
  process->host = host;
  process->space = nullptr;
  return process;
}

NTSTATUS InsertHandleIn(PEPROCESS process, PVOID body, ACCESS_MASK access, HANDLE* handle) {
  ObjectHeader* header = CheckedHeader(body, "handle creation");
  ObReferenceObject(body);
  header->handles.fetch_add(1);
  std::lock_guard<std::mutex> guard(*process->lock);
  ULONG_PTR value = process->nextHandle;
  process->nextHandle += 4;
  if (process == g_systemProcess)
    value |= kKernelHandleBit;
  (*process->handles)[value] = HandleEntry{body, MapGenericAccess(header->type, access)};
  *handle = reinterpret_cast<HANDLE>(value);
  return STATUS_SUCCESS;
}

NTSTATUS CloseHandleIn(PEPROCESS process, HANDLE handle) {
  PVOID body = nullptr;
  {
    std::lock_guard<std::mutex> guard(*process->lock);
    auto it = process->handles->find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == process->handles->end())
      return STATUS_INVALID_HANDLE;
    body = it->second.object;
    process->handles->erase(it);
  }
  ObjectHeader* header = HeaderOf(body);
  if (header->handles.fetch_sub(1) == 1) {
    if (auto closed = TypeInfo(header->type)->lastHandleClosed) {
      ContextScope scope(process, Thread().previousMode);
      closed(body);
    }
  }
  ObDereferenceObject(body);
  return STATUS_SUCCESS;
}

void CloseAllHandles(PEPROCESS process) {
  for (;;) {
    HANDLE handle;
    {
      std::lock_guard<std::mutex> guard(*process->lock);
      if (process->handles->empty())
        return;
      handle = reinterpret_cast<HANDLE>(process->handles->begin()->first);
    }
    CloseHandleIn(process, handle);
  }
}

NTSTATUS ReferenceByHandle(PEPROCESS process, HANDLE handle, ACCESS_MASK desired, POBJECT_TYPE type,
                           KPROCESSOR_MODE mode, PVOID* object, ACCESS_MASK* granted) {
  if (IsKernelHandle(handle)) {
    if (mode == UserMode)
      return STATUS_INVALID_HANDLE;
    process = g_systemProcess;
  }
  HandleEntry entry{};
  {
    std::lock_guard<std::mutex> guard(*process->lock);
    auto it = process->handles->find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == process->handles->end())
      return STATUS_INVALID_HANDLE;
    entry = it->second;
  }
  if (type != nullptr && HeaderOf(entry.object)->type != type)
    return STATUS_OBJECT_TYPE_MISMATCH;
  if (mode == UserMode) {
    const ACCESS_MASK wanted = MapGenericAccess(HeaderOf(entry.object)->type, desired);
    if ((wanted & ~entry.access) != 0)
      return STATUS_ACCESS_DENIED;
  }
  ObReferenceObject(entry.object);
  *object = entry.object;
  if (granted != nullptr)
    *granted = entry.access;
  return STATUS_SUCCESS;
}

}  // namespace ntemu::detail

using namespace ntemu::detail;

namespace ntemu {

POBJECT_TYPE CreateObjectType(const char* name, ObjectDeleteProcedure deleteProcedure) {
  auto info = std::make_unique<ObjectTypeInfo>();
  info->name = name;
  info->deleteProcedure = deleteProcedure;
  info->genericAll = STANDARD_RIGHTS_ALL | 0xFFFF;
  info->genericRead = info->genericWrite = info->genericExecute = info->genericAll;
  std::lock_guard<std::mutex> guard(g_typesLock);
  g_types.push_back(std::move(info));
  return AsType(g_types.back().get());
}

const char* ObjectTypeName(POBJECT_TYPE type) { return TypeInfo(type)->name.c_str(); }

NTSTATUS CreateObject(POBJECT_TYPE type, size_t bodySize, PVOID* body) {
  auto* raw = static_cast<unsigned char*>(KernelAllocate(sizeof(ObjectHeader) + bodySize, kObjectTag));
  auto* header = new (raw) ObjectHeader{};
  header->magic = kObjectMagic;
  header->references.store(1);
  header->handles.store(0);
  header->type = type;
  *body = raw + sizeof(ObjectHeader);
  return STATUS_SUCCESS;
}

NTSTATUS InsertHandle(PVOID body, ACCESS_MASK access, bool kernelHandle, HANDLE* handle) {
  return InsertHandleIn(kernelHandle ? SystemProcessObject() : CurrentProcess(), body, access, handle);
}

LONG_PTR ObjectReferenceCount(PVOID body) { return CheckedHeader(body, "reference count")->references.load(); }

}  // namespace ntemu

extern "C" {

POBJECT_TYPE* ExEventObjectType = nullptr;
POBJECT_TYPE* IoFileObjectType = nullptr;
POBJECT_TYPE* IoDeviceObjectType = nullptr;
POBJECT_TYPE* IoDriverObjectType = nullptr;
POBJECT_TYPE* PsProcessType = nullptr;

LONG_PTR ObfReferenceObject(PVOID Object) {
  ObjectHeader* header = CheckedHeader(Object, "reference");
  const LONG_PTR before = header->references.fetch_add(1);
  if (before <= 0)
    VerifierFail("reference to an object already deleted", AddressText(Object));
  return before + 1;
}

LONG_PTR ObfDereferenceObject(PVOID Object) {
  ObjectHeader* header = CheckedHeader(Object, "dereference");
  const LONG_PTR after = header->references.fetch_sub(1) - 1;
  if (after < 0) {
    VerifierFail("object dereferenced more often than referenced",
                 std::string(TypeInfo(header->type)->name) + " " + AddressText(Object));
  }
  if (after == 0) {
    if (auto destroy = TypeInfo(header->type)->deleteProcedure)
      destroy(Object);
    header->magic = 0;
    KernelFree(header);
  }
  return after;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation) {
  if (Thread().irql > APC_LEVEL)
    VerifierFail("ObReferenceObjectByHandle above APC_LEVEL", "handle " + AddressText(Handle));
  ACCESS_MASK granted = 0;
  const NTSTATUS status =
      ReferenceByHandle(CurrentProcess(), Handle, DesiredAccess, ObjectType, AccessMode, Object, &granted);
  if (NT_SUCCESS(status) && HandleInformation != nullptr) {
    HandleInformation->GrantedAccess = granted;
    HandleInformation->HandleAttributes = 0;
  }
  return status;
}

NTSTATUS ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                    KPROCESSOR_MODE AccessMode) {
  UNREFERENCED_PARAMETER(DesiredAccess);
  UNREFERENCED_PARAMETER(AccessMode);
  if (ObjectType != nullptr && TypeOf(Object) != ObjectType)
    return STATUS_OBJECT_TYPE_MISMATCH;
  ObReferenceObject(Object);
  return STATUS_SUCCESS;
}

NTSTATUS ObOpenObjectByPointer(PVOID Object, ULONG HandleAttributes, PVOID PassedAccessState, ACCESS_MASK DesiredAccess,
                               POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode, PHANDLE Handle) {
  UNREFERENCED_PARAMETER(PassedAccessState);
  UNREFERENCED_PARAMETER(AccessMode);
  if (ObjectType != nullptr && TypeOf(Object) != ObjectType)
    return STATUS_OBJECT_TYPE_MISMATCH;
  return ntemu::InsertHandle(Object, DesiredAccess, (HandleAttributes & OBJ_KERNEL_HANDLE) != 0, Handle);
}

NTSTATUS ZwClose(HANDLE Handle) {
  if (Thread().irql > PASSIVE_LEVEL)
    VerifierFail("ZwClose above PASSIVE_LEVEL", "handle " + AddressText(Handle));
  if (IsKernelHandle(Handle))
    return CloseHandleIn(SystemProcessObject(), Handle);
  return CloseHandleIn(CurrentProcess(), Handle);
}

NTSTATUS ZwCreateEvent(PHANDLE EventHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                       EVENT_TYPE EventType, BOOLEAN InitialState) {
  PVOID body = nullptr;
  ntemu::CreateObject(g_eventType, sizeof(KEVENT), &body);
  KeInitializeEvent(static_cast<PKEVENT>(body), EventType, InitialState);
  const bool kernel = ObjectAttributes != nullptr && (ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE) != 0;
  const NTSTATUS status = ntemu::InsertHandle(body, DesiredAccess, kernel, EventHandle);
  ObDereferenceObject(body);
  return status;
}

NTSTATUS ZwSetEvent(HANDLE EventHandle, PLONG PreviousState) {
  PVOID event = nullptr;
  const NTSTATUS status =
      ObReferenceObjectByHandle(EventHandle, EVENT_MODIFY_STATE, g_eventType, ExGetPreviousMode(), &event, nullptr);
  if (!NT_SUCCESS(status))
    return status;
  const LONG previous = KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
  if (PreviousState != nullptr)
    *PreviousState = previous;
  ObDereferenceObject(event);
  return STATUS_SUCCESS;
}

VOID KeStackAttachProcess(PRKPROCESS Process, PRKAPC_STATE ApcState) {
  if (Thread().irql > APC_LEVEL)
    VerifierFail("KeStackAttachProcess above APC_LEVEL", "process " + AddressText(Process));
  memset(ApcState, 0, sizeof(*ApcState));
  ApcState->Process = Process;
  ApcState->SavedProcess = Thread().process;
  ApcState->SavedLink = Thread().attached;
  ApcState->Attached = 1;
  Thread().attached = ApcState;
  Thread().process = Process;
}

VOID KeUnstackDetachProcess(PRKAPC_STATE ApcState) {
  if (Thread().irql > APC_LEVEL)
    VerifierFail("KeUnstackDetachProcess above APC_LEVEL", "APC state " + AddressText(ApcState));
  if (ApcState->Attached != 1 || Thread().attached != ApcState) {
    VerifierFail("KeUnstackDetachProcess out of order or without its attach", "APC state " + AddressText(ApcState));
  }
  Thread().process = ApcState->SavedProcess;
  Thread().attached = static_cast<PKAPC_STATE>(ApcState->SavedLink);
  ApcState->Attached = 0;
}

PEPROCESS IoGetCurrentProcess(VOID) { return CurrentProcess(); }
PEPROCESS PsGetCurrentProcess(VOID) { return CurrentProcess(); }
HANDLE PsGetCurrentProcessId(VOID) { return PsGetProcessId(CurrentProcess()); }
HANDLE PsGetProcessId(PEPROCESS Process) {
  return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(Process->ProcessId));
}
PETHREAD PsGetCurrentThread(VOID) { return reinterpret_cast<PETHREAD>(&Thread()); }
KPROCESSOR_MODE ExGetPreviousMode(VOID) { return Thread().previousMode; }

}  // extern "C"
