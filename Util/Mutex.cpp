/*
 * Wraps a recursive pthread mutex and counts its holds in m_refcount, which goes up after each
 * acquisition and down before each release. A failed assertion prints its place and aborts.
 */
#include "Util/Mutex.h"

#include <cstdio>
#include <cstdlib>

void CorvaneAssertFail(const char* text, const char* file, const char* function)
{
  fprintf(stderr, "%s: %s: Assertion `%s' failed.\n", file, function, text);
  fflush(stderr);
  abort();
}

CMutex::CMutex() : m_refcount(0)
{
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&m_mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

CMutex::~CMutex()
{
  pthread_mutex_destroy(&m_mutex);
}

bool CMutex::Lock()
{
  pthread_mutex_lock(&m_mutex);
  m_refcount++;
  CORVANE_ASSERT(m_refcount > 0, "Util/Mutex");
  return true;
}

void CMutex::Unlock()
{
  // Must precede the pthread unlock: afterwards another thread may own the mutex and change the
  // count.
  m_refcount--;
  CORVANE_ASSERT(m_refcount >= 0, "Util/Mutex");
  pthread_mutex_unlock(&m_mutex);
}

bool CMutex::TryLock()
{
  if (pthread_mutex_trylock(&m_mutex) != 0)
    return false;
  m_refcount++;
  CORVANE_ASSERT(m_refcount > 0, "Util/Mutex");
  return true;
}
