// The effects as the main loop runs them: a local engine feeding the local
// client of a real main loop, the effect on a thread of its own, and the
// control socket's settings changed from the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

#include "FlagManager.h"
#include "Util/AtomicFlag.h"
#include "Util/Misc.h"
#include "Util/TimeUtils.h"
#include "client/Corvane.h"
#include "effects/Effects.h"
#include "effects/Moodlamp.h"
#include "grabber/GuiSocket.h"
#include "server/MainLoop.h"
#include "support/Capture.h"
#include "support/Child.h"
#include "support/Lights.h"
#include "support/LogLines.h"
#include "support/Loopback.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace
{
typedef std::array<int, 3> Pixel;
typedef std::vector<Pixel> Pixels;

const Pixel kBlack      = {0, 0, 0};
const Pixel kRed        = {255, 0, 0};
const Pixel kGreen      = {0, 255, 0};
const Pixel kBlue       = {0, 0, 255};
const Pixel kRainbow[7] = {{255, 0, 0}, {255, 128, 0}, {255, 255, 0},  {0, 255, 0},
                           {0, 0, 255}, {75, 0, 130},  {238, 130, 238}};

Pixel Grey(int value)
{
  return {value, value, value};
}

Pixels Repeat(const Pixel& pixel, int count)
{
  return Pixels(static_cast<size_t>(count), pixel);
}

int CountOf(const Texts& texts, const std::string& text)
{
  return static_cast<int>(std::count(texts.begin(), texts.end(), text));
}

// Polls every 2 ms until done holds or usecs have passed.
bool WaitFor(const std::function<bool()>& done, int64_t usecs = 1000000)
{
  return WaitUntil(done, usecs, 2000);
}

double ThreadCpuSeconds()
{
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A local engine on count lights of red, green and blue, linked to a main
// loop that lists the local client, and the control socket's settings (its
// thread is not started: the test plays the user interface).
class Rig
{
  public:
    explicit Rig(int count, int mode) : m_gui(&m_corvane), m_mainloop(m_lights, m_flags, &m_corvane, m_gui)
    {
      for (int i = 0; i < count; i++)
      {
        char name[16];
        snprintf(name, sizeof(name), "%03d", i + 1);
        m_lights.push_back(MakeRgbLight(name));
      }
      m_corvane.m_local = true;
      EXPECT_TRUE(m_corvane.InitLocal(m_lights, m_mainloop));
      m_local = new CClient;
      m_local->InitLights(m_lights);
      EXPECT_TRUE(m_mainloop.AddClient(m_local));
      m_gui.m_mode        = mode;
      m_gui.m_staticcolor = 0xffcc00;
      m_gui.m_brightness  = 7;
    }
    ~Rig() { m_mainloop.RemoveClient(m_local); }

    // What the local client's lights show, as pixels.
    Pixels Shown()
    {
      CLock  lock(m_mainloop.m_mutex);
      Pixels shown;
      for (const CLight& light : m_local->m_lights)
        shown.push_back({static_cast<int>(lround(light.m_rgb[0] * 255.0f)),
                         static_cast<int>(lround(light.m_rgb[1] * 255.0f)),
                         static_cast<int>(lround(light.m_rgb[2] * 255.0f))});
      return shown;
    }

    // Whether anything has reached the local client's first light.
    bool Sent()
    {
      CLock lock(m_mainloop.m_mutex);
      return !m_local->m_lights.empty() && m_local->m_lights[0].m_time != -1;
    }

    int64_t LastSendTime()
    {
      CLock lock(m_mainloop.m_mutex);
      return m_local->m_lights.empty() ? -1 : m_local->m_lights[0].m_time;
    }

    bool WaitShown(const Pixels& want, int64_t usecs = 1000000)
    {
      return WaitFor([&] { return Shown() == want; }, usecs);
    }

    std::vector<CLight> m_lights;
    CFlagManager        m_flags;
    CCorvane            m_corvane;
    CGuiSocket          m_gui;
    CMainLoop           m_mainloop;
    CClient*            m_local;
    CAtomicFlag         m_stop;
};

// CEffect::Run on a thread of its own, as the main thread would run it; the
// stop flag is set and the thread joined at the latest on destruction.
class RunningEffect
{
  public:
    explicit RunningEffect(Rig& rig) : m_rig(rig), m_done(false), m_cpu(0.0)
    {
      m_thread = std::thread(
        [this]
        {
          double start = ThreadCpuSeconds();
          CEffect(&m_rig.m_mainloop, m_rig.m_gui, &m_rig.m_corvane, m_rig.m_local, m_rig.m_stop).Run();
          m_cpu  = ThreadCpuSeconds() - start;
          m_done = true;
        });
    }
    ~RunningEffect() { Join(); }

    bool WaitDone(int64_t usecs)
    {
      return WaitFor([this] { return m_done.Get(); }, usecs);
    }
    bool Done() const { return m_done.Get(); }

    // The processor time the effect used, once it has ended.
    double Join()
    {
      m_rig.m_stop = true;
      if (m_thread.joinable())
        m_thread.join();
      return m_cpu;
    }

  private:
    Rig&        m_rig;
    CAtomicFlag m_done;
    double      m_cpu;
    std::thread m_thread;
};

std::string StatusText(int mode)
{
  return "0 fps @ 0x0 @ Mode_" + std::to_string(mode);
}

} // namespace

TEST(Effects, StaticColourOnEveryLightAndAChangeShowsSoon)
{
  CaptureFd err(2);
  Rig       rig(4, 1);
  {
    RunningEffect effect(rig);
    ASSERT_TRUE(rig.WaitShown(Repeat({0xff, 0xcc, 0x00}, 4)));
    EXPECT_EQ(ReadFile(InfoPath()), StatusText(1));

    // Shown only once the control socket holds it.
    EXPECT_EQ(rig.Shown(), Repeat({0xff, 0xcc, 0x00}, 4));
    rig.m_gui.m_staticcolor = 0x3366f0;
    EXPECT_TRUE(rig.WaitShown(Repeat({0x33, 0x66, 0xf0}, 4)));
    // The bits above the colour are no colour.
    rig.m_gui.m_staticcolor = 0x7f000102;
    EXPECT_TRUE(rig.WaitShown(Repeat({0x00, 0x01, 0x02}, 4)));
  }
  EXPECT_EQ(Messages(err.Stop()), Texts{"Static color"});
}

TEST(Effects, RainbowSpreadsItsColoursBackwardsOverTheLights)
{
  struct Case
  {
      int              lights;
      std::vector<int> colors; // rainbow colour number per light, from light 0
  };
  const std::vector<Case> cases = {
    {7, {6, 5, 4, 3, 2, 1, 0}},
    {14, {6, 6, 5, 5, 4, 4, 3, 3, 2, 2, 1, 1, 0, 0}},
    {3, {4, 2, 0}},
    {10, {6, 5, 4, 4, 3, 2, 2, 1, 0, 0}},
    {1, {0}},
  };
  for (const Case& c : cases)
  {
    Pixels want;
    for (int color : c.colors)
      want.push_back(kRainbow[color]);
    CaptureFd err(2);
    Rig       rig(c.lights, 5);
    {
      RunningEffect effect(rig);
      EXPECT_TRUE(rig.WaitShown(want)) << c.lights << " lights";
      // Sent again and again, unchanged.
      int64_t first = rig.LastSendTime();
      EXPECT_TRUE(WaitFor([&] { return rig.LastSendTime() > first; })) << c.lights << " lights";
      EXPECT_EQ(rig.Shown(), want) << c.lights << " lights";
    }
    EXPECT_EQ(Messages(err.Stop()), Texts{"Rainbow"}) << c.lights << " lights";
    EXPECT_EQ(ReadFile(InfoPath()), StatusText(5));
  }
}

TEST(Effects, RainbowWithoutLightsOnlySends)
{
  Rig           rig(0, 5);
  RunningEffect effect(rig);
  USleep(100000);
  EXPECT_FALSE(effect.Done());
  rig.m_gui.m_mode = 0;
  EXPECT_TRUE(effect.WaitDone(2000000));
}

TEST(Effects, AModeWithoutAnEffectReturnsAtOnceAfterTheStatus)
{
  for (int mode : {0, 2, 6, 100, -1, 2147483647})
  {
    CaptureFd err(2);
    Rig       rig(2, mode);
    writeInfo("before");
    EXPECT_FALSE(CEffect(&rig.m_mainloop, rig.m_gui, &rig.m_corvane, rig.m_local, rig.m_stop).Run());
    EXPECT_EQ(ReadFile(InfoPath()), StatusText(mode));
    EXPECT_FALSE(rig.Sent()) << "mode " << mode;
    EXPECT_EQ(err.Stop(), "") << "mode " << mode;
  }
}

TEST(Effects, AStopBeforeTheStartSendsNothing)
{
  struct Case
  {
      int   mode;
      Texts logged;
  };
  const std::vector<Case> cases = {
    {1, {"Static color"}},
    {3, {"RGB Test"}},
    {4, {"Moodlamp", "Moodlamp, brightness: 7"}},
    {5, {"Rainbow"}},
  };
  for (const Case& c : cases)
  {
    CaptureFd err(2);
    Rig       rig(2, c.mode);
    rig.m_stop = true;
    RunningEffect effect(rig);
    EXPECT_TRUE(effect.WaitDone(2000000)) << "mode " << c.mode;
    effect.Join();
    EXPECT_FALSE(rig.Sent()) << "mode " << c.mode;
    EXPECT_EQ(Messages(err.Stop()), c.logged) << "mode " << c.mode;
    EXPECT_EQ(ReadFile(InfoPath()), StatusText(c.mode));
  }
}

// The RGB test takes its whole cycle to notice; RgbTestSlow covers it.
TEST(Effects, AStopOrAModeChangeEndsTheEffectSoon)
{
  struct Case
  {
      int  mode;
      bool bystop; // else by a mode change
  };
  const std::vector<Case> cases = {{1, true}, {1, false}, {4, true}, {4, false}, {5, true}, {5, false}};
  for (const Case& c : cases)
  {
    Rig           rig(3, c.mode);
    RunningEffect effect(rig);
    ASSERT_TRUE(WaitFor([&] { return rig.Sent(); })) << "mode " << c.mode;
    EXPECT_FALSE(effect.Done());
    if (c.bystop)
      rig.m_stop = true;
    else
      rig.m_gui.m_mode = 2;
    EXPECT_TRUE(effect.WaitDone(2000000)) << "mode " << c.mode << (c.bystop ? " stop" : " mode change");
  }
}

TEST(Effects, TheFaderAndTheRainbowPrintAFailedSendTheOthersDoNot)
{
  struct Case
  {
      int  mode;
      bool prints;
  };
  for (const Case& c : std::vector<Case>{{1, false}, {4, true}, {5, true}})
  {
    CaptureFd err(2);
    Rig       rig(2, c.mode);
    // A remote engine without a link: every send fails.
    rig.m_corvane.m_local = false;
    {
      RunningEffect effect(rig);
      USleep(300000);
      EXPECT_FALSE(effect.Done()) << "mode " << c.mode << ": a failed send ends nothing";
    }
    std::string log      = err.Stop();
    Texts       messages = Messages(log);
    if (c.prints)
    {
      EXPECT_GE(CountOf(messages, "ERROR: socket closed"), 1) << "mode " << c.mode << "\n" << log;
      EXPECT_NE(log.find("\nERROR: socket closed\n"), std::string::npos) << "untagged: " << log;
    }
    else
    {
      EXPECT_EQ(log.find("ERROR"), std::string::npos) << "mode " << c.mode << "\n" << log;
    }
  }
}

TEST(Fader, TargetsHaveTheBrightnessAsWeightedLength)
{
  struct Case
  {
      Pixel draw;
      int   brightness;
      Pixel target;
  };
  const std::vector<Case> cases = {
    // Green weighs 0.578: 254 * 128 / (254 * sqrt(0.578)) = 168.36.
    {{0, 254, 0}, 128, {0, 168, 0}},
    {{3, 200, 17}, 90, {1, 118, 10}},
    // Toward zero: 182.88 gives 182.
    {{254, 0, 0}, 100, {182, 0, 0}},
    {{100, 100, 100}, 50, {50, 50, 50}},
    // Limited to 255 above, not below.
    {{254, 0, 0}, 255, {255, 0, 0}},
    {{254, 0, 0}, -100, {-182, 0, 0}},
    {{254, 254, 254}, INT_MAX, {255, 255, 255}},
    {{254, 254, 254}, INT_MIN, {INT_MIN, INT_MIN, INT_MIN}},
    {{10, 20, 30}, 0, {0, 0, 0}},
    // Black has no direction: black, whatever the brightness.
    {{0, 0, 0}, 128, {0, 0, 0}},
    {{0, 0, 0}, 0, {0, 0, 0}},
  };
  for (const Case& c : cases)
  {
    Pixel target = {-1, -1, -1};
    CMoodlamp::Target(c.draw.data(), c.brightness, target.data());
    EXPECT_EQ(target, c.target) << c.draw[0] << " " << c.draw[1] << " " << c.draw[2] << " at " << c.brightness;
  }
}

TEST(Fader, BrightnessZeroStaysBlackWithoutSpinning)
{
  CaptureFd err(2);
  Rig       rig(3, 4);
  rig.m_gui.m_brightness = 0;
  double cpu             = 0.0;
  {
    RunningEffect effect(rig);
    ASSERT_TRUE(WaitFor([&] { return rig.Sent(); }));
    int64_t first = rig.LastSendTime();
    int64_t end   = GetTimeMicros() + 1000000;
    while (GetTimeMicros() < end)
    {
      ASSERT_EQ(rig.Shown(), Repeat(kBlack, 3));
      USleep(5000);
    }
    EXPECT_GT(rig.LastSendTime(), first) << "black is sent again and again";
    cpu = effect.Join();
  }
  // A fader that never pauses would have used all of the second.
  EXPECT_LT(cpu, 0.5);
  EXPECT_EQ(Messages(err.Stop()), (Texts{"Moodlamp", "Moodlamp, brightness: 0"}));
  EXPECT_EQ(ReadFile(InfoPath()), StatusText(4));
}

// Small brightness values keep every fade under two seconds.
TEST(FaderSlow, ABrightnessChangeJumpsToGreyAndIsLoggedOnce)
{
  CaptureFd err(2);
  Rig       rig(2, 4);
  rig.m_gui.m_brightness = 6;
  {
    RunningEffect effect(rig);
    ASSERT_TRUE(WaitFor([&] { return rig.Sent(); }));
    USleep(300000);

    // At brightness 6 no channel gets past 6 / sqrt(0.114) = 17.8.
    for (const Pixel& pixel : rig.Shown())
      for (int v : pixel)
        EXPECT_LE(v, 17);
    rig.m_gui.m_brightness = 100;
    Pixels seen;
    auto   nearGrey = [](const Pixels& shown)
    {
      for (const Pixel& pixel : shown)
        for (int v : pixel)
          if (v < 97 || v > 103)
            return false;
      return true;
    };
    ASSERT_TRUE(WaitFor(
      [&]
      {
        Pixels shown = rig.Shown();
        seen.insert(seen.end(), shown.begin(), shown.end());
        return nearGrey(shown);
      },
      10000000));
    // No fade up to the new brightness: nothing between the old colours and grey.
    for (const Pixel& pixel : seen)
      for (int v : pixel)
        EXPECT_TRUE(v <= 17 || v >= 97) << v;
    USleep(500000);
  }
  Texts messages = Messages(err.Stop());
  EXPECT_EQ(CountOf(messages, "Moodlamp, brightness: 6"), 1);
  EXPECT_EQ(CountOf(messages, "Moodlamp, brightness: 100"), 1);
  EXPECT_EQ(messages.size(), 3u);
}

namespace
{
std::vector<int> ReadInts(const std::string& text)
{
  std::istringstream in(text);
  std::vector<int>   values;
  for (int v; in >> v;)
    values.push_back(v);
  return values;
}

// The fader's first sends from grey at brightness for the random draws
// given (three a target): grey held for a step, then one unit per channel
// and step toward each target in turn.
Pixels FaderPath(int brightness, const std::vector<int>& draws, size_t count)
{
  Pixels path;
  Pixel  current = Grey(brightness);
  Pixel  target  = current;
  for (size_t next = 0; path.size() < count && next + 3 <= draws.size(); next += 3)
  {
    if (current == target)
      path.push_back(current);
    while (current != target && path.size() < count)
    {
      for (int k = 0; k < 3; k++)
        current[k] += current[k] < target[k] ? 1 : (current[k] > target[k] ? -1 : 0);
      path.push_back(current);
    }
    float length =
      static_cast<float>(std::sqrt(0.299 * draws[next] * draws[next] + 0.578 * draws[next + 1] * draws[next + 1] +
                                   0.114 * draws[next + 2] * draws[next + 2]));
    float scale = length > 0.0f ? static_cast<float>(brightness) / length : 0.0f;
    for (int k = 0; k < 3; k++)
      target[k] = std::min(255, static_cast<int>(static_cast<float>(draws[next + k]) * scale));
  }
  return path;
}

// In a child, so that the process's generator stands where it stood when
// this test began: every colour the fader sends at brightness, recorded
// from a remote engine's lines, one "r g b" a line.
std::string RecordFaderInChild(int brightness, size_t count)
{
  ChildResult result = RunInChild(
    [&]
    {
      LoopbackListener listener;
      CCorvane         engine;
      CGuiSocket       gui(&engine);
      CAtomicFlag      stop;
      gui.m_mode       = 4;
      gui.m_brightness = brightness;
      CLightOption light;
      light.m_name = "001";
      engine.m_lights.push_back(light);
      if (engine.m_socket.Open("127.0.0.1", listener.Port(), 2000000) != SOCKET_OK)
        return 2;
      LoopbackPeer server(listener.Accept(2000));
      std::thread  fader([&] { CEffect(nullptr, gui, &engine, nullptr, stop).Run(); });
      for (size_t sent = 0; sent < count;)
      {
        std::string line = server.ReadLine(5000);
        if (line.empty())
          break;
        float rgb[3];
        if (sscanf(line.c_str(), "set light 001 rgb %f %f %f", &rgb[0], &rgb[1], &rgb[2]) != 3)
          continue;
        printf("%ld %ld %ld\n", lround(rgb[0] * 255.0f), lround(rgb[1] * 255.0f), lround(rgb[2] * 255.0f));
        sent++;
      }
      stop = true;
      fader.join();
      return 0;
    },
    60000);
  EXPECT_TRUE(result.exited && result.exitcode == 0) << result.err;
  return result.out;
}
} // namespace

TEST(FaderSlow, FollowsTheUnseededRandomSequence)
{
  const int    brightness = 12;
  const size_t count      = 40;
  // What the generator gives from where it stands, in a child like the
  // fader's: a fader that seeded it or drew from a generator of its own
  // would go elsewhere. Run alone, this process has not used it yet.
  ChildResult  draws      = RunInChild(
    []
    {
      for (int i = 0; i < 60; i++)
        printf("%d\n", rand() % 255);
      return 0;
    });
  ASSERT_TRUE(draws.exited);
  Pixels want = FaderPath(brightness, ReadInts(draws.out), count);
  ASSERT_EQ(want.size(), count);

  std::vector<int> values = ReadInts(RecordFaderInChild(brightness, count));
  Pixels           sent;
  for (size_t i = 0; i + 3 <= values.size(); i += 3)
    sent.push_back({values[i], values[i + 1], values[i + 2]});
  EXPECT_EQ(sent, want);
}

TEST(RgbTestSlow, RedGreenBlueAndOnlyThenTheChangeActs)
{
  struct Case
  {
      const char* how;
      bool        bystop;
  };
  for (const Case& c : std::vector<Case>{{"mode change", false}, {"stop", true}})
  {
    CaptureFd err(2);
    Rig       rig(3, 3);
    Pixels    order;
    int64_t   redseen = 0;
    {
      RunningEffect effect(rig);
      ASSERT_TRUE(rig.WaitShown(Repeat(kRed, 3)));
      redseen = GetTimeMicros();
      EXPECT_EQ(ReadFile(InfoPath()), StatusText(3));
      if (c.bystop)
        rig.m_stop = true;
      else
        rig.m_gui.m_mode = 1;
      order.push_back(kRed);
      ASSERT_TRUE(WaitFor(
        [&]
        {
          Pixels shown = rig.Shown();
          if (shown[0] != order.back())
            order.push_back(shown[0]);
          return effect.Done();
        },
        10000000))
        << c.how;
      EXPECT_EQ(rig.Shown(), Repeat(kBlue, 3)) << c.how;
    }
    // Green and blue a second each after red was seen, then the last second of blue.
    EXPECT_GE(GetTimeMicros() - redseen, 2500000) << c.how;
    EXPECT_EQ(order, (Pixels{kRed, kGreen, kBlue})) << c.how;
    EXPECT_EQ(Messages(err.Stop()), (Texts{"RGB Test", "RGB Test: red", "RGB Test: green", "RGB Test: blue"})) << c.how;
  }
}

TEST(RgbTestSlow, CyclesWhileTheModeHoldsAndIgnoresAFailedSend)
{
  CaptureFd err(2);
  Rig       rig(1, 3);
  {
    RunningEffect effect(rig);
    ASSERT_TRUE(WaitFor([&] { return LoggedSoFar().find("RGB Test: red") != std::string::npos; }));
    {
      CLock lock(rig.m_corvane.m_mutex);
      rig.m_corvane.m_local = false;
    }
    ASSERT_TRUE(WaitForLog("RGB Test: red", 10000000, 2));
    EXPECT_FALSE(effect.Done());
  }
  std::string log = err.Stop();
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}
