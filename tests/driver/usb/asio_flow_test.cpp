// The ASIO client as the ASIO driver runs it, in a user process of its own: it maps the status
// block, lays out its channel rings in the shared buffer, keeps notification requests queued and
// streams through the rings. Shown here: audio through the rings end to end, bit for bit, with one
// wake-up per capture request and the frames each brought counted in the status block; a client
// that dies holding its views and its waits leaves nothing behind; hostile attachments,
// allocations and unmaps change nothing outside the driver's own memory while the streams go on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "engine_fixture.h"
#include "ntemu/kernel.h"
#include "ntemu/objects.h"
#include "ntemu/process.h"
#include "ruvokelm.h"
#include "shared/shared.h"

namespace qentest {
namespace {

using ruvo::device::kCaptureEndpoint;
using ruvo::device::RampSource;
using std::chrono::milliseconds;

constexpr uint32_t kWaits = 100;  // what the ASIO driver keeps queued
constexpr int32_t kFirstA = 1;
constexpr int32_t kFirstB = 0x800001;

UCHAR* At(ULONG64 address) { return reinterpret_cast<UCHAR*>(static_cast<uintptr_t>(address)); }

int32_t PendingFrames(StatusBlock* status) { return std::atomic_ref<int32_t>(status->pendingFrames).load(); }

// The ASIO driver's side of the USB driver: its commands, its views and its queue of notification
// requests, all through its own process.
class AsioClient {
 public:
  AsioClient(ntemu::Process& process, HANDLE handle) : process_(process), handle_(handle) {}

  NTSTATUS Send(ULONG command, ControlRequest& request) {
    request.requestClass = REQ_CLASS_ASIO;
    request.command = command;
    return process_.DeviceIoControl(handle_, IOCTL_RUVO_CONTROL, &request, sizeof request, &request, sizeof request,
                                    nullptr);
  }
  // ASIO_MAP_STATUS: the status block in a view of the client's own.
  StatusBlock* MapStatus() {
    ControlRequest map{};
    map.mapFlag = 1;
    EXPECT_EQ(Send(ASIO_MAP_STATUS, map), STATUS_SUCCESS);
    statusAddress_ = map.statusAddress;
    statusHandle_ = map.statusHandle;
    return reinterpret_cast<StatusBlock*>(At(map.statusAddress));
  }
  // ASIO_ALLOC_BUFFER keyed by the status handle, as the ASIO driver keys it, with `count` rings
  // laid out back to back from the buffer's start.
  void AllocRings(uint32_t count) {
    ControlRequest alloc{};
    alloc.bufferBytes = count * CHANNEL_RING_BYTES;
    alloc.bufferKey = statusHandle_;
    alloc.resultPointer = reinterpret_cast<uintptr_t>(&buffer_);
    ASSERT_EQ(Send(ASIO_ALLOC_BUFFER, alloc), STATUS_SUCCESS);
    ASSERT_NE(buffer_, 0u);
    for (uint32_t i = 0; i < count; ++i) {
      ASSERT_EQ(ChannelRingInit(Ring(i), CHANNEL_RING_SAMPLES), 0);
    }
  }
  ChannelRing* Ring(uint32_t index) const {
    return reinterpret_cast<ChannelRing*>(At(buffer_ + static_cast<ULONG64>(index) * CHANNEL_RING_BYTES));
  }
  void Attach(ULONG direction, ULONG channel, const ChannelRing* ring) {
    ControlRequest set{};
    set.bufferKey = statusHandle_;
    set.direction = direction;
    set.channel = channel;
    set.channelAddress = reinterpret_cast<uintptr_t>(ring);
    EXPECT_EQ(Send(ASIO_SET_CHANNEL_BUFFER, set), STATUS_SUCCESS);
  }
  void Start(uint32_t maskOut, uint32_t maskIn) {
    ControlRequest start{};
    start.maskOut = maskOut;
    start.maskIn = maskIn;
    start.enable = 1;
    EXPECT_EQ(Send(ASIO_START_CHANNELS, start), STATUS_SUCCESS);
  }

  // NOTIFY_WAIT requests. Each slot holds one request at a time; a completed slot is queued again
  // by the client's own thread, as the ASIO driver's does when it wakes.
  struct Wait {
    ControlRequest request{};
    uint64_t sequence = 0;  // the order in which the waits were queued
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
  };
  void QueueWaits(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      waits_.emplace_back();
      Queue(static_cast<uint32_t>(waits_.size() - 1));
    }
  }
  void Queue(uint32_t slot) {
    Wait& wait = waits_[slot];
    wait = Wait{};
    wait.request.command = NOTIFY_WAIT;
    wait.sequence = queued_++;
    const NTSTATUS status =
        process_.DeviceIoControlAsync(handle_, IOCTL_RUVO_NOTIFY, &wait.request, sizeof wait.request, &wait.request,
                                      sizeof wait.request, [this, slot](NTSTATUS done, ULONG_PTR information) {
                                        std::lock_guard<std::mutex> guard(lock_);
                                        waits_[slot].status = done;
                                        waits_[slot].information = information;
                                        completed_.push_back(slot);
                                      });
    EXPECT_EQ(status, STATUS_PENDING);
  }
  // The slots completed since the last call, in the order they completed.
  std::vector<uint32_t> TakeCompleted() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<uint32_t> done;
    done.swap(completed_);
    return done;
  }
  const Wait& WaitIn(uint32_t slot) const { return waits_[slot]; }
  uint64_t Queued() const { return queued_; }

  ULONG64 statusAddress() const { return statusAddress_; }
  ULONG64 statusHandle() const { return statusHandle_; }
  ULONG64 buffer() const { return buffer_; }

 private:
  ntemu::Process& process_;
  HANDLE handle_;
  ULONG64 statusAddress_ = 0;
  ULONG64 statusHandle_ = 0;
  ULONG64 buffer_ = 0;
  std::deque<Wait> waits_;  // stable addresses: the driver writes the replies into them
  uint64_t queued_ = 0;
  std::mutex lock_;
  std::vector<uint32_t> completed_;
};

class AsioProcess : public EngineTest {
 protected:
  void TearDown() override {
    if (asioProcess_ != nullptr) {
      kernel_->DestroyProcess(*asioProcess_);
    }
    EngineTest::TearDown();
  }
  // The ASIO client's process with its handle on the device.
  AsioClient& NewAsioClient() {
    asioProcess_ = &kernel_->CreateProcess("asio");
    asioHandle_ = OpenInterfaceIn(*asioProcess_);
    asio_.emplace(*asioProcess_, asioHandle_);
    return *asio_;
  }
  // The panel turns direct monitoring off, so outputs 1 and 2 play only what the client sends.
  void MonitoringOff() {
    MixerSettings settings = Settings();
    settings.monitorOutputOff = 1;
    ApplySettings(settings);
  }
  uint64_t CaptureCompletions() const { return usb_->Endpoint(usbPdo_, kCaptureEndpoint).completed; }
  uint64_t Now100ns() const { return static_cast<uint64_t>(kernel_->Clock().Now().count() / 100); }

  ntemu::Process* asioProcess_ = nullptr;
  HANDLE asioHandle_ = nullptr;
  std::optional<AsioClient> asio_;
};

// --- streaming through the rings --------------------------------------------------------------

struct FlowCase {
  ULONG rate;
  ULONG blockFrames;
  int seconds;
};

// What the client found wrong while streaming, counted per kind.
struct ClientFaults {
  uint64_t wakeups = 0;        // a step whose completions were not one per capture request
  uint64_t order = 0;          // a wait completed before an older one
  uint64_t replies = 0;        // a completion not successful, not 136 bytes, or with missed periods
  uint64_t timestamps = 0;     // a reply's time outside the step it completed in, or going back
  uint64_t pending = 0;        // pendingFrames not what the capture rings hold
  uint64_t outputRoom = 0;     // an output ring without room for a period
  uint64_t capturedShort = 0;  // a capture ring without the period pendingFrames announced
};

class AsioFlow : public AsioProcess, public ::testing::WithParamInterface<FlowCase> {};

// The client writes ramp A to output 1 and ramp B to output 2 and reads inputs 1 and 2, which hear
// the same ramps; it works a period whenever pendingFrames says one is there, as the ASIO driver
// does at each wake-up, and subtracts it.
TEST_P(AsioFlow, RampsThroughTheRingsAreBitExactWithOneWakeUpPerCaptureRequest) {
  const FlowCase& c = GetParam();
  const uint32_t block = c.blockFrames;
  RampCheck played(kFirstA, kFirstB, true);
  RampCheck captured(kFirstA, kFirstB, false);
  interface_->SetOutputSink(std::make_shared<OutputRampSink>(0, 1, &played));
  interface_->SetInputSource(0, std::make_shared<RampSource>(kFirstA, 1));
  interface_->SetInputSource(1, std::make_shared<RampSource>(kFirstB, 1));
  StartWithClient(c.rate, c.blockFrames);
  MonitoringOff();

  AsioClient& asio = NewAsioClient();
  StatusBlock* status = asio.MapStatus();
  ASSERT_NE(status, nullptr);
  ASSERT_EQ(status->blockFrames, block);
  asio.AllocRings(4);
  ChannelRing* outputs[2] = {asio.Ring(0), asio.Ring(1)};
  ChannelRing* inputs[2] = {asio.Ring(2), asio.Ring(3)};
  for (ULONG channel = 0; channel < 2; ++channel) {
    asio.Attach(RUVO_DIRECTION_PLAYBACK, channel, outputs[channel]);
    asio.Attach(RUVO_DIRECTION_CAPTURE, channel, inputs[channel]);
  }
  // Output ramps: two periods ahead and some, so that a period read ahead of the capture that
  // pays for it never finds the ring short.
  uint64_t nextOut = 0;
  ClientFaults faults;
  std::vector<int32_t> samples;
  auto writeOutputs = [&](uint32_t frames) {
    samples.resize(frames);
    for (int channel = 0; channel < 2; ++channel) {
      for (uint32_t i = 0; i < frames; ++i) {
        samples[i] = RampSource::Expected(channel == 0 ? kFirstA : kFirstB, 1, nextOut + i);
      }
      if (RingViewCopyIn(RingViewOf(outputs[channel]), samples.data(), frames) != frames) {
        ++faults.outputRoom;
      }
    }
    nextOut += frames;
  };
  std::vector<int32_t> taken[2];
  auto readInputs = [&](uint32_t frames) {
    for (int channel = 0; channel < 2; ++channel) {
      taken[channel].resize(frames);
      if (RingViewCopyOut(RingViewOf(inputs[channel]), taken[channel].data(), frames) != frames) {
        ++faults.capturedShort;
      }
    }
    for (uint32_t i = 0; i < frames; ++i) {
      captured.See(taken[0][i], taken[1][i]);
    }
  };
  writeOutputs(2 * block + 1024);
  asio.QueueWaits(kWaits);
  asio.Start(0x03, 0x03);

  const uint64_t allocations = DriverAllocations();
  const uint64_t firstCapture = CaptureCompletions();
  uint64_t lastCapture = firstCapture;
  uint64_t stepStart = Now100ns();
  uint64_t lastTimestamp = 0;
  uint64_t completions = 0;
  auto wake = [&] {
    const uint64_t now = Now100ns();
    const uint64_t capture = CaptureCompletions();
    const std::vector<uint32_t> woken = asio.TakeCompleted();
    if (woken.size() != capture - lastCapture) {
      ++faults.wakeups;
    }
    lastCapture = capture;
    for (uint32_t slot : woken) {
      const AsioClient::Wait& wait = asio.WaitIn(slot);
      if (wait.sequence != completions++) {
        ++faults.order;
      }
      if (wait.status != STATUS_SUCCESS || wait.information != sizeof(ControlRequest) ||
          wait.request.missedCount != 0) {
        ++faults.replies;
      }
      if (wait.request.timestamp < stepStart || wait.request.timestamp > now ||
          wait.request.timestamp < lastTimestamp) {
        ++faults.timestamps;
      }
      lastTimestamp = wait.request.timestamp;
      asio.Queue(slot);
    }
    // Every period the capture rings received was announced, and nothing else.
    const int32_t pending = PendingFrames(status);
    for (ChannelRing* input : inputs) {
      if (static_cast<int64_t>(RingViewFilled(RingViewOf(input))) != pending) {
        ++faults.pending;
      }
    }
    if (!woken.empty()) {
      while (PendingFrames(status) >= static_cast<int32_t>(block)) {
        readInputs(block);
        writeOutputs(block);
        std::atomic_ref<int32_t>(status->pendingFrames).fetch_sub(static_cast<int32_t>(block));
      }
    }
    stepStart = now;
  };
  RunFor(std::chrono::seconds(c.seconds), wake);
  wake();  // the last step's completions
  EXPECT_EQ(DriverAllocations(), allocations) << "the streaming path allocated";

  EXPECT_EQ(faults.wakeups, 0u) << "steps whose completions were not one per capture request";
  EXPECT_EQ(faults.order, 0u) << "waits completed out of the order they were queued in";
  EXPECT_EQ(faults.replies, 0u);
  EXPECT_EQ(faults.timestamps, 0u);
  EXPECT_EQ(faults.pending, 0u) << "pendingFrames differed from what the capture rings held";
  EXPECT_EQ(faults.outputRoom, 0u);
  EXPECT_EQ(faults.capturedShort, 0u);
  EXPECT_EQ(completions, lastCapture - firstCapture);
  EXPECT_GT(completions, static_cast<uint64_t>(c.seconds) * 400u);

  EXPECT_EQ(played.faults(), 0u) << "first fault at output frame " << played.firstFault() << ": ramp step "
                                 << played.faultExpected() << " expected, " << played.faultSeen() << " seen";
  EXPECT_EQ(captured.faults(), 0u) << "first fault at captured frame " << captured.firstFault() << ": ramp step "
                                   << captured.faultExpected() << " expected, " << captured.faultSeen() << " seen";
  const uint64_t expected = static_cast<uint64_t>(c.rate) * static_cast<uint64_t>(c.seconds);
  const uint64_t latency = 4 * block + 1024 + c.rate / 50;
  EXPECT_GE(played.checked() + latency, expected);
  EXPECT_GE(captured.checked() + latency, expected);
  EXPECT_EQ(interface_->Counters().underruns, 0u);

  // No wait was lost: the hundred still queued all come back when the client cancels them.
  ASSERT_EQ(asioProcess_->CancelIo(asioHandle_), STATUS_SUCCESS);
  const std::vector<uint32_t> cancelled = asio.TakeCompleted();
  EXPECT_EQ(cancelled.size(), kWaits);
  for (uint32_t slot : cancelled) {
    EXPECT_EQ(asio.WaitIn(slot).status, STATUS_CANCELLED);
  }
  EXPECT_EQ(asio.Queued(), completions + cancelled.size());
}

std::string FlowName(const ::testing::TestParamInfo<FlowCase>& param) {
  const FlowCase& c = param.param;
  return std::to_string(c.rate) + "Hz_B" + std::to_string(c.blockFrames) + "_" + std::to_string(c.seconds) + "s";
}

// Several blocks per capture request (192 kHz, B 32), about one (48 kHz, B 256), and most requests
// with none (44.1 kHz, B 2048).
INSTANTIATE_TEST_SUITE_P(RatesAndPeriods, AsioFlow,
                         ::testing::Values(FlowCase{48000, 256, 3}, FlowCase{192000, 32, 2}, FlowCase{44100, 2048, 3}),
                         FlowName);

// --- a client that dies -------------------------------------------------------------------------

// The ASIO host is killed while it holds its status view, the shared buffer with two rings in use
// and a hundred waits. Its waits come back cancelled, its views and the buffer go with it (each
// view removed in its own process while that still exists, else the removal at the end would stop
// the test), the driver keeps no reference to the dead process and no pool of it, and the periods
// that follow complete nothing: they are counted as missed for the next client that waits.
TEST_F(AsioProcess, AClientThatExitsHoldingViewsBufferAndWaitsLeavesNothingBehind) {
  constexpr ULONG kMdlTag = RUVO_POOL_TAG('M', 'd', 'l', ' ');
  StartWithClient(48000, 256);
  const ntemu::PoolUsage sharedBefore = ntemu::PoolOutstanding(QEN_TAG_SHARED);
  const ntemu::PoolUsage mdlBefore = ntemu::PoolOutstanding(kMdlTag);

  AsioClient& asio = NewAsioClient();
  ASSERT_NE(asio.MapStatus(), nullptr);
  asio.AllocRings(2);
  asio.Attach(RUVO_DIRECTION_PLAYBACK, 0, asio.Ring(0));
  asio.Attach(RUVO_DIRECTION_CAPTURE, 0, asio.Ring(1));
  asio.QueueWaits(kWaits);
  asio.Start(0x01, 0x01);
  auto requeue = [&] {
    for (uint32_t slot : asio.TakeCompleted()) {
      asio.Queue(slot);
    }
  };
  RunFor(milliseconds(50), requeue);
  requeue();
  ASSERT_NE(asio.Ring(1)->writeIndex, 0u) << "the capture ring was not streaming";
  ASSERT_EQ(ntemu::PoolOutstanding(QEN_TAG_SHARED).blocks, sharedBefore.blocks + 2) << "the buffer and its record";
  ASSERT_EQ(ntemu::PoolOutstanding(kMdlTag).blocks, mdlBefore.blocks + 2) << "the status view and the buffer view";

  PEPROCESS dead = asioProcess_->Object();
  ObReferenceObject(dead);
  const uint64_t capturesAtExit = CaptureCompletions();
  kernel_->DestroyProcess(*asioProcess_);
  asioProcess_ = nullptr;

  const std::vector<uint32_t> cancelled = asio.TakeCompleted();
  EXPECT_EQ(cancelled.size(), kWaits);
  for (uint32_t slot : cancelled) {
    EXPECT_EQ(asio.WaitIn(slot).status, STATUS_CANCELLED);
  }
  EXPECT_EQ(ntemu::ObjectReferenceCount(dead), 1) << "the driver still references the dead process";
  ObDereferenceObject(dead);
  EXPECT_EQ(ntemu::PoolOutstanding(QEN_TAG_SHARED).blocks, sharedBefore.blocks);
  EXPECT_EQ(ntemu::PoolOutstanding(kMdlTag).blocks, mdlBefore.blocks);

  // Periods go on with the channels still on and nobody waiting; the panel's process waits next.
  RunFor(milliseconds(20), [] {});
  ControlRequest wait{};
  wait.command = NOTIFY_WAIT;
  std::atomic<NTSTATUS> waited{STATUS_PENDING};
  ASSERT_EQ(client_->DeviceIoControlAsync(handle_, IOCTL_RUVO_NOTIFY, &wait, sizeof wait, &wait, sizeof wait,
                                          [&waited](NTSTATUS done, ULONG_PTR) { waited = done; }),
            STATUS_PENDING);
  const uint64_t capturesBeforeWait = CaptureCompletions();
  ASSERT_GT(capturesBeforeWait, capturesAtExit + 5);
  for (int step = 0; step < 10 && waited == STATUS_PENDING; ++step) {
    kernel_->Clock().Advance(milliseconds(1));
  }
  ASSERT_EQ(waited, STATUS_SUCCESS);
  EXPECT_EQ(CaptureCompletions(), capturesBeforeWait + 1) << "the first capture request completed the wait";
  EXPECT_EQ(wait.missedCount, capturesBeforeWait - capturesAtExit);
}

// --- hostile input ------------------------------------------------------------------------------

// The fixture's client is the ASIO host here: its ASIO status view, and the shared buffer with
// three rings ending where its view ends (and its guard page begins): output 1 and input 1
// streaming, and a bait ring half full that nothing is attached to. An intruder is a second
// process with a handle of its own. A hostile command aims at channel 3 of one direction, which is
// on: had the driver attached anything there, the engine would read or write it.
class HostileAsio : public AsioProcess {
 protected:
  enum class Sender { kClient, kIntruder };
  static constexpr int32_t kOut = 0x11111100;
  static constexpr int32_t kBait = 0x03030300;
  static constexpr ULONG kTarget = 3;

  void StartStreaming(ULONG direction) {
    StartWithClient(48000, 256);
    ControlRequest map{};
    map.mapFlag = 1;
    ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_MAP_STATUS, map), STATUS_SUCCESS);
    clientStatus_ = map;
    AllocAsioRings(3);
    SetAsioRing(RUVO_DIRECTION_PLAYBACK, 0, AsioRing(0));
    SetAsioRing(RUVO_DIRECTION_CAPTURE, 0, AsioRing(1));
    const std::vector<int32_t> half(CHANNEL_RING_SAMPLES / 2, kBait);
    ASSERT_EQ(RingViewCopyIn(RingViewOf(AsioRing(2)), half.data(), CHANNEL_RING_SAMPLES / 2), half.size());
    const uint32_t target = 1u << kTarget;
    StartAsio(0x01 | (direction == RUVO_DIRECTION_PLAYBACK ? target : 0),
              0x01 | (direction == RUVO_DIRECTION_CAPTURE ? target : 0));
    intruder_ = &kernel_->CreateProcess("intruder");
    intruderHandle_ = OpenInterfaceIn(*intruder_);
    Stream(milliseconds(10));
  }
  void TearDown() override {
    if (intruder_ != nullptr) {
      kernel_->DestroyProcess(*intruder_);
    }
    AsioProcess::TearDown();
  }
  NTSTATUS SendFrom(Sender sender, ULONG command, ControlRequest& request) {
    if (sender == Sender::kClient) {
      return Command(REQ_CLASS_ASIO, command, request);
    }
    request.requestClass = REQ_CLASS_ASIO;
    request.command = command;
    return intruder_->DeviceIoControl(intruderHandle_, IOCTL_RUVO_CONTROL, &request, sizeof request, &request,
                                      sizeof request, nullptr);
  }
  // The client keeps output 1 full and input 1 empty.
  void Stream(milliseconds span) {
    std::vector<int32_t> drained;
    RunFor(span, [&] {
      FillAsio(AsioRing(0), kOut);
      drained.clear();
      DrainAsio(AsioRing(1), &drained);
    });
  }
  // Output 1 and input 1 move while the client streams for 50 ms.
  void ExpectStreamsGoOn() {
    const uint32_t read = AsioRing(0)->readIndex;
    const uint32_t written = AsioRing(1)->writeIndex;
    Stream(milliseconds(50));
    EXPECT_NE(AsioRing(0)->readIndex, read) << "output 1 stopped";
    EXPECT_NE(AsioRing(1)->writeIndex, written) << "input 1 stopped";
  }
  // The bytes of the view outside the two streaming rings: the space before them and the bait.
  std::vector<uint8_t> Untouchable() const {
    const auto* ring0 = reinterpret_cast<const uint8_t*>(AsioRing(0));
    const auto* bait = reinterpret_cast<const uint8_t*>(AsioRing(2));
    const uint8_t* view = asioView_;
    std::vector<uint8_t> bytes(view, ring0);
    bytes.insert(bytes.end(), bait, view + asioBytes_);
    return bytes;
  }
  struct RingTable {
    PVOID rings[QEN_DIRECTIONS][RUVO_CHANNELS_PER_DIRECTION];
    ULONG room[QEN_DIRECTIONS][RUVO_CHANNELS_PER_DIRECTION];
  };
  // What a client cannot see but a stray store would change: the engine's ring table, with the
  // words right behind it.
  RingTable Table() {
    RingTable table;
    std::memcpy(table.rings, Engine()->asioRings, sizeof table.rings);
    std::memcpy(table.room, Engine()->asioRingRoom, sizeof table.room);
    return table;
  }

  ControlRequest clientStatus_{};
  ntemu::Process* intruder_ = nullptr;
  HANDLE intruderHandle_ = nullptr;
};

// Where a hostile ring address points, given the client's view and its bait ring.
struct View {
  ULONG64 start;
  ULONG64 end;
  ULONG64 bait;
};

struct AttachCase {
  const char* name;
  bool fromIntruder;
  ULONG64 (*address)(const View&);
  std::optional<ULONG> direction;  // none: the test's direction
  ULONG channel;
  ULONG64 keyDelta;   // added to the buffer's key
  bool headerInside;  // the 40-byte header lies in the buffer: stored, and never used
};

void PrintTo(const AttachCase& c, std::ostream* os) { *os << c.name; }

class HostileAttach : public HostileAsio, public ::testing::WithParamInterface<std::tuple<AttachCase, ULONG>> {};

// ASIO_SET_CHANNEL_BUFFER with an address, key, direction or channel the client cannot name: no
// entry of the ring table other than the one named changes, none of them to a ring outside the
// client's buffer or not laid out by the caller, no byte outside the streaming rings changes, the
// engine never reaches past the view's end (its entries are pointed at the view, which ends at a
// guard page), and output 1 and input 1 stream on.
TEST_P(HostileAttach, IsRefusedAndTheStreamsGoOn) {
  const auto& [c, direction] = GetParam();
  StartStreaming(direction);
  const ULONG64 start = reinterpret_cast<uintptr_t>(asioView_);
  const View view{start, start + asioBytes_, reinterpret_cast<uintptr_t>(AsioRing(2))};
  const ULONG64 address = c.address(view);
  if (c.headerInside) {
    // The client writes a whole ring header there; its samples would run past the buffer.
    ChannelRing header{};
    header.capacity = CHANNEL_RING_SAMPLES;
    header.writeIndex = 2 * 256;
    header.indexMask = 2 * CHANNEL_RING_SAMPLES - 1;
    header.positionMask = CHANNEL_RING_SAMPLES - 1;
    header.elementSize = sizeof(int32_t);
    header.dataOffset = CHANNEL_RING_HEADER_BYTES;
    std::memcpy(At(address), &header, sizeof header);
  }
  const RingTable before = Table();
  const std::vector<uint8_t> untouchable = Untouchable();

  ControlRequest set{};
  set.bufferKey = kAsioKey + c.keyDelta;
  set.direction = c.direction.value_or(direction);
  set.channel = c.channel;
  set.channelAddress = address;
  ASSERT_EQ(SendFrom(c.fromIntruder ? Sender::kIntruder : Sender::kClient, ASIO_SET_CHANNEL_BUFFER, set),
            STATUS_SUCCESS);
  RingTable after = Table();
  if (c.headerInside) {
    EXPECT_NE(after.rings[direction][kTarget], nullptr);
    after.rings[direction][kTarget] = before.rings[direction][kTarget];
    after.room[direction][kTarget] = before.room[direction][kTarget];
  }
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "the ring table changed";

  GuardAsioRings();
  ExpectStreamsGoOn();
  EXPECT_TRUE(Untouchable() == untouchable) << "bytes outside the streaming rings changed";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HostileAttach,
    ::testing::Combine(
        ::testing::Values(
            AttachCase{"BelowTheBuffer", false, [](const View& v) { return v.start - 64; }, {}, 3, 0, false},
            AttachCase{"NearZero", false, [](const View&) { return ULONG64{0x1000}; }, {}, 3, 0, false},
            AttachCase{"WrapsAround", false, [](const View&) { return ~ULONG64{0} - 8; }, {}, 3, 0, false},
            AttachCase{"StraddlesTheEnd", false, [](const View& v) { return v.end - 20; }, {}, 3, 0, false},
            AttachCase{"HeaderInsideRingPastTheEnd", false, [](const View& v) { return v.end - 104; }, {}, 3, 0, true},
            AttachCase{
                "InTheClientsViewFromAnotherProcess", true, [](const View& v) { return v.bait; }, {}, 3, 0, false},
            AttachCase{"AnotherKey", false, [](const View& v) { return v.bait; }, {}, 3, 1, false},
            AttachCase{"DirectionTwo", false, [](const View& v) { return v.bait; }, 2, 0, 0, false},
            AttachCase{"DirectionAllBits", false, [](const View& v) { return v.bait; }, 0xFFFFFFFFu, 0, 0, false},
            AttachCase{"ChannelSix", false, [](const View& v) { return v.bait; }, {}, 6, 0, false},
            AttachCase{"ChannelHighBit", false, [](const View& v) { return v.bait; }, {}, 0x80000000u, 0, false}),
        ::testing::Values(RUVO_DIRECTION_PLAYBACK, RUVO_DIRECTION_CAPTURE)),
    [](const ::testing::TestParamInfo<std::tuple<AttachCase, ULONG>>& param) {
      return std::string(std::get<0>(param.param).name) +
             (std::get<1>(param.param) == RUVO_DIRECTION_PLAYBACK ? "_Playback" : "_Capture");
    });

// Status values passed back with mapFlag 0, which ask to remove the ASIO status view.
enum class Passed { kNothing, kClientsAsioView, kIntrudersPanelView };

struct AllocCase {
  const char* name;
  bool fromIntruder;
  ULONG command;  // ASIO_ALLOC_BUFFER or ASIO_MAP_STATUS
  Passed passed;
  bool clientsKey;  // the buffer's key, else 0
  ULONG bytes;
  NTSTATUS status;
  bool zeroAddress;   // the answer through resultPointer is 0
  bool asioViewGoes;  // the ASIO slot's view leaves the client's process
};

void PrintTo(const AllocCase& c, std::ostream* os) { *os << c.name; }

class HostileAlloc : public HostileAsio, public ::testing::WithParamInterface<AllocCase> {};

// Allocations the driver cannot honour, and status values of another process passed back to
// remove a view. The values passed are never taken as an address: the ASIO slot's view is
// removed where it lives, the client's process, and nothing else of any process goes. The shared
// buffer stays mapped where it was, and output 1 and input 1 stream on.
TEST_P(HostileAlloc, ChangesNothingButWhatItNamesAndTheStreamsGoOn) {
  const AllocCase& c = GetParam();
  StartStreaming(RUVO_DIRECTION_CAPTURE);
  ControlRequest panel{};
  panel.requestClass = REQ_CLASS_DEVICE;
  panel.command = DEVICE_MAP_STATUS;
  panel.mapFlag = 1;
  ASSERT_EQ(intruder_->DeviceIoControl(intruderHandle_, IOCTL_RUVO_CONTROL, &panel, sizeof panel, &panel, sizeof panel,
                                       nullptr),
            STATUS_SUCCESS);
  ASSERT_NE(panel.statusAddress, 0u);
  const size_t clientViews = client_->ViewCount();
  const size_t intruderViews = intruder_->ViewCount();

  ULONG64 result = 0xFFFF;
  ControlRequest request{};
  request.bufferKey = c.clientsKey ? kAsioKey : 0;
  request.bufferBytes = c.bytes;
  request.resultPointer = reinterpret_cast<uintptr_t>(&result);
  if (c.passed == Passed::kClientsAsioView) {
    request.statusAddress = clientStatus_.statusAddress;
    request.statusHandle = clientStatus_.statusHandle;
  } else if (c.passed == Passed::kIntrudersPanelView) {
    request.statusAddress = panel.statusAddress;
    request.statusHandle = panel.statusHandle;
  }
  EXPECT_EQ(SendFrom(c.fromIntruder ? Sender::kIntruder : Sender::kClient, c.command, request), c.status);
  if (c.zeroAddress) {
    EXPECT_EQ(result, 0u);
  }

  EXPECT_TRUE(client_->HasView(asioView_, asioBytes_)) << "the shared buffer left the client";
  EXPECT_EQ(client_->HasView(At(clientStatus_.statusAddress), sizeof(StatusBlock)), !c.asioViewGoes);
  EXPECT_EQ(client_->ViewCount(), clientViews - (c.asioViewGoes ? 1 : 0));
  EXPECT_TRUE(intruder_->HasView(At(panel.statusAddress), sizeof(StatusBlock)));
  EXPECT_EQ(intruder_->ViewCount(), intruderViews);
  ExpectStreamsGoOn();
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HostileAlloc,
    ::testing::Values(AllocCase{"KeyZero", false, ASIO_ALLOC_BUFFER, Passed::kNothing, false, 4096,
                                STATUS_INVALID_PARAMETER, false, false},
                      AllocCase{"OneByteOverTheCap", false, ASIO_ALLOC_BUFFER, Passed::kNothing, true,
                                QEN_SHARED_BUFFER_MAX_BYTES + 1, STATUS_INVALID_PARAMETER, true, false},
                      AllocCase{"AllBitsSize", false, ASIO_ALLOC_BUFFER, Passed::kNothing, true, 0xFFFFFFFFu,
                                STATUS_INVALID_PARAMETER, true, false},
                      AllocCase{"ClientsAsioViewFromAnotherProcess", true, ASIO_ALLOC_BUFFER, Passed::kClientsAsioView,
                                false, 4096, STATUS_INVALID_PARAMETER, false, true},
                      AllocCase{"IntrudersOwnPanelView", true, ASIO_ALLOC_BUFFER, Passed::kIntrudersPanelView, false,
                                4096, STATUS_INVALID_PARAMETER, false, true},
                      AllocCase{"ClientsAsioViewToMapStatus", true, ASIO_MAP_STATUS, Passed::kClientsAsioView, false, 0,
                                STATUS_SUCCESS, false, true},
                      AllocCase{"IntrudersOwnPanelViewToMapStatus", true, ASIO_MAP_STATUS, Passed::kIntrudersPanelView,
                                false, 0, STATUS_SUCCESS, false, true}),
    [](const ::testing::TestParamInfo<AllocCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qentest
