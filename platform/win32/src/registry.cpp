// Registry keys of the machine's store: HKEY_LOCAL_MACHINE is \Registry\Machine,
// HKEY_CURRENT_USER \Registry\User\<user> (made on first use, as every user has one), and
// HKEY_CLASSES_ROOT the machine's classes, \Registry\Machine\Software\Classes (Windows merges
// the user's classes in; here there are the machine's only).
#include <algorithm>

#include "objects.h"
#include "win32emu/program.h"

namespace win32emu::detail {
namespace {

using ruvo::registry::Result;

// Where a key lives and what rights its handle carries: the three roots resolve with
// KEY_ALL_ACCESS, and an opened handle keeps the rights computed when it was opened.
struct Opened {
  std::string path;
  REGSAM access = 0;
};

// The WOW64 view bits are dropped first, so they never count as rights. Generic bits are then
// widened into key rights but stay set themselves: GENERIC_READ|KEY_WOW64_64KEY becomes
// GENERIC_READ|KEY_READ.
REGSAM GrantedAccess(REGSAM desired) {
  REGSAM access = desired & ~static_cast<REGSAM>(KEY_WOW64_64KEY | KEY_WOW64_32KEY);
  if (access & (GENERIC_ALL | MAXIMUM_ALLOWED))
    access |= KEY_ALL_ACCESS;
  if (access & GENERIC_READ)
    access |= KEY_READ;
  if (access & GENERIC_WRITE)
    access |= KEY_WRITE;
  return access;
}

// The key a handle names: a predefined root or one the program opened.
bool Resolve(Session& session, HKEY key, Opened* opened) {
  if (key == HKEY_LOCAL_MACHINE) {
    *opened = {"\\Registry\\Machine", KEY_ALL_ACCESS};
    return true;
  }
  // CreateKey with a null `created` makes sure the user's key exists, so the first open beneath it
  // finds a parent. Its result is ignored.
  if (key == HKEY_CURRENT_USER) {
    *opened = {"\\Registry\\User\\" + session.Link().UserName(), KEY_ALL_ACCESS};
    session.Link().CreateKey(opened->path, false, nullptr);
    return true;
  }
  if (key == HKEY_CLASSES_ROOT) {
    *opened = {"\\Registry\\Machine\\Software\\Classes", KEY_ALL_ACCESS};
    session.Link().CreateKey(opened->path, false, nullptr);
    return true;
  }
  // The handle must be in the session's table as a RegistryKey. An unknown handle, or one of
  // another kind, makes the caller answer ERROR_INVALID_HANDLE.
  auto registryKey = session.Find<RegistryKey>(reinterpret_cast<HANDLE>(key), Kind::RegistryKey);
  if (registryKey == nullptr)
    return false;
  *opened = {registryKey->path, registryKey->access};
  return true;
}

// kHasSubkeys and kBadName have no code of their own here. They, and any value outside the switch,
// end as ERROR_INVALID_PARAMETER.
LSTATUS ErrorFromResult(Result result) {
  switch (result) {
    case Result::kOk:
      return ERROR_SUCCESS;
    case Result::kNotFound:
      return ERROR_FILE_NOT_FOUND;
    case Result::kIoError:
      return ERROR_REGISTRY_IO_FAILED;
    case Result::kHasSubkeys:
    case Result::kBadName:
      break;
  }
  return ERROR_INVALID_PARAMETER;
}

// A null or empty subkey names the base key itself. Otherwise the parts are joined as given,
// without normalizing: "\Registry\Machine" and L"Software" give "\Registry\Machine\Software".
std::string SubPath(const std::string& base, LPCWSTR subKey) {
  if (subKey == nullptr || *subKey == 0)
    return base;
  return base + "\\" + Utf8(subKey);
}

// A null name becomes the empty name, which is the key's default value.
std::string ValueName(LPCWSTR name) { return name == nullptr ? std::string() : Utf8(name); }

// The session's table owns the new RegistryKey. The handle value goes out as an HKEY, and
// RegCloseKey removes it.
void Hand(Session& session, const std::string& path, REGSAM access, PHKEY result) {
  *result = reinterpret_cast<HKEY>(session.Insert(std::make_shared<RegistryKey>(path, access)));
}

// The key behind `hKey` when its handle was opened with `access`.
LSTATUS ResolveFor(Session& session, HKEY hKey, REGSAM access, Opened* key) {
  if (!Resolve(session, hKey, key))
    return ERROR_INVALID_HANDLE;
  // Holding any one bit of `access` is enough, so callers pass a single right such as
  // KEY_QUERY_VALUE.
  return (key->access & access) == 0 ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

}  // namespace
}  // namespace win32emu::detail

using namespace win32emu::detail;

extern "C" {

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
  Checkpoint();
  UNREFERENCED_PARAMETER(ulOptions);
  if (phkResult == nullptr)
    return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Session> session = CurrentSession();
  Opened base;
  if (!Resolve(*session, hKey, &base))
    return ERROR_INVALID_HANDLE;
  const std::string path = SubPath(base.path, lpSubKey);
  // The key must already exist; opening never creates one and makes no handle on failure.
  if (!session->Link().KeyExists(path))
    return ERROR_FILE_NOT_FOUND;
  Hand(*session, path, GrantedAccess(samDesired), phkResult);
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                               REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                               LPDWORD lpdwDisposition) {
  Checkpoint();
  UNREFERENCED_PARAMETER(Reserved);
  UNREFERENCED_PARAMETER(lpClass);
  UNREFERENCED_PARAMETER(lpSecurityAttributes);
  if (lpSubKey == nullptr || phkResult == nullptr)
    return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Session> session = CurrentSession();
  Opened base;
  if (!Resolve(*session, hKey, &base))
    return ERROR_INVALID_HANDLE;
  // KEY_CREATE_SUB_KEY on the base is required only when a subkey is named. An empty name just
  // opens the base again.
  if (*lpSubKey != 0 && (base.access & KEY_CREATE_SUB_KEY) == 0)
    return ERROR_ACCESS_DENIED;
  const std::string path = SubPath(base.path, lpSubKey);
  bool created = false;
  // `created` tells a new key from an existing one, and that choice picks the disposition written
  // below.
  const Result result = session->Link().CreateKey(path, (dwOptions & REG_OPTION_VOLATILE) != 0, &created);
  if (result != Result::kOk)
    return ErrorFromResult(result);
  Hand(*session, path, GrantedAccess(samDesired), phkResult);
  if (lpdwDisposition != nullptr)
    *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData) {
  Checkpoint();
  // A data buffer needs a size to check against.
  if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr))
    return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Session> session = CurrentSession();
  Opened key;
  if (const LSTATUS error = ResolveFor(*session, hKey, KEY_QUERY_VALUE, &key); error != ERROR_SUCCESS)
    return error;
  const auto value = session->Link().GetValue(key.path, ValueName(lpValueName));
  if (!value)
    return ERROR_FILE_NOT_FOUND;
  if (lpType != nullptr)
    *lpType = value->type;
  const auto size = static_cast<DWORD>(value->data.size());
  if (lpData != nullptr) {
    // When the buffer is too small, the needed size is reported and nothing is copied: a 10-byte
    // value with *lpcbData 4 yields 10 and ERROR_MORE_DATA. With lpData null, only the size and
    // type are written.
    if (*lpcbData < size) {
      *lpcbData = size;
      return ERROR_MORE_DATA;
    }
    std::copy(value->data.begin(), value->data.end(), lpData);
  }
  if (lpcbData != nullptr)
    *lpcbData = size;
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                              DWORD cbData) {
  Checkpoint();
  UNREFERENCED_PARAMETER(Reserved);
  if (lpData == nullptr && cbData != 0)
    return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Session> session = CurrentSession();
  Opened key;
  if (const LSTATUS error = ResolveFor(*session, hKey, KEY_SET_VALUE, &key); error != ERROR_SUCCESS)
    return error;
  // A null lpData with cbData 0 stores an empty value.
  const std::vector<uint8_t> data(lpData, lpData + cbData);
  return ErrorFromResult(session->Link().SetValue(key.path, ValueName(lpValueName), dwType, data));
}

LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  Checkpoint();
  std::shared_ptr<Session> session = CurrentSession();
  Opened key;
  // Deleting a value needs the same right as setting one.
  if (const LSTATUS error = ResolveFor(*session, hKey, KEY_SET_VALUE, &key); error != ERROR_SUCCESS)
    return error;
  return ErrorFromResult(session->Link().DeleteValue(key.path, ValueName(lpValueName)));
}

LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  Checkpoint();
  if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr)
    return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Session> session = CurrentSession();
  Opened key;
  if (const LSTATUS error = ResolveFor(*session, hKey, KEY_ENUMERATE_SUB_KEYS, &key); error != ERROR_SUCCESS)
    return error;
  const std::vector<std::string> subKeys = session->Link().SubKeys(key.path);
  // Indices run in the order SubKeys returns. The first index past the end gives
  // ERROR_NO_MORE_ITEMS.
  if (dwIndex >= subKeys.size())
    return ERROR_NO_MORE_ITEMS;
  const std::u16string name = Utf16(subKeys[dwIndex]);
  // The size passed in must leave room for the terminator: "Run" needs 4, so 3 gives
  // ERROR_MORE_DATA. On success the count written back leaves the terminator out.
  if (*lpcchName <= name.size())
    return ERROR_MORE_DATA;
  std::copy(name.begin(), name.end(), lpName);
  lpName[name.size()] = 0;
  *lpcchName = static_cast<DWORD>(name.size());
  // Keys have no class here, so a class buffer gets an empty string, and the write time below is
  // always zero.
  if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) {
    lpClass[0] = 0;
    *lpcchClass = 0;
  }
  if (lpftLastWriteTime != nullptr)
    *lpftLastWriteTime = FILETIME{0, 0};
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
  Checkpoint();
  // The predefined roots are never in the handle table, so closing one does nothing and succeeds.
  if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_CURRENT_USER || hKey == HKEY_CLASSES_ROOT)
    return ERROR_SUCCESS;
  std::shared_ptr<Session> session = CurrentSession();
  // The kind is checked first, so a handle of another kind is left in the table.
  if (session->Find<RegistryKey>(reinterpret_cast<HANDLE>(hKey), Kind::RegistryKey) == nullptr)
    return ERROR_INVALID_HANDLE;
  session->Remove(reinterpret_cast<HANDLE>(hKey));
  return ERROR_SUCCESS;
}

}  // extern "C"
