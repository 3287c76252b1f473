// Edge cases of the control protocol: record sizes, client addresses, buffer-size limits, events,
// and the settings record with its registry copy.
#include <cstring>
#include <vector>

#include "usb_driver_fixture.h"

namespace qentest {
namespace {

// Fixture helpers for start events: each event is created in the client process, placed in a
// start-event slot through ASIO_SET_EVENT, and later polled to see whether a command signalled it.
class ControlEdge : public StartedWithClient {
 protected:
  HANDLE NewEvent() {
    HANDLE event = nullptr;
    // A failed creation records a non-fatal failure and returns null, so the test keeps running
    // and fails on its later checks instead.
    EXPECT_EQ(client_->CreateEvent(true, false, &event), STATUS_SUCCESS);
    return event;
  }
  // ASIO_SET_EVENT: `selector` 1 names the first start event, any other the second.
  NTSTATUS SetStartEvent(ULONG64 selector, HANDLE event) {
    ControlRequest set{};
    // The handle travels in clientPointer and the slot selector in statusAddress.
    set.clientPointer = reinterpret_cast<ULONG_PTR>(event);
    set.statusAddress = selector;
    return Command(REQ_CLASS_ASIO, ASIO_SET_EVENT, set);
  }
  // A zero timeout polls without blocking; only STATUS_SUCCESS counts as signalled.
  bool Signalled(HANDLE event) { return client_->WaitForEvent(event, ntemu::Duration::zero()) == STATUS_SUCCESS; }
};

TEST_F(ControlEdge, RecordsShorterThan136BytesAreRefusedWithoutTouchingThem) {
  // The guard bytes sit directly after the request, so a write past the record's end would change
  // them.
  struct Padded {
    ControlRequest request;
    unsigned char guard[16];
  } padded{};
  // The 0xA5 pattern is what the final check compares against.
  std::memset(padded.guard, 0xA5, sizeof(padded.guard));
  padded.request.requestClass = REQ_CLASS_INFO;
  padded.request.command = INFO_GET_VERSION;
  // Both control codes get the same two short cases: 100 bytes of input with a full-size output,
  // then full-size input with only 8 bytes of output.
  for (ULONG code : {IOCTL_RUVO_CONTROL, IOCTL_RUVO_NOTIFY}) {
    // Starting at 0xFF shows that a refusal resets the information count to zero.
    ULONG_PTR information = 0xFF;
    EXPECT_EQ(Control(padded.request, &information, code, 100, sizeof(ControlRequest)), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(information, 0u);
    EXPECT_EQ(Control(padded.request, &information, code, sizeof(ControlRequest), 8), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(information, 0u);
  }
  // mapFlag still zero and the guard unchanged show the refused calls wrote nothing into the
  // caller's memory.
  EXPECT_EQ(padded.request.mapFlag, 0u);
  EXPECT_EQ(padded.guard[0], 0xA5);
}

TEST_F(ControlEdge, AnUnknownControlCodeIsAnInvalidDeviceRequest) {
  ControlRequest request{};
  ULONG_PTR information = 0xFF;
  // 0x123 is used only as a function number the driver does not handle; the status must be the
  // invalid-request code and not a crash.
  EXPECT_EQ(Control(request, &information, RuvoControlCode(0x123)), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(information, 0u);
}

TEST_F(ControlEdge, BadClientAddressesFailTheRequestInsteadOfCrashing) {
  // The third address is the driver's own status block, a kernel address that a client should not
  // be able to reach.
  const ULONG64 kernelAddress = reinterpret_cast<ULONG_PTR>(Context()->statusBlock);
  for (ULONG64 address : {ULONG64{0}, ULONG64{0x10}, kernelAddress}) {
    SCOPED_TRACE(address);
    ControlRequest get{};
    get.clientPointer = address;
    // Each of the three commands reads or writes through a client pointer, and each must fail with
    // an access violation for all three addresses.
    EXPECT_EQ(Command(REQ_CLASS_DEVICE, DEVICE_GET_SETTINGS, get), STATUS_ACCESS_VIOLATION);
    ControlRequest set{};
    set.clientPointer = address;
    EXPECT_EQ(Command(REQ_CLASS_DEVICE, DEVICE_SET_SETTINGS, set), STATUS_ACCESS_VIOLATION);
    ControlRequest alloc{};
    alloc.bufferBytes = 4096;
    alloc.bufferKey = 7;
    alloc.resultPointer = address;
    EXPECT_EQ(Command(REQ_CLASS_ASIO, ASIO_ALLOC_BUFFER, alloc), STATUS_ACCESS_VIOLATION);
  }
  // A kernel address named by a client must not have been written through.
  const StatusBlock* status = StatusView();
  ASSERT_NE(status, nullptr);
  // The status block still reports 48000, so the settings write aimed at it was never carried out.
  EXPECT_EQ(status->sampleRate, 48000u);
}

TEST_F(ControlEdge, BufferSizeLimits) {
  struct Case {
    ULONG value;
    ULONG direction;
    bool channelActive;
    NTSTATUS status;
    ULONG frames;  // buffer size afterwards
  };
  // Rows run in order and each starts from the size the previous row left: 16 and 31 are refused
  // and leave 256; 4000 is clamped to 2048; the direction-1 row with a channel active is refused
  // and keeps that 2048; the same 100 in direction 0 is accepted.
  const Case cases[] = {
      {16, 0, false, STATUS_INVALID_PARAMETER, 256},
      {31, 0, false, STATUS_INVALID_PARAMETER, 256},
      {32, 0, false, STATUS_SUCCESS, 32},
      {33, 0, false, STATUS_SUCCESS, 33},
      {4000, 0, false, STATUS_SUCCESS, 2048},
      {100, 1, true, STATUS_INVALID_PARAMETER, 2048},
      {100, 0, true, STATUS_SUCCESS, 100},
      {128, 1, false, STATUS_SUCCESS, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The ASIO client's masks are written when it starts its channels.
    ControlRequest enable{};
    // Playback channel 0 is enabled or disabled before each row, so the channelActive column
    // decides whether the size change meets a running ASIO channel.
    enable.maskOut = 1u;  // ASIO playback channel 0
    enable.enable = c.channelActive ? 1 : 0;
    ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_START_CHANNELS, enable), STATUS_SUCCESS);
    ControlRequest set{};
    set.value = c.value;
    set.direction = c.direction;
    EXPECT_EQ(Command(REQ_CLASS_DEVICE, DEVICE_SET_BUFFER_SIZE, set), c.status);
    ControlRequest get{};
    ASSERT_EQ(Command(REQ_CLASS_DEVICE, DEVICE_GET_BUFFER_SIZE, get), STATUS_SUCCESS);
    // The size is read back after every row, including refused ones, to prove that a refusal
    // leaves the previous size in place.
    EXPECT_EQ(get.value, c.frames);
  }
}

TEST_F(ControlEdge, QueryActiveReportsKindsAndDirections) {
  ControlRequest enable{};
  // Only capture channel 3 is active, so in the table ASIO capture and either-direction queries
  // give 1, while ASIO playback and WaveRT give 0.
  enable.maskIn = 1u << 3;  // ASIO capture channel 3
  enable.enable = 1;
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_START_CHANNELS, enable), STATUS_SUCCESS);
  struct Case {
    ULONG kind;
    LONG direction;
    ULONG result;
  };
  // Direction -1 asks for either; a kind past the last asks which kind is active first (its number + 1).
  for (const Case& c :
       {Case{RUVO_KIND_ASIO, RUVO_DIRECTION_CAPTURE, 1}, Case{RUVO_KIND_ASIO, RUVO_DIRECTION_PLAYBACK, 0},
        Case{RUVO_KIND_ASIO, -1, 1}, Case{RUVO_KIND_WAVERT, -1, 0},
        Case{RUVO_CLIENT_KINDS, RUVO_DIRECTION_PLAYBACK, RUVO_KIND_ASIO + 1}, Case{7, -1, RUVO_KIND_ASIO + 1}}) {
    ControlRequest query{};
    // The kind travels in the channel field.
    query.channel = c.kind;
    query.queryDirection = c.direction;
    // Presetting 0xFF shows that the driver writes a result even when the answer is 0.
    query.result = 0xFF;
    ASSERT_EQ(Command(REQ_CLASS_DEVICE, DEVICE_QUERY_ACTIVE, query), STATUS_SUCCESS);
    EXPECT_EQ(query.result, c.result) << "kind " << c.kind << " direction " << c.direction;
  }
}

// Which start events are set shows in what ASIO_START_CHANNELS signals.
TEST_F(ControlEdge, AsioSetEventWithAZeroHandleClearsTheSlotItNames) {
  HANDLE first = NewEvent();
  HANDLE second = NewEvent();
  ASSERT_EQ(SetStartEvent(1, first), STATUS_SUCCESS);
  // Selector 9 lands in the second slot, as any selector other than 1 does.
  ASSERT_EQ(SetStartEvent(9, second), STATUS_SUCCESS);
  ControlRequest start{};
  start.enable = 1;
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_START_CHANNELS, start), STATUS_SUCCESS);
  EXPECT_TRUE(Signalled(first));
  EXPECT_TRUE(Signalled(second));
  // Both events are reset so the next start shows only what that start signals.
  ASSERT_EQ(client_->ResetEvent(first), STATUS_SUCCESS);
  ASSERT_EQ(client_->ResetEvent(second), STATUS_SUCCESS);

  // A null handle clears slot 1 only; afterwards the second event is still signalled and the first
  // is not.
  EXPECT_EQ(SetStartEvent(1, nullptr), STATUS_SUCCESS);
  start.enable = 1;
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_START_CHANNELS, start), STATUS_SUCCESS);
  EXPECT_FALSE(Signalled(first));
  EXPECT_TRUE(Signalled(second));
}

TEST_F(ControlEdge, StartChannelsSetsTheAsioMasksAndSignalsBothStartEvents) {
  HANDLE first = NewEvent();
  HANDLE second = NewEvent();
  ASSERT_EQ(SetStartEvent(1, first), STATUS_SUCCESS);
  ASSERT_EQ(SetStartEvent(2, second), STATUS_SUCCESS);

  ControlRequest start{};
  start.maskOut = 0x3;
  start.maskIn = 0x30;
  start.enable = 1;
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_START_CHANNELS, start), STATUS_SUCCESS);
  // The driver clears enable in the returned record after a start.
  EXPECT_EQ(start.enable, 0u);
  EXPECT_EQ(Context()->engine->channelMask[RUVO_KIND_ASIO][RUVO_DIRECTION_PLAYBACK], 0x3u);
  EXPECT_EQ(Context()->engine->channelMask[RUVO_KIND_ASIO][RUVO_DIRECTION_CAPTURE], 0x30u);
  EXPECT_TRUE(Signalled(first));
  EXPECT_TRUE(Signalled(second));

  // The ASIO client marks itself alive in its view of the status block.
  ControlRequest map{};
  map.mapFlag = 1;
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_MAP_STATUS, map), STATUS_SUCCESS);
  // statusAddress comes back as the client's own mapping of the status block; writing 20 there is
  // read back by ASIO_IS_RUNNING in enable.
  reinterpret_cast<StatusBlock*>(static_cast<uintptr_t>(map.statusAddress))->asioActivity = 20;
  ControlRequest running{};
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_IS_RUNNING, running), STATUS_SUCCESS);
  EXPECT_EQ(running.enable, 20u);

  // A start with enable 0 clears both ASIO masks, and IS_RUNNING then reports 0.
  start.enable = 0;
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_START_CHANNELS, start), STATUS_SUCCESS);
  EXPECT_EQ(Context()->engine->channelMask[RUVO_KIND_ASIO][RUVO_DIRECTION_PLAYBACK], 0u);
  EXPECT_EQ(Context()->engine->channelMask[RUVO_KIND_ASIO][RUVO_DIRECTION_CAPTURE], 0u);
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_IS_RUNNING, running), STATUS_SUCCESS);
  EXPECT_EQ(running.enable, 0u);
}

TEST_F(ControlEdge, SampleRateChangeSignalsTheRateEvent) {
  HANDLE rate = NewEvent();
  ControlRequest set{};
  // DEVICE_SET_EVENT_RATE takes the event handle in resultPointer.
  set.resultPointer = reinterpret_cast<ULONG_PTR>(rate);
  ASSERT_EQ(Command(REQ_CLASS_DEVICE, DEVICE_SET_EVENT_RATE, set), STATUS_SUCCESS);
  ControlRequest change{};
  change.value = 96000;
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_SET_SAMPLE_RATE, change), STATUS_SUCCESS);
  const StatusBlock* status = StatusView();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->sampleRate, 96000u);
  // The new rate must appear in the status block and in the stored settings alike.
  EXPECT_EQ(CurrentSettings().rate, 96000u);
  EXPECT_EQ(client_->WaitForEvent(rate, ntemu::Duration::zero()), STATUS_SUCCESS);

  ControlRequest wrong{};
  wrong.resultPointer = 0x4242;  // no such handle
  // 0x4242 is not an open handle, so registering it must fail.
  EXPECT_NE(Command(REQ_CLASS_DEVICE, DEVICE_SET_EVENT_RATE, wrong), STATUS_SUCCESS);
}

TEST_F(ControlEdge, SettingsRoundTripRepairedAndStoredInTheRegistry) {
  MixerSettings settings{};
  ControlRequest get{};
  get.clientPointer = reinterpret_cast<ULONG_PTR>(&settings);
  ASSERT_EQ(Command(REQ_CLASS_DEVICE, DEVICE_GET_SETTINGS, get), STATUS_SUCCESS);
  MixerSettings defaults{};
  MixerSettingsSetDefaults(&defaults);
  // Before any change, the settings read back must match the defaults byte for byte.
  EXPECT_EQ(std::memcmp(&settings, &defaults, sizeof(settings)), 0);

  settings.outputGain[0] = -15360;
  // Invalid values: channel 2 mapped to 9, a route on [2][1] to target 7, and deviceReset set.
  settings.channelMap[2] = 9;
  settings.routing[2][1].routeEnabled = 1;
  settings.routing[2][1].targetChannel = 7;
  settings.deviceReset = 1;
  ControlRequest set{};
  set.clientPointer = reinterpret_cast<ULONG_PTR>(&settings);
  ASSERT_EQ(Command(REQ_CLASS_DEVICE, DEVICE_SET_SETTINGS_SAVE, set), STATUS_SUCCESS);

  MixerSettings back{};
  get.clientPointer = reinterpret_cast<ULONG_PTR>(&back);
  ASSERT_EQ(Command(REQ_CLASS_DEVICE, DEVICE_GET_SETTINGS, get), STATUS_SUCCESS);
  EXPECT_EQ(back.outputGain[0], -15360);
  // The gain is kept as sent, but the repair maps channel 2 back to itself, clears the route and
  // its target, and drops deviceReset.
  EXPECT_EQ(back.channelMap[2], 2);
  EXPECT_EQ(back.routing[2][1].routeEnabled, 0);
  EXPECT_EQ(back.routing[2][1].targetChannel, 0);
  EXPECT_EQ(back.deviceReset, 0u);
  const StatusBlock* status = StatusView();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->routingActive, 0u);

  // The registry holds the repaired record, not the one sent: REG_BINARY with exactly the record's
  // size.
  const auto stored = ntemu::Registry().GetValue(DriverKeyPath(), kSettingsValueName);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->type, uint32_t(REG_BINARY));
  ASSERT_EQ(stored->data.size(), sizeof back);
  EXPECT_EQ(std::memcmp(stored->data.data(), &back, sizeof back), 0);
}

TEST_F(ControlEdge, StoredSettingsAreLoadedAtTheNextStartAndOverlongOnesIgnored) {
  MixerSettings stored{};
  MixerSettingsSetDefaults(&stored);
  stored.rate = 96000;
  stored.bufferFrames = 64;
  stored.outputMute[4] = 1;
  std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(&stored), reinterpret_cast<uint8_t*>(&stored) + sizeof stored);
  // The value is written while the device is removed, so the next add and start must read it from
  // the registry.
  RemoveDevice();
  ntemu::Registry().SetValue(DriverKeyPath(), kSettingsValueName, REG_BINARY, bytes);
  ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
  StartDevice();
  OpenInterface();
  const StatusBlock* status = StatusView();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->sampleRate, 96000u);
  EXPECT_EQ(status->blockFrames, 64u);
  EXPECT_EQ(CurrentSettings().outputMute[4], 1u);

  // Growing the value by 40 bytes makes it longer than the record; it is then ignored, and the
  // rate returns to 48000 with output 4 unmuted.
  bytes.resize(sizeof stored + 40, 0);
  RemoveDevice();
  ntemu::Registry().SetValue(DriverKeyPath(), kSettingsValueName, REG_BINARY, bytes);
  ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
  StartDevice();
  OpenInterface();
  status = StatusView();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->sampleRate, 48000u);
  EXPECT_EQ(CurrentSettings().outputMute[4], 0u);
}

}  // namespace
}  // namespace qentest
