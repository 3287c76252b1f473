// Every operation of the layer as the driver receives it: the 136 bytes the recorder kept are
// exactly the operation's own fields on a zeroed record; each answer is read from the operation's
// own field (the recorder answers with a record whose u32 at offset n holds n); a device unplugged
// while an operation waits fails it with zeroed answers.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <functional>
#include <thread>

#include "device_set.h"
#include "devicelink_fixture.h"
#include "operations/operation_cases.h"
#include "support/run_program.h"
#include "win32emu/machine_server.h"
#include "interface_classes.h"
#include "rate_change.h"

namespace devicelinktest {

// Found by the test framework next to the record it prints.
void PrintTo(const OperationCase& c, std::ostream* os) { *os << c.name; }

namespace {

using namespace ruvo::devicelink;

class Operations : public DeviceLinkMachine {};

// The last request of the operation's class and command in what the recorder kept: earlier ones
// prepared it.
const RECORDER_ENTRY* FindSent(const std::vector<RECORDER_ENTRY>& entries, const OperationCase& c) {
  const RECORDER_ENTRY* found = nullptr;
  for (const auto& entry : entries) {
    ControlRequest record;
    std::memcpy(&record, entry.input, sizeof record);
    if (entry.majorFunction == IRP_MJ_DEVICE_CONTROL && entry.ioControlCode == c.code &&
        entry.waveControl == c.waveControl && record.requestClass == c.requestClass && record.command == c.command) {
      found = &entry;
    }
  }
  return found;
}

void ExpectSent(const std::vector<RECORDER_ENTRY>& entries, const OperationCase& c, const CallValues& values) {
  const RECORDER_ENTRY* found = FindSent(entries, c);
  ASSERT_NE(found, nullptr) << "the driver received no such request";
  EXPECT_EQ(found->inputLength, sizeof(ControlRequest));
  ControlRequest sent;
  std::memcpy(&sent, found->input, sizeof sent);
  const ControlRequest expected = c.expected(values, sent);
  EXPECT_EQ(std::memcmp(&sent, &expected, sizeof sent), 0) << RecordDifferences(sent, expected);
}

class SentFields : public Operations, public ::testing::WithParamInterface<OperationCase> {};

TEST_P(SentFields, DriverReceivesExactlyTheOperationsFields) {
  const OperationCase& c = GetParam();
  PlugWith(0, Filter{.waveControl = true});
  TakeEntries();
  Calls calls;
  std::string failure;
  ASSERT_TRUE(c.call(calls, &failure)) << failure;
  ExpectSent(TakeEntries(), c, calls.Values());
}

INSTANTIATE_TEST_SUITE_P(Operations, SentFields, ::testing::ValuesIn(OperationCasesBegin(), OperationCasesEnd()),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The same operations from a program in a process of its own, reaching the machine through its
// socket: the program built as this test is (64-bit), or the one RUVO_OPERATIONS_PROGRAM names
// (the 32-bit build's, run under RUVO_TEST_EMULATOR where the host needs one). Its records must
// carry the same bytes, its own addresses and handles where the operation sends them.
class SentFieldsFromAProgram : public SentFields {
 protected:
  static void SetUpTestSuite() {
    SentFields::SetUpTestSuite();
    std::string error;
    server_ = win32emu::MachineServer::Start(Machine().Kernel(), SocketPath(), &error);
    ASSERT_NE(server_, nullptr) << error;
  }
  static void TearDownTestSuite() {
    server_.reset();
    SentFields::TearDownTestSuite();
  }
  static std::filesystem::path SocketPath() { return StateFolder() / "operations.sock"; }
  static std::string ProgramCommand() {
    std::string command;
    if (const char* emulator = std::getenv("RUVO_TEST_EMULATOR"); emulator != nullptr && *emulator != 0)
      command = std::string(emulator) + " ";
    const char* program = std::getenv("RUVO_OPERATIONS_PROGRAM");
    return command + (program != nullptr && *program != 0 ? program : RUVO_OPERATIONS_PROGRAM);
  }

 private:
  static std::unique_ptr<win32emu::MachineServer> server_;
};

std::unique_ptr<win32emu::MachineServer> SentFieldsFromAProgram::server_;

TEST_P(SentFieldsFromAProgram, DriverReceivesExactlyTheOperationsFields) {
  const OperationCase& c = GetParam();
  PlugWith(0, Filter{.waveControl = true});
  TakeEntries();
  const auto run = testsupport::RunProgram(ProgramCommand(), SocketPath().string() + " " + c.name);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const size_t at = run.output.find("values: ");
  ASSERT_NE(at, std::string::npos) << run.output;
  CallValues values;
  ASSERT_TRUE(ParseCallValues(run.output.substr(at + 8), &values)) << run.output;
  ExpectSent(TakeEntries(), c, values);
}

INSTANTIATE_TEST_SUITE_P(Operations, SentFieldsFromAProgram,
                         ::testing::ValuesIn(OperationCasesBegin(), OperationCasesEnd()),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The recorder answers every request but the version query itself, with the u32 at offset n
// holding n: each answer shows the offset it was read from.
TEST_F(Operations, AnswersAreReadFromTheOperationsOwnFields) {
  PlugWith(0, Filter{.answerOffsets = true, .waveControl = true});
  DeviceSet set;
  ASSERT_EQ(set.OpenDevices(GUID_DEVINTERFACE_RUVOKELM_CONTROL), 1);
  set.SelectDevice(0);
  const ULONG64 atStatusAddress = 0x0000001C00000018ULL;  // the u64 at +0x18
  const ULONG64 atStatusHandle = 0x0000002400000020ULL;   // the u64 at +0x20
  ULONG64 panelHandle = 0;
  ULONG64 panelAddress = 0;
  struct Case {
    const char* name;
    ULONG64 answer;
    ULONG64 expected;
  };
  const Case cases[] = {
      {"IsAsioRunning", set.IsAsioRunning(), 0x48},
      {"StartChannels", set.StartChannels(1, 1, true), 0x48},
      {"GetBufferSize", set.GetBufferSize(), 0x28},
      {"MapAsioStatus succeeds", set.MapAsioStatus(true), 1},
      {"MapAsioStatus address", set.AsioStatusAddress(), atStatusAddress},
      {"MapAsioStatus handle", set.AsioStatusHandle(), atStatusHandle},
      {"MapPanelStatus succeeds", set.MapPanelStatus(true, &panelHandle, &panelAddress), 1},
      {"MapPanelStatus address", panelAddress, atStatusAddress},
      {"MapPanelStatus handle", panelHandle, atStatusHandle},
      {"RateChangeBegin", ruvo::devicelink::RateChangeBegin(44100, 48000), 0x0C},
      {"RateChangeEnd", ruvo::devicelink::RateChangeEnd(48000), 0x0C},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.answer, c.expected) << c.name;
}

// The driver refuses what comes after surprise removal: an operation waiting in the filter when
// the device goes fails, and its answer is the zero it sent.
struct UnplugCase {
  const char* name;
  std::function<ULONG64(DeviceSet&)> call;
};

void PrintTo(const UnplugCase& c, std::ostream* os) { *os << c.name; }

class UnpluggedWhileWaiting : public Operations, public ::testing::WithParamInterface<UnplugCase> {};

TEST_P(UnpluggedWhileWaiting, OperationFailsWithAZeroAnswer) {
  PlugWith(0);
  DeviceSet set;
  ASSERT_EQ(set.OpenDevices(GUID_DEVINTERFACE_RUVOKELM_CONTROL), 1);
  set.SelectDevice(0);
  RecorderHoldNextControl();
  ULONG64 answer = 0xDEAD;
  std::thread caller([&] { answer = GetParam().call(set); });
  for (int wait = 0; wait < 100000 && !RecorderHolding(); ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool held = RecorderHolding();
  Machine().Unplug(0);
  EXPECT_TRUE(RecorderReleaseHeld());
  caller.join();
  ASSERT_TRUE(held) << "the operation's request never reached the filter";
  EXPECT_EQ(answer, 0u);
  set.CloseDevices();
  Machine().Settle();
  EXPECT_FALSE(Machine().InterfaceNode(0).has_value()) << "removed once the handle closed";
}

INSTANTIATE_TEST_SUITE_P(
    Operations, UnpluggedWhileWaiting,
    ::testing::Values(UnplugCase{"GetBufferSize", [](DeviceSet& set) -> ULONG64 { return set.GetBufferSize(); }},
                      UnplugCase{"IsAsioRunning", [](DeviceSet& set) -> ULONG64 { return set.IsAsioRunning(); }},
                      UnplugCase{"SetBufferSize", [](DeviceSet& set) -> ULONG64 { return set.SetBufferSize(64); }},
                      UnplugCase{"GetSettings",
                                 [](DeviceSet& set) -> ULONG64 {
                                   MixerSettings settings{};
                                   const bool got = set.GetSettings(settings);
                                   return got || settings.rate != 0 ? 1 : 0;
                                 }}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(Operations, PostNotifyWaitWithoutACurrentSlotSendsNothing) {
  PlugWith(0);
  DeviceSet set;
  set.SelectDevice(0);  // an empty set: slot -1
  ASSERT_EQ(set.Current(), -1);
  NotifyBlock block{};
  EXPECT_EQ(set.PostNotifyWait(block), ruvo::devicelink::kNoCurrentDevice);
  EXPECT_TRUE(TakeEntries().empty());
}

}  // namespace
}  // namespace devicelinktest
