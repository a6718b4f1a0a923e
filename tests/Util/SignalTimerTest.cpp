/*
 * Measures how long Wait of CSignalTimer blocks and what ends it: the interval, a signal sent
 * before or during the wait, or the stop flag. The time bounds leave slack on both sides for
 * scheduling.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Util/SignalTimer.h"
#include "Util/TimeUtils.h"

namespace
{
// Makes the protected time of the last tick readable, taking the timer's lock because another
// thread may be signalling.
class TestSignalTimer : public CSignalTimer
{
  public:
    explicit TestSignalTimer(const CAtomicFlag* stop = nullptr) : CSignalTimer(stop) {}
    int64_t Tick()
    {
      CLock lock(m_lock);
      return m_time;
    }
};

// Ten seconds, far above the 3 second bounds, so a wait ended by its interval cannot pass as one
// ended early.
const int64_t kLong = 10000000;
} // namespace

TEST(SignalTimer, SignalEndsALongWaitAndRestartsTheTick)
{
  TestSignalTimer timer;
  timer.SetInterval(kLong);
  int64_t     signalled = 0;
  std::thread other(
    [&]
    {
      USleep(100000);
      signalled = GetTimeMicros();
      timer.Signal();
    });
  int64_t start = GetTimeMicros();
  timer.Wait();
  int64_t end = GetTimeMicros();
  other.join();
  EXPECT_GE(end - start, 90000);
  EXPECT_LT(end - start, 3000000);
  // The next tick lies one full interval after the signal.
  EXPECT_GE(timer.Tick(), signalled);
  EXPECT_LE(timer.Tick(), end);
}

TEST(SignalTimer, SignalsBeforeAWaitCountAsOne)
{
  TestSignalTimer timer;
  timer.SetInterval(200000);
  timer.Signal();
  timer.Signal();

  int64_t start = GetTimeMicros();
  timer.Wait();
  EXPECT_LT(GetTimeMicros() - start, 100000) << "a pending signal must end the wait at once";
  EXPECT_GE(timer.Tick(), start);

  start = GetTimeMicros();
  timer.Wait();
  EXPECT_GE(GetTimeMicros() - start, 150000) << "the second signal must not have been kept";
}

TEST(SignalTimer, NoPositiveIntervalMeansNoWait)
{
  for (int64_t interval : {0LL, -1LL, -5LL})
  {
    CSignalTimer timer;
    // For -1 SetInterval is not called, which covers a timer left at its default.
    if (interval != -1)
      timer.SetInterval(interval);
    int64_t start = GetTimeMicros();
    timer.Wait();
    EXPECT_LT(GetTimeMicros() - start, 100000) << interval;
  }
}

TEST(SignalTimer, WaitsForTheIntervalWithoutSignal)
{
  TestSignalTimer timer;
  timer.SetInterval(50000);
  int64_t tick = timer.Tick();
  timer.Wait();
  EXPECT_GE(GetTimeMicros(), tick + 50000);
  // Without a signal the tick moves by exactly one interval and not to the moment of waking, so
  // late wake-ups do not add up.
  EXPECT_EQ(timer.Tick(), tick + 50000);
}

TEST(SignalTimerSlow, StopFlagEndsALongWaitWithinAboutASecond)
{
  CAtomicFlag  stop;
  CSignalTimer timer(&stop);
  timer.SetInterval(kLong);
  std::thread setter(
    [&]
    {
      USleep(200000);
      stop = true;
    });
  int64_t start = GetTimeMicros();
  timer.Wait();
  int64_t waited = GetTimeMicros() - start;
  setter.join();
  EXPECT_GE(waited, 190000);
  EXPECT_LT(waited, 3000000);
}

TEST(SignalTimerSlow, SliceOfOneSecondDoesNotCutTheIntervalShort)
{
  TestSignalTimer timer;
  // One and a half seconds need a second slice; returning after the first would be half a second
  // early.
  timer.SetInterval(1500000);
  int64_t tick = timer.Tick();
  timer.Wait();
  EXPECT_GE(GetTimeMicros(), tick + 1500000);
}
