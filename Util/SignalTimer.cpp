/*
 * Sleeps until the next tick of CTimer unless Signal sets m_signaled and wakes the wait; both
 * sides hold m_condition, so no signal slips in between check and sleep.
 */
#include "Util/SignalTimer.h"

#include "Util/TimeUtils.h"

CSignalTimer::CSignalTimer(const CAtomicFlag* stop) : CTimer(stop), m_signaled(false)
{
}

void CSignalTimer::Signal()
{
  CLock lock(m_condition);
  m_signaled = true;
  m_condition.Broadcast();
}

// Under m_condition: a pending signal restarts the tick base.
bool CSignalTimer::ConsumeSignal()
{
  if (!m_signaled)
    return false;
  Reset();
  m_signaled = false;
  return true;
}

void CSignalTimer::Wait()
{
  CLock   lock(m_condition);
  int64_t sleep;
  if (!NextSleep(sleep) || ConsumeSignal() || sleep <= 0)
    return;

  for (;;)
  {
    if (m_stop && *m_stop)
      return;
    // Slices of at most one second let a stop flag that was set without a signal be noticed.
    m_condition.Wait(sleep < 1000000 ? sleep : 1000000);
    if (ConsumeSignal())
      return;
    {
      CLock tick(m_lock);
      sleep = m_time - GetTimeMicros();
    }
    if (sleep <= 0)
      return;
  }
}
