#include "vendor_commands.h"

#include <algorithm>

#include "uac2.h"

namespace ruvo::device {

std::optional<CommandEntry> VendorCommandPort::Write(uint8_t byte, uint64_t timeNs) {
  switch (expect_) {
    case Expect::Guard1:
      if (byte == kCommandGuard1) {
        expect_ = Expect::Guard2;
      } else {
        ++guardErrors_;
      }
      return std::nullopt;
    case Expect::Guard2:
      if (byte == kCommandGuard2) {
        expect_ = Expect::Command;
      } else {
        ++guardErrors_;
        expect_ = byte == kCommandGuard1 ? Expect::Guard2 : Expect::Guard1;
      }
      return std::nullopt;
    case Expect::Command:
      expect_ = Expect::Guard1;
      lastCommand_ = byte;
      return Decode(byte, timeNs);
  }
  return std::nullopt;
}

void VendorCommandPort::Reset() {
  expect_ = Expect::Guard1;
  attenuationNext_ = false;
}

CommandEntry VendorCommandPort::Decode(uint8_t byte, uint64_t timeNs) {
  CommandEntry entry{byte, CommandKind::Unknown, 0, timeNs};
  if (attenuationNext_) {
    attenuationNext_ = false;
    entry.kind = CommandKind::MonitorAttenuation;
    entry.value = std::min(byte, kMaxMonitorAttenuationDb);
    return entry;
  }
  switch (byte) {
    case kCmdReset:
      entry.kind = CommandKind::Reset;
      break;
    case kCmdMonitorOutputOn:
      entry.kind = CommandKind::MonitorOutputOn;
      break;
    case kCmdMonitorOutputOff:
      entry.kind = CommandKind::MonitorOutputOff;
      break;
    case kCmdMonitorRecordOff:
      entry.kind = CommandKind::MonitorRecordOff;
      break;
    case kCmdMonitorRecordOn:
      entry.kind = CommandKind::MonitorRecordOn;
      break;
    case kCmdLoopbackHardware:
      entry.kind = CommandKind::LoopbackHardware;
      break;
    case kCmdLoopbackVirtual:
      entry.kind = CommandKind::LoopbackVirtual;
      break;
    default:
      break;
  }
  attenuationNext_ = entry.kind == CommandKind::MonitorOutputOn || entry.kind == CommandKind::MonitorOutputOff;
  return entry;
}

void CommandLog::Add(const CommandEntry& entry) {
  if (entries_.size() == kCapacity)
    entries_.pop_front();
  entries_.push_back(entry);
}

const char* CommandName(CommandKind kind) {
  switch (kind) {
    case CommandKind::Reset:
      return "reset";
    case CommandKind::MonitorOutputOn:
      return "monitor-output-on";
    case CommandKind::MonitorOutputOff:
      return "monitor-output-off";
    case CommandKind::MonitorRecordOff:
      return "monitor-record-off";
    case CommandKind::MonitorRecordOn:
      return "monitor-record-on";
    case CommandKind::MonitorAttenuation:
      return "monitor-attenuation";
    case CommandKind::LoopbackHardware:
      return "loopback-hardware";
    case CommandKind::LoopbackVirtual:
      return "loopback-virtual";
    case CommandKind::Unknown:
      return "unknown";
  }
  return "unknown";
}

}  // namespace ruvo::device
