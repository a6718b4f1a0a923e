#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Util/TimeUtils.h"
#include "Util/Timer.h"

namespace
{
// Lets a test read and place the tick.
class TestTimer : public CTimer
{
  public:
    int64_t Tick()
    {
      CLock lock(m_lock);
      return m_time;
    }
    void SetTick(int64_t tick)
    {
      CLock lock(m_lock);
      m_time = tick;
    }
};

const int64_t kInterval = 100000;
} // namespace

TEST(Timer, WaitSleepsUntilTheNextTick)
{
  TestTimer timer;
  timer.SetInterval(kInterval);
  int64_t tick = timer.Tick();
  USleep(50000);
  timer.Wait();
  EXPECT_GE(GetTimeMicros(), tick + kInterval);
  EXPECT_EQ(timer.Tick(), tick + kInterval);
}

// 350 ms behind with a 100 ms interval: the tick at 100 ms is dropped, the
// ones at 200 and 300 ms are caught up without sleeping, 400 ms is slept to.
TEST(Timer, FallingTwoIntervalsBehindDropsTicks)
{
  TestTimer timer;
  timer.SetInterval(kInterval);
  int64_t tick = timer.Tick();
  timer.SetTick(tick - 350000);
  tick -= 350000;

  int64_t start = GetTimeMicros();
  timer.Wait();
  EXPECT_EQ(timer.Tick(), tick + 200000);
  timer.Wait();
  EXPECT_EQ(timer.Tick(), tick + 300000);
  EXPECT_LT(GetTimeMicros() - start, 50000) << "caught-up ticks must not sleep";
  timer.Wait();
  EXPECT_EQ(timer.Tick(), tick + 400000);
  EXPECT_GE(GetTimeMicros(), tick + 400000);
}

TEST(Timer, TickFarAheadIsPulledBackToTwoIntervals)
{
  TestTimer timer;
  timer.SetInterval(kInterval);
  int64_t start = GetTimeMicros();
  timer.SetTick(start + 10000000);
  timer.Wait();
  int64_t end = GetTimeMicros();
  EXPECT_GE(end - start, 2 * kInterval - 1000);
  EXPECT_LT(end - start, 3000000);
  EXPECT_GE(timer.Tick(), start);
  EXPECT_LE(timer.Tick(), start + kInterval);
}

TEST(Timer, NoPositiveIntervalMeansNoWait)
{
  for (int64_t interval : {0LL, -1LL, -100000LL})
  {
    TestTimer timer;
    if (interval != -1)
      timer.SetInterval(interval);
    EXPECT_EQ(timer.GetInterval(), interval);
    int64_t start = GetTimeMicros();
    timer.Wait();
    EXPECT_LT(GetTimeMicros() - start, 100000) << interval;
  }
}

TEST(Timer, NewIntervalCountsFromTheCall)
{
  TestTimer timer;
  timer.SetInterval(10000000);
  int64_t before = GetTimeMicros();
  timer.SetInterval(30000);
  EXPECT_GE(timer.Tick(), before);
  int64_t start = GetTimeMicros();
  timer.Wait();
  EXPECT_LT(GetTimeMicros() - start, 2000000);
}

// The grab interval is changed from the control thread while the main
// thread waits; the waiter must see whole values (checked under TSan).
TEST(Timer, IntervalChangedFromAnotherThreadWhileWaiting)
{
  TestTimer timer;
  timer.SetInterval(2000);
  std::atomic<bool> done(false);
  std::thread       changer(
    [&]
    {
      for (int i = 0; !done; i++)
      {
        timer.SetInterval(i % 2 ? 1000 : 3000);
        USleep(500);
      }
    });
  for (int i = 0; i < 100; i++)
  {
    timer.Wait();
    int64_t interval = timer.GetInterval();
    ASSERT_TRUE(interval == 1000 || interval == 2000 || interval == 3000) << interval;
  }
  done = true;
  changer.join();
}
