/*
 * Checks rounding of a timespec to microseconds, a clock that does not step back, and sleeps with
 * and without a stop flag. The sleeps are timed with the same clock the second test checks. Lower
 * bounds sit just under the requested time and upper bounds far above it, so a busy machine does
 * not fail them.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Util/TimeUtils.h"

TEST(TimeUtils, ReadingRoundsNanosecondsToTheNearestMicrosecond)
{
  struct Case
  {
      time_t  sec;
      long    nsec;
      int64_t want;
  };
  // Half a microsecond rounds up and may carry into the seconds: 1 s and 999999500 ns gives
  // 2000000, while one nanosecond less gives 1999999.
  const Case cases[] = {
    {1, 999999500, 2000000},
    {1, 999999499, 1999999},
    {0, 0, 0},
    {0, 499, 0},
    {0, 500, 1},
    // past 2^31 microseconds: must not wrap where long and time_t are 32-bit
    {2148, 0, 2148000000LL},
    {2000000000, 1000, 2000000000000001LL},
  };
  for (const Case& c : cases)
  {
    timespec ts;
    ts.tv_sec  = c.sec;
    ts.tv_nsec = c.nsec;
    EXPECT_EQ(TimespecToMicros(ts), c.want) << c.sec << " s " << c.nsec << " ns";
  }
}

TEST(TimeUtils, ClockNeverGoesBack)
{
  int64_t last = GetTimeMicros();
  for (int i = 0; i < 10000; i++)
  {
    int64_t now = GetTimeMicros();
    ASSERT_GE(now, last);
    last = now;
  }
}

TEST(TimeUtils, SleepOfZeroOrLessReturnsAtOnce)
{
  CAtomicFlag stop;
  for (int64_t usecs : {0LL, -1LL, -5000000LL})
  {
    int64_t start = GetTimeMicros();
    USleep(usecs);
    USleep(usecs, &stop);
    EXPECT_LT(GetTimeMicros() - start, 500000) << usecs;
  }
}

TEST(TimeUtils, ShortSleepLastsItsTime)
{
  int64_t start = GetTimeMicros();
  USleep(50000);
  int64_t slept = GetTimeMicros() - start;
  EXPECT_GE(slept, 49000);
  EXPECT_LT(slept, 2000000);
}

// A set flag is looked at only before the slices of a sleep longer than a
// second; one second or less is slept in one piece whatever the flag says.
TEST(TimeUtilsSlow, StopFlagCutsOnlySleepsLongerThanASecond)
{
  CAtomicFlag stop(true);

  int64_t start = GetTimeMicros();
  USleep(1000000, &stop);
  EXPECT_GE(GetTimeMicros() - start, 999000);

  start = GetTimeMicros();
  USleep(1000001, &stop);
  EXPECT_LT(GetTimeMicros() - start, 500000);
}

TEST(TimeUtilsSlow, StopFlagEndsALongSleepWithinAboutASecond)
{
  CAtomicFlag stop;
  std::thread setter(
    [&]
    {
      USleep(200000);
      stop = true;
    });
  // This reading may come after the setter's 200 ms have begun, so the lower bound below is 190
  // ms.
  int64_t start = GetTimeMicros();
  USleep(10000000, &stop);
  int64_t slept = GetTimeMicros() - start;
  setter.join();
  EXPECT_GE(slept, 190000);
  EXPECT_LT(slept, 3000000);
}

TEST(TimeUtilsSlow, SlicedSleepEndsAtItsEnd)
{
  // The flag stays clear, so the sleep has to go on past its first slice to the full 1.5 s.
  CAtomicFlag stop;
  int64_t     start = GetTimeMicros();
  USleep(1500000, &stop);
  int64_t slept = GetTimeMicros() - start;
  EXPECT_GE(slept, 1499000);
  EXPECT_LT(slept, 4000000);
}
