// The vendor command control (selector 0x20 of feature unit 3): a byte-wide port that takes a
// command byte only after the two guard bytes, and the log of the commands it accepted.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

namespace ruvo::device {

enum class CommandKind : uint8_t {
  Reset,
  MonitorOutputOn,
  MonitorOutputOff,
  MonitorRecordOff,
  MonitorRecordOn,
  MonitorAttenuation,
  LoopbackHardware,
  LoopbackVirtual,
  Unknown,
};

struct CommandEntry {
  uint8_t byte = 0;  // the command byte as received
  CommandKind kind = CommandKind::Unknown;
  uint8_t value = 0;    // attenuation in dB for MonitorAttenuation
  uint64_t timeNs = 0;  // device time of acceptance
};

// How the bytes are read. Guard 1, guard 2, command: anything else in a guard position drops the
// sequence (a stray guard-1 byte starts a new one). The command byte is read by its value, except
// right after a monitor-output command (4 or 5): the byte of the next command is then the
// monitoring attenuation in dB (limited to 110), since the attenuation values overlap the
// command codes and the host always sends the attenuation behind the monitor-output command.
class VendorCommandPort {
 public:
  // Feeds one byte; answers the command when this byte completed one.
  std::optional<CommandEntry> Write(uint8_t byte, uint64_t timeNs);
  void Reset();
  uint8_t lastCommandByte() const { return lastCommand_; }
  uint64_t guardErrors() const { return guardErrors_; }

 private:
  CommandEntry Decode(uint8_t byte, uint64_t timeNs);

  enum class Expect : uint8_t { Guard1, Guard2, Command };
  Expect expect_ = Expect::Guard1;
  bool attenuationNext_ = false;
  uint8_t lastCommand_ = 0;
  uint64_t guardErrors_ = 0;
};

class CommandLog {
 public:
  static constexpr size_t kCapacity = 4096;  // oldest entries go first
  void Add(const CommandEntry& entry);
  const std::deque<CommandEntry>& entries() const { return entries_; }
  void Clear() { entries_.clear(); }

 private:
  std::deque<CommandEntry> entries_;
};

const char* CommandName(CommandKind kind);

}  // namespace ruvo::device
