// What a host controller (or a test) exchanges with the device: setup packets, the outcome of a
// control transfer and of one isochronous packet.
#pragma once

#include <cstdint>
#include <vector>

namespace ruvo::device {

struct SetupPacket {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;
};

enum class ControlStatus : uint8_t {
  Completed,  // status stage ACKed; `bytes` of the data stage were used
  Stall,      // the device answered the data or status stage with STALL
};

struct ControlResult {
  ControlStatus status = ControlStatus::Stall;
  uint32_t bytes = 0;

  static ControlResult Done(uint32_t n) { return {ControlStatus::Completed, n}; }
  static ControlResult Stalled() { return {ControlStatus::Stall, 0}; }
  bool completed() const { return status == ControlStatus::Completed; }
};

enum class IsoStatus : uint8_t {
  Ok,         // packet accepted (OUT) or produced (IN); `bytes` tells how many
  NotActive,  // the endpoint is not part of the current configuration / alternate setting:
              // the device does not answer the token at all
  Babble,     // OUT packet larger than the endpoint's maximum packet: dropped
};

struct IsoResult {
  IsoStatus status = IsoStatus::NotActive;
  uint32_t bytes = 0;
};

// One control request as the device saw it, for tests and tools.
struct ControlRecord {
  SetupPacket setup;
  ControlStatus status = ControlStatus::Stall;
  uint32_t bytes = 0;
  uint64_t timeNs = 0;
  std::vector<uint8_t> data;  // the data stage: what the host sent, or what the device answered
};

}  // namespace ruvo::device
