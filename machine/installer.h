// What the product's Windows installer leaves on a machine, and what uninstalling takes away:
//
//   - the USB driver's package: its service and the binding of the interface's hardware ID;
//   - the WaveRT driver's package for the USB driver's child device (wavert_package.h);
//   - the ASIO driver's COM class: HKLM\Software\Classes\CLSID\{A45B5745-...}\InprocServer32,
//     default value the module's path, ThreadingModel "Apartment";
//   - its entry in the list of ASIO drivers that hosts read: HKLM\Software\ASIO\<driver name>,
//     values CLSID and Description;
//   - the panel's installation folder, which the ASIO driver reads to start the panel: the
//     installing user's HKCU\Software\QEN\RUVOKEL_USB, value InstallationPath.
//
// Both work on the registry the kernel uses (ntemu::Registry(): the machine's own, or a store a
// program attached), and need no running kernel. Install writes the same values however often it
// runs; Uninstall removes exactly what Install wrote (keys other software shares, such as
// Software\ASIO, stay). Device instances the driver was bound to keep their keys, as on Windows.
#pragma once

#include <string>

namespace ruvo::machine {

// Where the build puts the ASIO driver's module and the panel (set in the top CMakeLists.txt).
extern const char* const kAsioModulePath;
extern const char* const kPanelFolder;

inline constexpr const char16_t* kUsbDriverService = u"RuvoKelMDRV";
inline constexpr const char* kUsbDriverModule = "RuvoKelMDRV";
inline constexpr const char* kAsioClassId = "{A45B5745-3C9D-4FFD-BCDE-10F29A329021}";
inline constexpr const char* kAsioDriverName = "Ruvo ASIO DRIVER";

struct InstallOptions {
  // Whose HKEY_CURRENT_USER receives the panel's folder; empty: the host's login name, the user
  // that programs on the machine run as unless they name another.
  std::string user;
};

// "USB\VID_xxxx&PID_xxxx" of the emulated interface: the hardware ID the USB driver's package claims.
std::u16string ProductHardwareId();

// False when the registry could not take a change (its file could not be written).
bool Install(const InstallOptions& options = {});
bool Uninstall(const InstallOptions& options = {});
// The registry paths (kernel spelling) of the keys Install makes, the driver package's aside.
std::string AsioClassKey();
std::string AsioDriverKey();
std::string PanelKey(const InstallOptions& options = {});

}  // namespace ruvo::machine
