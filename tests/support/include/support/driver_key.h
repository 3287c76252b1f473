// What installation leaves in the registry for a device instance: the instance's key under Enum
// names, in its Driver value, the device's driver key under Class (its software key), where the
// kernel opens PLUGPLAY_REGKEY_DRIVER and drivers keep their settings.
#pragma once

#include <string>

namespace testsupport {

// A device class and index, as the Driver value names them.
inline constexpr const char* kMediaDriverKey = "{4d36e96c-e325-11ce-bfc1-08002be10318}\\0000";

// Writes the Driver value of the instance (`instanceId` as "USB\\VID_...\\0001") naming
// `driverKey`; the driver key itself is not created.
void SetDriverValue(const std::string& instanceId, const std::string& driverKey);

// The registry path of a driver key under Class.
std::string DriverKeyPath(const std::string& driverKey);

}  // namespace testsupport
