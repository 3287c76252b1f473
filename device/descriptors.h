// The device's USB descriptors: device, the one configuration (interface association, audio
// control interface with its UAC2 entities, two streaming interfaces) and the string table.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace ruvo::device {

// Variants of the hardware, for hosts that must cope with less than the full device.
struct DeviceOptions {
    bool feedbackEndpoint = true;  // false: playback alternate 1 has the data endpoint only
};

std::vector<uint8_t> DeviceDescriptor();
std::vector<uint8_t> ConfigurationDescriptor(const DeviceOptions& options = {});
// Index 0 is the language table (US English); 1 manufacturer, 2 product, 3 serial number.
std::optional<std::vector<uint8_t>> StringDescriptor(uint8_t index);

}  // namespace ruvo::device
