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
  // false: no playback data endpoint and hence no feedback endpoint either, whatever
  // feedbackEndpoint says; interface 1 keeps both alternate settings, alternate 1 empty.
  bool playbackEndpoint = true;
  // Two interfaces on one host need serial numbers of their own to be told apart.
  const char* serialNumber = nullptr;  // null: the standard serial number

  bool HasPlaybackEndpoint() const { return playbackEndpoint; }
  bool HasFeedbackEndpoint() const { return playbackEndpoint && feedbackEndpoint; }
};

std::vector<uint8_t> DeviceDescriptor();
std::vector<uint8_t> ConfigurationDescriptor(const DeviceOptions& options = {});
// Index 0 is the language table (US English); 1 manufacturer, 2 product, 3 serial number.
std::optional<std::vector<uint8_t>> StringDescriptor(uint8_t index, const DeviceOptions& options = {});

}  // namespace ruvo::device
