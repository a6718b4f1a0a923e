// The grabber's settings as its set-up reports them and as the control
// thread changes them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FlagManager.h"
#include "client/Corvane.h"
#include "grabber/Grabber.h"
#include "grabber/GuiSocket.h"
#include "server/MainLoop.h"
#include "support/Capture.h"
#include "support/Lights.h"
#include "support/LogLines.h"

namespace
{
struct Rig
{
  explicit Rig(int lights) : gui(&corvane), mainloop(this->lights, flags, &corvane, gui)
  {
    for (int i = 0; i < lights; i++)
      this->lights.push_back(MakeRgbLight("L" + std::to_string(i)));
    corvane.m_local = true;
    corvane.InitLocal(this->lights, mainloop);
  }

  std::vector<CLight> lights;
  CFlagManager        flags;
  CCorvane            corvane;
  CGuiSocket          gui;
  CMainLoop           mainloop;
  CAtomicFlag         stop;
};
} // namespace

TEST(Grabber, SetupCountsTheLightsAndTakesTheIntervalIntoTheTimer)
{
  struct Case
  {
    int         lights;
    int         cluster;
    double      interval;
    int64_t     timer; // -1: left as it was
    Texts       logged;
  };
  const Case cases[] = {
    {10, 1, 0.1, 100000, {"Lights: 10, Cluster leds: 1 as one led", "Channels: 30", "Interval: 0.10"}},
    {3, 2, 0.0333, 33300, {"Lights: 3, Cluster leds: 2 as one led", "Channels: 9", "Interval: 0.03"}},
    {0, 1, 0.0, -1, {"Lights: 0, Cluster leds: 1 as one led", "Channels: 0", "Interval: 0.00"}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.lights);
    Rig      rig(c.lights);
    CGrabber grabber(rig.gui, &rig.corvane, nullptr, rig.stop, false);
    grabber.m_cluster = c.cluster;
    grabber.SetInterval(c.interval);
    CaptureFd err(2);
    EXPECT_TRUE(grabber.Setup());
    EXPECT_EQ(Messages(err.Stop()), c.logged);
    EXPECT_EQ(grabber.m_lightcount, c.lights);
    EXPECT_EQ(grabber.m_timer.GetInterval(), c.timer);
  }
}

TEST(Grabber, IntervalsOutsideTheTimersRangeLeaveTheTimerAlone)
{
  Rig      rig(1);
  CGrabber grabber(rig.gui, &rig.corvane, nullptr, rig.stop, false);
  grabber.SetInterval(0.04);
  for (double seconds : {0.0, -1.0, 1e300, 1e13})
  {
    grabber.SetInterval(seconds);
    EXPECT_EQ(grabber.m_timer.GetInterval(), 40000) << seconds;
  }
  grabber.SetInterval(2.5e-7);
  EXPECT_EQ(grabber.m_timer.GetInterval(), 0) << "rounded to the nearest microsecond";
}
