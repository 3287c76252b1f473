// The device's USB descriptors: device, the one configuration (interface association, audio
// control interface with its UAC2 entities, two streaming interfaces) and the string table.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace ruvo::device {

std::vector<uint8_t> DeviceDescriptor();
std::vector<uint8_t> ConfigurationDescriptor();
// Index 0 is the language table (US English); 1 manufacturer, 2 product, 3 serial number.
std::optional<std::vector<uint8_t>> StringDescriptor(uint8_t index);

}  // namespace ruvo::device
