#include "support/driver_key.h"

#include <cstdint>
#include <vector>

#include "ntemu/registry.h"

namespace testsupport {

void SetDriverValue(const std::string& instanceId, const std::string& driverKey) {
  const std::string enumKey = std::string(ntemu::kEnumRoot) + "\\" + instanceId;
  // REG_SZ: UTF-16 little-endian with its terminating null (the name is ASCII).
  std::vector<uint8_t> data;
  for (char c : driverKey) {
    data.push_back(static_cast<uint8_t>(c));
    data.push_back(0);
  }
  data.insert(data.end(), {0, 0});
  ntemu::Registry().CreateKey(enumKey);
  ntemu::Registry().SetValue(enumKey, "Driver", REG_SZ, data);
}

std::string DriverKeyPath(const std::string& driverKey) { return std::string(ntemu::kClassRoot) + "\\" + driverKey; }

}  // namespace testsupport
