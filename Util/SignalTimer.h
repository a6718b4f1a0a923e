#ifndef CORVANE_UTIL_SIGNALTIMER_H
#define CORVANE_UTIL_SIGNALTIMER_H

#include "Util/Condition.h"
#include "Util/Timer.h"

// A CTimer whose wait another thread can end early with Signal. A signal
// that arrives while nobody waits is kept (several count as one) and makes
// the next Wait return at once; the next tick then counts from the signal.
class CSignalTimer : public CTimer
{
  public:
    explicit CSignalTimer(const CAtomicFlag* stop = nullptr);

    void Signal();
    void Wait() override;

  private:
    bool ConsumeSignal();

    CCondition m_condition; // carries the wake-up
    bool       m_signaled;  // guarded by m_condition
};

#endif
