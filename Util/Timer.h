#ifndef CORVANE_UTIL_TIMER_H
#define CORVANE_UTIL_TIMER_H

#include <cstdint>

#include "Util/AtomicFlag.h"
#include "Util/Mutex.h"

// Paces a loop at a fixed interval. A caller that falls two intervals behind
// drops the missed ticks; a tick more than two intervals ahead (the interval
// shrank) is pulled back. Wait belongs to one thread; SetInterval and Reset
// may come from any thread and take effect at the next Wait.
class CTimer
{
  public:
    explicit CTimer(const CAtomicFlag* stop = nullptr);
    virtual ~CTimer()                = default;
    CTimer(const CTimer&)            = delete;
    CTimer& operator=(const CTimer&) = delete;

    void         SetInterval(int64_t usecs);
    void         Reset();
    int64_t      GetInterval();
    virtual void Wait();

  protected:
    // The tick arithmetic of one Wait: advances the tick and gives how long
    // to sleep; false when the interval is not positive.
    bool NextSleep(int64_t& sleep);

    // m_time and m_interval are 64-bit: on 32-bit targets they would tear,
    // so m_lock guards them.
    CMutex             m_lock;
    int64_t            m_time;     // the current tick (guarded by m_lock)
    int64_t            m_interval; // the period, -1 until set (guarded by m_lock)
    const CAtomicFlag* m_stop;     // the waiting thread's stop flag, may be null
};

#endif
