/*
 * Reads the monotonic clock in microseconds and sleeps. A sliced sleep is measured against an end
 * time fixed at its start, so slices that overrun or are interrupted do not shift the end.
 */
#include "Util/TimeUtils.h"

int64_t TimespecToMicros(const timespec& ts)
{
  // 1 s and 1500 ns give 1000000 + (1500 + 500) / 1000 = 1000002.
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + (static_cast<int64_t>(ts.tv_nsec) + 500) / 1000;
}

int64_t GetTimeMicros()
{
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return TimespecToMicros(now);
}

static void SleepOnce(int64_t usecs)
{
  timespec ts;
  ts.tv_sec  = static_cast<time_t>(usecs / 1000000);
  ts.tv_nsec = static_cast<long>((usecs % 1000000) * 1000);
  nanosleep(&ts, nullptr); // an interrupted sleep is not resumed
}

void USleep(int64_t usecs, const CAtomicFlag* stop)
{
  if (usecs <= 0)
    return;

  if (!stop || usecs <= 1000000)
  {
    SleepOnce(usecs);
    return;
  }

  int64_t end       = GetTimeMicros() + usecs;
  int64_t remaining = usecs;
  for (;;)
  {
    if (*stop)
      return;
    SleepOnce(remaining >= 1000000 ? 1000000 : remaining);
    int64_t now = GetTimeMicros();
    if (now >= end)
      return;
    remaining = end - now;
  }
}
