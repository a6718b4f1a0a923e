/*
 * Keeps a loop on a fixed tick: the lock covers only the tick arithmetic, and the sleep runs
 * without it.
 */
#include "Util/Timer.h"

#include "Util/TimeUtils.h"

CTimer::CTimer(const CAtomicFlag* stop) : m_time(0), m_interval(-1), m_stop(stop)
{
}

void CTimer::SetInterval(int64_t usecs)
{
  CLock lock(m_lock);
  m_interval = usecs;
  Reset();
}

void CTimer::Reset()
{
  CLock lock(m_lock);
  m_time = GetTimeMicros();
}

int64_t CTimer::GetInterval()
{
  CLock lock(m_lock);
  return m_interval;
}

bool CTimer::NextSleep(int64_t& sleep)
{
  CLock lock(m_lock);
  if (m_interval <= 0)
    return false;

  int64_t now = GetTimeMicros();
  // With an interval of 10 and a tick 35 behind, sleep goes from -25 to -15; USleep returns at
  // once for that.
  do
  {
    m_time += m_interval;
    sleep = m_time - now;
  } while (sleep <= -2 * m_interval);

  if (sleep > 2 * m_interval)
  {
    Reset();
    sleep = 2 * m_interval;
  }
  return true;
}

void CTimer::Wait()
{
  int64_t sleep;
  if (NextSleep(sleep))
    USleep(sleep, m_stop);
}
