// Cost of moving one period through the rings, as the drivers and the ASIO thread do it.
#include <benchmark/benchmark.h>

#include <vector>

#include "ring.h"

namespace {

void BM_LinkRingPeriod(benchmark::State& state) {
  const auto frames = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> storage(LINK_RING_ELEMENTS * 8);
  LinkRing ring;
  LinkRingInit(&ring, 8, LINK_RING_ELEMENTS, storage.data(), 2, 4, true);
  std::vector<uint32_t> period(frames * 2, 0x1234);
  for (auto _ : state) {
    RingWrite(&ring, period.data(), frames);
    benchmark::DoNotOptimize(RingRead(&ring, period.data(), frames));
  }
  state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_LinkRingPeriod)->Arg(32)->Arg(256)->Arg(2048);

void BM_ChannelRingPeriod(benchmark::State& state) {
  const auto samples = static_cast<uint32_t>(state.range(0));
  std::vector<uint64_t> memory(CHANNEL_RING_BYTES / 8 + 1);
  auto* ring = reinterpret_cast<ChannelRing*>(memory.data());
  ChannelRingInit(ring, CHANNEL_RING_SAMPLES);
  std::vector<int32_t> period(samples, 7);
  for (auto _ : state) {
    RingWrite(ring, period.data(), samples);
    benchmark::DoNotOptimize(RingRead(ring, period.data(), samples));
  }
  state.SetItemsProcessed(state.iterations() * samples);
}
BENCHMARK(BM_ChannelRingPeriod)->Arg(32)->Arg(256)->Arg(2048);

}  // namespace
