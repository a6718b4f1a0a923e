/*
 * Checks that a CThread subclass runs, takes a stop request, is joined and can be started again.
 * The worker loops until the inherited stop flag is set, and the tests follow its atomic turn
 * counter instead of guessing how long a start takes.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "Util/Thread.h"
#include "Util/TimeUtils.h"

namespace
{
// Counts its turns until stopped, then lingers so a caller can tell a
// request to stop from the thread's end.
class CountingThread : public CThread
{
  public:
    explicit CountingThread(int64_t linger = 0) : m_linger(linger) {}
    // Stops the thread while Process and the members it uses still exist; the base destructor
    // would run too late.
    ~CountingThread() { StopThread(); }

    void Process() override
    {
      while (!m_stop)
      {
        m_turns++;
        USleep(1000);
      }
      USleep(m_linger);
    }

    bool StopRequested() const { return m_stop; }

    std::atomic<int> m_turns{0};

  private:
    int64_t m_linger;
};

// Gives up after 5 seconds without failing the test.
void WaitFor(const std::atomic<int>& value, int atleast)
{
  int64_t end = GetTimeMicros() + 5000000;
  while (value < atleast && GetTimeMicros() < end)
    USleep(1000);
}
} // namespace

TEST(Thread, RunsUntilStoppedAndIsJoined)
{
  CountingThread thread;
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_EQ(thread.StartThread(), 0);
  EXPECT_TRUE(thread.IsRunning());
  WaitFor(thread.m_turns, 3);
  thread.StopThread();
  EXPECT_FALSE(thread.IsRunning());
  int turns = thread.m_turns;
  EXPECT_GE(turns, 3);
  USleep(20000);
  EXPECT_EQ(thread.m_turns, turns) << "the thread ran on after StopThread";
}

TEST(Thread, AsyncStopOnlyAsksAndJoinWaits)
{
  CountingThread thread(200000);
  thread.StartThread();
  WaitFor(thread.m_turns, 1);

  int64_t start = GetTimeMicros();
  thread.AsyncStopThread();
  EXPECT_LT(GetTimeMicros() - start, 100000);
  EXPECT_TRUE(thread.StopRequested());
  EXPECT_TRUE(thread.IsRunning());

  thread.JoinThread();
  // The thread lingers 200 ms after the request; 10 ms of slack allow for it seeing the flag
  // before AsyncStopThread returns.
  EXPECT_GE(GetTimeMicros() - start, 190000);
  EXPECT_FALSE(thread.IsRunning());
}

TEST(Thread, CanBeStartedAgainAfterJoin)
{
  CountingThread thread;
  thread.StartThread();
  WaitFor(thread.m_turns, 1);
  thread.StopThread();

  // The counter runs on across restarts, so progress is measured from here.
  int before = thread.m_turns;
  thread.StartThread();
  EXPECT_FALSE(thread.StopRequested()) << "StartThread must clear the stop request";
  WaitFor(thread.m_turns, before + 3);
  EXPECT_GE(thread.m_turns, before + 3);
  thread.StopThread();
}

TEST(Thread, JoinAndStopWithoutAThreadDoNothing)
{
  CountingThread thread;
  thread.JoinThread();
  thread.StopThread();
  thread.JoinThread();
  EXPECT_FALSE(thread.IsRunning());
}
