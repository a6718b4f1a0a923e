#ifndef CORVANE_TESTS_SOAK_SOAKPEER_H
#define CORVANE_TESTS_SOAK_SOAKPEER_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

#include "support/Wait.h"

// A random time from from to to microseconds, for the faults' schedules.
inline int64_t RandomMicros(int64_t from, int64_t to)
{
  static thread_local std::mt19937_64 random(std::random_device{}());
  return std::uniform_int_distribution<int64_t>(from, to)(random);
}

// What the far ends of the daemon's light devices keep alike: the values of
// the last good output they read, how many they read, and whether the
// device writes again since the last fault. Their threads call Take; the
// rest may come from any thread.
template <class Value>
class SoakPeer
{
  public:
    bool WaitRecovered(int64_t timeoutmicros)
    {
      return WaitUntil([this] { return m_recovered.load(); }, timeoutmicros, 10000);
    }

    // The values of the last good output and when it came; false before any.
    bool Latest(std::vector<Value>& values, int64_t* when) const
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_latest.empty())
        return false;
      values = m_latest;
      if (when)
        *when = m_latesttime;
      return true;
    }

  protected:
    template <class Iterator>
    void Take(Iterator begin, Iterator end, int64_t now)
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_latest.assign(begin, end);
      m_latesttime = now;
      m_taken++;
    }

    int64_t Taken() const
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      return m_taken;
    }

    std::atomic<bool> m_recovered{true};

  private:
    mutable std::mutex m_mutex; // guards the three below
    std::vector<Value> m_latest;
    int64_t            m_latesttime = 0;
    int64_t            m_taken      = 0;
};

#endif
