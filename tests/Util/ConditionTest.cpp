/*
 * Checks a condition variable that carries its own recursive mutex: the deadline arithmetic, waits
 * that time out, waits ended by a broadcast, and a wait by a caller that does not hold the mutex.
 * In the broadcast tests a helper thread sleeps, takes the mutex and signals, which works only if
 * the waiting thread gives the mutex up meanwhile. The wait without the mutex runs in a child
 * process, since it ends the process it happens in.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Util/Condition.h"
#include "Util/TimeUtils.h"
#include "support/Child.h"

TEST(Condition, DeadlineCarriesNanosecondsIntoSeconds)
{
  struct Case
  {
      time_t  sec;
      long    nsec;
      int64_t usecs;
      time_t  wantsec;
      long    wantnsec;
  };
  // In the first row 0.9 s and 2.5 s make 12 s and 1400000000 ns, which carries to 13 s and
  // 400000000 ns. The two rows with 999999 us lie on either side of the carry: exactly 1000000000
  // ns must become a full second and 0.
  const Case cases[] = {
    {10, 900000000, 2500000, 13, 400000000},
    {10, 0, 0, 10, 0},
    {10, 999999999, 1, 11, 999},
    {10, 500000000, 500000, 11, 0},
    {10, 1, 999999, 10, 999999001},
    {10, 1000, 999999, 11, 0},
    {0, 0, 3600000000LL, 3600, 0},
  };
  for (const Case& c : cases)
  {
    timespec now;
    now.tv_sec   = c.sec;
    now.tv_nsec  = c.nsec;
    timespec got = CCondition::Deadline(now, c.usecs);
    EXPECT_EQ(got.tv_sec, c.wantsec) << c.sec << "." << c.nsec << " + " << c.usecs;
    EXPECT_EQ(got.tv_nsec, c.wantnsec) << c.sec << "." << c.nsec << " + " << c.usecs;
  }
}

TEST(Condition, WaitOfZeroTimesOutAtOnce)
{
  CCondition cond;
  CLock      lock(cond);
  int64_t    start = GetTimeMicros();
  EXPECT_FALSE(cond.Wait(0));
  EXPECT_LT(GetTimeMicros() - start, 500000);
}

TEST(Condition, TimedWaitRunsOutItsTime)
{
  CCondition cond;
  CLock      lock(cond);
  int64_t    start = GetTimeMicros();
  EXPECT_FALSE(cond.Wait(100000));
  int64_t waited = GetTimeMicros() - start;
  EXPECT_GE(waited, 95000);
  EXPECT_LT(waited, 3000000);
  EXPECT_EQ(cond.RefCount(), 1);
}

// The waiter holds the mutex twice; the signaller must still get it during
// the wait, and the waiter must hold it twice again afterwards.
TEST(Condition, WaitDropsEveryHoldAndTakesThemBack)
{
  CCondition cond;
  bool       changed = false; // guarded by cond
  cond.Lock();
  cond.Lock();

  std::thread other(
    [&]
    {
      USleep(50000);
      CLock lock(cond);
      changed = true;
      cond.Broadcast();
    });

  int64_t start = GetTimeMicros();
  // A wait may end before the change, so the flag decides; the 5 s limit keeps a lost broadcast
  // from looping forever.
  while (!changed && GetTimeMicros() - start < 5000000)
    cond.Wait(1000000);
  EXPECT_TRUE(changed);
  EXPECT_EQ(cond.RefCount(), 2);
  cond.Unlock();
  cond.Unlock();
  other.join();
}

TEST(Condition, UnlimitedWaitReturnsOnlyAfterBroadcast)
{
  CCondition        cond;
  std::atomic<bool> sent(false);
  std::thread       other(
    [&]
    {
      USleep(100000);
      CLock lock(cond);
      sent = true;
      cond.Broadcast();
    });

  CLock   lock(cond);
  int64_t start = GetTimeMicros();
  while (!sent)
    EXPECT_TRUE(cond.Wait(-1));
  // The clock starts after the helper thread does, so the bound stays 10 ms below its 100 ms
  // sleep.
  EXPECT_GE(GetTimeMicros() - start, 90000);
  lock.Leave();
  other.join();
}

TEST(Condition, WaitWithoutHoldingTheMutexAborts)
{
  ChildResult result = RunInChild(
    []
    {
      CCondition cond;
      cond.Wait(0);
      return 0;
    });
  EXPECT_FALSE(result.exited);
  EXPECT_NE(result.err.find("m_refcount > 0"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("Util/Condition"), std::string::npos) << result.err;
}
