#ifndef CORVANE_UTIL_TIMEUTILS_H
#define CORVANE_UTIL_TIMEUTILS_H

#include <cstdint>
#include <ctime>

#include "Util/AtomicFlag.h"

// Monotonic clock in microseconds; every time stamp of the program uses it.
int64_t GetTimeMicros();

// A clock reading in microseconds, the nanoseconds rounded to the nearest
// microsecond (halves up); 64-bit also where time_t and long are 32-bit.
int64_t TimespecToMicros(const timespec& ts);

// Sleeps usecs microseconds (nothing for 0 or less). With a stop flag a sleep
// of more than a second is cut into one-second slices and ends soon after the
// flag is set; the flag is tested before each slice.
void USleep(int64_t usecs, const CAtomicFlag* stop = nullptr);

#endif
