#ifndef CORVANE_UTIL_CONDITION_H
#define CORVANE_UTIL_CONDITION_H

#include <cstdint>
#include <ctime>

#include "Util/Mutex.h"

// A CMutex with a condition variable. Wait drops every hold the caller has,
// so a thread that holds it several times can wait without blocking the
// thread that signals. Waits are measured against the real-time clock.
class CCondition : public CMutex
{
  public:
    CCondition();
    ~CCondition();

    // usecs < 0 waits without limit. True when woken, false on time-out or
    // failure. The caller must hold the mutex; it holds it as often afterwards.
    bool Wait(int64_t usecs);
    void Signal();
    void Broadcast();

    // The absolute deadline usecs after now, nanoseconds carried into seconds.
    static timespec Deadline(const timespec& now, int64_t usecs);

  private:
    pthread_cond_t m_cond;
};

#endif
