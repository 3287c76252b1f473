// GUIDs as text: the braced form COM writes and reads.
#include <cstdio>
#include <string>

#include "objbase.h"

namespace {

// Gives the value 0 to 15 of one hex digit in either case, or -1 for any other character, which
// callers take as a rejection.
int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9')
    return c - u'0';
  if (c >= u'a' && c <= u'f')
    return c - u'a' + 10;
  if (c >= u'A' && c <= u'F')
    return c - u'A' + 10;
  return -1;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" exactly (either case of hex digits).
bool ParseBraced(const char16_t* text, GUID* guid) {
  static const char kShape[] = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
  uint8_t bytes[16] = {};
  int nibble = 0;
  // Each X in the shape takes one hex digit and every other position must match the shape's
  // character exactly; the 32 digits fill 16 bytes, high nibble first.
  for (int i = 0; kShape[i] != 0; ++i) {
    // Stops at the text's NUL before comparing, so a short string is rejected here without reading
    // past its end.
    if (text[i] == 0)
      return false;
    if (kShape[i] != 'X') {
      if (text[i] != static_cast<char16_t>(kShape[i]))
        return false;
      continue;
    }
    const int digit = HexDigit(text[i]);
    if (digit < 0)
      return false;
    // For the digits 1 then F, bytes[0] becomes 0x1 and then 0x1F.
    bytes[nibble / 2] = static_cast<uint8_t>(bytes[nibble / 2] << 4 | digit);
    ++nibble;
  }
  // After the 38 characters the text must end, so any trailing character is rejected.
  if (text[sizeof kShape - 1] != 0)
    return false;
  // The bytes come in text order, so the first group is read big-endian into Data1; the last two
  // groups give Data4's eight bytes as written.
  guid->Data1 = static_cast<ULONG>(bytes[0]) << 24 | static_cast<ULONG>(bytes[1]) << 16 |
                static_cast<ULONG>(bytes[2]) << 8 | bytes[3];
  guid->Data2 = static_cast<USHORT>(bytes[4] << 8 | bytes[5]);
  guid->Data3 = static_cast<USHORT>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i)
    guid->Data4[i] = bytes[8 + i];
  return true;
}

// A ProgID's class: the default value of HKEY_CLASSES_ROOT\<ProgID>\CLSID.
bool ClassOfProgId(LPCOLESTR progId, GUID* guid) {
  std::u16string key = std::u16string(progId) + u"\\CLSID";
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_QUERY_VALUE, &handle) != ERROR_SUCCESS)
    return false;
  WCHAR text[RUVO_GUID_STRING_CHARS + 1] = {};
  // Leaves the final WCHAR of the zeroed buffer unwritten, so the text keeps a NUL even when the
  // stored value has none.
  DWORD size = sizeof text - sizeof(WCHAR);
  DWORD type = REG_NONE;
  const LSTATUS status = RegQueryValueExW(handle, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(text), &size);
  RegCloseKey(handle);
  return status == ERROR_SUCCESS && type == REG_SZ && ParseBraced(text, guid);
}

}  // namespace

extern "C" {

int WINAPI StringFromGUID2(const GUID* rguid, LPOLESTR lpsz, int cchMax) {
  // cchMax must hold all 39 characters including the NUL; otherwise nothing is written and 0 comes
  // back.
  if (rguid == nullptr || lpsz == nullptr || cchMax < RUVO_GUID_STRING_CHARS)
    return 0;
  char text[RUVO_GUID_STRING_CHARS];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", rguid->Data1, rguid->Data2,
                rguid->Data3, rguid->Data4[0], rguid->Data4[1], rguid->Data4[2], rguid->Data4[3], rguid->Data4[4],
                rguid->Data4[5], rguid->Data4[6], rguid->Data4[7]);
  for (int i = 0; i < RUVO_GUID_STRING_CHARS; ++i)
    lpsz[i] = static_cast<OLECHAR>(text[i]);
  return RUVO_GUID_STRING_CHARS;
}

HRESULT WINAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
  if (pclsid == nullptr)
    return E_INVALIDARG;
  if (lpsz == nullptr) {
    *pclsid = GUID_NULL;
    return NOERROR;
  }
  // A leading brace selects the braced form only, so a malformed braced string fails without a
  // ProgID lookup.
  if (lpsz[0] == u'{')
    return ParseBraced(lpsz, pclsid) ? NOERROR : CO_E_CLASSSTRING;
  return ClassOfProgId(lpsz, pclsid) ? NOERROR : CO_E_CLASSSTRING;
}

HRESULT WINAPI IIDFromString(LPCOLESTR lpsz, LPIID lpiid) {
  if (lpiid == nullptr)
    return E_INVALIDARG;
  if (lpsz == nullptr) {
    *lpiid = GUID_NULL;
    return S_OK;
  }
  return ParseBraced(lpsz, lpiid) ? S_OK : E_INVALIDARG;
}

}  // extern "C"
