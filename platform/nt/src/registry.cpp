// The kernel's registry functions over the machine's registry store: key objects reached by
// handle, values read and written through the Zw calls, and the registry keys of PnP devices.
#include <cstring>
#include <mutex>

#include "internal.h"
#include "ntemu/registry.h"
#include "registry_internal.h"

using namespace ntemu::detail;
using ruvo::registry::Result;

namespace {

std::mutex g_storeLock;
std::shared_ptr<ruvo::registry::Store> g_store;

// A key object remembers the store path it was opened on.
struct KeyBody {
  std::string* path;
};

void DeleteKeyBody(PVOID body) { delete static_cast<KeyBody*>(body)->path; }

// The key type belongs to the running kernel: made at boot, gone at shutdown.
POBJECT_TYPE g_keyType = nullptr;

POBJECT_TYPE KeyType() { return g_keyType; }

void RequirePassive(const char* function) {
  if (Thread().irql != PASSIVE_LEVEL) {
    VerifierFail(std::string(function) + " above PASSIVE_LEVEL", "irql " + std::to_string(Thread().irql));
  }
}

NTSTATUS StatusOf(Result result) {
  switch (result) {
    case Result::kOk:
      return STATUS_SUCCESS;
    case Result::kNotFound:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case Result::kHasSubkeys:
      return STATUS_CANNOT_DELETE;
    case Result::kBadName:
      return STATUS_OBJECT_NAME_INVALID;
    case Result::kIoError:
      return STATUS_SUCCESS;  // kept in memory; the next successful write persists it
  }
  return STATUS_UNSUCCESSFUL;
}

// The store path a handle stands for, or a failure status.
NTSTATUS KeyPathOf(HANDLE handle, ACCESS_MASK access, std::string* path) {
  PVOID object = nullptr;
  // Zw calls come from kernel code: previous mode KernelMode, so the handle's granted access is
  // not checked, as on Windows.
  NTSTATUS status = ObReferenceObjectByHandle(handle, access, KeyType(), KernelMode, &object, nullptr);
  if (!NT_SUCCESS(status))
    return status;
  *path = *static_cast<KeyBody*>(object)->path;
  ObDereferenceObject(object);
  if (!ntemu::Registry().KeyExists(*path))
    return STATUS_KEY_DELETED;
  return STATUS_SUCCESS;
}

NTSTATUS ResolveName(POBJECT_ATTRIBUTES attributes, std::string* path) {
  if (attributes == nullptr || attributes->ObjectName == nullptr || attributes->ObjectName->Length == 0) {
    return STATUS_OBJECT_NAME_INVALID;
  }
  const std::string name = ToUtf8(FromUnicodeString(attributes->ObjectName));
  if (attributes->RootDirectory != nullptr) {
    std::string root;
    const NTSTATUS status = KeyPathOf(attributes->RootDirectory, 0, &root);
    if (!NT_SUCCESS(status))
      return status;
    if (!name.empty() && name[0] == '\\')
      return STATUS_OBJECT_NAME_INVALID;
    *path = root + "\\" + name;
    return STATUS_SUCCESS;
  }
  if (name.rfind("\\", 0) != 0)
    return STATUS_OBJECT_NAME_INVALID;
  *path = name;
  return STATUS_SUCCESS;
}

std::string ParentOf(const std::string& path) {
  const size_t cut = path.find_last_of('\\');
  return cut == std::string::npos || cut == 0 ? std::string() : path.substr(0, cut);
}

NTSTATUS OpenKeyHandle(const std::string& path, ACCESS_MASK access, bool kernelHandle, PHANDLE handle) {
  PVOID body = nullptr;
  NTSTATUS status = ntemu::CreateObject(KeyType(), sizeof(KeyBody), &body);
  if (!NT_SUCCESS(status))
    return status;
  static_cast<KeyBody*>(body)->path = new std::string(path);
  status = ntemu::InsertHandle(body, access, kernelHandle, handle);
  ObDereferenceObject(body);  // the handle holds the object now
  return status;
}

bool WantsKernelHandle(POBJECT_ATTRIBUTES attributes) { return (attributes->Attributes & OBJ_KERNEL_HANDLE) != 0; }

std::string ValueNameOf(PUNICODE_STRING name) {
  return name == nullptr ? std::string() : ToUtf8(FromUnicodeString(name));
}

// Layout of one answer of ZwQueryValueKey: the fixed part, then the name and/or the data.
struct QueryLayout {
  ULONG fixed;       // bytes of the structure before its variable part
  ULONG nameOffset;  // 0: no name
  ULONG dataOffset;  // 0: no data
  ULONG total;
};

QueryLayout LayoutFor(KEY_VALUE_INFORMATION_CLASS cls, ULONG nameBytes, ULONG dataBytes) {
  switch (cls) {
    case KeyValueBasicInformation: {
      const ULONG fixed = FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name);
      return {fixed, fixed, 0, fixed + nameBytes};
    }
    case KeyValueFullInformation: {
      const ULONG fixed = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
      const ULONG data = (fixed + nameBytes + 7u) & ~7u;
      return {fixed, fixed, data, data + dataBytes};
    }
    case KeyValuePartialInformation:
    default: {
      const ULONG fixed = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
      return {fixed, 0, fixed, fixed + dataBytes};
    }
  }
}

void FillFixedPart(KEY_VALUE_INFORMATION_CLASS cls, PVOID out, ULONG type, ULONG nameBytes, ULONG dataBytes,
                   const QueryLayout& layout) {
  if (cls == KeyValueBasicInformation) {
    auto* info = static_cast<PKEY_VALUE_BASIC_INFORMATION>(out);
    info->TitleIndex = 0;
    info->Type = type;
    info->NameLength = nameBytes;
  } else if (cls == KeyValueFullInformation) {
    auto* info = static_cast<PKEY_VALUE_FULL_INFORMATION>(out);
    info->TitleIndex = 0;
    info->Type = type;
    info->DataOffset = layout.dataOffset;
    info->DataLength = dataBytes;
    info->NameLength = nameBytes;
  } else {
    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(out);
    info->TitleIndex = 0;
    info->Type = type;
    info->DataLength = dataBytes;
  }
}

}  // namespace

namespace ntemu {

void AttachRegistry(std::shared_ptr<ruvo::registry::Store> store) {
  std::lock_guard<std::mutex> guard(g_storeLock);
  g_store = std::move(store);
}

ruvo::registry::Store& Registry() {
  std::lock_guard<std::mutex> guard(g_storeLock);
  if (!g_store)
    g_store = ruvo::registry::Store::InMemory();
  return *g_store;
}

}  // namespace ntemu

namespace ntemu::detail {

void RegistryInit() { g_keyType = ntemu::CreateObjectType("Key", DeleteKeyBody); }

void RegistryShutdown() { g_keyType = nullptr; }

NTSTATUS OpenRegistryPath(const std::string& path, ACCESS_MASK access, bool create, PHANDLE handle) {
  if (create) {
    const NTSTATUS status = StatusOf(ntemu::Registry().CreateKey(path));
    if (!NT_SUCCESS(status))
      return status;
  } else if (!ntemu::Registry().KeyExists(path)) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  return OpenKeyHandle(path, access, true, handle);
}

std::string Utf8FromUtf16Data(const std::vector<uint8_t>& data) {
  std::u16string text;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    const char16_t unit = static_cast<char16_t>(data[i] | data[i + 1] << 8);
    if (unit == 0)
      break;
    text.push_back(unit);
  }
  return ToUtf8(text);
}

std::vector<uint8_t> Utf16DataFromUtf8(const std::string& text) {
  std::vector<uint8_t> data;
  for (char16_t unit : ToU16(text)) {
    data.push_back(static_cast<uint8_t>(unit & 0xFF));
    data.push_back(static_cast<uint8_t>(unit >> 8));
  }
  data.push_back(0);
  data.push_back(0);
  return data;
}

}  // namespace ntemu::detail

extern "C" {

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
  (void)TitleIndex;
  (void)Class;
  RequirePassive("ZwCreateKey");
  std::string path;
  NTSTATUS status = ResolveName(ObjectAttributes, &path);
  if (!NT_SUCCESS(status))
    return status;
  // Like Windows, one call creates one key: its parent must exist already.
  const std::string parent = ParentOf(path);
  if (parent.empty() || !ntemu::Registry().KeyExists(parent))
    return STATUS_OBJECT_NAME_NOT_FOUND;
  bool created = false;
  status = StatusOf(ntemu::Registry().CreateKey(path, (CreateOptions & REG_OPTION_VOLATILE) != 0, &created));
  if (!NT_SUCCESS(status))
    return status;
  if (Disposition != nullptr)
    *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return OpenKeyHandle(path, DesiredAccess, WantsKernelHandle(ObjectAttributes), KeyHandle);
}

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
  RequirePassive("ZwOpenKey");
  std::string path;
  const NTSTATUS status = ResolveName(ObjectAttributes, &path);
  if (!NT_SUCCESS(status))
    return status;
  if (!ntemu::Registry().KeyExists(path))
    return STATUS_OBJECT_NAME_NOT_FOUND;
  return OpenKeyHandle(path, DesiredAccess, WantsKernelHandle(ObjectAttributes), KeyHandle);
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize) {
  (void)TitleIndex;
  RequirePassive("ZwSetValueKey");
  std::string path;
  const NTSTATUS status = KeyPathOf(KeyHandle, KEY_SET_VALUE, &path);
  if (!NT_SUCCESS(status))
    return status;
  const auto* bytes = static_cast<const uint8_t*>(Data);
  const std::vector<uint8_t> data(bytes, bytes + (bytes != nullptr ? DataSize : 0));
  return StatusOf(ntemu::Registry().SetValue(path, ValueNameOf(ValueName), Type, data));
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation, ULONG Length,
                         PULONG ResultLength) {
  RequirePassive("ZwQueryValueKey");
  if (KeyValueInformationClass != KeyValueBasicInformation && KeyValueInformationClass != KeyValueFullInformation &&
      KeyValueInformationClass != KeyValuePartialInformation) {
    return STATUS_INVALID_PARAMETER;
  }
  std::string path;
  const NTSTATUS status = KeyPathOf(KeyHandle, KEY_QUERY_VALUE, &path);
  if (!NT_SUCCESS(status))
    return status;
  const auto value = ntemu::Registry().GetValue(path, ValueNameOf(ValueName));
  if (!value)
    return STATUS_OBJECT_NAME_NOT_FOUND;

  const std::u16string name = ToU16(value->name);
  const auto nameBytes = static_cast<ULONG>(name.size() * sizeof(WCHAR));
  const auto dataBytes = static_cast<ULONG>(value->data.size());
  const QueryLayout layout = LayoutFor(KeyValueInformationClass, nameBytes, dataBytes);
  if (ResultLength != nullptr)
    *ResultLength = layout.total;
  if (Length < layout.fixed)
    return STATUS_BUFFER_TOO_SMALL;
  FillFixedPart(KeyValueInformationClass, KeyValueInformation, value->type, nameBytes, dataBytes, layout);
  if (Length < layout.total)
    return STATUS_BUFFER_OVERFLOW;
  auto* out = static_cast<uint8_t*>(KeyValueInformation);
  if (layout.nameOffset != 0)
    std::memcpy(out + layout.nameOffset, name.data(), nameBytes);
  if (layout.dataOffset != 0 && dataBytes != 0)
    std::memcpy(out + layout.dataOffset, value->data.data(), dataBytes);
  return STATUS_SUCCESS;
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
  RequirePassive("ZwDeleteValueKey");
  std::string path;
  const NTSTATUS status = KeyPathOf(KeyHandle, KEY_SET_VALUE, &path);
  if (!NT_SUCCESS(status))
    return status;
  return StatusOf(ntemu::Registry().DeleteValue(path, ValueNameOf(ValueName)));
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle) {
  RequirePassive("ZwDeleteKey");
  std::string path;
  const NTSTATUS status = KeyPathOf(KeyHandle, DELETE, &path);
  if (!NT_SUCCESS(status))
    return status;
  return StatusOf(ntemu::Registry().DeleteKey(path));
}

NTSTATUS ZwFlushKey(HANDLE KeyHandle) {
  std::string path;
  return KeyPathOf(KeyHandle, 0, &path);  // the store writes through; only the handle is checked
}

}  // extern "C"
