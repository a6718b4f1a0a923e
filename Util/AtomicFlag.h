#ifndef CORVANE_UTIL_ATOMICFLAG_H
#define CORVANE_UTIL_ATOMICFLAG_H

#include <atomic>

// A boolean written by one thread (or a signal handler) and polled by others
// without a lock. Only its eventual visibility matters: no other data is
// published through it, so relaxed order is enough. Lock-free, hence safe to
// set from a signal handler.
class CAtomicFlag
{
  public:
    CAtomicFlag(bool value = false) : m_value(value) {}
    CAtomicFlag(const CAtomicFlag&) = delete;
    CAtomicFlag& operator=(const CAtomicFlag&) = delete;

    bool Get() const { return m_value.load(std::memory_order_relaxed); }
    void Set(bool value) { m_value.store(value, std::memory_order_relaxed); }
    operator bool() const { return Get(); }
    CAtomicFlag& operator=(bool value) { Set(value); return *this; }

  private:
    std::atomic<bool> m_value;
};

#endif
