// A producer and a consumer on two threads move millions of samples through one ring in uneven
// chunks, using both the copy operations and the region grants. Every sample must arrive once
// and in order. Run under ThreadSanitizer with ./ruvo test --sanitize thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "ring.h"

namespace {

constexpr uint32_t kTotalElements = 3'000'000;

// Deterministic uneven chunk sizes from a small linear congruential sequence.
class ChunkSizes {
 public:
  ChunkSizes(uint32_t seed, uint32_t largest) : state_(seed), largest_(largest) {}
  uint32_t Next() {
    state_ = state_ * 1664525u + 1013904223u;
    return 1 + (state_ >> 8) % largest_;
  }

 private:
  uint32_t state_;
  uint32_t largest_;
};

// An element is `words` 32-bit words: the sequence number, then its bitwise complements, so a
// torn element shows up as well as a lost or repeated one.
void FillElements(uint32_t* out, uint32_t first, uint32_t count, uint32_t words) {
  for (uint32_t i = 0; i < count; ++i) {
    for (uint32_t w = 0; w < words; ++w) {
      out[i * words + w] = w == 0 ? first + i : ~(first + i) + w;
    }
  }
}

bool CheckElements(const uint32_t* in, uint32_t first, uint32_t count, uint32_t words) {
  for (uint32_t i = 0; i < count; ++i) {
    for (uint32_t w = 0; w < words; ++w) {
      if (in[i * words + w] != (w == 0 ? first + i : ~(first + i) + w)) {
        return false;
      }
    }
  }
  return true;
}

// Odd chunks go through RingWrite/RingRead, even ones through the region grants, so both
// publishing paths are exercised against each other.
template <class Ring>
void Produce(Ring* ring, uint32_t words, const std::atomic<bool>& consumerDone) {
  ChunkSizes sizes(12345, 1500);
  std::vector<uint32_t> chunk(1500 * words);
  uint32_t sent = 0;
  for (uint32_t turn = 0; sent < kTotalElements && !consumerDone.load(); ++turn) {
    uint32_t wanted = std::min(sizes.Next(), kTotalElements - sent);
    uint32_t moved;
    if (turn % 2 != 0) {
      FillElements(chunk.data(), sent, wanted, words);
      moved = RingWrite(ring, chunk.data(), wanted);
    } else {
      RingRegions regions;
      moved = RingGetWriteRegions(ring, wanted, &regions);
      FillElements(reinterpret_cast<uint32_t*>(regions.first), sent, regions.firstCount, words);
      if (regions.secondCount != 0) {
        FillElements(reinterpret_cast<uint32_t*>(regions.second), sent + regions.firstCount, regions.secondCount,
                     words);
      }
      RingAdvanceWrite(ring, moved);
    }
    sent += moved;
    if (moved == 0) {
      std::this_thread::yield();
    }
  }
}

template <class Ring>
uint32_t Consume(Ring* ring, uint32_t words) {
  ChunkSizes sizes(777, 2100);
  std::vector<uint32_t> chunk(2100 * words);
  uint32_t received = 0;
  for (uint32_t turn = 0; received < kTotalElements; ++turn) {
    const uint32_t wanted = sizes.Next();
    uint32_t moved;
    if (turn % 3 == 0) {
      moved = RingRead(ring, chunk.data(), wanted);
      if (!CheckElements(chunk.data(), received, moved, words)) {
        return received;
      }
    } else {
      RingRegions regions;
      moved = RingGetReadRegions(ring, wanted, &regions);
      if (!CheckElements(reinterpret_cast<const uint32_t*>(regions.first), received, regions.firstCount, words) ||
          !CheckElements(reinterpret_cast<const uint32_t*>(regions.second), received + regions.firstCount,
                         regions.secondCount, words)) {
        return received;
      }
      RingAdvanceRead(ring, moved);
    }
    received += moved;
    if (moved == 0) {
      std::this_thread::yield();
    }
  }
  return received;
}

template <class Ring>
void RunPair(Ring* ring, uint32_t words) {
  uint32_t received = 0;
  std::atomic<bool> consumerDone{false};  // a failing consumer must not leave the producer stuck
  std::thread consumer([&] {
    received = Consume(ring, words);
    consumerDone = true;
  });
  std::thread producer([&] { Produce(ring, words, consumerDone); });
  producer.join();
  consumer.join();
  EXPECT_EQ(received, kTotalElements) << "first wrong or missing element: " << received;
  EXPECT_EQ(RingFilled(ring), 0u);
}

}  // namespace

TEST(RingConcurrency, LinkRingStereoFramesArriveOnceAndInOrder) {
  std::vector<uint8_t> storage(LINK_RING_ELEMENTS * 8);
  LinkRing ring;
  ASSERT_EQ(LinkRingInit(&ring, 8, LINK_RING_ELEMENTS, storage.data(), 2, 4, true), 0);
  RunPair(&ring, 2);
}

TEST(RingConcurrency, ChannelRingSamplesArriveOnceAndInOrder) {
  std::vector<uint64_t> memory(CHANNEL_RING_BYTES / 8 + 1);
  auto* ring = reinterpret_cast<ChannelRing*>(memory.data());
  ASSERT_EQ(ChannelRingInit(ring, CHANNEL_RING_SAMPLES), 0);
  RunPair(ring, 1);
}
