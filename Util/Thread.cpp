/*
 * Runs a subclass's Process on its own pthread; stopping sets m_stop, which Process has to watch,
 * and then joins.
 */
#include "Util/Thread.h"

CThread::CThread() : m_thread(0), m_stop(false), m_running(false)
{
}

CThread::~CThread()
{
  StopThread();
}

int CThread::StartThread()
{
  m_stop    = false;
  m_running = true;
  pthread_t thread;
  int       result = pthread_create(&thread, nullptr, ThreadFunction, this);
  m_thread         = result == 0 ? thread : 0;
  return result;
}

void* CThread::ThreadFunction(void* object)
{
  CThread* thread = static_cast<CThread*>(object);
  thread->Process();
  thread->m_running = false;
  return nullptr;
}

void CThread::AsyncStopThread()
{
  m_stop = true;
}

void CThread::JoinThread()
{
  if (m_thread != 0)
  {
    pthread_join(m_thread, nullptr);
    // Zero marks nothing to join, so an explicit StopThread followed by the destructor's does not
    // join twice.
    m_thread = 0;
  }
}

void CThread::StopThread()
{
  m_stop = true;
  JoinThread();
}
