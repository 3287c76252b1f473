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

// Installs the package (into the registry of the running kernel). False with `error` on failure.
bool InstallWaveRtPackage(std::string* error);

}  // namespace ruvo::machine
