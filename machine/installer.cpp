// The product's installation on the machine's registry (see installer.h).
#include "installer.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "descriptors.h"
#include "ntemu/pnp.h"
#include "ntemu/registry.h"
#include "ruvokelm.h"
#include "wavert_package.h"

namespace ruvo::machine {

// Fixed at build time by the RUVO_ASIO_MODULE_PATH and RUVO_PANEL_FOLDER definitions.
const char* const kAsioModulePath = RUVO_ASIO_MODULE_PATH;
const char* const kPanelFolder = RUVO_PANEL_FOLDER;

namespace {

constexpr const char* kMachineSoftware = "\\Registry\\Machine\\Software";

// REG_SZ data: UTF-16LE with its terminator.
std::vector<uint8_t> StringData(const std::string& text) {
  std::vector<uint8_t> data;
  // Each character becomes two bytes, low byte first, and the terminator is added as a unit of its
  // own: "AB" gives 41 00 42 00 00 00.
  for (char16_t c : std::filesystem::path(text).u16string() + u'\0') {
    data.push_back(static_cast<uint8_t>(c & 0xFF));
    data.push_back(static_cast<uint8_t>(c >> 8));
  }
  return data;
}

bool SetString(const std::string& key, const std::string& name, const std::string& text) {
  auto& store = ntemu::Registry();
  return store.CreateKey(key) == registry::Result::kOk &&
         store.SetValue(key, name, registry::kString, StringData(text)) == registry::Result::kOk;
}

// Removing something that is not there counts as done, so uninstalling twice still succeeds.
bool Deleted(registry::Result result) {
  return result == registry::Result::kOk || result == registry::Result::kNotFound;
}

// The host's login name: whose HKEY_CURRENT_USER a program on the machine sees by default.
std::string HostLoginName() {
  // Falls back to "uid" followed by the number, such as uid1000, when the password database gives
  // no name.
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_name != nullptr)
    return entry->pw_name;
  return "uid" + std::to_string(getuid());
}

ntemu::pnp::DriverPackage UsbDriverPackage() {
  return {kUsbDriverService, kUsbDriverModule, {ProductHardwareId()}, GUID_RUVOKELM_INTERFACE};
}

}  // namespace

std::u16string ProductHardwareId() {
  const std::vector<uint8_t> descriptor = device::DeviceDescriptor();
  char text[32];
  // Bytes 8..11 of a USB device descriptor hold idVendor and idProduct, little-endian: the bytes
  // 0x34 0x12 give 1234 in the string.
  std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X", descriptor[8] | descriptor[9] << 8,
                descriptor[10] | descriptor[11] << 8);
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

std::string AsioClassKey() { return std::string(kMachineSoftware) + "\\Classes\\CLSID\\" + kAsioClassId; }

std::string AsioDriverKey() { return std::string(kMachineSoftware) + "\\ASIO\\" + kAsioDriverName; }

// An empty user means the host's login name, so install and uninstall with the same options reach
// the same key.
std::string PanelKey(const InstallOptions& options) {
  const std::string user = options.user.empty() ? HostLoginName() : options.user;
  return "\\Registry\\User\\" + user + "\\Software\\QEN\\RUVOKEL_USB";
}

bool Install(const InstallOptions& options) {
  // Every step runs even after one fails, and `written` ends true only when all of them succeeded.
  bool written = NT_SUCCESS(ntemu::pnp::InstallDriverPackage(UsbDriverPackage()));
  std::string error;
  written &= InstallWaveRtPackage(&error);
  // An in-process server: the default value names the module, which the host loads in its
  // single-threaded apartment.
  written &= SetString(AsioClassKey() + "\\InprocServer32", "", kAsioModulePath);
  written &= SetString(AsioClassKey() + "\\InprocServer32", "ThreadingModel", "Apartment");
  // The ASIO entry names the COM class by its CLSID, and its description is the driver's name.
  written &= SetString(AsioDriverKey(), "CLSID", kAsioClassId);
  written &= SetString(AsioDriverKey(), "Description", kAsioDriverName);
  written &= SetString(PanelKey(options), "InstallationPath", kPanelFolder);
  return written;
}

bool Uninstall(const InstallOptions& options) {
  auto& store = ntemu::Registry();
  // Removal runs in the reverse order of Install: the InprocServer32 subkey goes before its class
  // key, and the driver packages go last.
  bool removed = Deleted(store.DeleteKey(PanelKey(options)));
  removed &= Deleted(store.DeleteKey(AsioDriverKey()));
  removed &= Deleted(store.DeleteKey(AsioClassKey() + "\\InprocServer32"));
  removed &= Deleted(store.DeleteKey(AsioClassKey()));
  removed &= UninstallWaveRtPackage();
  removed &= NT_SUCCESS(ntemu::pnp::UninstallDriverPackage(UsbDriverPackage()));
  return removed;
}

}  // namespace ruvo::machine
