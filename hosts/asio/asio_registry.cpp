/*
 * Builds the list of installed ASIO drivers from the registry. InstalledDrivers walks the subkeys
 * of HKLM\Software\ASIO and reads each one's Description and CLSID with ReadString. It looks up
 * InprocServer32 under HKEY_CLASSES_ROOT only when the CLSID parses. Narrow turns the UTF-16 text
 * into ASCII for printing.
 */
#include "asio_registry.h"

namespace ruvo::hosts {

namespace {

// A REG_SZ value, or empty.
std::u16string ReadString(HKEY root, const std::u16string& path, const char16_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return {};
  WCHAR text[1024] = {};
  DWORD type = 0;
  // One WCHAR less than the buffer, so a value that fills what is offered still ends at the zeroed
  // last character: of 2048 bytes, 2046 are offered.
  DWORD bytes = sizeof text - sizeof(WCHAR);
  const LSTATUS read = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes);
  RegCloseKey(key);
  // A value of another type, or one too long for the buffer, reads as empty.
  return read == ERROR_SUCCESS && type == REG_SZ ? std::u16string(text) : std::u16string();
}

}  // namespace

std::string Narrow(const std::u16string& text) {
  std::string narrow;
  for (char16_t c : text)
    narrow += c < 0x80 ? static_cast<char>(c) : '?';
  return narrow;
}

std::vector<InstalledDriver> InstalledDrivers() {
  std::vector<InstalledDriver> drivers;
  HKEY asio = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\ASIO", 0, KEY_READ, &asio) != ERROR_SUCCESS)
    return drivers;
  for (DWORD index = 0;; ++index) {
    WCHAR name[256] = {};
    DWORD length = 255;
    // The first failure ends the list; normally that is when there are no more subkeys.
    if (RegEnumKeyExW(asio, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    const std::u16string key = u"Software\\ASIO\\" + std::u16string(name);
    InstalledDriver driver;
    driver.name = Narrow(name);
    driver.description = Narrow(ReadString(HKEY_LOCAL_MACHINE, key, u"Description"));
    const std::u16string classText = ReadString(HKEY_LOCAL_MACHINE, key, u"CLSID");
    driver.classText = Narrow(classText);
    driver.classValid = !classText.empty() && CLSIDFromString(classText.c_str(), &driver.clsid) == NOERROR;
    if (driver.classValid)
      driver.module = Narrow(ReadString(HKEY_CLASSES_ROOT, u"CLSID\\" + classText + u"\\InprocServer32", nullptr));
    drivers.push_back(driver);
  }
  RegCloseKey(asio);
  return drivers;
}

}  // namespace ruvo::hosts
