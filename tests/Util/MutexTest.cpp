/*
 * Exercises CMutex as a counting recursive lock and CLock as its scoped guard. A second thread
 * shows when the lock is really free, and a child process takes the abort that one Unlock too many
 * causes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Util/Mutex.h"
#include "Util/TimeUtils.h"
#include "support/Child.h"

TEST(Mutex, OtherThreadProceedsOnlyAfterTheLastOfThreeUnlocks)
{
  CMutex mutex;
  mutex.Lock();
  mutex.Lock();
  mutex.Lock();
  EXPECT_EQ(mutex.RefCount(), 3);

  std::atomic<bool> got(false);
  std::thread       other(
    [&]
    {
      mutex.Lock();
      got = true;
      mutex.Unlock();
    });

  mutex.Unlock();
  mutex.Unlock();
  // Gives the other thread time to get in if two unlocks were already enough.
  USleep(50000);
  EXPECT_FALSE(got) << "the mutex was released before the third Unlock";
  mutex.Unlock();
  other.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(mutex.RefCount(), 0);
}

TEST(Mutex, TryLockFailsWhileAnotherThreadHoldsIt)
{
  CMutex mutex;
  mutex.Lock();
  bool took = true;
  // Joined at once, so took is read only after the thread has written it.
  std::thread([&] { took = mutex.TryLock(); }).join();
  EXPECT_FALSE(took);
  mutex.Unlock();

  std::thread(
    [&]
    {
      took = mutex.TryLock();
      if (took)
        mutex.Unlock();
    })
    .join();
  EXPECT_TRUE(took);
}

TEST(Mutex, LockReleasedEarlyIsNotReleasedAgainAtTheEndOfTheBlock)
{
  CMutex mutex;
  mutex.Lock();
  {
    CLock lock(mutex);
    EXPECT_EQ(mutex.RefCount(), 2);
    lock.Leave();
    EXPECT_EQ(mutex.RefCount(), 1);
    // The second Leave does nothing, and neither does the destructor: the count stays at 1, the
    // test's own Lock.
    lock.Leave();
  }
  EXPECT_EQ(mutex.RefCount(), 1);
  mutex.Unlock();
}

TEST(Mutex, UnlockWithoutLockAbortsWithTheInvariant)
{
  ChildResult result = RunInChild(
    []
    {
      CMutex mutex;
      mutex.Unlock();
      return 0;
    });
  EXPECT_FALSE(result.exited);
  EXPECT_NE(result.err.find("m_refcount >= 0"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("Util/Mutex"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("CMutex::Unlock"), std::string::npos) << result.err;
}
