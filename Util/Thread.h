#ifndef CORVANE_UTIL_THREAD_H
#define CORVANE_UTIL_THREAD_H

#include <pthread.h>

#include "Util/AtomicFlag.h"

// Base of every object that runs a thread of its own. Process is the thread
// body; it polls m_stop and returns when it is set. Start, stop and join from
// one controlling thread; the flags may be read from any thread.
// A derived object whose thread may still run when it is destroyed must stop
// the thread in its own destructor, before its members go away.
class CThread
{
  public:
    CThread();
    virtual ~CThread();
    CThread(const CThread&)            = delete;
    CThread& operator=(const CThread&) = delete;

    int  StartThread();
    void AsyncStopThread();
    void StopThread();
    void JoinThread();
    bool IsRunning() const { return m_running; }

    static void* ThreadFunction(void* object);

    virtual void Process() {}

  protected:
    pthread_t   m_thread;  // 0 when there is no thread to join
    CAtomicFlag m_stop;    // stop request, polled by Process and its waits
    CAtomicFlag m_running; // set by StartThread, cleared when Process returns
};

#endif
