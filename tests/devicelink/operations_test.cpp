// Every operation of the layer as the driver receives it: the 136 bytes the recorder kept are
// exactly the operation's own fields on a zeroed record; each answer is read from the operation's
// own field (the recorder answers with a record whose u32 at offset n holds n); a device unplugged
// while an operation waits fails it with zeroed answers.
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "device_set.h"
#include "devicelink_fixture.h"
#include "interface_classes.h"
#include "rate_change.h"

namespace devicelinktest {
namespace {

using namespace ruvo::devicelink;

class Operations : public DeviceLinkMachine {};

// What a row's operation works with, and what it remembers for its expected record.
struct Calls {
  DeviceSet set;
  MixerSettings settings{};
  ULONG64 region = 0;
  ULONG64 panelHandle = 0;
  ULONG64 panelAddress = 0;
  ULONG64 statusAddress = 0;  // the ASIO status mapping as the driver handed it out
  ULONG64 statusHandle = 0;
  NotifyBlock block{};

  void Open() {
    ASSERT_EQ(set.OpenDevices(GUID_DEVINTERFACE_RUVOKELM_CONTROL), 1);
    set.SelectDevice(0);
  }
  void MapAsio() {
    Open();
    ASSERT_TRUE(set.MapAsioStatus(true));
    statusAddress = set.AsioStatusAddress();
    statusHandle = set.AsioStatusHandle();
    ASSERT_NE(statusAddress, 0u);
    ASSERT_NE(statusHandle, 0u);
  }
  void MapPanel() {
    Open();
    ASSERT_TRUE(set.MapPanelStatus(true, &panelHandle, &panelAddress));
    ASSERT_NE(panelAddress, 0u);
    ASSERT_NE(panelHandle, 0u);
  }
};

ULONG64 AddressOf(const void* address) { return static_cast<ULONG64>(reinterpret_cast<uintptr_t>(address)); }

struct SentCase {
  const char* name;
  ULONG code;
  bool waveControl;  // sent to the WaveRT notification interface
  uint32_t requestClass;
  uint32_t command;
  std::function<void(Calls&)> call;
  // The record the driver must receive; `sent` for what only the layer knows (a heap copy's address).
  std::function<ControlRequest(const Calls&, const ControlRequest& sent)> expected;
};

void PrintTo(const SentCase& c, std::ostream* os) { *os << c.name; }

class SentFields : public Operations, public ::testing::WithParamInterface<SentCase> {};

TEST_P(SentFields, DriverReceivesExactlyTheOperationsFields) {
  const SentCase& c = GetParam();
  PlugWith(0, Filter{.waveControl = true});
  TakeEntries();
  Calls calls;
  c.call(calls);
  ASSERT_FALSE(HasFatalFailure());
  const auto entries = TakeEntries();
  // The last request of the operation's class and command: earlier ones prepared it.
  const RECORDER_ENTRY* found = nullptr;
  for (const auto& entry : entries) {
    ControlRequest record;
    std::memcpy(&record, entry.input, sizeof record);
    if (entry.majorFunction == IRP_MJ_DEVICE_CONTROL && entry.ioControlCode == c.code &&
        entry.waveControl == c.waveControl && record.requestClass == c.requestClass && record.command == c.command) {
      found = &entry;
    }
  }
  ASSERT_NE(found, nullptr) << "the driver received no such request";
  EXPECT_EQ(found->inputLength, sizeof(ControlRequest));
  ControlRequest sent;
  std::memcpy(&sent, found->input, sizeof sent);
  const ControlRequest expected = c.expected(calls, sent);
  EXPECT_EQ(std::memcmp(&sent, &expected, sizeof sent), 0) << RecordDifferences(sent, expected);
}

ControlRequest Record(uint32_t requestClass, uint32_t command, const std::function<void(ControlRequest&)>& fill = {}) {
  ControlRequest record = ZeroRecord(requestClass, command);
  if (fill)
    fill(record);
  return record;
}

const SentCase kSentCases[] = {
    {"OpenDevices", IOCTL_RUVO_CONTROL, false, REQ_CLASS_INFO, INFO_GET_VERSION, [](Calls& c) { c.Open(); },
     [](const Calls&, const ControlRequest&) {
       return Record(REQ_CLASS_INFO, INFO_GET_VERSION, [](ControlRequest& r) {
         r.mapFlag = 0xFF;
         r.clientPointer = 0xFF;
       });
     }},
    {"IsAsioRunning", IOCTL_RUVO_CONTROL, false, REQ_CLASS_ASIO, ASIO_IS_RUNNING,
     [](Calls& c) {
       c.Open();
       c.set.IsAsioRunning();
     },
     [](const Calls&, const ControlRequest&) { return Record(REQ_CLASS_ASIO, ASIO_IS_RUNNING); }},
    {"MapAsioStatus_map", IOCTL_RUVO_CONTROL, false, REQ_CLASS_ASIO, ASIO_MAP_STATUS, [](Calls& c) { c.MapAsio(); },
     [](const Calls&, const ControlRequest&) {
       return Record(REQ_CLASS_ASIO, ASIO_MAP_STATUS, [](ControlRequest& r) { r.mapFlag = 1; });
     }},
    {"MapAsioStatus_unmap", IOCTL_RUVO_CONTROL, false, REQ_CLASS_ASIO, ASIO_MAP_STATUS,
     [](Calls& c) {
       c.MapAsio();
       c.set.MapAsioStatus(false);
     },
     [](const Calls& c, const ControlRequest&) {
       return Record(REQ_CLASS_ASIO, ASIO_MAP_STATUS, [&c](ControlRequest& r) {
         r.statusAddress = c.statusAddress;
         r.statusHandle = c.statusHandle;
       });
     }},
    {"AllocAsioBuffer", IOCTL_RUVO_CONTROL, false, REQ_CLASS_ASIO, ASIO_ALLOC_BUFFER,
     [](Calls& c) {
       c.MapAsio();
       c.set.AllocAsioBuffer(65536, c.region);
     },
     [](const Calls& c, const ControlRequest&) {
       return Record(REQ_CLASS_ASIO, ASIO_ALLOC_BUFFER, [&c](ControlRequest& r) {
         r.bufferBytes = 65536;
         r.resultPointer = AddressOf(&c.region);
         r.bufferKey = c.statusHandle;
       });
     }},
    {"AllocAsioBuffer_free", IOCTL_RUVO_CONTROL, false, REQ_CLASS_ASIO, ASIO_ALLOC_BUFFER,
     [](Calls& c) {
       c.MapAsio();
       c.set.AllocAsioBuffer(0, c.region);
     },
     [](const Calls& c, const ControlRequest&) {
       return Record(REQ_CLASS_ASIO, ASIO_ALLOC_BUFFER, [&c](ControlRequest& r) {
         r.resultPointer = AddressOf(&c.region);
         r.bufferKey = c.statusHandle;
         r.statusAddress = c.statusAddress;
         r.statusHandle = c.statusHandle;
       });
     }},
    {"SetChannelBuffer", IOCTL_RUVO_CONTROL, false, REQ_CLASS_ASIO, ASIO_SET_CHANNEL_BUFFER,
     [](Calls& c) {
       c.MapAsio();
       c.set.SetChannelBuffer(1, 4, 0x123456789AULL);
     },
     [](const Calls& c, const ControlRequest&) {
       return Record(REQ_CLASS_ASIO, ASIO_SET_CHANNEL_BUFFER, [&c](ControlRequest& r) {
         r.direction = 1;
         r.channel = 4;
         r.channelAddress = 0x123456789AULL;
         r.option = 1;
         r.bufferKey = c.statusHandle;
       });
     }},
    {"StartChannels", IOCTL_RUVO_CONTROL, false, REQ_CLASS_ASIO, ASIO_START_CHANNELS,
     [](Calls& c) {
       c.Open();
       c.set.StartChannels(0x15, 0x2A, true);
     },
     [](const Calls&, const ControlRequest&) {
       return Record(REQ_CLASS_ASIO, ASIO_START_CHANNELS, [](ControlRequest& r) {
         r.maskOut = 0x15;
         r.maskIn = 0x2A;
         r.enable = 1;
       });
     }},
    {"SetDeviceRate", IOCTL_RUVO_CONTROL, false, REQ_CLASS_ASIO, ASIO_SET_SAMPLE_RATE,
     [](Calls& c) {
       c.Open();
       c.set.SetDeviceRate(96000);
     },
     [](const Calls&, const ControlRequest&) {
       return Record(REQ_CLASS_ASIO, ASIO_SET_SAMPLE_RATE, [](ControlRequest& r) { r.value = 96000; });
     }},
    {"GetSettings", IOCTL_RUVO_CONTROL, false, REQ_CLASS_DEVICE, DEVICE_GET_SETTINGS,
     [](Calls& c) {
       c.Open();
       c.set.GetSettings(c.settings);
     },
     [](const Calls& c, const ControlRequest&) {
       return Record(REQ_CLASS_DEVICE, DEVICE_GET_SETTINGS,
                     [&c](ControlRequest& r) { r.clientPointer = AddressOf(&c.settings); });
     }},
    {"SetSettings", IOCTL_RUVO_CONTROL, false, REQ_CLASS_DEVICE, DEVICE_SET_SETTINGS,
     [](Calls& c) {
       c.Open();
       ASSERT_TRUE(c.set.GetSettings(c.settings));
       c.set.SetSettings(c.settings);
     },
     [](const Calls& c, const ControlRequest& sent) {
       // A copy of the caller's block made for the call: somewhere else, never null.
       EXPECT_NE(sent.clientPointer, 0u);
       EXPECT_NE(sent.clientPointer, AddressOf(&c.settings));
       return Record(REQ_CLASS_DEVICE, DEVICE_SET_SETTINGS,
                     [&sent](ControlRequest& r) { r.clientPointer = sent.clientPointer; });
     }},
    {"SetBufferSize", IOCTL_RUVO_CONTROL, false, REQ_CLASS_DEVICE, DEVICE_SET_BUFFER_SIZE,
     [](Calls& c) {
       c.Open();
       c.set.SetBufferSize(128);
     },
     [](const Calls&, const ControlRequest&) {
       return Record(REQ_CLASS_DEVICE, DEVICE_SET_BUFFER_SIZE, [](ControlRequest& r) { r.value = 128; });
     }},
    {"GetBufferSize", IOCTL_RUVO_CONTROL, false, REQ_CLASS_DEVICE, DEVICE_GET_BUFFER_SIZE,
     [](Calls& c) {
       c.Open();
       c.set.GetBufferSize();
     },
     [](const Calls&, const ControlRequest&) { return Record(REQ_CLASS_DEVICE, DEVICE_GET_BUFFER_SIZE); }},
    {"MapPanelStatus_map", IOCTL_RUVO_CONTROL, false, REQ_CLASS_DEVICE, DEVICE_MAP_STATUS,
     [](Calls& c) { c.MapPanel(); },
     [](const Calls&, const ControlRequest&) {
       return Record(REQ_CLASS_DEVICE, DEVICE_MAP_STATUS, [](ControlRequest& r) { r.mapFlag = 1; });
     }},
    {"MapPanelStatus_unmap", IOCTL_RUVO_CONTROL, false, REQ_CLASS_DEVICE, DEVICE_MAP_STATUS,
     [](Calls& c) {
       c.MapPanel();
       ULONG64 handle = c.panelHandle;
       ULONG64 address = c.panelAddress;
       c.set.MapPanelStatus(false, &handle, &address);
     },
     [](const Calls& c, const ControlRequest&) {
       return Record(REQ_CLASS_DEVICE, DEVICE_MAP_STATUS, [&c](ControlRequest& r) {
         r.statusAddress = c.panelAddress;
         r.statusHandle = c.panelHandle;
       });
     }},
    {"PostNotifyWait", IOCTL_RUVO_NOTIFY, false, REQ_CLASS_ASIO, NOTIFY_WAIT,
     [](Calls& c) {
       c.Open();
       EXPECT_EQ(c.set.PostNotifyWait(c.block), static_cast<DWORD>(ERROR_IO_PENDING));
       // Queued with the block's OVERLAPPED: cancelling it finishes the block.
       EXPECT_TRUE(CancelIoEx(c.set.Handle(c.set.Current()), &c.block.overlapped));
       DWORD bytes = 0;
       EXPECT_FALSE(GetOverlappedResult(c.set.Handle(c.set.Current()), &c.block.overlapped, &bytes, TRUE));
       EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
     },
     [](const Calls&, const ControlRequest&) { return Record(REQ_CLASS_ASIO, NOTIFY_WAIT); }},
    {"RateChangeBegin", IOCTL_RUVO_NOTIFY, true, REQ_CLASS_INFO, ::RateChangeBegin,
     [](Calls&) { ruvo::devicelink::RateChangeBegin(44100, 48000); },
     [](const Calls&, const ControlRequest&) {
       return Record(REQ_CLASS_INFO, ::RateChangeBegin, [](ControlRequest& r) {
         r.wideMask = 48000;  // +0x44 the new rate
         r.enable = 44100;    // +0x48 the old one
       });
     }},
    {"RateChangeEnd", IOCTL_RUVO_NOTIFY, true, REQ_CLASS_INFO, ::RateChangeEnd,
     [](Calls&) { ruvo::devicelink::RateChangeEnd(48000); },
     [](const Calls&, const ControlRequest&) {
       return Record(REQ_CLASS_INFO, ::RateChangeEnd, [](ControlRequest& r) { r.wideMask = 48000; });
     }},
};

INSTANTIATE_TEST_SUITE_P(Operations, SentFields, ::testing::ValuesIn(kSentCases),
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
