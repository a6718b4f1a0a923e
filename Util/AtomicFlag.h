#ifndef CORVANE_UTIL_ATOMICFLAG_H
#define CORVANE_UTIL_ATOMICFLAG_H

#include <atomic>

// A value written by one thread (or a signal handler) and polled by others
// without a lock: stop flags, the run mode. Only its eventual visibility
// matters; no other data is published through it, so relaxed order is
// enough. Lock-free for bool and int, hence safe to set from a signal handler.
template <typename T>
class CRelaxedAtomic
{
  public:
    CRelaxedAtomic(T value = T()) : m_value(value) {}
    CRelaxedAtomic(const CRelaxedAtomic&)            = delete;
    CRelaxedAtomic& operator=(const CRelaxedAtomic&) = delete;

    T               Get() const { return m_value.load(std::memory_order_relaxed); }
    void            Set(T value) { m_value.store(value, std::memory_order_relaxed); }
                    operator T() const { return Get(); }
    CRelaxedAtomic& operator=(T value)
    {
      Set(value);
      return *this;
    }

  private:
    std::atomic<T> m_value;
};

using CAtomicFlag = CRelaxedAtomic<bool>;
using CAtomicInt  = CRelaxedAtomic<int>;

#endif
