// Remove locks: release-and-wait drains the holders, and later acquisitions are refused.
#include <atomic>
#include <thread>

#include "kernel_fixture.h"

namespace {

using RemoveLockTest = KernelTest;
using namespace std::chrono_literals;

TEST_F(RemoveLockTest, ReleaseAndWaitBlocksUntilEveryHolderReleases) {
  IO_REMOVE_LOCK lock;
  IoInitializeRemoveLock(&lock, RUVO_POOL_TAG('Q', 'e', 'n', '3'), 0, 0);
  int holderA = 0;
  int holderB = 0;
  int remover = 0;
  ASSERT_EQ(IoAcquireRemoveLock(&lock, &holderA), STATUS_SUCCESS);
  ASSERT_EQ(IoAcquireRemoveLock(&lock, &holderB), STATUS_SUCCESS);
  std::atomic<bool> returned{false};
  std::thread removal([&] {
    ASSERT_EQ(IoAcquireRemoveLock(&lock, &remover), STATUS_SUCCESS);
    IoReleaseRemoveLockAndWait(&lock, &remover);
    returned = true;
  });
  while (!__atomic_load_n(&lock.Common.Removed, __ATOMIC_SEQ_CST))
    std::this_thread::yield();
  int late = 0;
  EXPECT_EQ(IoAcquireRemoveLock(&lock, &late), STATUS_DELETE_PENDING);
  IoReleaseRemoveLock(&lock, &holderA);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load());  // one holder left
  IoReleaseRemoveLock(&lock, &holderB);
  removal.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(IoAcquireRemoveLock(&lock, &late), STATUS_DELETE_PENDING);
}

TEST_F(RemoveLockTest, ReleaseAndWaitWithoutOtherHoldersReturnsAtOnce) {
  IO_REMOVE_LOCK lock;
  IoInitializeRemoveLock(&lock, 0, 0, 0);
  int tag = 0;
  ASSERT_EQ(IoAcquireRemoveLock(&lock, &tag), STATUS_SUCCESS);
  IoReleaseRemoveLockAndWait(&lock, &tag);
  EXPECT_EQ(lock.Common.IoCount, 0);
}

}  // namespace
