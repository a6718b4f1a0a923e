#ifndef CORVANE_TESTS_WAIT_H
#define CORVANE_TESTS_WAIT_H

#include <cstdint>
#include <functional>

#include "Util/TimeUtils.h"

// Calls done every pollusecs until it holds (true) or usecs have passed
// (false). Once it has held it is not called again, so done may act.
inline bool WaitUntil(const std::function<bool()>& done, int64_t usecs, int64_t pollusecs = 5000)
{
  int64_t end = GetTimeMicros() + usecs;
  for (;;)
  {
    if (done())
      return true;
    if (GetTimeMicros() >= end)
      return false;
    USleep(pollusecs);
  }
}

#endif
