/*
 * Pins down the arithmetic behind an output value and the life of the thread that writes it. The
 * approximations of powers and logarithms are compared bit by bit, and channels are driven with
 * made-up times, so neither depends on a clock. The thread tests run a scripted device against
 * real time: its hooks count calls and note set-up times on the device thread while the test
 * thread waits for them. Standard error is captured before the thread starts and read back after
 * it has stopped, so the log holds the whole run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "FlagManager.h"
#include "Util/TimeUtils.h"
#include "client/Corvane.h"
#include "grabber/GuiSocket.h"
#include "server/Device.h"
#include "server/MainLoop.h"
#include "support/Capture.h"

namespace
{
// Comparing bits catches a change in the last place that a tolerance would let through. memcpy
// reads them without breaking the aliasing rules, as a pointer cast would.
uint32_t Bits(float f)
{
  uint32_t bits;
  memcpy(&bits, &f, sizeof(bits));
  return bits;
}
} // namespace

// Golden bit patterns: outputs on the wire depend on these approximations.
TEST(FastMath, ApproximationsGiveTheirExactBits)
{
  // The field pow2 holds the expected bits in both tables, also for the logarithms.
  struct Case
  {
      float    in;
      uint32_t pow2;
  };
  // The expected bits include the approximation's error: 2 to the power -1 is 0x3f0000c0, a little
  // above the 0x3f000000 of an exact 0.5. Inputs -126 and -200 share one result, so the power
  // stops falling at the bottom of the normal float range instead of reaching 0.
  const Case pow2[] = {
    {0.0f, 0x3f800000},        {1.0f, 0x40000000}, {-1.0f, 0x3f0000c0},   {0.5f, 0x3fb50540},    {-0.5f, 0x3f350540},
    {-6.6666507f, 0x3c214500}, {3.7f, 0x414fee80}, {-126.0f, 0x008000a7}, {-200.0f, 0x008000a7}, {10.0f, 0x447fff80},
  };
  for (const Case& c : pow2)
    EXPECT_EQ(Bits(FastPow2(c.in)), c.pow2) << "FastPow2(" << c.in << ")";

  // The logarithm of 1 comes out slightly below 0, and that of 0 is 0xc2fe0000, the finite number
  // -127, not minus infinity.
  const Case log2[] = {
    {1.0f, 0xb6200000},  {0.5f, 0xbf800014},   {2.0f, 0x3f7fffd8}, {0.0099f, 0xc0d511b4},
    {0.25f, 0xc000000a}, {1e-10f, 0xc204e0ab}, {0.0f, 0xc2fe0000}, {3.0f, 0x3fcadfb2},
  };
  for (const Case& c : log2)
    EXPECT_EQ(Bits(FastLog2(c.in)), c.pow2) << "FastLog2(" << c.in << ")";
}

TEST(FastMath, PowerBeyondTheFloatRangeIsInfinity)
{
  // A float ends just below 2 to the power 128. The second input is also far beyond what a 32-bit
  // integer holds.
  EXPECT_EQ(FastPow2(200.0f), std::numeric_limits<float>::infinity());
  EXPECT_EQ(FastPow2(1e30f), std::numeric_limits<float>::infinity());
}

// One GetValue 'dt' after a first call, from 'current' toward 'wanted'.
TEST(Channel, ValueIsSmoothedAndCorrected)
{
  struct Case
  {
      const char* what;
      float       speed, wanted, current;
      int64_t     dt;
      float       single, gamma, adjust, blacklevel;
      uint32_t    out;    // bits of the returned value
      float       stored; // the smoothed value kept
  };
  // Smoothing depends on the time passed, not on the number of calls. At speed 50, 20 ms cover
  // 0.0993 of the way and leave 0.9007; five such steps leave 0.9007^5 = 0.593, which matches the
  // 0.407 expected after 100 ms. Black level squeezes the range instead of shifting it: 0.4 with
  // level 0.1 gives 0.1 + 0.9 * 0.4 = 0.46. With all corrections, 0.5^2.2 = 0.218, halved to
  // 0.109, ends near 0.198.
  const Case cases[] = {
    {"speed 0", 0, 1, 0, 20000, 0, 1, 1, 0, 0x3c21b000, 0.00986862183f},
    {"speed 50", 50, 1, 0, 20000, 0, 1, 1, 0, 0x3dcb7000, 0.0993347168f},
    {"speed 90", 90, 1, 0, 20000, 0, 1, 1, 0, 0x3f214480, 0.629951477f},
    {"speed 99", 99, 1, 0, 20000, 0, 1, 1, 0, 0x3f746ec0, 0.954814911f},
    {"speed 100 jumps", 100, 1, 0, 20000, 0, 1, 1, 0, 0x3f800000, 1},
    {"speed 50 for 100 ms", 50, 1, 0, 100000, 0, 1, 1, 0, 0x3ed08100, 0.407234192f},
    {"speed 50 downward", 50, 0, 1, 20000, 0, 1, 1, 0, 0x3f669200, 0.900665283f},
    {"no time, no move", 50, 1, 0, 0, 0, 1, 1, 0, 0x00000000, 0},
    {"gamma 2.2", 100, 0.5f, 0, 20000, 0, 2.2f, 1, 0, 0x3e5eda40, 0.5f},
    {"black level on 0", 100, 0, 0, 20000, 0, 1, 1, 0.1f, 0x3dcccccd, 0},
    {"black level on 1", 100, 1, 0, 20000, 0, 1, 1, 0.1f, 0x3f800000, 1},
    {"single change 1", 0, 1, 0, 20000, 1, 1, 1, 0, 0x3f800000, 1},
    {"single change 0.5", 0, 1, 0, 20000, 0.5f, 1, 1, 0, 0x3f014360, 0.504934311f},
    {"adjust 0.5", 100, 0.5f, 0, 20000, 0, 1, 0.5f, 0, 0x3e800000, 0.5f},
    {"adjust above 1 is not clamped", 100, 1, 0, 20000, 0, 1, 1.5f, 0, 0x3fc00000, 1},
    {"black level in double precision (single is one bit lower)", 100, 0.4f, 0, 20000, 0, 1, 1, 0.1f, 0x3eeb851f, 0.4f},
    {"gamma, then adjust, then black level", 100, 0.5f, 0, 20000, 0, 2.2f, 0.5f, 0.1f, 0x3e4aaf03, 0.5f},
    {"not a number is stored as 1", 100, std::numeric_limits<float>::quiet_NaN(), 0, 20000, 0, 1, 1, 0, 0x3f800000, 1},
  };
  for (const Case& c : cases)
  {
    CChannel channel;
    channel.m_currentvalue = c.current;
    // The first call only sets the time from which dt counts. It comes before the other fields are
    // set, so each row measures exactly one smoothing step.
    channel.GetValue(1000000);
    channel.m_speed        = c.speed;
    channel.m_wantedvalue  = c.wanted;
    channel.m_gamma        = c.gamma;
    channel.m_adjust       = c.adjust;
    channel.m_blacklevel   = c.blacklevel;
    channel.m_singlechange = c.single;
    float out              = channel.GetValue(1000000 + c.dt);
    EXPECT_EQ(Bits(out), c.out) << c.what << ": got " << out;
    // The value kept is the one before gamma, adjust and black level. If the corrected value were
    // kept, the corrections would pile up from call to call.
    EXPECT_FLOAT_EQ(channel.m_currentvalue, c.stored) << c.what;
    // A single change serves one call and is then used up.
    EXPECT_EQ(channel.m_singlechange, 0.0f) << c.what;
    EXPECT_EQ(channel.m_lastupdate, 1000000 + c.dt) << c.what;
  }
}

// The merge copies the light's speed at every write: a new speed counts at
// once, from wherever the smoothing stands.
TEST(Channel, NewSpeedCountsFromTheNextCall)
{
  CChannel channel;
  channel.GetValue(0);
  channel.m_wantedvalue = 1;
  channel.m_speed       = 50;
  channel.GetValue(20000);
  float before    = channel.m_currentvalue;
  channel.m_speed = 90;
  float changed   = channel.GetValue(40000);

  // A fresh channel that starts where the first one stood and takes one 20 ms step at speed 90
  // must give the same bits, so nothing of speed 50 lingers.
  CChannel fresh;
  fresh.m_currentvalue = before;
  fresh.GetValue(0);
  fresh.m_wantedvalue = 1;
  fresh.m_speed       = 90;
  EXPECT_EQ(Bits(changed), Bits(fresh.GetValue(20000)));
}

TEST(Channel, FirstCallReturnsTheCurrentValueUncorrected)
{
  CChannel channel;
  channel.m_wantedvalue  = 1;
  channel.m_gamma        = 2.2f;
  channel.m_adjust       = 0.5f;
  channel.m_blacklevel   = 0.3f;
  channel.m_singlechange = 1;
  // With black level 0.3 a corrected value could not be below 0.3, so 0 shows that neither
  // smoothing nor correction took place.
  EXPECT_EQ(channel.GetValue(5000), 0.0f);
  EXPECT_EQ(channel.m_singlechange, 1.0f) << "the first call consumes no single change";
  EXPECT_EQ(channel.m_lastupdate, 5000);
}

TEST(Channel, PendingSingleChangeKeepsTheLarger)
{
  CChannel channel;
  // A smaller request must not weaken a larger one still waiting: 0.3 leaves 0.5 in place, 0.7
  // replaces it.
  channel.SetSingleChange(0.5f);
  channel.SetSingleChange(0.3f);
  EXPECT_EQ(channel.m_singlechange, 0.5f);
  channel.SetSingleChange(0.7f);
  EXPECT_EQ(channel.m_singlechange, 0.7f);
}

TEST(Channel, SmoothedValueStaysWithinZeroAndOne)
{
  // Every comparison with a NaN is false, so the two bounds below would also fail if one were
  // stored.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (float wanted : {2.0f, -1.0f, nan})
  {
    CChannel channel;
    channel.GetValue(0);
    channel.m_speed       = 100;
    channel.m_wantedvalue = wanted;
    channel.GetValue(20000);
    EXPECT_GE(channel.m_currentvalue, 0.0f) << wanted;
    EXPECT_LE(channel.m_currentvalue, 1.0f) << wanted;
  }
}

namespace
{
// A driver whose set-up and writes fail or succeed as told, noting when the
// device thread called it.
class ScriptedDevice : public CDevice
{
  public:
    explicit ScriptedDevice(CMainLoop& mainloop) : CDevice(mainloop) {}
    // The thread has to end here, not in the base destructor: by then m_lock and m_setups are
    // destroyed and virtual calls no longer reach these overrides.
    ~ScriptedDevice() { StopThread(); }

    bool SetupDevice() override
    {
      std::lock_guard<std::mutex> lock(m_lock);
      // The time is taken on entry, so the gaps between entries run from the start of one set-up
      // to the start of the next.
      m_setups.push_back(GetTimeMicros());
      return m_setupworks;
    }
    bool WriteOutput() override
    {
      m_writes++;
      // The pause of 1 ms keeps the device thread from spinning through writes.
      USleep(1000);
      return m_writeworks;
    }
    void CloseDevice() override { m_closes++; }

    // Returns a copy made under the lock, since the device thread may append while the test looks
    // at the list.
    std::vector<int64_t> Setups()
    {
      std::lock_guard<std::mutex> lock(m_lock);
      return m_setups;
    }
    // Runs the thread body on the caller's own thread, so the stop flag is certain to be set
    // before the body begins.
    void RunWithStopAlreadySet()
    {
      m_stop = true;
      Process();
    }

    // Atomic because the test thread and the device thread both use them while the device runs.
    std::atomic<bool> m_setupworks{true};
    std::atomic<bool> m_writeworks{true};
    std::atomic<int>  m_writes{0};
    std::atomic<int>  m_closes{0};

  private:
    std::mutex           m_lock;
    std::vector<int64_t> m_setups;
};

// Members are built in the order declared and destroyed in reverse. m_device comes last, so its
// thread has ended before the main loop, and the objects handed to that loop, go away.
class DeviceThread : public ::testing::Test
{
  protected:
    DeviceThread() : m_gui(&m_corvane), m_mainloop(m_lights, m_flags, &m_corvane, m_gui), m_device(m_mainloop)
    {
      m_device.m_name = "dev";
    }

    // Gives up silently after usecs microseconds, so callers check the number of set-ups
    // themselves.
    void WaitForSetups(size_t count, int64_t usecs)
    {
      int64_t end = GetTimeMicros() + usecs;
      while (m_device.Setups().size() < count && GetTimeMicros() < end)
        USleep(5000);
    }

    std::vector<CLight> m_lights;
    CFlagManager        m_flags;
    CCorvane            m_corvane;
    CGuiSocket          m_gui;
    CMainLoop           m_mainloop;
    ScriptedDevice      m_device;
};

bool Has(const std::string& text, const std::string& what)
{
  return text.find(what) != std::string::npos;
}
} // namespace

TEST_F(DeviceThread, WritesUntilStoppedThenClosesTheDevice)
{
  CaptureFd err(2);
  m_device.m_output = "/dev/thing";
  m_device.StartThread();
  // Three writes show that the loop goes on after a successful one.
  while (m_device.m_writes < 3)
    USleep(1000);
  m_device.StopThread();
  std::string log = err.Stop();
  EXPECT_TRUE(Has(log, "dev: starting with output \"/dev/thing\"")) << log;
  EXPECT_TRUE(Has(log, "dev: setting up")) << log;
  EXPECT_TRUE(Has(log, "dev: setup succeeded")) << log;
  EXPECT_TRUE(Has(log, "dev: closed")) << log;
  EXPECT_TRUE(Has(log, "dev: stopped")) << log;
  // Every line of the thread carries the thread body's tag.
  for (const char* text : {"dev: setting up", "dev: setup succeeded", "dev: closed", "dev: stopped"})
    EXPECT_TRUE(Has(log, std::string("[CDevice::Process]") + std::string(14, ' ') + text)) << text << "\n" << log;
  // Neither set-up nor writes fail here, so the one close belongs to the stop.
  EXPECT_EQ(m_device.m_closes, 1);
  EXPECT_EQ(m_device.Setups().size(), 1u);
}

TEST_F(DeviceThread, FailedWriteSetsUpAgainOneSecondAfterThePreviousSetup)
{
  CaptureFd err(2);
  m_device.m_writeworks = false;
  m_device.StartThread();
  WaitForSetups(2, 10000000);
  m_device.StopThread();
  std::string          log    = err.Stop();
  std::vector<int64_t> setups = m_device.Setups();
  ASSERT_GE(setups.size(), 2u);
  // The lower bound leaves 1 ms of tolerance under the full second; the wide upper bound allows
  // for a busy machine.
  EXPECT_GE(setups[1] - setups[0], 999000) << "set-ups must be a second apart";
  EXPECT_LT(setups[1] - setups[0], 5000000);
  EXPECT_TRUE(Has(log, "dev: io operation failed, retry to setup")) << log;
  EXPECT_TRUE(Has(log, "dev: starting\n")) << log;
}

TEST_F(DeviceThread, StopFlagSetBeforeTheThreadLogsOnlyStartAndStop)
{
  CaptureFd err(2);
  m_device.RunWithStopAlreadySet();
  std::string log = err.Stop();
  EXPECT_TRUE(Has(log, "dev: starting")) << log;
  EXPECT_TRUE(Has(log, "dev: stopped")) << log;
  EXPECT_FALSE(Has(log, "setting up")) << log;
  // No set-up was tried, so there is nothing to close.
  EXPECT_EQ(m_device.m_closes, 0);
}

TEST_F(DeviceThread, RefusedPriorityIsLoggedAndTheDeviceRuns)
{
  CaptureFd err(2);
  m_device.m_setpriority    = true;
  m_device.m_threadpriority = 1000; // outside every SCHED_FIFO range
  m_device.StartThread();
  // Waiting for a write proves that the refusal did not end the thread.
  while (m_device.m_writes < 1)
    USleep(1000);
  m_device.StopThread();
  std::string log = err.Stop();
  EXPECT_TRUE(Has(log, std::string("ERROR: dev: error setting thread priority to 1000: ") + strerror(EINVAL))) << log;
}

TEST_F(DeviceThread, GrantedPriorityIsLogged)
{
  CaptureFd err(2);
  m_device.m_setpriority    = true;
  m_device.m_threadpriority = 1;
  m_device.StartThread();
  while (m_device.m_writes < 1)
    USleep(1000);
  m_device.StopThread();
  std::string log = err.Stop();
  // Real-time priority needs a privilege on Linux, so either outcome is accepted: EPERM without
  // it, the success line with it.
  if (Has(log, "error setting thread priority"))
    EXPECT_TRUE(Has(log, std::string("dev: error setting thread priority to 1: ") + strerror(EPERM))) << log;
  else
    EXPECT_TRUE(Has(log, "dev: successfully set thread priority to 1")) << log;
}

// The separate suite name lets a test filter leave out the test that waits ten seconds.
class DeviceThreadSlow : public DeviceThread
{
};

TEST_F(DeviceThreadSlow, FailingSetupIsRetriedAfterTenSecondsAndStopsQuickly)
{
  CaptureFd err(2);
  m_device.m_setupworks = false;
  m_device.StartThread();
  WaitForSetups(2, 15000000);
  // Gives the second failed set-up time to finish, so that the stop arrives during the ten-second
  // wait.
  USleep(300000);
  int64_t stopstart = GetTimeMicros();
  m_device.StopThread();
  int64_t     stopped = GetTimeMicros() - stopstart;
  std::string log     = err.Stop();

  std::vector<int64_t> setups = m_device.Setups();
  // Exactly two: a stop that cuts the wait short must not lead to a third attempt.
  ASSERT_EQ(setups.size(), 2u);
  EXPECT_GE(setups[1] - setups[0], 9999000);
  EXPECT_LT(stopped, 2500000) << "the 10 s wait must notice the stop within about a second";
  EXPECT_TRUE(Has(log, "ERROR: dev: setting up failed, retrying in 10 seconds")) << log;
  EXPECT_TRUE(Has(log, "dev: closed")) << log;
  EXPECT_TRUE(Has(log, "dev: stopped")) << log;
  EXPECT_GE(m_device.m_closes, 3) << "closed after each failed set-up and at the end";
}
