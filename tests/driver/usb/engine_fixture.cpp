/*
 * Holds the helpers behind the engine tests. GuardedMemory places a buffer between two
 * inaccessible pages. The WaveRT link rings are built either in that memory or in a plain vector.
 * RampCheck follows two 24-bit ramps frame by frame. The EngineTest methods drive the driver
 * through its control commands and link calls. The ASIO helpers must run in order: AllocAsioRings
 * sets asioView_, asioBytes_ and asioRingCount_, which AsioRing and GuardAsioRings read and
 * ReleaseAsioBuffer clears. SetWaveRing and GuardAsioRings write engine fields directly instead of
 * issuing commands.
 */
#include "engine_fixture.h"

#include "link/wave_link.h"

#include <sys/mman.h>

#include <cstdlib>

#include "ntemu/registry.h"
#include "ruvokelm.h"
#include "shared/shared.h"

namespace qentest {

GuardedMemory::GuardedMemory(size_t bytes) : bytes_(bytes) {
  // A request of zero bytes still opens one page, so mprotect gets a non-zero length and data_
  // lands inside the mapping.
  const size_t pages = ROUND_TO_PAGES(bytes == 0 ? 1 : bytes);
  // One extra page on each side of the opened pages stays PROT_NONE as a guard.
  mapped_ = pages + 2 * PAGE_SIZE;
  // The whole range is reserved inaccessible and only the middle is opened below; a test cannot go
  // on without it, so failure aborts.
  void* reserved = mmap(nullptr, mapped_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (reserved == MAP_FAILED) {
    std::abort();
  }
  base_ = static_cast<uint8_t*>(reserved);
  if (mprotect(base_ + PAGE_SIZE, pages, PROT_READ | PROT_WRITE) != 0) {
    std::abort();
  }
  // The last byte sits right before the trailing guard page.
  data_ = base_ + PAGE_SIZE + (pages - bytes);
}

GuardedMemory::~GuardedMemory() { munmap(base_, mapped_); }

// The mapping stays in place, so the destructor's munmap still covers it and later accesses fault
// instead of reaching reused memory.
void GuardedMemory::Withdraw() { mprotect(base_, mapped_, PROT_NONE); }

GuardedLinkRing::GuardedLinkRing(uint32_t frames, uint32_t channels)
    : descriptor_(sizeof(LinkRing)), frames_(static_cast<size_t>(frames) * channels * sizeof(int32_t)) {
  LinkRing* ring = get();
  *ring = LinkRing{};
  ring->elementCount = frames;
  // The masks are written as if the count were a power of two: 4096 frames give bigMask 8191 and
  // smallMask 4095. For other counts they are plain arithmetic, and tests may overwrite them.
  ring->bigMask = 2 * frames - 1;
  ring->smallMask = frames - 1;
  ring->elementSize = channels * sizeof(int32_t);
  ring->data = reinterpret_cast<uintptr_t>(frames_.data());
  ring->channels = channels;
  ring->bytesPerSample = sizeof(int32_t);
  ring->dataEnd = ring->data + frames_.size();
  ring->resetFlag = 1;
}

void GuardedLinkRing::Withdraw() {
  descriptor_.Withdraw();
  frames_.Withdraw();
}

TestLinkRing::TestLinkRing(uint32_t frames, uint32_t channels) : storage_(static_cast<size_t>(frames) * channels) {
  // storage_ holds frames × channels samples, and each ring element is one whole frame of channels
  // × 4 bytes.
  LinkRingInit(&ring_, channels * sizeof(int32_t), frames, storage_.data(), channels, sizeof(int32_t), true);
}

uint32_t TestLinkRing::Filled() { return RingViewFilled(RingViewOf(&ring_)); }

void RampCheck::See(int32_t a, int32_t b) {
  // Leading all-zero frames are neither checked nor counted.
  if (!started_) {
    if (a == 0 && b == 0) {
      return;  // the silence before the first period arrives
    }
    started_ = true;
    if (!fromStart_) {
      // Capture joins a ramp the interface has been producing since it started.
      n_ = static_cast<uint32_t>((static_cast<uint32_t>(a) >> 8) - static_cast<uint32_t>(firstA_)) & 0xFFFFFFu;
    }
  }
  const bool same = a == ruvo::device::RampSource::Expected(firstA_, 1, n_) &&
                    b == ruvo::device::RampSource::Expected(firstB_, 1, n_);
  if (!same) {
    // Only the first fault is recorded; faults_ counts all of them.
    if (firstFault_ < 0) {
      firstFault_ = static_cast<int64_t>(checked_);
      faultExpected_ = static_cast<int64_t>(n_);
      faultSeen_ = static_cast<int64_t>(((static_cast<uint32_t>(a) >> 8) - static_cast<uint32_t>(firstA_)) & 0xFFFFFFu);
    }
    ++faults_;
  }
  // n_ advances even after a mismatch, so one lost sample makes every later frame a fault.
  ++n_;
  ++checked_;
}

void EngineTest::SetChannel(ULONG kind, ULONG direction, ULONG channel, bool on) {
  // setChannelEnabled is called only while holding the engine lock.
  QenLockEngine(Context());
  setChannelEnabled(Engine(), kind, direction, channel, on ? TRUE : FALSE);
  QenUnlockEngine(Context());
}

void EngineTest::AttachWave(ULONG direction, ULONG endpoint, TestLinkRing* ring) {
  // Through the link, from a driver's thread, as the WaveRT driver hands over its rings: a ring
  // goes before its channels start, and its channels stop before it is withdrawn.
  RunInDriver([&] {
    LinkRequest request{};
    request.endpoint.direction = direction;
    request.endpoint.endpoint = endpoint;
    request.endpoint.count = LINK_CHANNELS_PER_ENDPOINT;
    // A null ring is sent as address 0.
    request.endpoint.ring = reinterpret_cast<uintptr_t>(ring != nullptr ? ring->get() : nullptr);
    if (ring != nullptr) {
      EXPECT_EQ(WaveLinkCall(Context(), LINK_SET_RING, &request), STATUS_SUCCESS);
      EXPECT_EQ(WaveLinkCall(Context(), LINK_START_CHANNELS, &request), STATUS_SUCCESS);
    } else {
      // On removal the channels stop before the ring is cleared, the reverse of attaching.
      EXPECT_EQ(WaveLinkCall(Context(), LINK_STOP_CHANNELS, &request), STATUS_SUCCESS);
      EXPECT_EQ(WaveLinkCall(Context(), LINK_SET_RING, &request), STATUS_SUCCESS);
    }
  });
}

uint64_t EngineTest::DriverAllocations() {
  uint64_t total = 0;
  // Tests compare two of these sums, so only the change matters.
  for (ULONG tag : {QEN_TAG_ENGINE, QEN_TAG_SHARED, QEN_TAG_PNP, QEN_TAG_SETTINGS, QEN_TAG_URB, QEN_TAG_ID,
                    QEN_TAG_FEEDBACK, QEN_TAG_BUFFER, QEN_TAG_CONTEXT, RUVO_POOL_TAG('I', 'r', 'p', ' '),
                    RUVO_POOL_TAG('M', 'd', 'l', ' '), RUVO_POOL_TAG('I', 'o', 'C', 'x')}) {
    total += ntemu::PoolAllocationCount(tag);
  }
  return total;
}

void EngineTest::StartWithClient(ULONG rate, ULONG blockFrames) {
  StartAt(rate, blockFrames);
  OpenInterface();
}

StatusBlock* EngineTest::MapStatus() {
  ControlRequest map{};
  map.mapFlag = 1;
  EXPECT_EQ(Command(REQ_CLASS_DEVICE, DEVICE_MAP_STATUS, map), STATUS_SUCCESS);
  // The command fills statusAddress with an address usable in this process.
  return reinterpret_cast<StatusBlock*>(static_cast<uintptr_t>(map.statusAddress));
}

MixerSettings EngineTest::Settings() {
  MixerSettings settings{};
  ControlRequest get{};
  // The command writes the settings through this pointer into the local.
  get.clientPointer = reinterpret_cast<uintptr_t>(&settings);
  EXPECT_EQ(Command(REQ_CLASS_DEVICE, DEVICE_GET_SETTINGS, get), STATUS_SUCCESS);
  return settings;
}

void EngineTest::ApplySettings(const MixerSettings& settings) {
  ControlRequest set{};
  set.clientPointer = reinterpret_cast<uintptr_t>(&settings);
  EXPECT_EQ(Command(REQ_CLASS_DEVICE, DEVICE_SET_SETTINGS, set), STATUS_SUCCESS);
}

void EngineTest::StopStreams() {
  ControlRequest stop{};
  EXPECT_EQ(Command(REQ_CLASS_DEVICE, DEVICE_STOP_STREAMS, stop), STATUS_SUCCESS);
}

void EngineTest::SetWaveRing(ULONG direction, ULONG endpoint, LinkRing* ring) {
  for (ULONG i = 0; i < 2; ++i) {
    // Endpoint e covers channel slots 2e and 2e+1, so endpoint 1 fills slots 2 and 3. No lock is
    // taken and the channel bits are left as they are.
    Engine()->linkRings[RUVO_KIND_WAVERT][direction][2 * endpoint + i] = ring;
  }
}

void EngineTest::AllocAsioRings(uint32_t count) {
  asioRingCount_ = count;
  asioBytes_ = ROUND_TO_PAGES(static_cast<size_t>(count) * CHANNEL_RING_BYTES);
  ULONG64 address = 0;
  ControlRequest alloc{};
  alloc.bufferBytes = static_cast<uint32_t>(asioBytes_);
  alloc.bufferKey = kAsioKey;
  alloc.resultPointer = reinterpret_cast<uintptr_t>(&address);
  // A failed ASSERT returns from this helper only, so callers carry on with whatever state was set
  // before it.
  ASSERT_EQ(Command(REQ_CLASS_ASIO, ASIO_ALLOC_BUFFER, alloc), STATUS_SUCCESS);
  ASSERT_NE(address, 0u);
  asioView_ = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
  for (uint32_t i = 0; i < count; ++i) {
    ASSERT_EQ(ChannelRingInit(AsioRing(i), CHANNEL_RING_SAMPLES), 0);
  }
}

ChannelRing* EngineTest::AsioRing(uint32_t index) const {
  // The slack from rounding up to pages lies before the first ring, so the last ring ends exactly
  // at asioBytes_.
  const size_t first = asioBytes_ - static_cast<size_t>(asioRingCount_) * CHANNEL_RING_BYTES;
  return reinterpret_cast<ChannelRing*>(asioView_ + first + static_cast<size_t>(index) * CHANNEL_RING_BYTES);
}

void EngineTest::SetAsioRing(ULONG direction, ULONG channel, const ChannelRing* ring) {
  ControlRequest set{};
  set.bufferKey = kAsioKey;
  set.direction = direction;
  set.channel = channel;
  set.channelAddress = reinterpret_cast<uintptr_t>(ring);
  EXPECT_EQ(Command(REQ_CLASS_ASIO, ASIO_SET_CHANNEL_BUFFER, set), STATUS_SUCCESS);
}

void EngineTest::StartAsio(uint32_t maskOut, uint32_t maskIn) {
  ControlRequest start{};
  start.maskOut = maskOut;
  start.maskIn = maskIn;
  start.enable = 1;
  EXPECT_EQ(Command(REQ_CLASS_ASIO, ASIO_START_CHANNELS, start), STATUS_SUCCESS);
}

void EngineTest::ReleaseAsioBuffer() {
  ControlRequest release{};
  release.bufferKey = kAsioKey;
  // The request's bufferBytes stays 0, which makes this same command a release.
  EXPECT_EQ(Command(REQ_CLASS_ASIO, ASIO_ALLOC_BUFFER, release), STATUS_SUCCESS);
  asioView_ = nullptr;
  asioBytes_ = 0;
  asioRingCount_ = 0;
}

void EngineTest::GuardAsioRings() {
  const SharedBufferRecord* record = QenSharedBuffer();
  ASSERT_NE(record, nullptr);
  const auto* kernel = static_cast<const uint8_t*>(record->kernelAddress);
  StreamEngine* engine = Engine();
  KIRQL irql;
  // Playback lock first, then capture, so neither path reads asioRings while it is being
  // rewritten.
  KeAcquireSpinLock(&engine->playbackLock, &irql);
  KeAcquireSpinLockAtDpcLevel(&engine->captureLock);
  for (auto& direction : engine->asioRings) {
    for (PVOID& entry : direction) {
      if (entry != nullptr) {
        // Each entry keeps its offset into the shared buffer but is rebased from the kernel
        // address onto the client's view.
        entry = asioView_ + (static_cast<const uint8_t*>(entry) - kernel);
      }
    }
  }
  KeReleaseSpinLockFromDpcLevel(&engine->captureLock);
  KeReleaseSpinLock(&engine->playbackLock, irql);
}

void EngineTest::FillAsio(ChannelRing* ring, int32_t value) {
  const RingView view = RingViewOf(ring);
  RingRegions regions;
  // The full count is requested; granted may be smaller, and the regions split where the ring
  // wraps.
  const uint32_t granted = RingViewGrantWrite(view, view.count, &regions);
  auto* first = reinterpret_cast<int32_t*>(regions.first);
  auto* second = reinterpret_cast<int32_t*>(regions.second);
  for (uint32_t i = 0; i < regions.firstCount; ++i) {
    first[i] = value;
  }
  for (uint32_t i = 0; i < regions.secondCount; ++i) {
    second[i] = value;
  }
  RingViewAdvanceWrite(view, granted);
}

void EngineTest::DrainAsio(ChannelRing* ring, std::vector<int32_t>* samples) {
  const RingView view = RingViewOf(ring);
  const size_t had = samples->size();
  // The vector grows by the filled count first, then exactly that many samples are copied into the
  // new tail.
  samples->resize(had + RingViewFilled(view));
  RingViewCopyOut(view, samples->data() + had, static_cast<uint32_t>(samples->size() - had));
}

}  // namespace qentest
