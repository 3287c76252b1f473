// Ring arithmetic on the three layouts: wrap of the indices, region splits, refused counts,
// reset and clear.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "ring.h"

namespace {

// A ring of one layout together with its storage, so that the same cases run on all three.
struct LinkFixture {
  static constexpr const char* name = "LinkRing";
  LinkRing ring{};
  std::vector<uint8_t> storage;
  explicit LinkFixture(uint32_t count, uint32_t elementSize = 8) : storage(count * elementSize, 0xEE) {
    EXPECT_EQ(LinkRingInit(&ring, elementSize, count, storage.data(), elementSize / 4, 4, false), 0);
  }
  uint8_t* data() { return storage.data(); }
};

struct BlockFixture {
  static constexpr const char* name = "BlockRing";
  BlockRing ring{};
  std::vector<uint8_t> storage;
  explicit BlockFixture(uint32_t count, uint32_t elementSize = 8) : storage(count * elementSize, 0xEE) {
    EXPECT_EQ(BlockRingInit(&ring, elementSize, count, storage.data(), false), 0);
  }
  uint8_t* data() { return storage.data(); }
};

struct ChannelFixture {
  static constexpr const char* name = "ChannelRing";
  std::vector<uint64_t> memory;  // 8-byte aligned, like the shared buffer
  ChannelRing* ring;
  explicit ChannelFixture(uint32_t count, uint32_t = 4)
      : memory((CHANNEL_RING_HEADER_BYTES + count * 4 + 7) / 8), ring(reinterpret_cast<ChannelRing*>(memory.data())) {
    EXPECT_EQ(ChannelRingInit(ring, count), 0);
  }
  uint8_t* data() { return reinterpret_cast<uint8_t*>(ring) + CHANNEL_RING_HEADER_BYTES; }
};

LinkRing* RingOf(LinkFixture& f) { return &f.ring; }
BlockRing* RingOf(BlockFixture& f) { return &f.ring; }
ChannelRing* RingOf(ChannelFixture& f) { return f.ring; }

template <class F>
class RingLayout : public ::testing::Test {};
using Layouts = ::testing::Types<LinkFixture, BlockFixture, ChannelFixture>;
TYPED_TEST_SUITE(RingLayout, Layouts);

}  // namespace

TYPED_TEST(RingLayout, IndicesWrapAtTwiceTheCount) {
  TypeParam f(32768, 4);
  auto* ring = RingOf(f);
  std::vector<uint32_t> chunk(1000);
  uint32_t next = 0;
  uint32_t expect = 0;
  for (int i = 0; i < 40; ++i) {  // 40000 writes and reads, in chunks
    std::iota(chunk.begin(), chunk.end(), next);
    next += 1000;
    ASSERT_EQ(RingWrite(ring, chunk.data(), 1000), 1000u);
    std::vector<uint32_t> out(1000);
    ASSERT_EQ(RingRead(ring, out.data(), 1000), 1000u);
    for (uint32_t v : out) {
      ASSERT_EQ(v, expect++);
    }
  }
  EXPECT_EQ(ring->writeIndex, 40000u);
  EXPECT_EQ(ring->readIndex, 40000u);
  EXPECT_EQ(RingFilled(ring), 0u);

  std::vector<uint32_t> full(32768, 7);
  EXPECT_EQ(RingWrite(ring, full.data(), 32768), 32768u);
  EXPECT_EQ(RingFilled(ring), 32768u);
  EXPECT_EQ(RingFree(ring), 0u);
  EXPECT_EQ(ring->writeIndex, (40000u + 32768u) & 65535u);
  EXPECT_EQ(RingWrite(ring, full.data(), 1), 0u) << "a full ring takes nothing";
}

TYPED_TEST(RingLayout, GrantSplitsAtTheEndOfTheData) {
  TypeParam f(32768, 4);
  auto* ring = RingOf(f);
  ring->writeIndex = 32768 + 32700;  // slot 32700, in the upper half of the index range
  ring->readIndex = 32768 + 32700;
  RingRegions regions;
  ASSERT_EQ(RingGetWriteRegions(ring, 100, &regions), 100u);
  EXPECT_EQ(regions.first, f.data() + 32700 * 4);
  EXPECT_EQ(regions.firstCount, 68u);
  EXPECT_EQ(regions.second, f.data());
  EXPECT_EQ(regions.secondCount, 32u);

  RingAdvanceWrite(ring, 100);
  EXPECT_EQ(ring->writeIndex, (32768u + 32700u + 100u) & 65535u);
  ASSERT_EQ(RingGetReadRegions(ring, 1000, &regions), 100u) << "a read grant stops at the fill";
  EXPECT_EQ(regions.firstCount, 68u);
  EXPECT_EQ(regions.secondCount, 32u);

  ASSERT_EQ(RingGetReadRegions(ring, 60, &regions), 60u);
  EXPECT_EQ(regions.firstCount, 60u);
  EXPECT_EQ(regions.second, nullptr);
  EXPECT_EQ(regions.secondCount, 0u);
}

TYPED_TEST(RingLayout, CopyAcrossTheWrapKeepsOrder) {
  TypeParam f(16, 4);
  auto* ring = RingOf(f);
  std::vector<uint32_t> first(12);
  std::iota(first.begin(), first.end(), 1u);
  ASSERT_EQ(RingWrite(ring, first.data(), 12), 12u);
  std::vector<uint32_t> sink(12);
  ASSERT_EQ(RingRead(ring, sink.data(), 10), 10u);

  std::vector<uint32_t> second(20);
  std::iota(second.begin(), second.end(), 100u);
  EXPECT_EQ(RingWrite(ring, second.data(), 20), 14u) << "only the free space is taken";
  std::vector<uint32_t> out(16);
  ASSERT_EQ(RingRead(ring, out.data(), 16), 16u);
  const std::vector<uint32_t> expected = {11, 12, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113};
  EXPECT_EQ(out, expected);
}

TYPED_TEST(RingLayout, ResetEmptiesWithoutClearing) {
  TypeParam f(8, 4);
  auto* ring = RingOf(f);
  const uint32_t samples[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(RingWrite(ring, samples, 5), 5u);
  RingReset(ring);
  EXPECT_EQ(ring->writeIndex, 0u);
  EXPECT_EQ(ring->readIndex, 0u);
  EXPECT_EQ(RingFilled(ring), 0u);
  EXPECT_EQ(std::memcmp(f.data(), samples, sizeof(samples)), 0) << "the data stays";

  RingClear(ring);
  const std::vector<uint8_t> zeros(8 * 4, 0);
  EXPECT_EQ(std::memcmp(f.data(), zeros.data(), zeros.size()), 0);
}

TYPED_TEST(RingLayout, CorruptIndexNeverGrantsPastTheData) {
  // The far side of a shared ring may write anything into its index; a grant must still stay
  // within the N elements of the data area.
  TypeParam f(8, 4);
  auto* ring = RingOf(f);
  ring->readIndex = 3;
  ring->writeIndex = 14;  // 11 "filled" in an 8-element ring
  RingRegions regions;
  EXPECT_EQ(RingGetReadRegions(ring, 100, &regions), 8u);
  EXPECT_EQ(regions.firstCount + regions.secondCount, 8u);
  EXPECT_EQ(RingGetWriteRegions(ring, 100, &regions), 0u);
}

TEST(RingInit, CountThatIsNotAPowerOfTwoWritesNothing) {
  for (uint32_t count : {3000u, 0u, 3u, 32767u}) {
    std::vector<uint8_t> storage(64, 0x5A);
    LinkRing link;
    std::memset(&link, 0xCD, sizeof(link));
    const LinkRing linkBefore = link;
    EXPECT_EQ(LinkRingInit(&link, 8, count, storage.data(), 2, 4, true), -1) << count;
    EXPECT_EQ(std::memcmp(&link, &linkBefore, sizeof(link)), 0) << count;

    BlockRing block;
    std::memset(&block, 0xCD, sizeof(block));
    const BlockRing blockBefore = block;
    EXPECT_EQ(BlockRingInit(&block, 24 * 32, count, storage.data(), true), -1) << count;
    EXPECT_EQ(std::memcmp(&block, &blockBefore, sizeof(block)), 0) << count;

    std::vector<uint8_t> slice(CHANNEL_RING_BYTES, 0xCD);
    const std::vector<uint8_t> sliceBefore = slice;
    EXPECT_EQ(ChannelRingInit(reinterpret_cast<ChannelRing*>(slice.data()), count), -1) << count;
    EXPECT_EQ(slice, sliceBefore) << count;

    EXPECT_EQ(storage, std::vector<uint8_t>(64, 0x5A)) << "storage untouched for " << count;
  }
}

TEST(RingInit, LinkRingDescriptor) {
  std::vector<uint8_t> storage(32768 * 8, 0x77);
  LinkRing ring;
  std::memset(&ring, 0xCD, sizeof(ring));
  ASSERT_EQ(LinkRingInit(&ring, 8, 32768, storage.data(), 2, 2, true), 0);
  const uint64_t data = reinterpret_cast<uintptr_t>(storage.data());
  EXPECT_EQ(ring.elementCount, 32768u);
  EXPECT_EQ(ring.bigMask, 65535u);
  EXPECT_EQ(ring.smallMask, 32767u);
  EXPECT_EQ(ring.elementSize, 8u);
  EXPECT_EQ(ring.data, data);
  EXPECT_EQ(ring.dataEnd, data + 32768 * 8);
  EXPECT_EQ(ring.channels, 2u);
  EXPECT_EQ(ring.bytesPerSample, 2u);
  EXPECT_EQ(ring.resetFlag, 1u);
  EXPECT_EQ(ring.writeIndex | ring.readIndex | ring.pendingRead | ring.pendingWrite | ring.reserved2C | ring.reserved44,
            0u);
  EXPECT_EQ(ring.reserved48, 0u);
  EXPECT_EQ(storage, std::vector<uint8_t>(storage.size(), 0)) << "clear flag zeroes the storage";
}

TEST(RingInit, ChannelRingHeader) {
  std::vector<uint64_t> memory(CHANNEL_RING_BYTES / 8 + 1, ~0ull);
  auto* ring = reinterpret_cast<ChannelRing*>(memory.data());
  ASSERT_EQ(ChannelRingInit(ring, CHANNEL_RING_SAMPLES), 0);
  const uint32_t expected[8] = {8192, 0, 0, 16383, 8191, 4, 40, 0};
  EXPECT_EQ(std::memcmp(ring, expected, sizeof(expected)), 0);
  EXPECT_EQ(ring->clientData, reinterpret_cast<uintptr_t>(ring) + 40);
  const auto* data = reinterpret_cast<const uint8_t*>(ring) + 40;
  for (uint32_t i = 0; i < CHANNEL_RING_SAMPLES * 4; ++i) {
    ASSERT_EQ(data[i], 0) << "data byte " << i;
  }
}

TEST(RingInit, ChannelRingUsesItsDataOffsetNotTheClientAddress) {
  // The USB driver sees the ring at a different address than the client that laid it out.
  std::vector<uint64_t> memory(CHANNEL_RING_BYTES / 8 + 1);
  auto* ring = reinterpret_cast<ChannelRing*>(memory.data());
  ASSERT_EQ(ChannelRingInit(ring, CHANNEL_RING_SAMPLES), 0);
  ring->clientData = 0x10000;  // the client's view; must never be followed
  const int32_t samples[3] = {-1, 2, -3};
  ASSERT_EQ(RingWrite(ring, samples, 3), 3u);
  EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(ring) + 40, samples, sizeof(samples)), 0);
}
