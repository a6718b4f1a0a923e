#ifndef CORVANE_UTIL_MUTEX_H
#define CORVANE_UTIL_MUTEX_H

#include <pthread.h>

// Recursive mutex that counts how often its owner holds it, so that
// CCondition can drop every hold while it waits. Any thread may lock it.
class CMutex
{
  public:
    CMutex();
    ~CMutex();
    CMutex(const CMutex&)            = delete;
    CMutex& operator=(const CMutex&) = delete;

    bool Lock();
    void Unlock();
    bool TryLock();

    // Holds of the calling owner; meaningful only to the thread holding it.
    int RefCount() const { return m_refcount; }

  protected:
    pthread_mutex_t m_mutex;
    int             m_refcount; // changed only by the owner, under m_mutex
};

// Holds a CMutex for the lifetime of a block; Leave lets it go early.
class CLock
{
  public:
    explicit CLock(CMutex& mutex) : m_mutex(mutex), m_locked(false) { Acquire(); }
    ~CLock() { Leave(); }
    CLock(const CLock&)            = delete;
    CLock& operator=(const CLock&) = delete;

    void Leave()
    {
      if (m_locked)
      {
        m_mutex.Unlock();
        m_locked = false;
      }
    }

  private:
    void Acquire()
    {
      m_mutex.Lock();
      m_locked = true;
    }

    CMutex& m_mutex;
    bool    m_locked;
};

// Always-on invariant check; a failure names the source and the caller and aborts.
[[noreturn]] void CorvaneAssertFail(const char* text, const char* file, const char* function);
#define CORVANE_ASSERT(cond, file)                                                                                     \
  do                                                                                                                   \
  {                                                                                                                    \
    if (!(cond))                                                                                                       \
      CorvaneAssertFail(#cond, file, __PRETTY_FUNCTION__);                                                             \
  } while (0)

#endif
