/*
 * Boots one emulated machine for the whole suite, adds a second interface and installs the
 * recorder filter driver. Each test attaches an in-process win32 emulation connection, discards
 * old recorder entries and unplugs every interface at its end. PlugWith rewrites one interface's
 * registry values (UpperFilters and the recorder parameters) between an unplug and a replug.
 * TakeEntries drains the recorder's log. ControlRecords and OpenFiles reduce that log to control
 * requests and to net create/cleanup counts for one PDO. RecordDifferences compares two control
 * requests word by word for failure messages.
 */
#include "devicelink_fixture.h"

#include <cstdio>
#include <cstring>

#include "ntemu/pnp.h"
#include "ntemu/registry.h"

namespace devicelinktest {

namespace {

constexpr const char* kSecondSerial = "RK-EMU-0002";
constexpr ULONG kEntryCapacity = 256;

std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// Little-endian bytes, e.g. 0x01020304 becomes 04 03 02 01.
std::vector<uint8_t> DwordData(ULONG value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 24)};
}

// A REG_MULTI_SZ with one string.
std::vector<uint8_t> MultiStringData(const std::u16string& item) {
  // UTF-16LE with two terminators: one ends the string and one ends the list. For example, u"ab"
  // becomes 61 00 62 00 00 00 00 00.
  std::vector<uint8_t> data;
  for (char16_t c : item + u'\0' + u'\0') {
    data.push_back(static_cast<uint8_t>(c & 0xFF));
    data.push_back(static_cast<uint8_t>(c >> 8));
  }
  return data;
}

}  // namespace

// Static, so the booted machine is shared by every test in the suite. state_ is the temp folder
// the machine keeps its state in.
std::unique_ptr<testsupport::TempFolder> DeviceLinkMachine::state_;
std::unique_ptr<ruvo::machine::Machine> DeviceLinkMachine::machine_;

void DeviceLinkMachine::SetUpTestSuite() {
  state_ = std::make_unique<testsupport::TempFolder>("ruvo-devicelink");
  ruvo::machine::MachineOptions options;
  options.clock = ntemu::ClockMode::Manual;
  // The recorder stands in for the WaveRT driver's notification interface where a test asks for it.
  options.wavert = false;
  options.stateFolder = state_->Path();
  std::string error;
  machine_ = ruvo::machine::Machine::Boot(options, &error);
  ASSERT_NE(machine_, nullptr) << error;
  // The second interface is added once, at boot, so tests can plug indexes 0 and 1.
  ASSERT_TRUE(machine_->AddInterface(kSecondSerial).has_value());
  // The module's entry is registered before the filter service is installed from it.
  ntemu::pnp::RegisterBuiltinDriver(RECORDER_MODULE, RecorderDriverEntry);
  ASSERT_EQ(ntemu::pnp::InstallFilterDriver(RECORDER_SERVICE, RECORDER_MODULE), STATUS_SUCCESS);
}

void DeviceLinkMachine::TearDownTestSuite() {
  // The machine goes first, then the driver entry, and the folder last because the machine used it
  // for state.
  machine_.reset();
  ntemu::pnp::RegisterBuiltinDriver(RECORDER_MODULE, nullptr);
  state_.reset();
}

void DeviceLinkMachine::SetUp() {
  ASSERT_NE(machine_, nullptr);
  win32emu::Attach(win32emu::ConnectInProcess(machine_->Kernel(), "devicelink-test"));
  // Discards entries left by earlier tests or by setup, so each test sees only its own requests.
  TakeEntries();
}

void DeviceLinkMachine::TearDown() {
  win32emu::Detach();
  // If Boot failed there is nothing to unplug.
  if (machine_ == nullptr)
    return;
  for (size_t index = 0; index < machine_->InterfaceCount(); ++index)
    machine_->Unplug(index);
}

void DeviceLinkMachine::PlugWith(size_t index, const Filter& filter) {
  // The registry is rewritten while the interface is out, and Plug follows at the end.
  machine_->Unplug(index);
  auto& store = ntemu::Registry();
  const std::string key = std::string(ntemu::kEnumRoot) + "\\" + Narrow(machine_->InstancePath(index));
  const std::string parameters = key + "\\Device Parameters";
  store.CreateKey(parameters);
  if (filter.recorder) {
    store.SetValue(key, "UpperFilters", REG_MULTI_SZ, MultiStringData(RECORDER_SERVICE));
  } else {
    // Removes an UpperFilters value that an earlier PlugWith may have left.
    store.DeleteValue(key, "UpperFilters");
  }
  // The recorder parameters are written even when no recorder is requested.
  store.SetValue(parameters, "RecorderVersionAnswer", REG_DWORD, DwordData(filter.versionAnswer));
  store.SetValue(parameters, "RecorderAnswerOffsets", REG_DWORD, DwordData(filter.answerOffsets ? 1 : 0));
  store.SetValue(parameters, "RecorderWaveControl", REG_DWORD, DwordData(filter.waveControl ? 1 : 0));
  std::string error;
  ASSERT_TRUE(machine_->Plug(index, &error)) << error;
}

std::vector<RECORDER_ENTRY> DeviceLinkMachine::TakeEntries() {
  std::vector<RECORDER_ENTRY> entries(kEntryCapacity);
  // The recorder reports how many entries it kept. A count above capacity fails the expectation
  // and is clamped to what the buffer holds.
  const ULONG kept = RecorderTakeEntries(entries.data(), kEntryCapacity);
  EXPECT_LE(kept, kEntryCapacity) << "the recorder kept more requests than it can hold";
  entries.resize(kept < kEntryCapacity ? kept : kEntryCapacity);
  return entries;
}

std::vector<ControlRequest> DeviceLinkMachine::ControlRecords(const std::vector<RECORDER_ENTRY>& entries,
                                                              PDEVICE_OBJECT pdo) {
  std::vector<ControlRequest> records;
  for (const auto& entry : entries) {
    // Keeps only IOCTL_RUVO_CONTROL device controls. A null pdo matches every device.
    if (entry.majorFunction != IRP_MJ_DEVICE_CONTROL || entry.ioControlCode != IOCTL_RUVO_CONTROL ||
        (pdo != nullptr && entry.pdo != pdo)) {
      continue;
    }
    EXPECT_EQ(entry.inputLength, sizeof(ControlRequest));
    ControlRequest record;
    // Copies sizeof(ControlRequest) bytes whatever inputLength was; the expectation above reports
    // a mismatch.
    std::memcpy(&record, entry.input, sizeof record);
    records.push_back(record);
  }
  return records;
}

int DeviceLinkMachine::OpenFiles(const std::vector<RECORDER_ENTRY>& entries, PDEVICE_OBJECT pdo) {
  int open = 0;
  for (const auto& entry : entries) {
    if (entry.pdo == pdo && !entry.waveControl)
      open += entry.majorFunction == IRP_MJ_CREATE ? 1 : entry.majorFunction == IRP_MJ_CLEANUP ? -1 : 0;
  }
  return open;
}

std::string RecordDifferences(const ControlRequest& actual, const ControlRequest& expected) {
  // Compares 32-bit words and writes one line per differing word with its byte offset, e.g.
  // "+0x08: sent 0x00000001, expected 0x00000002".
  uint32_t a[sizeof(ControlRequest) / 4];
  uint32_t e[sizeof(ControlRequest) / 4];
  std::memcpy(a, &actual, sizeof a);
  std::memcpy(e, &expected, sizeof e);
  std::string text;
  for (size_t k = 0; k < sizeof a / 4; ++k) {
    if (a[k] == e[k])
      continue;
    char line[64];
    std::snprintf(line, sizeof line, "+0x%02zX: sent 0x%08X, expected 0x%08X\n", k * 4, a[k], e[k]);
    text += line;
  }
  return text;
}

}  // namespace devicelinktest
