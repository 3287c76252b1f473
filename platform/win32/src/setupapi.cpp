// Device interface enumeration: SetupDi sets and the configuration manager's lists. Enabled
// interfaces come from the machine's Plug and Play state; every interface ever registered for a
// class (DIGCF_PRESENT or CM_GET_DEVICE_INTERFACE_LIST_PRESENT left out) from the registry's
// DeviceClasses key, where the kernel records them.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <set>

#include "cfgmgr32.h"
#include "objects.h"
#include "setupapi.h"

namespace win32emu::detail {
namespace {

// Each interface class has a key here named by GuidText. Under it are interface keys, then
// reference keys, and each reference key holds a SymbolicLink value.
constexpr const char* kDeviceClassesRoot = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses";
// Each device instance path ("USB\VID_...\0001") is a key under this root. Its ClassGUID value
// names the setup class.
constexpr const char* kEnumRoot = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum";

// One interface of a set. active means the link matched the machine's enabled list, ignoring case.
// devInst is 0 when Interfaces builds the entry; SetupDiGetClassDevsW then numbers it.
struct InterfaceEntry {
  GUID interfaceClass;
  std::u16string link;      // \\?\...
  std::u16string instance;  // USB\VID_...\0001
  bool active;
  DWORD devInst;
};

// The object an HDEVINFO points to. It is owned by g_sets from SetupDiGetClassDevsW until
// SetupDiDestroyDeviceInfoList.
struct InterfaceSet {
  std::vector<InterfaceEntry> entries;
};

std::mutex g_setsLock;
// Every live set. FindSet checks a handle against this set before using it, so a destroyed or
// foreign handle is rejected without being dereferenced.
std::set<InterfaceSet*> g_sets;

// Lower-case hex in braces, 38 characters plus the NUL, which fits the 40-byte buffer. The text
// must match the key names under kDeviceClassesRoot.
std::string GuidText(const GUID& guid) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

// All 11 fields must parse; otherwise it returns false and leaves *guid untouched. %x accepts
// either case of hex digit.
bool ParseGuid(const std::string& text, GUID* guid) {
  unsigned data1 = 0, data2 = 0, data3 = 0, b[8] = {};
  if (std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &data1, &data2, &data3, &b[0], &b[1], &b[2],
                  &b[3], &b[4], &b[5], &b[6], &b[7]) != 11) {
    return false;
  }
  guid->Data1 = data1;
  guid->Data2 = static_cast<USHORT>(data2);
  guid->Data3 = static_cast<USHORT>(data3);
  for (int i = 0; i < 8; ++i)
    guid->Data4[i] = static_cast<UCHAR>(b[i]);
  return true;
}

// A REG_SZ value's text (UTF-16 data, NUL-terminated or not).
std::u16string StringValue(const ruvo::registry::Value& value) {
  // Pairs of bytes are read as little-endian UTF-16 units, and an odd trailing byte is dropped.
  // Any number of trailing NULs is stripped, so "AB\0\0" gives "AB".
  std::u16string text;
  for (size_t i = 0; i + 1 < value.data.size(); i += 2)
    text += static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8));
  while (!text.empty() && text.back() == 0)
    text.pop_back();
  return text;
}

// \??\X (kernel) is \\?\X in user mode.
std::u16string UserLink(const std::u16string& kernelLink) { return u"\\\\?\\" + kernelLink.substr(4); }

// The device instance an interface link belongs to: \\?\USB#VID_1209&PID_4B52#0001#{guid}[\ref]
// belongs to USB\VID_1209&PID_4B52\0001.
std::u16string InstanceOf(const std::u16string& link) {
  // Drops the four-character "\\?\" prefix and cuts at the last "#{". When there is no "#{",
  // everything after the prefix is kept.
  std::u16string middle = link.substr(4);
  const size_t guid = middle.rfind(u"#{");
  if (guid != std::u16string::npos)
    middle.resize(guid);
  std::replace(middle.begin(), middle.end(), u'#', u'\\');
  return middle;
}

// The interfaces of a class: the enabled ones, or every registered one (marked active or not).
std::vector<InterfaceEntry> Interfaces(Session& session, const GUID& interfaceClass, bool presentOnly,
                                       const std::u16string& instanceFilter) {
  // Upper-cased user-mode links from the machine's enabled list. They are used only to set each
  // entry's active flag.
  std::vector<std::u16string> enabled;
  for (const std::u16string& link : session.Link().EnabledDeviceInterfaces(interfaceClass))
    enabled.push_back(Upcase(UserLink(link)));
  std::vector<std::u16string> links;
  // In present-only mode the links come from the enabled list, so every entry is active. Otherwise
  // every reference key of every interface key is read, and references without a SymbolicLink
  // value are skipped.
  if (presentOnly) {
    for (const std::u16string& link : session.Link().EnabledDeviceInterfaces(interfaceClass))
      links.push_back(UserLink(link));
  } else {
    const std::string classKey = std::string(kDeviceClassesRoot) + "\\" + GuidText(interfaceClass);
    for (const std::string& interfaceKey : session.Link().SubKeys(classKey)) {
      for (const std::string& reference : session.Link().SubKeys(classKey + "\\" + interfaceKey)) {
        const auto value = session.Link().GetValue(classKey + "\\" + interfaceKey + "\\" + reference, "SymbolicLink");
        if (value)
          links.push_back(StringValue(*value));
      }
    }
  }
  std::vector<InterfaceEntry> entries;
  for (const std::u16string& link : links) {
    const std::u16string instance = InstanceOf(link);
    // The filter compares whole instance paths, ignoring case. An empty filter keeps every link.
    if (!instanceFilter.empty() && Upcase(instance) != Upcase(instanceFilter))
      continue;
    const bool active = std::find(enabled.begin(), enabled.end(), Upcase(link)) != enabled.end();
    // devInst stays 0 here. SetupDiGetClassDevsW assigns it, and the CM lists never use it.
    entries.push_back({interfaceClass, link, instance, active, 0});
  }
  return entries;
}

InterfaceSet* FindSet(HDEVINFO handle) {
  std::lock_guard<std::mutex> guard(g_setsLock);
  auto* set = static_cast<InterfaceSet*>(handle);
  return g_sets.count(set) != 0 ? set : nullptr;
}

// Reserved holds the entry's position plus one, as written by SetupDiEnumDeviceInterfaces. For
// example, Reserved 3 selects entries[2], while 0 or a value past the end returns null.
const InterfaceEntry* EntryOf(InterfaceSet& set, const SP_DEVICE_INTERFACE_DATA& data) {
  if (data.Reserved == 0 || data.Reserved > set.entries.size())
    return nullptr;
  return &set.entries[data.Reserved - 1];
}

// The device's setup class, as installation recorded it.
GUID SetupClassOf(Session& session, const std::u16string& instance) {
  // Returns the all-zero GUID when the instance has no ClassGUID value or the text does not parse.
  GUID guid{};
  const auto value = session.Link().GetValue(std::string(kEnumRoot) + "\\" + Utf8(instance), "ClassGUID");
  if (value)
    ParseGuid(Utf8(StringValue(*value)), &guid);
  return guid;
}

// The multi-string a CM list holds; its length in characters includes every NUL.
std::vector<WCHAR> InterfaceList(Session& session, const GUID& interfaceClass, DEVINSTID_W deviceId, ULONG flags) {
  // Each link is followed by its NUL, and one more NUL closes the list. Two links of 10 and 12
  // characters give 11 + 13 + 1 = 25. No links give a single NUL, length 1.
  const std::u16string filter = deviceId != nullptr ? std::u16string(deviceId) : std::u16string();
  std::vector<WCHAR> list;
  for (const InterfaceEntry& entry :
       Interfaces(session, interfaceClass, flags == CM_GET_DEVICE_INTERFACE_LIST_PRESENT, filter)) {
    list.insert(list.end(), entry.link.begin(), entry.link.end());
    list.push_back(0);
  }
  list.push_back(0);
  return list;
}

}  // namespace
}  // namespace win32emu::detail

using namespace win32emu::detail;

extern "C" {

HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent, DWORD Flags) {
  Checkpoint();
  UNREFERENCED_PARAMETER(hwndParent);
  // Sets of devices, and of the interfaces of every class, are not provided.
  if ((Flags & DIGCF_DEVICEINTERFACE) == 0 || (Flags & DIGCF_ALLCLASSES) != 0)
    return Fail(ERROR_INVALID_FLAGS, INVALID_HANDLE_VALUE);
  // Checked only after the flags, so bad flags report ERROR_INVALID_FLAGS even when ClassGuid is
  // null.
  if (ClassGuid == nullptr)
    return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  std::shared_ptr<Session> session = CurrentSession();
  auto set = std::make_unique<InterfaceSet>();
  // Enumerator is taken as a device instance path. Only interfaces of that instance, matched
  // ignoring case, enter the set.
  set->entries = Interfaces(*session, *ClassGuid, (Flags & DIGCF_PRESENT) != 0,
                            Enumerator != nullptr ? std::u16string(Enumerator) : std::u16string());
  // Each distinct instance, ignoring case, is numbered from 1 in the order it is first seen.
  // Entries for instances A, B and a get devInst 1, 2 and 1. SetupDiEnumDeviceInterfaces uses
  // these numbers to filter by DeviceInfoData.
  std::vector<std::u16string> instances;
  for (InterfaceEntry& entry : set->entries) {
    auto known = std::find(instances.begin(), instances.end(), Upcase(entry.instance));
    if (known == instances.end())
      known = instances.insert(instances.end(), Upcase(entry.instance));
    entry.devInst = static_cast<DWORD>(known - instances.begin()) + 1;
  }
  // From here the set is owned by g_sets, and the raw pointer is the handle returned.
  std::lock_guard<std::mutex> guard(g_setsLock);
  InterfaceSet* handle = set.release();
  g_sets.insert(handle);
  return handle;
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
  Checkpoint();
  auto* set = FindSet(DeviceInfoSet);
  if (set == nullptr)
    return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (InterfaceClassGuid == nullptr || DeviceInterfaceData == nullptr)
    return Fail(ERROR_INVALID_PARAMETER, FALSE);
  // Both structures must carry the exact cbSize of this build's layout. A larger or smaller value
  // fails with ERROR_INVALID_USER_BUFFER.
  if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
      (DeviceInfoData != nullptr && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))) {
    return Fail(ERROR_INVALID_USER_BUFFER, FALSE);
  }
  // index counts only the entries that match the class and the optional DevInst. MemberIndex picks
  // among those, and Reserved records the position in the whole set.
  DWORD index = 0;
  for (size_t i = 0; i < set->entries.size(); ++i) {
    const InterfaceEntry& entry = set->entries[i];
    if (!IsEqualGUID(entry.interfaceClass, *InterfaceClassGuid) ||
        (DeviceInfoData != nullptr && DeviceInfoData->DevInst != entry.devInst)) {
      continue;
    }
    if (index++ == MemberIndex) {
      DeviceInterfaceData->InterfaceClassGuid = entry.interfaceClass;
      DeviceInterfaceData->Flags = entry.active ? SPINT_ACTIVE : 0;
      DeviceInterfaceData->Reserved = i + 1;
      return TRUE;
    }
  }
  // Reached when MemberIndex is at or past the number of matches. Callers loop until this error.
  return Fail(ERROR_NO_MORE_ITEMS, FALSE);
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                             DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                             PSP_DEVINFO_DATA DeviceInfoData) {
  Checkpoint();
  auto* set = FindSet(DeviceInfoSet);
  if (set == nullptr)
    return Fail(ERROR_INVALID_HANDLE, FALSE);
  // The detail pointer must be null exactly when the size is 0. This is the sizing call, which
  // reports RequiredSize and fails with ERROR_INSUFFICIENT_BUFFER.
  if (DeviceInterfaceData == nullptr || (DeviceInterfaceDetailData == nullptr) != (DeviceInterfaceDetailDataSize == 0))
    return Fail(ERROR_INVALID_PARAMETER, FALSE);
  if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
    return Fail(ERROR_INVALID_USER_BUFFER, FALSE);
  const InterfaceEntry* entry = EntryOf(*set, *DeviceInterfaceData);
  if (entry == nullptr)
    return Fail(ERROR_INVALID_PARAMETER, FALSE);
  // Bytes before DevicePath, i.e. cbSize's field.
  constexpr DWORD kFixed = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
  // A given buffer must be at least big enough for the fixed part and one WCHAR, and must carry
  // the exact cbSize.
  if (DeviceInterfaceDetailData != nullptr &&
      (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) ||
       DeviceInterfaceDetailDataSize < kFixed + sizeof(WCHAR))) {
    return Fail(ERROR_INVALID_USER_BUFFER, FALSE);
  }
  // The fixed part plus the link and its NUL. A 40-character link needs kFixed + 41 * 2 bytes.
  const auto required = static_cast<DWORD>(kFixed + (entry->link.size() + 1) * sizeof(WCHAR));
  // Written before the size check, so the sizing call learns the size even though it fails.
  if (RequiredSize != nullptr)
    *RequiredSize = required;
  if (DeviceInterfaceDetailDataSize < required)
    return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  // Filled only once the buffer is known to be big enough, so a failed call leaves DeviceInfoData
  // as it was.
  if (DeviceInfoData != nullptr) {
    if (DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
      return Fail(ERROR_INVALID_USER_BUFFER, FALSE);
    // Looks up the instance's setup class in the registry on every call, rather than storing it in
    // the set.
    DeviceInfoData->ClassGuid = SetupClassOf(*CurrentSession(), entry->instance);
    DeviceInfoData->DevInst = entry->devInst;
    DeviceInfoData->Reserved = 0;
  }
  std::copy(entry->link.begin(), entry->link.end(), DeviceInterfaceDetailData->DevicePath);
  DeviceInterfaceDetailData->DevicePath[entry->link.size()] = 0;
  return TRUE;
}

// The set is unregistered under the lock and deleted by the unique_ptr after the lock is released.
// An unknown handle, or a second destroy of the same handle, fails with ERROR_INVALID_HANDLE.
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
  Checkpoint();
  std::unique_ptr<InterfaceSet> set;
  {
    std::lock_guard<std::mutex> guard(g_setsLock);
    auto* pointer = static_cast<InterfaceSet*>(DeviceInfoSet);
    if (g_sets.erase(pointer) == 0)
      return Fail(ERROR_INVALID_HANDLE, FALSE);
    set.reset(pointer);
  }
  return TRUE;
}

// Builds the whole list only to measure it. The length is in characters and counts every NUL, so
// an empty list reports 1.
CONFIGRET WINAPI CM_Get_Device_Interface_List_SizeW(PULONG pulLen, LPGUID InterfaceClassGuid, DEVINSTID_W pDeviceID,
                                                    ULONG ulFlags) {
  Checkpoint();
  if (pulLen == nullptr || InterfaceClassGuid == nullptr)
    return CR_INVALID_POINTER;
  if ((ulFlags & ~static_cast<ULONG>(CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES)) != 0)
    return CR_INVALID_FLAG;
  *pulLen = static_cast<ULONG>(InterfaceList(*CurrentSession(), *InterfaceClassGuid, pDeviceID, ulFlags).size());
  return CR_SUCCESS;
}

// The list is built again here, so it can differ from what the size call counted. BufferLen is in
// characters. When the buffer is too small, nothing is written and CR_BUFFER_SMALL comes back.
CONFIGRET WINAPI CM_Get_Device_Interface_ListW(LPGUID InterfaceClassGuid, DEVINSTID_W pDeviceID, PZZWSTR Buffer,
                                               ULONG BufferLen, ULONG ulFlags) {
  Checkpoint();
  if (InterfaceClassGuid == nullptr || Buffer == nullptr)
    return CR_INVALID_POINTER;
  if ((ulFlags & ~static_cast<ULONG>(CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES)) != 0)
    return CR_INVALID_FLAG;
  const std::vector<WCHAR> list = InterfaceList(*CurrentSession(), *InterfaceClassGuid, pDeviceID, ulFlags);
  if (BufferLen < list.size())
    return CR_BUFFER_SMALL;
  std::copy(list.begin(), list.end(), Buffer);
  return CR_SUCCESS;
}

}  // extern "C"
