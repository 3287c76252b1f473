// The WaveRT driver's package as its installation leaves it: the service for the USB driver's child
// device (QEN\RUVOKELM_01), the display names of its jacks among the media categories, and the
// FriendlyName of each wave filter's audio interface, from which Windows names the endpoints
// ("Line 3/4 (Ruvo Kel)").
#pragma once

#include <string>

namespace ruvo::machine {

constexpr const char16_t* kWaveRtService = u"RuvoKelMWdmRt";
constexpr const char* kWaveRtModule = "RuvoKelMWdmRt";
constexpr const char16_t* kChildHardwareId = u"QEN\\RUVOKELM_01";
constexpr const char16_t* kChildInstancePath = u"QEN\\RUVOKELM_01\\0001";
constexpr const char16_t* kWaveRtDeviceName = u"Ruvo Kel";

// Installs the package into the registry the kernel uses (no running kernel needed); the same
// values however often it runs. False with `error` on failure.
bool InstallWaveRtPackage(std::string* error);
// Takes away what InstallWaveRtPackage wrote; keys the interfaces' registration shares stay while
// they hold anything. False when the registry could not take the change.
bool UninstallWaveRtPackage();

}  // namespace ruvo::machine
