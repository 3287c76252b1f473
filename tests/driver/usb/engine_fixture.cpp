#include "engine_fixture.h"

#include "ntemu/registry.h"
#include "ruvokelm.h"

namespace qentest {

TestLinkRing::TestLinkRing(uint32_t frames, uint32_t channels) : storage_(static_cast<size_t>(frames) * channels) {
  LinkRingInit(&ring_, channels * sizeof(int32_t), frames, storage_.data(), channels, sizeof(int32_t), true);
}

uint32_t TestLinkRing::Filled() { return RingViewFilled(RingViewOf(&ring_)); }

void RampCheck::See(int32_t a, int32_t b) {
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
    if (firstFault_ < 0) {
      firstFault_ = static_cast<int64_t>(checked_);
      faultExpected_ = static_cast<int64_t>(n_);
      faultSeen_ = static_cast<int64_t>(((static_cast<uint32_t>(a) >> 8) - static_cast<uint32_t>(firstA_)) & 0xFFFFFFu);
    }
    ++faults_;
  }
  ++n_;
  ++checked_;
}

void EngineTest::StartAt(ULONG rate, ULONG blockFrames) {
  InstallDriverKey();
  MixerSettings stored{};
  MixerSettingsSetDefaults(&stored);
  stored.rate = rate;
  stored.bufferFrames = blockFrames;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&stored);
  ntemu::Registry().SetValue(DriverKeyPath(), "MixerRUVOKELM213", REG_BINARY,
                             std::vector<uint8_t>(bytes, bytes + sizeof(stored)));
  ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
  StartDevice();
}

void EngineTest::SetChannel(ULONG kind, ULONG direction, ULONG channel, bool on) {
  QenLockEngine(Context());
  setChannelEnabled(Engine(), kind, direction, channel, on ? TRUE : FALSE);
  QenUnlockEngine(Context());
}

void EngineTest::AttachWave(ULONG direction, ULONG endpoint, TestLinkRing* ring) {
  for (ULONG i = 0; i < 2; ++i) {
    Engine()->linkRings[RUVO_KIND_WAVERT][direction][2 * endpoint + i] = ring != nullptr ? ring->get() : nullptr;
  }
  for (ULONG i = 0; i < 2; ++i) {
    SetChannel(RUVO_KIND_WAVERT, direction, 2 * endpoint + i, ring != nullptr);
  }
}

uint64_t EngineTest::DriverAllocations() {
  uint64_t total = 0;
  for (ULONG tag : {QEN_TAG_ENGINE, QEN_TAG_SHARED, QEN_TAG_PNP, QEN_TAG_SETTINGS, QEN_TAG_URB, QEN_TAG_ID,
                    QEN_TAG_FEEDBACK, QEN_TAG_BUFFER, QEN_TAG_CONTEXT, RUVO_POOL_TAG('I', 'r', 'p', ' '),
                    RUVO_POOL_TAG('M', 'd', 'l', ' '), RUVO_POOL_TAG('I', 'o', 'C', 'x')}) {
    total += ntemu::PoolAllocationCount(tag);
  }
  return total;
}

}  // namespace qentest
