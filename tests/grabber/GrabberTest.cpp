// The grabber's settings as its set-up reports them and as the control
// thread changes them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "FlagManager.h"
#include "Util/Misc.h"
#include "Util/TimeUtils.h"
#include "client/Corvane.h"
#include "grabber/Bitmap.h"
#include "grabber/BlackbarDetection.h"
#include "grabber/Grabber.h"
#include "grabber/GuiSocket.h"
#include "grabber/Platform.h"
#include "server/MainLoop.h"
#include "support/Capture.h"
#include "support/Lights.h"
#include "support/LocalEngine.h"
#include "support/LogLines.h"
#include "support/SimReceiver.h"
#include "support/TempDir.h"

namespace
{
// Members are initialised in the order they are declared, so corvane must come before gui, which
// takes its address, and both before mainloop, which takes them in turn.
struct Rig
{
    explicit Rig(int count) : gui(&corvane), mainloop(lights, flags, &corvane, gui)
    {
      for (int i = 0; i < count; i++)
        lights.push_back(MakeRgbLight("L" + std::to_string(i)));
      corvane.m_local = true;
      corvane.InitLocal(lights, mainloop);
    }

    std::vector<CLight> lights;
    CFlagManager        flags;
    CCorvane            corvane;
    CGuiSocket          gui;
    CMainLoop           mainloop;
    CAtomicFlag         stop;
};
} // namespace

// Three channels come with a light, so 10 lights log 30. The interval is logged with two decimals
// but timed in whole microseconds: 0.0333 seconds logs as 0.03 and gives 33300. An interval of 0
// is logged too, yet leaves the timer at its initial -1.
TEST(Grabber, SetupCountsTheLightsAndTakesTheIntervalIntoTheTimer)
{
  struct Case
  {
      int     lights;
      int     cluster;
      double  interval;
      int64_t timer; // -1: left as it was
      Texts   logged;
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
  // A valid interval goes in first: 40000 differs from the timer's initial -1, so it shows that a
  // refused value leaves the last accepted one standing.
  grabber.SetInterval(0.04);
  // Besides zero and negative values, intervals too long for 64 bits of microseconds are refused:
  // 1e13 seconds is 1e19 microseconds, above the limit of about 9.22e18.
  for (double seconds : {0.0, -1.0, 1e300, 1e13})
  {
    grabber.SetInterval(seconds);
    EXPECT_EQ(grabber.m_timer.GetInterval(), 40000) << seconds;
  }
  // A quarter of a microsecond is above zero and so accepted, though it rounds to 0. A refusal
  // would have left 40000.
  grabber.SetInterval(2.5e-7);
  EXPECT_EQ(grabber.m_timer.GetInterval(), 0) << "rounded to the nearest microsecond";
}

namespace
{
// A picture whose rows from top to height - top - 1 are grey content and
// whose other rows are black, in a bitmap of its own.
void Letterbox(CBitmap& bitmap, int top)
{
  // With top 10 in a bitmap of 67 rows, rows 10 to 56 turn grey and ten rows stay black at either
  // end; top 0 gives no bar. Every pixel is written, so nothing remains of the picture before.
  for (int y = 0; y < bitmap.m_height; y++)
    for (int x = 0; x < bitmap.m_width; x++)
      bitmap.SetPixel(x, y, y >= top && y < bitmap.m_height - top ? 0x808080 : 0);
}

void Pillarbox(CBitmap& bitmap, int left)
{
  for (int y = 0; y < bitmap.m_height; y++)
    for (int x = 0; x < bitmap.m_width; x++)
      bitmap.SetPixel(x, y, x >= left && x < bitmap.m_width - left ? 0x808080 : 0);
}

// Tests the bar search on a bitmap filled by hand, with no receiver. One light starts at the top
// edge and one at the left, so the first row and first column they scan show where a depth has
// moved them.
struct EdgeRig
{
    EdgeRig()
      : gui(&corvane), mainloop(lights, flags, &corvane, gui), bitmap(new unsigned char[120 * 67 * 4], 120, 67),
        detection(&bitmap), grabber(gui, &corvane, nullptr, stop, false)
    {
      CLight top      = MakeRgbLight("top");
      top.m_position  = "top";
      top.m_hscan[0]  = 0;
      top.m_hscan[1]  = 100;
      top.m_vscan[0]  = 0;
      top.m_vscan[1]  = 10;
      CLight left     = top;
      left.m_name     = "lef";
      left.m_position = "left";
      left.m_hscan[1] = 10;
      left.m_vscan[1] = 100;
      lights          = {top, left};
      corvane.m_local = true;
      corvane.InitLocal(lights, mainloop);
      // The scan range equals the bitmap's size, so a row or column number in a light means the
      // same row or column in the bitmap.
      corvane.SetScanRange(120, 67);
    }
    int TopRow() const { return corvane.m_lights[0].m_vscanpixel[0]; }
    int LeftColumn() const { return corvane.m_lights[1].m_hscanpixel[0]; }

    std::vector<CLight> lights;
    CFlagManager        flags;
    CCorvane            corvane;
    CGuiSocket          gui;
    CMainLoop           mainloop;
    CBitmap             bitmap;
    CBlackbarDetection  detection;
    CAtomicFlag         stop;
    CGrabber            grabber;
};
} // namespace

// The steps share one rig and build on each other: a reset to 0 proves something only because the
// step before left a depth. A bar of 4 is the smallest that counts, for rows and columns alike.
TEST(GrabberBlackbars, DepthsFollowTheBarsFromFourOnAndOnlyWhenTheyChange)
{
  struct Step
  {
      const char* what;
      bool        horizontal;
      bool        vertical;
      int         bar; // rows of the letterbox (or columns of a pillarbox)
      bool        pillar;
      int         vdepth; // m_vscandepth afterwards
      int         hdepth;
      int         toprow; // the top light's first row afterwards
      int         leftcol;
  } steps[] = {
    {"search off", false, false, 10, false, 0, 0, 0, 0},
    {"a bar of 3 rows is none", true, false, 3, false, 0, 0, 0, 0},
    {"a bar of 4 rows applies", true, false, 4, false, 4, 0, 4, 0},
    {"back to 3 rows resets", true, false, 3, false, 0, 0, 0, 0},
    {"a bar of 10 rows", true, false, 10, false, 10, 0, 10, 0},
    {"grown to 12", true, false, 12, false, 12, 0, 12, 0},
    {"same again changes nothing", true, false, 12, false, 12, 0, -1, 0},
    {"gone", true, false, 0, false, 0, 0, 0, 0},
    {"back to 10", true, false, 10, false, 10, 0, 10, 0},
    {"horizontal off resets", false, false, 10, false, 0, 0, 0, 0},
    {"a pillarbox of 15 columns", false, true, 15, true, 0, 15, 0, 15},
    {"vertical off resets", false, false, 15, true, 0, 0, 0, 0},
    {"a pillarbox of 3 columns is none", false, true, 3, true, 0, 0, 0, 0},
    {"a pillarbox of 4 columns applies", false, true, 4, true, 0, 4, 0, 4},
    {"back to 3 columns resets", false, true, 3, true, 0, 0, 0, 0},
    {"both on", true, true, 15, true, 0, 15, 0, 15},
  };
  EdgeRig   rig;
  CaptureFd quiet(2);
  for (const Step& s : steps)
  {
    if (s.pillar)
      Pillarbox(rig.bitmap, s.bar);
    else
      Letterbox(rig.bitmap, s.bar);
    // The horizontal switch looks for bars above and below the picture and so moves m_vscandepth;
    // the vertical switch moves m_hscandepth.
    rig.grabber.m_blackbarh = s.horizontal;
    rig.grabber.m_blackbarv = s.vertical;
    // The depth is 12 before and after this step. Had ProcessBlackbars applied it again, the
    // planted -1 would have become 12. The next step, with depth 0, overwrites the mark.
    if (s.toprow < 0)
      rig.corvane.m_lights[0].m_vscanpixel[0] = -1; // would be written again by a repeated depth
    rig.grabber.ProcessBlackbars(&rig.bitmap, &rig.detection, Bounds());
    EXPECT_EQ(rig.grabber.m_vscandepth, s.vdepth) << s.what;
    EXPECT_EQ(rig.grabber.m_hscandepth, s.hdepth) << s.what;
    EXPECT_EQ(rig.TopRow(), s.toprow) << s.what;
    EXPECT_EQ(rig.LeftColumn(), s.leftcol) << s.what;
  }
}

namespace
{
// One light over all of the picture.
CLight AllOfThePicture()
{
  CLight all     = MakeRgbLight("all");
  all.m_hscan[0] = all.m_vscan[0] = 0;
  all.m_hscan[1] = all.m_vscan[1] = 100;
  return all;
}

// A receiver without DMA showing a 720 x 576 picture (90 x 72 grabbed), an
// engine with one light over all of it feeding a local client, and the grab
// loop run by CGrabber::Run on a thread of its own.
struct RunRig
{
    RunRig() : sim(dir.Path(), 7405), engine({AllOfThePicture()})
    {
      EXPECT_TRUE(sim.Ok()) << sim.Error();
      SetPlatformRoot(dir.Path());
      // Run ends in any mode other than 2, so the mode must be set before Start.
      engine.gui.m_mode = 2;
      engine.grabber.SetInterval(0.01);
      engine.grabber.Setup();
    }
    ~RunRig()
    {
      // A failed ASSERT leaves a test with the thread still running. It has to be joined before
      // the platform root changes and the engine goes away, and destroying a joinable std::thread
      // would end the program.
      Stop();
      SetPlatformRoot("");
    }

    void Show(uint32_t color)
    {
      EXPECT_TRUE(sim.ShowPicture(SolidPicture(720, 576, color), MakeLayout(0x80, 720, 576))) << sim.Error();
    }
    void Start()
    {
      // The thread writes result without a lock, so a test may read it only after joining.
      thread = std::thread([this] { result = engine.grabber.Run(); });
    }
    void Stop()
    {
      // Makes Stop harmless when nothing was started, when the test has joined the thread itself,
      // and when the destructor calls it a second time.
      if (!thread.joinable())
        return;
      engine.stop = true;
      thread.join();
    }
    // Waits until the local client's light shows red at the given level.
    bool WaitForRed(float red)
    {
      int64_t end = GetTimeMicros() + 10000000;
      while (GetTimeMicros() < end)
      {
        {
          // The lock covers the comparison alone and is released before the sleep, so the threads
          // that update the lights are not held up. The tolerance of 0.02 is about five steps of
          // 255.
          CLock lock(engine.mainloop.m_mutex);
          if (std::fabs(engine.local.m_lights[0].m_rgb[0] - red) < 0.02f)
            return true;
        }
        USleep(2000);
      }
      return false;
    }

    // Declared first, so capturing begins before the receiver and engine are built and ends after
    // they are destroyed.
    CaptureFd   log{2};
    TempDir     dir;
    SimReceiver sim;
    LocalEngine engine;
    std::thread thread;
    bool        result = false;
};

// Matches do not overlap: "aa" is found twice in "aaaa". The searched text must not be empty,
// since the position would then never advance.
size_t Occurrences(const std::string& text, const std::string& what)
{
  size_t found = 0;
  for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size())
    found++;
  return found;
}
} // namespace

TEST(GrabberRun, PicturesReachTheLocalClientUntilTheStopRequest)
{
  RunRig rig;
  rig.Show(0xff0000);
  rig.Start();
  ASSERT_TRUE(rig.WaitForRed(1.0f));
  rig.Show(0x800000);
  ASSERT_TRUE(rig.WaitForRed(128.0f / 255.0f));
  // "Mode_2" has six characters, so its first occurrence has to be the very end of the file.
  EXPECT_EQ(ReadFile(InfoPath()).find("Mode_2"), ReadFile(InfoPath()).size() - 6);

  rig.engine.grabber.m_stoprequest = true;
  // Joined directly instead of through Stop, which would set the engine's stop flag and hide
  // whether m_stoprequest alone ends the loop.
  rig.thread.join();
  EXPECT_TRUE(rig.result);
  std::string log = rig.log.Stop();
  EXPECT_EQ(Occurrences(log, "Mode -> Dynamic"), 1u) << log;
  EXPECT_EQ(Occurrences(log, "Close memory /dev/mem"), 1u);
  EXPECT_LT(log.find("Close memory /dev/mem"), log.find("[Bitmap] Destroy bitmaps.."));
  EXPECT_NE(log.find("[CGrabber::Run]"), std::string::npos) << log;
}

TEST(GrabberRun, AModeOtherThanTwoEndsTheRunAndTheNextRunIsANewPass)
{
  RunRig rig;
  rig.Show(0x00ff00);
  rig.Start();
  // Changing the mode before the pass has opened the memory could end the run too early to show a
  // pass being wound up.
  ASSERT_TRUE(WaitForLog("Open memory /dev/mem"));
  rig.engine.gui.m_mode = 0;
  rig.thread.join();
  EXPECT_TRUE(rig.result);
  ASSERT_TRUE(WaitForLog("[Bitmap] Destroy bitmaps.."));

  rig.engine.gui.m_mode = 2;
  rig.Start();
  // The log still holds the first pass's line, so the wait is for a second one.
  EXPECT_TRUE(WaitForLog("Open memory /dev/mem", 10000000, 2));
  rig.Stop();
  EXPECT_TRUE(rig.result);
  std::string log = rig.log.Stop();
  EXPECT_EQ(Occurrences(log, "Mode -> Dynamic"), 2u);
  EXPECT_EQ(Occurrences(log, "Detect STB-Type..."), 2u) << "each pass detects the receiver again";
}

TEST(GrabberRun, AFailedSetupEndsTheRunWithFalse)
{
  RunRig rig;
  // The constructor has already called Setup, so removing the framebuffer now makes the detection
  // inside Run fail. Nothing asks the thread to stop: the join returns only because Run gives up
  // by itself.
  rig.sim.RemoveFile(SimFile::kFb);
  rig.Start();
  rig.thread.join();
  EXPECT_FALSE(rig.result);
  std::string log = rig.log.Stop();
  for (const char* line : {"Mode -> Dynamic", "No framebuffer, unknown STB .. quit.", "STB Detection failed!",
                           "[Bitmap] Destroy bitmaps.."})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST(GrabberRun, EveryUsedPictureIsDumpedWhenAsked)
{
  RunRig rig;
  rig.engine.grabber.m_picturedump = true;
  rig.Show(0x2040c0);
  std::string first = BitmapDumpPattern();
  char        name[512];
  snprintf(name, sizeof(name), BitmapDumpPattern(), 2);
  // A file left by an earlier run would end the wait at once and pass the test without a dump.
  remove(name);
  rig.Start();
  int64_t end = GetTimeMicros() + 10000000;
  while (access(name, F_OK) != 0 && GetTimeMicros() < end)
    USleep(5000);
  rig.Stop();
  EXPECT_EQ(access(name, F_OK), 0) << name;
  for (int i = 0; i < 1000; i++)
  {
    snprintf(name, sizeof(name), BitmapDumpPattern(), i);
    if (remove(name) != 0)
      break;
  }
}

TEST(GrabberRun, ARegisterBlockThatCannotBeMappedPausesAndStillEndsSoon)
{
  // The memory device opens but maps nothing: every grab fails before it
  // knows whether there is a picture.
  struct Case
  {
      const char*                  how;
      std::function<void(RunRig&)> end;
  };
  const Case cases[] = {
    {"mode change", [](RunRig& rig) { rig.engine.gui.m_mode = 0; }},
    {"stop request", [](RunRig& rig) { rig.engine.grabber.m_stoprequest = true; }},
    {"stop flag", [](RunRig& rig) { rig.engine.stop = true; }},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.how);
    RunRig rig;
    // The name must be free first, because symlink fails on an existing one.
    ASSERT_EQ(unlink(rig.sim.MemoryPath().c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", rig.sim.MemoryPath().c_str()), 0);
    rig.Start();
    // Measuring starts after the first failed grab, so the work of starting up and detecting the
    // receiver is not counted.
    ASSERT_TRUE(WaitForLog("ERROR: Mainmemory data: <Memmapping failed>"));

    // A spin takes the whole window; ten attempts a second take next to
    // nothing, even under a sanitizer or the emulator.
    clockid_t clock;
    // This clock counts the grab thread's CPU time alone. The thread must still be running when it
    // is read, so the end is requested only after both readings.
    ASSERT_EQ(pthread_getcpuclockid(rig.thread.native_handle(), &clock), 0);
    timespec before, after;
    ASSERT_EQ(clock_gettime(clock, &before), 0);
    int64_t start = GetTimeMicros();
    USleep(1000000);
    ASSERT_EQ(clock_gettime(clock, &after), 0);
    int64_t cpu  = TimespecToMicros(after) - TimespecToMicros(before);
    int64_t wall = GetTimeMicros() - start;
    // In a window of one second the thread may use up to 250000 microseconds, far less than a loop
    // without a pause would take.
    EXPECT_LT(cpu, wall / 4) << cpu << " us of CPU in " << wall << " us";
    RecordProperty("failing_grab_cpu_us_per_s", static_cast<int>(cpu * 1000000 / wall));

    start = GetTimeMicros();
    c.end(rig);
    rig.thread.join();
    EXPECT_LT(GetTimeMicros() - start, 2000000) << "the pause holds the end no longer than itself";
    EXPECT_TRUE(rig.result);
    std::string log = rig.log.Stop();
    EXPECT_EQ(Occurrences(log, "Mainmemory data: <Memmapping failed>"), 1u) << "once for the whole streak";
    EXPECT_EQ(Occurrences(log, "Close memory /dev/mem"), 1u);
  }
}
