/*
 * Lets a thread that holds the mutex several times over wait on a condition: Wait unlocks down to
 * one hold, sleeps, then locks back up to the old count.
 */
#include "Util/Condition.h"

CCondition::CCondition()
{
  pthread_cond_init(&m_cond, nullptr);
}

CCondition::~CCondition()
{
  pthread_cond_destroy(&m_cond);
}

timespec CCondition::Deadline(const timespec& now, int64_t usecs)
{
  int64_t sec  = static_cast<int64_t>(now.tv_sec) + usecs / 1000000;
  // The nanoseconds may pass one second: 0.9 s plus 1300000 usecs gives 1 s and 1200000000 ns,
  // carried over to 2 s and 200000000 ns.
  int64_t nsec = static_cast<int64_t>(now.tv_nsec) + (usecs % 1000000) * 1000;
  if (nsec >= 1000000000)
  {
    sec += nsec / 1000000000;
    nsec %= 1000000000;
  }
  timespec deadline;
  deadline.tv_sec  = static_cast<time_t>(sec);
  deadline.tv_nsec = static_cast<long>(nsec);
  return deadline;
}

bool CCondition::Wait(int64_t usecs)
{
  int count = m_refcount;
  CORVANE_ASSERT(m_refcount > 0, "Util/Condition");

  while (m_refcount > 1)
    Unlock();

  bool woken;
  if (usecs < 0)
  {
    m_refcount = 0;
    pthread_cond_wait(&m_cond, &m_mutex);
    m_refcount = 1;
    woken      = true;
  }
  else
  {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    timespec deadline = Deadline(now, usecs);
    // The wait releases the mutex, so the count must read 0 for whichever thread locks it
    // meanwhile.
    m_refcount        = 0;
    woken             = pthread_cond_timedwait(&m_cond, &m_mutex, &deadline) == 0;
    m_refcount        = 1;
  }

  while (m_refcount < count)
    Lock();

  return woken;
}

void CCondition::Signal()
{
  pthread_cond_signal(&m_cond);
}

void CCondition::Broadcast()
{
  pthread_cond_broadcast(&m_cond);
}
