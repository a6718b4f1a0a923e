// The control socket as the receiver's user interface uses it: messages
// handled one by one, the thread on a real Unix socket, and its stop.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "FlagManager.h"
#include "Util/Log.h"
#include "Util/TimeUtils.h"
#include "client/Corvane.h"
#include "grabber/Grabber.h"
#include "grabber/GuiSocket.h"
#include "server/MainLoop.h"
#include "support/Capture.h"
#include "support/Child.h"
#include "support/Lights.h"
#include "support/LogLines.h"
#include "support/TempDir.h"
#include "support/UnixPeer.h"

namespace
{
bool Has(const std::string& text, const std::string& what)
{
  return text.find(what) != std::string::npos;
}

// A local engine on two lights, a main loop, the control socket, and a
// local client and grabber that a test may register.
class Control : public ::testing::Test
{
  public:
    // The grabber and the local client are built here but stay unknown to m_gui until RegisterAll,
    // so a test can also see what messages do without them.
    Control()
      : m_lights{MakeRgbLight("001"), MakeRgbLight("002")}, m_gui(&m_corvane),
        m_mainloop(m_lights, m_flags, &m_corvane, m_gui), m_grabber(m_gui, &m_corvane, nullptr, m_stop, false)
    {
      m_corvane.m_local = true;
      m_corvane.InitLocal(m_lights, m_mainloop);
      m_local.InitLights(m_lights);
      m_gui.m_mode = 0;
    }

    void RegisterAll()
    {
      // The client comes with the main loop's mutex, the lock under which its lights are to be
      // changed. Its lights were set up in the constructor.
      m_gui.SetLocalClient(&m_local, &m_mainloop.m_mutex);
      m_gui.SetGrabber(&m_grabber);
    }

    // What handling the message logged.
    std::string Handle(const std::string& message)
    {
      // HandleMessage runs on the test's own thread here, so its effects are complete on return
      // and the capture holds the lines of this one message.
      CaptureFd err(2);
      m_gui.HandleMessage(message.c_str());
      return err.Stop();
    }

    float EngineOption(const char* name)
    {
      const char* value = nullptr;
      EXPECT_TRUE(m_corvane.GetOption(0, name, &value));
      // NAN equals nothing, so a missing option fails the caller's comparison instead of passing
      // for 0.
      return value ? strtof(value, nullptr) : NAN;
    }

    std::vector<CLight> m_lights;
    CFlagManager        m_flags;
    CCorvane            m_corvane;
    CGuiSocket          m_gui;
    CMainLoop           m_mainloop;
    CAtomicFlag         m_stop;
    CGrabber            m_grabber;
    CClient             m_local;
};
} // namespace

// Speeds are held to 0 to 100, so 150 becomes 100 and -3 becomes 0, in the engine and in the
// registered client alike. Intervals follow the timer's rules: a refused one leaves both the
// grabber's own value and the timer as they were.
TEST_F(Control, EachCommandChangesWhatItNames)
{
  struct Case
  {
      const char*                   message;
      std::function<bool(Control&)> check;
  };
  // The cases run in order on one fixture, so a refused message shows by the value the case before
  // it left: "mode 6" keeps 0 and "static_color xyz" keeps ffcc00. Number arguments behave
  // otherwise: "abc" turns a brightness of 77 into 0, and 99999999999 is cut to the largest int.
  // "delay 010" is read as decimal 10, where octal would give 8.
  const std::vector<Case> cases = {
    {"mode 1", [](Control& c) { return c.m_gui.m_mode == 1; }},
    {"mode 5", [](Control& c) { return c.m_gui.m_mode == 5; }},
    {"mode 0", [](Control& c) { return c.m_gui.m_mode == 0; }},
    {"mode 6", [](Control& c) { return c.m_gui.m_mode == 0; }},
    {"mode", [](Control& c) { return c.m_gui.m_mode == 0; }},
    {"mode 01", [](Control& c) { return c.m_gui.m_mode == 0; }},
    {"moodlamp_brightness 77", [](Control& c) { return c.m_gui.m_brightness == 77; }},
    {"moodlamp_brightness abc", [](Control& c) { return c.m_gui.m_brightness == 0; }},
    {"moodlamp_brightness 99999999999", [](Control& c) { return c.m_gui.m_brightness == 2147483647; }},
    {"static_color ffcc00", [](Control& c) { return c.m_gui.m_staticcolor == 0xffcc00; }},
    {"static_color xyz", [](Control& c) { return c.m_gui.m_staticcolor == 0xffcc00; }},
    {"static_color", [](Control& c) { return c.m_gui.m_staticcolor == 0xffcc00; }},
    {"3dmode 2", [](Control& c) { return c.m_grabber.m_3dmode == 2; }},
    {"cluster 4", [](Control& c) { return c.m_grabber.m_cluster == 4; }},
    {"delay 12", [](Control& c) { return c.m_grabber.m_delay == 12; }},
    {"delay x", [](Control& c) { return c.m_grabber.m_delay == 0; }},
    {"delay 010", [](Control& c) { return c.m_grabber.m_delay == 10; }},
    {"blackbar_h true", [](Control& c) { return c.m_grabber.m_blackbarh && !c.m_grabber.m_blackbarv; }},
    {"blackbar_h yes", [](Control& c) { return c.m_grabber.m_blackbarh.Get(); }},
    {"blackbar_v true", [](Control& c) { return c.m_grabber.m_blackbarv.Get(); }},
    {"blackbar_h false", [](Control& c) { return !c.m_grabber.m_blackbarh && c.m_grabber.m_blackbarv; }},
    {"interval 0.04",
     [](Control& c) { return c.m_grabber.GetInterval() == 0.04 && c.m_grabber.m_timer.GetInterval() == 40000; }},
    {"interval 0", [](Control& c) { return c.m_grabber.m_timer.GetInterval() == 40000; }},
    {"interval -2", [](Control& c) { return c.m_grabber.m_timer.GetInterval() == 40000; }},
    {"interval 1e300", [](Control& c) { return c.m_grabber.GetInterval() == 0.04; }},
    // 40000.5 microseconds: a half goes away from zero.
    {"interval 0.0400005", [](Control& c) { return c.m_grabber.m_timer.GetInterval() == 40001; }},
    // Above 0, however little: taken, and under half a microsecond the timer gets 0.
    {"interval 0.0000004",
     [](Control& c) { return c.m_grabber.GetInterval() == 0.0000004 && c.m_grabber.m_timer.GetInterval() == 0; }},
    {"adjust 255 128 0",
     [](Control& c)
     {
       // The three numbers are divided by 255, so 128 becomes about 0.502. The case after this one
       // sends two numbers only, and the first factor must stay 1.0 rather than become 1/255.
       return c.m_mainloop.m_adjust[0] == 1.0f && c.m_mainloop.m_adjust[1] == 128.0f / 255 &&
              c.m_mainloop.m_adjust[2] == 0.0f;
     }},
    {"adjust 1 2", [](Control& c) { return c.m_mainloop.m_adjust[0] == 1.0f; }},
    {"color_sequence 3", [](Control& c) { return c.m_corvane.m_lights[1].m_colorsequence == 3; }},
    {"gamma 2.2", [](Control& c) { return c.EngineOption("gamma") == 2.2f; }},
    {"speed 150",
     [](Control& c) { return c.EngineOption("speed") == 100.0f && c.m_local.m_lights[1].m_speed == 100.0f; }},
    {"speed -3", [](Control& c) { return c.EngineOption("speed") == 0.0f && c.m_local.m_lights[0].m_speed == 0.0f; }},
    {"speed 42.5",
     [](Control& c) { return c.EngineOption("speed") == 42.5f && c.m_local.m_lights[0].m_speed == 42.5f; }},
    {"speed nan", [](Control& c) { return c.m_local.m_lights[0].m_speed == 0.0f; }},
    // Two messages in one read: only the first word counts.
    {"mode 3 mode 4", [](Control& c) { return c.m_gui.m_mode == 3; }},
    {"mode stop", [](Control& c) { return c.m_gui.m_mode == 100 && c.m_grabber.m_stoprequest; }},
  };

  // Without this the grabber cases would find nothing to change, and speed would reach the engine
  // but not the client.
  RegisterAll();
  for (const Case& c : cases)
  {
    Handle(c.message);
    EXPECT_TRUE(c.check(*this)) << c.message;
  }
}

TEST_F(Control, WithNothingRegisteredGrabberAndSpeedMessagesChangeNothingElse)
{
  for (const char* message :
       {"3dmode 2", "cluster 4", "delay 12", "blackbar_h true", "blackbar_v true", "interval 0.04", "mode stop"})
  {
    std::string log = Handle(message);
    EXPECT_FALSE(Has(log, "Unknown Message")) << message << " must not reach the engine";
  }
  EXPECT_EQ(m_grabber.m_3dmode, 1);
  EXPECT_FALSE(m_grabber.m_blackbarh);
  EXPECT_FALSE(m_grabber.m_stoprequest);
  EXPECT_EQ(m_grabber.m_timer.GetInterval(), -1);
  EXPECT_EQ(m_gui.m_mode, 100);

  Handle("speed 30");
  EXPECT_EQ(EngineOption("speed"), 30.0f);
  EXPECT_EQ(m_local.m_lights[0].m_speed, 100.0f) << "no local client is registered";

  // A client registered later takes the speed; unregistered again, the
  // objects are left alone.
  RegisterAll();
  EXPECT_EQ(m_local.m_lights[0].m_speed, 30.0f) << "the held speed at registration";
  m_gui.SetLocalClient(nullptr, nullptr);
  m_gui.SetGrabber(nullptr);
  Handle("speed 10");
  Handle("cluster 9");
  EXPECT_EQ(m_local.m_lights[0].m_speed, 30.0f);
  EXPECT_EQ(m_grabber.m_cluster, 1);
}

// Every "speed" reaches the running client, a refused one too; the client
// of a later run takes only the last one that the lights took, else the
// command line's speed that the main loop gave it.
TEST_F(Control, OnlyATakenSpeedHoldsForTheClientOfALaterRun)
{
  struct Case
  {
      std::vector<const char*> messages;
      float                    now;   // the running client's speed afterwards
      float                    later; // a later run's client's, from 30
  };
  const Case cases[] = {
    {{"speed abc"}, 0.0f, 30.0f},
    {{"speed"}, 0.0f, 30.0f},
    {{"speed 40"}, 40.0f, 40.0f},
    {{"speed -3"}, 0.0f, 0.0f},
    {{"speed 150"}, 100.0f, 100.0f},
    {{"speed 40", "speed abc"}, 0.0f, 40.0f},
    {{"speed abc", "speed 40"}, 40.0f, 40.0f},
    {{"speed 40", "speed 60", "speed"}, 0.0f, 60.0f},
  };
  for (const Case& c : cases)
  {
    std::string trace;
    for (const char* message : c.messages)
      trace += std::string("\"") + message + "\" ";
    SCOPED_TRACE(trace);
    CGuiSocket gui(&m_corvane);
    CClient    running;
    running.InitLights(m_lights);
    gui.SetLocalClient(&running, &m_mainloop.m_mutex);
    for (const char* message : c.messages)
    {
      CaptureFd err(2);
      gui.HandleMessage(message);
      err.Stop();
    }
    EXPECT_EQ(running.m_lights[1].m_speed, c.now);
    gui.SetLocalClient(nullptr, nullptr);

    CClient later;
    later.InitLights(m_lights);
    for (CLight& light : later.m_lights)
      light.m_speed = 30.0f;
    gui.SetLocalClient(&later, &m_mainloop.m_mutex);
    EXPECT_EQ(later.m_lights[0].m_speed, c.later);
    EXPECT_EQ(later.m_lights[1].m_speed, c.later);
    gui.SetLocalClient(nullptr, nullptr);
  }
}

TEST_F(Control, LogsTheFirstTwoWordsExceptForGreetingsAndInIdle)
{
  struct Case
  {
      const char* message;
      const char* logged; // null: nothing at all
  };
  // Words are split at spaces, tabs and newlines, and what follows the second is left out of the
  // line. A missing second word is logged as empty, which leaves a space before the line end.
  // Greetings and blank messages must log nothing at all, not even that they are unknown.
  const Case cases[] = {
    {"mode 6", "Received message: Set mode to 6\n"},
    {"  mode\t\t2x  extra words  ", "Received message: Set mode to 2x\n"},
    {"gamma", "Received message: Set gamma to \n"},
    {"hello", nullptr},
    {"close 0", nullptr},
    {"", nullptr},
    {" \n\t ", nullptr},
  };
  for (const Case& c : cases)
  {
    std::string log = Handle(c.message);
    if (c.logged)
      EXPECT_TRUE(Has(log, c.logged)) << c.message << "\n" << log;
    else
      EXPECT_EQ(log, "") << c.message;
  }

  // The lines belong to the thread body, whatever helper writes them.
  const std::string tag = "[CGuiSocket::Process]" + std::string(11, ' ');
  // The bracketed name has 21 characters and the padding 11, so the text must begin right after
  // column 32.
  EXPECT_TRUE(Has(Handle("mode 6"), tag + "Received message: Set mode to 6\n"));
  EXPECT_TRUE(Has(Handle("nonsense"), tag + "Unknown Message\n"));

  // Mode 100 is what "mode stop" sets. None of these messages leaves it: "mode 6" is refused, so
  // the mode is still 100 for the ones that follow.
  m_gui.m_mode = 100;
  for (const char* message : {"mode 6", "gamma 2", "nonsense 1", "adjust 1 2 3"})
    EXPECT_FALSE(Has(Handle(message), "Received message")) << message;
}

TEST_F(Control, WordsTheEngineRefusesLogUnknownMessage)
{
  // An option counts as refused when its value is missing or unreadable, not only when its name is
  // unknown.
  for (const char* message : {"nonsense 1", "gamma abc", "gamma", "speed", "use maybe"})
    EXPECT_TRUE(Has(Handle(message), "Unknown Message\n")) << message;
  // "mode 6" and "adjust 1 2" change nothing, but their words are known, so they are not reported
  // as unknown.
  for (const char* message : {"gamma 2.2", "use false", "threshold 20", "mode 6", "adjust 1 2"})
    EXPECT_FALSE(Has(Handle(message), "Unknown Message")) << message;
  EXPECT_TRUE(Has(Handle("color_sequence 1"), "Set colorsequence to BGR\n"));
}

// A remote engine between links has no server to tell, but keeps what it
// takes for the next link: only a refusal is an unknown message.
TEST(ControlRemote, OptionsBetweenLinksAreTakenNotUnknown)
{
  CCorvane   corvane;
  CGuiSocket gui(&corvane);
  for (const char* message : {"gamma 2.2", "speed 40", "valuemin 0.1"})
  {
    CaptureFd err(2);
    gui.HandleMessage(message);
    EXPECT_FALSE(Has(err.Stop(), "Unknown Message")) << message;
  }
  CaptureFd err(2);
  gui.HandleMessage("gamma abc");
  EXPECT_TRUE(Has(err.Stop(), "Unknown Message\n"));
  EXPECT_EQ(corvane.HeldOptions(), (std::vector<std::string>{"gamma 2.2", "speed 40", "valuemin 0.1"}));
}

TEST_F(Control, GrabberModeHoldsTheNextMessageForASecond)
{
  // The wait happens inside HandleMessage, after which the mode is already 2. No grabber is
  // registered, so the hold does not depend on one. The bound is 10 milliseconds short of a second
  // to allow for timer slack.
  int64_t start = GetTimeMicros();
  Handle("mode 2");
  EXPECT_EQ(m_gui.m_mode, 2);
  EXPECT_GE(GetTimeMicros() - start, 990000);
}

// ---- the thread on its socket ----

namespace
{
// Waits until handling has logged text count times.
bool Handled(const std::string& text, size_t count = 1)
{
  return WaitForLog(text, 20000000, count);
}

// Tries a real connection, because a started thread may not be listening yet. The successful probe
// is itself a client that sends nothing, so the thread has to get past it before it serves the
// test.
bool Running(CGuiSocket& gui, int64_t usecs = 20000000)
{
  int64_t end = GetTimeMicros() + usecs;
  while (GetTimeMicros() < end)
  {
    UnixPeer probe;
    if (probe.Connect(GuiSocketPath()))
      return true;
    USleep(10000);
  }
  (void)gui;
  return false;
}

// Polls with a deadline, so a thread that hangs gives a failed check instead of blocking the test.
// The state is read once more at the end, and a thread that finished during the last sleep still
// counts as stopped.
bool StopsWithin(CGuiSocket& gui, int64_t usecs)
{
  int64_t end = GetTimeMicros() + usecs;
  while (gui.IsRunning() && GetTimeMicros() < end)
    USleep(5000);
  return !gui.IsRunning();
}
} // namespace

TEST_F(Control, ThreadServesOneMessagePerReadUntilClosed)
{
  // Binding a Unix socket fails when the name exists, so the thread has to remove this plain file
  // before it can listen.
  WriteFile(GuiSocketPath(), "left over from an earlier run");
  CaptureFd err(2);
  m_gui.StartThread();
  ASSERT_TRUE(Running(m_gui));
  ASSERT_TRUE(Handled(std::string("Starting socket @  ") + GuiSocketPath() + "\n"));

  ASSERT_TRUE(SendControl(GuiSocketPath(), "mode 6"));
  ASSERT_TRUE(SendControl(GuiSocketPath(), "moodlamp_brightness 12"));
  // Waiting for the second message is enough: connections are served in turn, so the first has
  // been handled by then.
  ASSERT_TRUE(Handled("Set moodlamp_brightness to 12"));
  EXPECT_EQ(m_gui.m_brightness, 12);

  // Longer than a read takes: the rest is a message of its own.
  std::string first = "mode 6" + std::string(1017, ' ');
  // "mode 6" and 1017 spaces fill one read of 1023 bytes exactly, so "mode 1" arrives with the
  // next read and is handled separately.
  ASSERT_EQ(first.size(), 1023u);
  ASSERT_TRUE(SendControl(GuiSocketPath(), first + "mode 1"));
  ASSERT_TRUE(Handled("Set mode to 1"));
  EXPECT_EQ(m_gui.m_mode, 1);

  // One connection may carry many messages.
  UnixPeer peer;
  ASSERT_TRUE(peer.Connect(GuiSocketPath()));
  ASSERT_TRUE(peer.Send("mode 3"));
  // The second message must wait for the first to be handled. Sent at once, both could arrive in
  // one read as "mode 3mode 4", whose second word is no mode.
  ASSERT_TRUE(Handled("Set mode to 3"));
  ASSERT_TRUE(peer.Send("mode 4"));
  ASSERT_TRUE(Handled("Set mode to 4"));
  peer.Close();

  m_gui.Close();
  EXPECT_TRUE(StopsWithin(m_gui, 10000000));
  m_gui.StopThread();
  std::string log = err.Stop();

  Texts received;
  for (const std::string& message : Messages(log))
    if (Has(message, "Received message"))
      received.push_back(message);
  // The whole list is compared, so a message lost, repeated or out of order fails, and so would a
  // line caused by the empty connection that Running made.
  EXPECT_EQ(received, Texts({"Received message: Set mode to 6", "Received message: Set moodlamp_brightness to 12",
                             "Received message: Set mode to 6", "Received message: Set mode to 1",
                             "Received message: Set mode to 3", "Received message: Set mode to 4"}))
    << log;
  EXPECT_FALSE(Has(log, "Unknown Message")) << "the wake-up is not a message to log";
}

TEST_F(Control, CloseEndsTheThreadWhereverItWaits)
{
  struct Case
  {
      const char* name;
      bool        idlepeer; // a client is connected and never writes
  };
  for (const Case& c : {Case{"waiting for a connection", false}, Case{"reading a silent client", true}})
  {
    SCOPED_TRACE(c.name);
    CGuiSocket gui(&m_corvane);
    CaptureFd  err(2);
    gui.StartThread();
    ASSERT_TRUE(Running(gui));
    UnixPeer silent;
    if (c.idlepeer)
    {
      ASSERT_TRUE(silent.Connect(GuiSocketPath()));
      // The thread is busy with the silent client, so this message stays in the queue while Close
      // is called.
      ASSERT_TRUE(SendControl(GuiSocketPath(), "mode 6")); // queued behind the silent client
      // Gives the thread time to accept the silent client and block in its read, the place this
      // case is about.
      USleep(50000);
    }
    // Close only asks for the end, and StopsWithin then waits for it. The two are timed apart so
    // that a Close that blocks is noticed even if the thread ends.
    int64_t start = GetTimeMicros();
    gui.Close();
    EXPECT_LE(GetTimeMicros() - start, 2000000) << "Close must not wait for the thread";
    EXPECT_TRUE(StopsWithin(gui, 5000000));
    gui.StopThread();
    if (c.idlepeer)
    {
      EXPECT_TRUE(silent.WaitClosed(5000)) << "the connection is closed on the way out";
    }
    err.Stop();
  }
}

TEST_F(Control, DestroyingTheObjectRemovesTheSocketFileAndStopsTheThread)
{
  {
    // The inner block ends without Close or StopThread, so the destructor alone has to end the
    // thread and remove the file.
    CGuiSocket gui(&m_corvane);
    CaptureFd  err(2);
    gui.StartThread();
    ASSERT_TRUE(Running(gui));
    ASSERT_TRUE(FileExists(GuiSocketPath()));
  }
  EXPECT_FALSE(FileExists(GuiSocketPath()));
  UnixPeer peer;
  EXPECT_FALSE(peer.Connect(GuiSocketPath()));
}

TEST_F(Control, ThreadCanBeStartedAgainAfterClose)
{
  // One capture spans both runs, so the brightness carries the run's number. With the same text
  // twice, the line of the first run would satisfy the wait in the second.
  CaptureFd err(2);
  for (int run = 1; run <= 2; run++)
  {
    SCOPED_TRACE(run);
    m_gui.StartThread();
    ASSERT_TRUE(Running(m_gui));
    ASSERT_TRUE(SendControl(GuiSocketPath(), "moodlamp_brightness " + std::to_string(run)));
    ASSERT_TRUE(Handled("Set moodlamp_brightness to " + std::to_string(run)));
    m_gui.Close();
    ASSERT_TRUE(StopsWithin(m_gui, 10000000));
    // The first thread is finished off before the same object starts another.
    m_gui.StopThread();
  }
}

TEST(GuiSocketPath, FailuresToSetUpTheSocketEndTheProgramWithExitCodeOne)
{
  TempDir dir;
  struct Case
  {
      const char* name;
      std::string path;
      std::string error;
  };
  const std::string blocked = dir.File("in-the-way");
  ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
  // Each path makes bind fail differently: a directory already holds the name and cannot be
  // unlinked like a file, the parent directory does not exist, or 120 characters exceed the 108
  // bytes Linux gives a socket path.
  const Case cases[] = {
    {"a directory in the way", blocked, std::string("binding stream socket: ") + strerror(EADDRINUSE)},
    {"a missing directory", dir.File("no/such/dir/sock"), std::string("binding stream socket: ") + strerror(ENOENT)},
    {"a path too long for a socket", dir.File(std::string(120, 'x')),
     std::string("binding stream socket: ") + strerror(ENAMETOOLONG)},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    // The failure ends the whole process, so each case runs in a child and the test reads its exit
    // code and error output.
    ChildResult result = RunInChild(
      [&]
      {
        SetGuiSocketPath(c.path);
        CCorvane   corvane;
        CGuiSocket gui(&corvane);
        gui.StartThread();
        // The child's main thread just waits while the socket thread fails. If nothing ends the
        // process, the sleep runs out and the child returns 0, which the check for exit code 1
        // catches.
        USleep(20000000);
        return 0;
      },
      30000);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitcode, 1);
    EXPECT_TRUE(Has(result.err, c.error + "\n")) << result.err;
  }
  struct stat info;
  EXPECT_TRUE(stat(blocked.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) << "what is in the way is not removed";
}

// Messages that use the engine, the local client and the grabber while the
// main thread calls the engine and registers, unregisters and deletes them,
// and a device merges: nothing may overlap, nothing may deadlock.
TEST_F(Control, MessagesRaceNeitherTheMainThreadNorTheDevices)
{
  CaptureFd err(2);
  m_gui.StartThread();
  ASSERT_TRUE(Running(m_gui));

  CAtomicFlag done;
  std::thread device(
    [&]
    {
      CDevice               dev(m_mainloop);
      std::vector<CChannel> channels(6);
      // Six channels cover two lights in three colours: channel 4 becomes light 1, colour 1.
      for (int i = 0; i < 6; i++)
      {
        channels[i].m_light = i / 3;
        channels[i].m_color = i % 3;
      }
      while (!done)
      {
        m_mainloop.FillChannels(channels, GetTimeMicros(), &dev);
        USleep(200);
      }
    });
  std::thread sender(
    [&]
    {
      // "speed 50" has to come first. Once "mode stop" has set mode 100, received messages are no
      // longer logged, and the last check of the test looks for that line. "mode 2" is left out
      // because it would hold the thread for a second.
      const char* const messages[] = {"speed 50",        "adjust 255 128 0", "gamma 2",  "cluster 3",
                                      "interval 0.05",   "color_sequence 2", "3dmode 2", "mode stop",
                                      "blackbar_v true", "value 1.5"};
      UnixPeer          peer;
      if (!peer.Connect(GuiSocketPath()))
        return;
      for (int i = 0; !done; i++)
      {
        peer.Send(messages[i % 10]);
        USleep(100);
      }
    });

  int64_t end = GetTimeMicros() + 1500000;
  while (GetTimeMicros() < end)
  {
    CClient* local = new CClient;
    m_mainloop.AddClient(local);
    // The client joins the main loop before messages can reach it.
    m_gui.SetLocalClient(local, &m_mainloop.m_mutex);
    CGrabber* grabber = new CGrabber(m_gui, &m_corvane, local, m_stop, false);
    m_gui.SetGrabber(grabber);
    m_corvane.SetOption(-1, "saturation 1.2");
    const char* value = nullptr;
    m_corvane.GetOption(1, "gamma", &value);
    m_corvane.SetColorSequence(1);
    int adjust[3] = {255, 255, 255};
    m_corvane.SetAdjust(true, adjust);
    USleep(500);
    // Unregistering must come before the delete, and SetGrabber must not return while a message
    // still uses the old grabber. The grabber goes before the client because it was built with a
    // pointer to it.
    m_gui.SetGrabber(nullptr);
    delete grabber;
    // Taken from the socket object first, so no message can reach the client once the main loop
    // lets it go.
    m_gui.SetLocalClient(nullptr, nullptr);
    m_mainloop.RemoveClient(local);
  }

  // Both threads loop until this is set, so joining them earlier would never return.
  done = true;
  sender.join();
  device.join();
  m_gui.Close();
  EXPECT_TRUE(StopsWithin(m_gui, 10000000));
  m_gui.StopThread();
  EXPECT_TRUE(Has(err.Stop(), "Received message: Set speed to 50")) << "the messages were handled meanwhile";
}
