// The direct-call link as the WaveRT driver uses it: the interface taken with QUERY_INTERFACE on
// the child, every WaveLinkCall command with its record, the checks on what another driver hands
// over, and the period callbacks as the playback and capture completions drive them. The engine's channel masks,
// ring table and callback entries have no outside view; where a test reads them it says so.
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "dsp/channels.h"
#include "in_driver.h"
#include "link/wave_link.h"
#include "link_ring.h"
#include "ntemu/debuglog.h"
#include "ntemu/kernel.h"
#include "usb_driver_fixture.h"

namespace qentest {
namespace {

constexpr uint8_t kFill = 0xA5;

LinkRequest Filled() {
  LinkRequest request;
  std::memset(&request, kFill, sizeof request);
  return request;
}

bool SameBytes(const LinkRequest& a, const LinkRequest& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string UnknownMessage(ULONG code) {
  return "No address in MessageDisPatch " + std::to_string(static_cast<int>(code)) + "\n";
}

class Linked : public StartedWithClient {
 protected:
  void SetUp() override {
    StartedWithClient::SetUp();
    const IrpResult result = SendPnp(Fx()->children[0], IRP_MN_QUERY_INTERFACE, [&](PIO_STACK_LOCATION s) {
      s->Parameters.QueryInterface.InterfaceType = &GUID_RUVOKELM_INTERFACE;
      s->Parameters.QueryInterface.Size = sizeof(WaveLinkInterface);
      s->Parameters.QueryInterface.Version = 1;
      s->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&link_);
    });
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    ASSERT_NE(link_.WaveLinkCall, nullptr);
  }
  // Calls the link from a driver's dispatch routine, as the WaveRT driver does.
  NTSTATUS CallWith(PVOID context, ULONG command, LinkRequest* request) {
    NTSTATUS status = STATUS_PENDING;
    RunInDriver([&] { status = link_.WaveLinkCall(context, command, request); });
    return status;
  }
  NTSTATUS Call(ULONG command, LinkRequest& request) { return CallWith(link_.linkContext, command, &request); }

  NTSTATUS Endpoint(ULONG command, ULONG direction, ULONG endpoint, ULONG count, const LinkRing* ring = nullptr) {
    LinkRequest request{};
    request.endpoint = {direction, endpoint, 0, count, reinterpret_cast<uint64_t>(ring), 2, 0};
    return Call(command, request);
  }

  // The WaveRT channel bits of a direction (no outside view: the engine's mask).
  ULONG Mask(ULONG direction) const { return Context()->engine->channelMask[RUVO_KIND_WAVERT][direction]; }
  LinkRing* RingOf(ULONG direction, ULONG channel) const {
    return Context()->engine->linkRings[RUVO_KIND_WAVERT][direction][channel];
  }

  ULONG BufferSize() {
    ControlRequest request{};
    EXPECT_EQ(Command(REQ_CLASS_DEVICE, DEVICE_GET_BUFFER_SIZE, request), STATUS_SUCCESS);
    return request.value;
  }

  // The panel's view of the status block, as a client sees it.
  const StatusBlock* MapStatus() {
    ControlRequest map{};
    map.mapFlag = 1;
    EXPECT_EQ(Command(REQ_CLASS_DEVICE, DEVICE_MAP_STATUS, map), STATUS_SUCCESS);
    return reinterpret_cast<const StatusBlock*>(static_cast<uintptr_t>(map.statusAddress));
  }

  size_t ControlRequestsSeen() const { return interface_->ControlLog().size(); }

  WaveLinkInterface link_{};
};

// A render ring as the WaveRT driver initialises it, over storage of its own.
struct TestRing {
  TestRing() : storage(LINK_RING_ELEMENTS * LINK_RING_CHANNELS) {
    EXPECT_EQ(
        LinkRingInit(&ring, LINK_RING_CHANNELS * 4, LINK_RING_ELEMENTS, storage.data(), LINK_RING_CHANNELS, 4, true),
        0);
  }
  std::vector<int32_t> storage;
  LinkRing ring{};
};

TEST_F(Linked, EveryCommandAnswersInItsOwnFieldsOnly) {
  const ULONG period = BufferSize();
  struct Case {
    NTSTATUS status;
    std::function<void(LinkRequest&)> input;   // what the caller sets
    std::function<void(LinkRequest&)> answer;  // what the driver writes
  };
  const auto none = [](LinkRequest&) {};
  // Configuration commands in an order that leaves nothing running: 3 starts channels 0 and 1, 4
  // stops them, 5 then sets the running rate with no channel active, 24 and 25 withdraw.
  const std::map<ULONG, Case> known = {
      {LINK_REGISTER_BUFFER, {STATUS_SUCCESS, [](LinkRequest& r) { r.buffer = {1, 15, 15, 0, 7, 9}; }, none}},
      {LINK_REGISTER_STREAM,
       {STATUS_SUCCESS,
        [](LinkRequest& r) {
          r.stream = {14, 0, 7, 9};
        },
        none}},
      {LINK_NOP, {STATUS_SUCCESS, none, none}},
      {LINK_START_CHANNELS, {STATUS_SUCCESS, [](LinkRequest& r) { r.endpoint = {0, 0, 0, 2, 0, 2, 0}; }, none}},
      {LINK_STOP_CHANNELS, {STATUS_SUCCESS, [](LinkRequest& r) { r.endpoint = {0, 0, 0, 2, 0, 2, 0}; }, none}},
      {LINK_SET_FORMAT,
       {STATUS_SUCCESS,
        [](LinkRequest& r) {
          r.format.rate = 48000;
          r.format.widthCode = LINK_WIDTH_PLAYBACK;
        },
        [](LinkRequest& r) { r.format.status = 0; }}},
      {LINK_GET_STATE,
       {STATUS_SUCCESS, none,
        [](LinkRequest& r) {
          r.state = {r.state.reserved00, 0, 0, 48000};
        }}},
      {LINK_GET_PERIOD, {STATUS_SUCCESS, none, [&](LinkRequest& r) { r.single.value = period; }}},
      {LINK_GET_RESERVED, {STATUS_SUCCESS, none, [](LinkRequest& r) { r.state.zero08 = 0; }}},
      {LINK_GET_CHANNEL_COUNTS,
       {STATUS_SUCCESS, none,
        [](LinkRequest& r) {
          r.pair = {6, 6};
        }}},
      {LINK_GET_SAMPLE_BITS,
       {STATUS_SUCCESS, none,
        [](LinkRequest& r) {
          r.pair = {32, 32};
        }}},
      {LINK_POLL_STARTED, {STATUS_SUCCESS, none, [](LinkRequest& r) { r.single.value = 1; }}},
      {LINK_SET_RATE, {STATUS_SUCCESS, [](LinkRequest& r) { r.single.value = 48000; }, none}},
      {LINK_SET_RING, {STATUS_SUCCESS, [](LinkRequest& r) { r.endpoint = {0, 0, 0, 2, 0, 0, 0}; }, none}},
      {LINK_SET_NOTIFY, {STATUS_SUCCESS, [](LinkRequest& r) { r.notify = {0, 0, 0, 0, 0, 0, 0}; }, none}},
  };
  std::vector<ULONG> codes;
  for (ULONG code = 0; code <= LINK_COMMANDS; ++code)
    codes.push_back(code);
  codes.push_back(0xFFFFFFFFu);

  for (ULONG code : codes) {
    SCOPED_TRACE(code);
    auto found = known.find(code);
    LinkRequest request = Filled();
    if (found != known.end())
      found->second.input(request);
    LinkRequest expected = request;
    if (found != known.end())
      found->second.answer(expected);
    ntemu::ClearDebugLog();

    const NTSTATUS status = Call(code, request);

    EXPECT_EQ(status, found != known.end() ? found->second.status : STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(SameBytes(request, expected));
    EXPECT_EQ(ntemu::DebugLogContains(UnknownMessage(code)), found == known.end());
  }
  EXPECT_EQ(Mask(0) | Mask(1), 0u);
  EXPECT_EQ(interface_->Counters().currentRate, 48000u);
}

TEST_F(Linked, WithoutAnEngineOnlyStateFormatAndPeriodAnswer) {
  auto bare = std::make_unique<DeviceContext>();  // a device context whose engine does not exist
  for (PVOID context : {static_cast<PVOID>(bare.get()), static_cast<PVOID>(nullptr)}) {
    for (ULONG code = 0; code < LINK_COMMANDS; ++code) {
      SCOPED_TRACE(code);
      LinkRequest request = Filled();
      LinkRequest expected = request;
      if (code == LINK_GET_STATE)
        expected.state = {expected.state.reserved00, 0, 0, 0};
      if (code == LINK_GET_PERIOD)
        expected.single.value = 0;
      if (code == LINK_SET_FORMAT)
        expected.format.status = STATUS_INVALID_DEVICE_STATE;
      CallWith(context, code, &request);
      EXPECT_TRUE(SameBytes(request, expected));
    }
  }
}

TEST_F(Linked, ANullRecordIsRefusedForEveryCommand) {
  for (ULONG code = 0; code <= LINK_COMMANDS; ++code)
    EXPECT_EQ(CallWith(link_.linkContext, code, nullptr), STATUS_INVALID_PARAMETER) << code;
}

TEST_F(Linked, PollStartedAnswersOneOnlyOnceAfterStart) {
  LinkRequest first{};
  LinkRequest second{};
  ASSERT_EQ(Call(LINK_POLL_STARTED, first), STATUS_SUCCESS);
  ASSERT_EQ(Call(LINK_POLL_STARTED, second), STATUS_SUCCESS);
  EXPECT_EQ(first.single.value, 1u);
  EXPECT_EQ(second.single.value, 0u);
}

TEST_F(Linked, ReadingCommandsAnswerAtDispatchLevel) {
  LinkRequest state{};
  LinkRequest period{};
  NTSTATUS stateStatus = STATUS_UNSUCCESSFUL;
  NTSTATUS periodStatus = STATUS_UNSUCCESSFUL;
  ntemu::RunAtDispatchLevel([&] {
    stateStatus = link_.WaveLinkCall(link_.linkContext, LINK_GET_STATE, &state);
    periodStatus = link_.WaveLinkCall(link_.linkContext, LINK_GET_PERIOD, &period);
  });
  EXPECT_EQ(stateStatus, STATUS_SUCCESS);
  EXPECT_EQ(periodStatus, STATUS_SUCCESS);
  EXPECT_EQ(state.state.rate, 48000u);
  EXPECT_EQ(period.single.value, BufferSize());
}

// Endpoint e covers channels 2e and 2e + 1; what lies outside a direction's six channels is
// skipped channel by channel, and nothing of a direction other than playback or capture is touched.
TEST_F(Linked, StartAndStopChannelsTouchOnlyTheEndpointsChannelsThatExist) {
  struct Case {
    ULONG direction, endpoint, count;
    ULONG playbackMask, captureMask;
  };
  for (const Case& c : {Case{0, 0, 2, 0b000011, 0}, Case{1, 1, 2, 0, 0b001100}, Case{0, 2, 2, 0b110000, 0},
                        Case{1, 2, 4, 0, 0b110000}, Case{0, 1, 0xFFFFFFFFu, 0b111100, 0}, Case{0, 3, 2, 0, 0},
                        Case{0, 0x80000000u, 2, 0, 0}, Case{2, 0, 2, 0, 0}, Case{4, 0, 2, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << c.direction << "/" << c.endpoint << "/" << c.count);
    Endpoint(LINK_START_CHANNELS, c.direction, c.endpoint, c.count);
    EXPECT_EQ(Mask(0), c.playbackMask);
    EXPECT_EQ(Mask(1), c.captureMask);
    Endpoint(LINK_STOP_CHANNELS, c.direction, c.endpoint, c.count);
    EXPECT_EQ(Mask(0) | Mask(1), 0u);
  }
}

TEST_F(Linked, StopWithDirectionFourStopsNothingAndClearsOnlyTheBlockFlags) {
  ASSERT_EQ(Endpoint(LINK_START_CHANNELS, 0, 0, 2), STATUS_SUCCESS);
  ASSERT_EQ(Endpoint(LINK_START_CHANNELS, 1, 1, 2), STATUS_SUCCESS);
  StreamEngine* engine = Context()->engine;
  engine->blockReady = 1;
  engine->needData = 1;
  EXPECT_EQ(Endpoint(LINK_STOP_CHANNELS, LINK_DIRECTION_BLOCK_FLAGS, 0, 2), STATUS_SUCCESS);
  EXPECT_EQ(Mask(0), 0b0011u);
  EXPECT_EQ(Mask(1), 0b1100u);
  EXPECT_EQ(engine->blockReady, 0u);
  EXPECT_EQ(engine->needData, 0u);
}

TEST_F(Linked, FormatAtTheRunningRateSucceedsWithoutTouchingTheDevice) {
  const StatusBlock* status = MapStatus();
  ASSERT_EQ(Endpoint(LINK_START_CHANNELS, 0, 0, 2), STATUS_SUCCESS);
  const size_t before = ControlRequestsSeen();
  LinkRequest request = Filled();
  request.format.rate = 48000;
  request.format.widthCode = LINK_WIDTH_BOTH;  // would force a restart with no channel running
  EXPECT_EQ(Call(LINK_SET_FORMAT, request), STATUS_SUCCESS);
  EXPECT_EQ(request.format.status, 0);
  EXPECT_EQ(ControlRequestsSeen(), before);
  EXPECT_EQ(status->rateConflict, 0u);
  EXPECT_EQ(Mask(0), 0b11u);
}

TEST_F(Linked, FormatAtAnotherRateWhileChannelsRunFailsAndFlagsTheConflict) {
  const StatusBlock* status = MapStatus();
  ASSERT_EQ(Endpoint(LINK_START_CHANNELS, 1, 2, 2), STATUS_SUCCESS);
  const size_t before = ControlRequestsSeen();
  LinkRequest request = Filled();
  request.format.rate = 96000;
  request.format.widthCode = LINK_WIDTH_BOTH;
  EXPECT_EQ(Call(LINK_SET_FORMAT, request), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(static_cast<uint32_t>(request.format.status), 0xC0000010u);
  EXPECT_EQ(status->rateConflict, 1u);
  EXPECT_EQ(status->sampleRate, 48000u);
  EXPECT_EQ(ControlRequestsSeen(), before);
  EXPECT_EQ(interface_->Counters().currentRate, 48000u);
}

// With no channel running a format sets the device's rate; a rate the device does not have is
// refused before anything is sent.
TEST_F(Linked, FormatWithNoChannelRunningSetsALegalRate) {
  struct Case {
    uint32_t rate;
    NTSTATUS status;
    uint32_t deviceRate;
  };
  for (const Case& c : {Case{96000, STATUS_SUCCESS, 96000}, Case{12345, STATUS_INVALID_PARAMETER, 96000},
                        Case{0, STATUS_INVALID_PARAMETER, 96000}}) {
    SCOPED_TRACE(c.rate);
    LinkRequest request = Filled();
    request.format.rate = c.rate;
    request.format.widthCode = LINK_WIDTH_PLAYBACK;
    EXPECT_EQ(Call(LINK_SET_FORMAT, request), c.status);
    EXPECT_EQ(request.format.status, c.status);
    EXPECT_EQ(interface_->Counters().currentRate, c.deviceRate);
    LinkRequest state{};
    Call(LINK_GET_STATE, state);
    EXPECT_EQ(state.state.rate, c.deviceRate);
  }
}

TEST_F(Linked, SetRateChangesTheDeviceRateAndRefusesOneItDoesNotHave) {
  struct Case {
    uint32_t rate;
    NTSTATUS status;
    uint32_t deviceRate;
  };
  for (const Case& c : {Case{44100, STATUS_SUCCESS, 44100}, Case{50000, STATUS_INVALID_PARAMETER, 44100},
                        Case{192000, STATUS_SUCCESS, 192000}}) {
    SCOPED_TRACE(c.rate);
    LinkRequest request{};
    request.single.value = c.rate;
    EXPECT_EQ(Call(LINK_SET_RATE, request), c.status);
    EXPECT_EQ(interface_->Counters().currentRate, c.deviceRate);
  }
}

TEST_F(Linked, SetRingHandsTheRingToTheEndpointsChannelsAndNullWithdrawsIt) {
  TestRing render;
  ASSERT_EQ(Endpoint(LINK_SET_RING, 1, 2, 2, &render.ring), STATUS_SUCCESS);
  for (ULONG channel = 0; channel < RUVO_CHANNELS_PER_DIRECTION; ++channel) {
    EXPECT_EQ(RingOf(1, channel), channel >= 4 ? &render.ring : nullptr) << channel;
    EXPECT_EQ(RingOf(0, channel), nullptr) << channel;
  }
  ASSERT_EQ(Endpoint(LINK_SET_RING, 1, 2, 2, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(RingOf(1, 4), nullptr);
  EXPECT_EQ(RingOf(1, 5), nullptr);
}

// A ring comes from another driver: one whose geometry would let an index reach past its data
// is refused, and the ring already registered stays.
TEST_F(Linked, SetRingRefusesARingWhoseGeometryDoesNotHold) {
  TestRing good;
  ASSERT_EQ(Endpoint(LINK_SET_RING, 0, 0, 2, &good.ring), STATUS_SUCCESS);
  const std::vector<std::pair<const char*, std::function<void(LinkRing&)>>> breakages = {
      {"count not a power of two", [](LinkRing& r) { r.elementCount = 3000; }},
      {"count zero", [](LinkRing& r) { r.elementCount = 0; }},
      {"no channels", [](LinkRing& r) { r.channels = 0; }},
      {"no data", [](LinkRing& r) { r.data = 0; }},
      {"wrap mask", [](LinkRing& r) { r.bigMask = 0xFFFFFFFFu; }},
      {"index mask", [](LinkRing& r) { r.smallMask = 2 * r.elementCount - 1; }},
      {"element size", [](LinkRing& r) { r.elementSize = 4; }},
  };
  for (const auto& [name, breakage] : breakages) {
    SCOPED_TRACE(name);
    TestRing bad;
    breakage(bad.ring);
    EXPECT_EQ(Endpoint(LINK_SET_RING, 0, 0, 2, &bad.ring), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RingOf(0, 0), &good.ring);
    EXPECT_EQ(RingOf(0, 1), &good.ring);
  }
  Endpoint(LINK_SET_RING, 0, 0, 2, nullptr);
}

TEST_F(Linked, SetRingOutsideTheDirectionsChannelsSetsNothing) {
  TestRing ring;
  struct Case {
    ULONG direction, endpoint, count;
  };
  for (const Case& c : {Case{2, 0, 2}, Case{4, 0, 2}, Case{0, 3, 2}, Case{1, 0x80000000u, 2}, Case{0, 0, 0}}) {
    EXPECT_EQ(Endpoint(LINK_SET_RING, c.direction, c.endpoint, c.count, &ring.ring), STATUS_INVALID_PARAMETER);
  }
  for (ULONG direction = 0; direction < QEN_DIRECTIONS; ++direction) {
    for (ULONG channel = 0; channel < RUVO_CHANNELS_PER_DIRECTION; ++channel)
      EXPECT_EQ(RingOf(direction, channel), nullptr);
  }
}

// The period callback. The playback completion calls QenLinkPeriodElapsed under playbackLock with
// the frames its next request is scheduled to carry, the capture completion
// QenLinkCapturePeriodElapsed under captureLock with the frames it delivered; here the test plays
// those parts.
struct PeriodCalls {
  int count = 0;
  PVOID firstArgument = reinterpret_cast<PVOID>(1);
};

VOID CountPeriod(PVOID reserved, PVOID context) {
  auto* calls = static_cast<PeriodCalls*>(context);
  calls->count += 1;
  calls->firstArgument = reserved;
}

class PeriodCallback : public Linked {
 protected:
  NTSTATUS Register(ULONG direction, ULONG endpoint, ULONG period, LinkPeriodCallback* callback, PVOID context) {
    LinkRequest request{};
    request.notify = {direction,
                      period,
                      endpoint,
                      0,
                      0x55,
                      reinterpret_cast<uint64_t>(callback),
                      reinterpret_cast<uint64_t>(context)};
    return Call(LINK_SET_NOTIFY, request);
  }
  void Schedule(ULONG frames) {
    KIRQL irql;
    KeAcquireSpinLock(&Context()->engine->playbackLock, &irql);
    QenLinkPeriodElapsed(Context(), frames);
    KeReleaseSpinLock(&Context()->engine->playbackLock, irql);
  }
  // What the capture completion does after delivering `frames` to the capture rings.
  void Deliver(ULONG frames) {
    KIRQL irql;
    KeAcquireSpinLock(&Context()->engine->captureLock, &irql);
    QenLinkCapturePeriodElapsed(Context(), frames);
    KeReleaseSpinLock(&Context()->engine->captureLock, irql);
  }
};

TEST_F(PeriodCallback, FiresAtOnceAfterRegisteringAndThenOncePerPeriodOfScheduledFrames) {
  struct Case {
    ULONG period;
    ULONG frames;  // per playback request
    int requests;
    int calls;
  };
  // 480 frames a period at 48 a request: at the first request, then at the 10th and the 20th.
  for (const Case& c : {Case{480, 48, 25, 3}, Case{480, 48, 9, 1}, Case{96, 48, 6, 4}, Case{44, 48, 5, 5}}) {
    SCOPED_TRACE(testing::Message() << c.period << " frames, " << c.requests << " requests");
    PeriodCalls calls;
    ASSERT_EQ(Register(0, 0, c.period, CountPeriod, &calls), STATUS_SUCCESS);
    for (int i = 0; i < c.requests; ++i)
      Schedule(c.frames);
    EXPECT_EQ(calls.count, c.calls);
    EXPECT_EQ(calls.firstArgument, nullptr);
    ASSERT_EQ(Register(0, 0, 0, nullptr, nullptr), STATUS_SUCCESS);
  }
}

TEST_F(PeriodCallback, NothingIsCalledWithoutPeriodCallbackOrContextOrAfterWithdrawal) {
  PeriodCalls calls;
  struct Case {
    const char* name;
    ULONG period;
    LinkPeriodCallback* callback;
    PVOID context;
  };
  for (const Case& c : {Case{"period 0", 0, CountPeriod, &calls}, Case{"no callback", 48, nullptr, &calls},
                        Case{"no context", 48, CountPeriod, nullptr}, Case{"withdrawn", 0, nullptr, nullptr}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Register(0, 0, c.period, c.callback, c.context), STATUS_SUCCESS);
    for (int i = 0; i < 10; ++i)
      Schedule(48);
  }
  EXPECT_EQ(calls.count, 0);
}

// Every entry is served, each by the completions of its own direction: playback entries count the
// frames scheduled for playback, capture entries the frames delivered to the capture rings.
TEST_F(PeriodCallback, EachEntryCountsOnlyTheFramesOfItsOwnDirection) {
  struct Case {
    ULONG direction;
    ULONG endpoint;
  };
  for (const Case& c : {Case{0, 0}, Case{0, 2}, Case{0, 15}, Case{1, 0}, Case{1, 2}, Case{1, 15}}) {
    SCOPED_TRACE(testing::Message() << "direction " << c.direction << ", endpoint " << c.endpoint);
    PeriodCalls calls;
    ASSERT_EQ(Register(c.direction, c.endpoint, 96, CountPeriod, &calls), STATUS_SUCCESS);
    const QenLinkNotify& entry = Context()->linkNotify[c.direction * LINK_NOTIFY_ENDPOINTS + c.endpoint];
    EXPECT_EQ(entry.value, 0x55u);
    EXPECT_EQ(entry.periodFrames, 96u);
    EXPECT_EQ(entry.callbackContext, &calls);
    // 96 frames a period: at once, then after every second request of 48 frames.
    for (int i = 0; i < 4; ++i)
      Schedule(48);
    EXPECT_EQ(calls.count, c.direction == RUVO_DIRECTION_PLAYBACK ? 3 : 0);
    const int afterPlayback = calls.count;
    for (int i = 0; i < 4; ++i)
      Deliver(48);
    Deliver(0);  // a capture request that completed no block counts nothing
    EXPECT_EQ(calls.count - afterPlayback, c.direction == RUVO_DIRECTION_CAPTURE ? 3 : 0);
    EXPECT_EQ(calls.firstArgument, nullptr);
    ASSERT_EQ(Register(c.direction, c.endpoint, 0, nullptr, nullptr), STATUS_SUCCESS);
  }
}

// Registrations outside the table are ignored (the entries have no outside view).
TEST_F(PeriodCallback, RegistrationsOutsideTheTableAreIgnored) {
  PeriodCalls calls;
  std::array<QenLinkNotify, QEN_LINK_NOTIFY_ENTRIES> before;
  std::memcpy(before.data(), Context()->linkNotify, sizeof(Context()->linkNotify));
  EXPECT_EQ(Register(2, 0, 48, CountPeriod, &calls), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Register(0, 16, 48, CountPeriod, &calls), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Register(0xFFFFFFFFu, 0xFFFFFFFFu, 48, CountPeriod, &calls), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(std::memcmp(before.data(), Context()->linkNotify, sizeof(Context()->linkNotify)), 0);

  for (int i = 0; i < 10; ++i) {
    Schedule(48);
    Deliver(48);
  }
  EXPECT_EQ(calls.count, 0);
}

}  // namespace
}  // namespace qentest
