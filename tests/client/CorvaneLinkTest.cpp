// The engine's link to a remote light server: the handshake against this
// project's own server, and every refusal against a scripted peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "FlagManager.h"
#include "Util/TimeUtils.h"
#include "client/Corvane.h"
#include "grabber/GuiSocket.h"
#include "server/MainLoop.h"
#include "support/Lights.h"
#include "support/Loopback.h"
#include "support/Wait.h"

// One flag for the whole test program: Process runs on its thread until this becomes true, and
// what one fixture leaves in it is what the next one finds.
extern CAtomicFlag g_stop;

namespace
{
// This project's light server on a free port, run by CMainLoop::Process on
// a thread: three lights with their scan ranges.
class LightServer : public ::testing::Test
{
  protected:
    // The lights, mode, address and port are all set before the thread starts, so none of them is
    // written while Process may be reading. The body returns once the port accepts a connection or
    // ten seconds have passed; in the second case nothing fails here, and the Connect in the test
    // body reports it.
    LightServer() : m_gui(&m_servercorvane), m_mainloop(m_lights, m_flags, &m_servercorvane, m_gui)
    {
      // A write to a socket whose peer has gone would otherwise end the whole test program; with
      // the signal ignored, the call returns an error instead.
      signal(SIGPIPE, SIG_IGN);
      // The destructor of an earlier fixture left this true, and the new Process would take that
      // as its own request to stop.
      g_stop                   = false;
      // A row holds the vertical start and end, then the horizontal start and end, in percent. The
      // third start has more digits than the text protocol carries.
      const float ranges[3][4] = {{0, 100, 0, 25}, {0.5f, 10, 75, 100}, {33.333332f, 66.5f, 12.25f, 50}};
      const char* names[3]     = {"001", "002", "abc"};
      for (int i = 0; i < 3; i++)
      {
        m_lights.push_back(MakeRgbLight(names[i]));
        m_lights.back().m_vscan[0] = ranges[i][0];
        m_lights.back().m_vscan[1] = ranges[i][1];
        m_lights.back().m_hscan[0] = ranges[i][2];
        m_lights.back().m_hscan[1] = ranges[i][3];
      }
      m_flags.m_mode       = 0;
      m_mainloop.m_address = "127.0.0.1";
      m_mainloop.m_port    = UnusedLoopbackPort();
      m_thread             = std::thread([this] { m_mainloop.Process(); });
      int64_t      end     = GetTimeMicros() + 10000000;
      // A bare connection that only shows that the server is listening. It ends with the
      // constructor, but the server may still list a client for it, so EngineClient has to choose.
      LoopbackPeer probe;
      while (!probe.Connect(m_mainloop.m_port) && GetTimeMicros() < end)
        USleep(10000);
    }
    ~LightServer() override
    {
      // The flag has to come before the join, which would otherwise wait for a loop that never
      // ends. Cleanup runs last, when the server thread no longer uses the main loop.
      g_stop = true;
      m_thread.join();
      m_mainloop.Cleanup();
    }

    // The server's copy of the one client besides the probe; under the lock.
    CClient* EngineClient()
    {
      // Takes the first client with lights, an open socket, a priority other than 255 and a time
      // of 0 or more on its first light; the check for an empty list has to precede m_lights[0].
      // Null means that no client qualifies yet, so callers test for it.
      for (CClient* client : m_mainloop.m_clients)
        if (!client->m_lights.empty() && client->m_priority != 255 && client->m_socket.Handle() >= 0 &&
            client->m_lights[0].m_time >= 0)
          return client;
      return nullptr;
    }

    // Waits until the server has taken the engine's colours for light 0.
    bool WaitForColour(float red, int64_t usecs = 5000000)
    {
      int64_t end = GetTimeMicros() + usecs;
      while (GetTimeMicros() < end)
      {
        {
          // The lock covers one look and is released before the sleep, so the server thread can
          // get at its clients between two looks.
          CLock    lock(m_mainloop.m_mutex);
          CClient* client = EngineClient();
          if (client && client->m_lights[0].m_rgb[0] == red)
            return true;
        }
        USleep(2000);
      }
      return false;
    }

    // Members are built in the order written here. The constructor passes m_servercorvane to
    // m_gui, and the first four to m_mainloop, so they have to stand ahead of what uses them.
    std::vector<CLight> m_lights;
    CFlagManager        m_flags;
    CCorvane            m_servercorvane;
    CGuiSocket          m_gui;
    CMainLoop           m_mainloop;
    std::thread         m_thread;
    CCorvane            m_engine;
};
} // namespace

TEST_F(LightServer, ConnectLearnsExactlyTheServersLightsEachTime)
{
  // The second round connects the same object again: a list that was added to instead of replaced
  // would then hold 6 lights, not 3.
  for (int round = 0; round < 2; round++)
  {
    ASSERT_TRUE(m_engine.Connect("127.0.0.1", m_mainloop.m_port, 5000000)) << m_engine.m_error;
    EXPECT_FALSE(m_engine.m_local);
    ASSERT_EQ(m_engine.m_lights.size(), 3u);
    // The ranges travel as text with six significant digits, so 33.333332 arrives as 33.3333. The
    // other numbers are short enough to come back unchanged, which allows exact comparison.
    const float want[3][4] = {{0, 100, 0, 25}, {0.5f, 10, 75, 100}, {33.3333f, 66.5f, 12.25f, 50}};
    for (size_t i = 0; i < 3; i++)
    {
      const CLightOption& light = m_engine.m_lights[i];
      EXPECT_EQ(light.m_name, m_lights[i].m_name);
      EXPECT_EQ(light.m_position, "");
      EXPECT_EQ(light.m_vscan[0], want[i][0]) << i;
      EXPECT_EQ(light.m_vscan[1], want[i][1]) << i;
      EXPECT_EQ(light.m_hscan[0], want[i][2]) << i;
      EXPECT_EQ(light.m_hscan[1], want[i][3]) << i;
    }
    EXPECT_EQ(m_engine.m_messagequeue.MessageCount(), 0);
  }
}

TEST_F(LightServer, ColoursPriorityAndAdjustReachTheServer)
{
  ASSERT_TRUE(m_engine.Connect("127.0.0.1", m_mainloop.m_port, 5000000)) << m_engine.m_error;
  ASSERT_TRUE(m_engine.SetPriority(122));
  m_engine.m_lights[0].m_autospeed = 5.0f;
  int orange[3]                    = {255, 128, 0};
  ASSERT_TRUE(m_engine.AddPixel(0, orange));
  // Starts at -1 so that the 0 expected below proves that SendRGB wrote it.
  int used = -1;
  ASSERT_TRUE(m_engine.SendRGB(1, &used, nullptr, 1)) << m_engine.m_error;
  EXPECT_EQ(used, 0); // no device outputs the lights
  // The return of SendRGB does not tell whether the server has taken the colour yet, hence the
  // wait. Orange arrives as 255 / 255 = 1, 128 / 255 = 0.502 and 0, while light 1 got no pixel and
  // is black.
  ASSERT_TRUE(WaitForColour(1.0f));
  {
    CLock    lock(m_mainloop.m_mutex);
    CClient* client = EngineClient();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->m_priority, 122);
    EXPECT_NEAR(client->m_lights[0].m_rgb[1], 128.0f / 255.0f, 1e-6f);
    EXPECT_EQ(client->m_lights[1].m_rgb[0], 0.0f);
  }

  // Given as 0 to 255 and held by the server as 0 to 1, so 51 becomes 51 / 255 = 0.2.
  int adjust[3] = {255, 51, 0};
  ASSERT_TRUE(m_engine.SetAdjust(true, adjust));
  ASSERT_TRUE(m_engine.Ping(nullptr, true)) << m_engine.m_error; // the server has read the line
  CLock lock(m_mainloop.m_mutex);
  EXPECT_EQ(m_mainloop.m_adjust[0], 1.0f);
  EXPECT_EQ(m_mainloop.m_adjust[1], 0.2f);
  EXPECT_EQ(m_mainloop.m_adjust[2], 0.0f);
}

TEST_F(LightServer, BooleanOptionsReachTheServerAsTheEngineReadThem)
{
  ASSERT_TRUE(m_engine.Connect("127.0.0.1", m_mainloop.m_port, 5000000)) << m_engine.m_error;
  ASSERT_TRUE(m_engine.SendRGB(0, nullptr, nullptr, 1)) << m_engine.m_error; // makes the client findable
  // The values alternate between on and off, so a lost option would leave the state of the case
  // before and fail. The last one shows that a number other than 1 can also mean on.
  struct Case
  {
      const char* value;
      bool        on;
  } cases[] = {
    {"on", true},  {"off", false}, {"1", true},      {"0", false}, {"yes", true},
    {"no", false}, {"true", true}, {"false", false}, {"2", true},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.value);
    // Index -1 addresses all lights and index 1 only the second, so use has to change on all three
    // and interpolation on light 1 alone.
    ASSERT_TRUE(m_engine.SetOption(-1, (std::string("use ") + c.value).c_str())) << m_engine.m_error;
    ASSERT_TRUE(m_engine.SetOption(1, (std::string("interpolation ") + c.value).c_str())) << m_engine.m_error;
    ASSERT_TRUE(m_engine.Ping(nullptr, true)) << m_engine.m_error; // the server has read the lines
    CLock    lock(m_mainloop.m_mutex);
    CClient* client = EngineClient();
    ASSERT_NE(client, nullptr);
    for (size_t i = 0; i < 3; i++)
    {
      EXPECT_EQ(client->m_lights[i].m_use, c.on) << "light " << i;
      EXPECT_EQ(client->m_lights[i].m_interpolation, c.on && i == 1) << "light " << i;
    }
  }
}

TEST_F(LightServer, TheColourSequenceHoldsForTheLightsOfEveryConnect)
{
  // The shown colours all differ, so a client left from an earlier case cannot satisfy the wait.
  // Sequence 1 turns {255, 128, 0} round to {0, 128, 255}; sequence 3 swaps the first two
  // components, giving {128, 255, 0}.
  struct Case
  {
      int sequence; // given before this connect; -1 none
      int pixel[3];
      int shown[3]; // what the server then holds for light 0
  } cases[] = {
    {1, {255, 128, 0}, {0, 128, 255}}, // given before the first connect, as the main loop does
    {-1, {255, 0, 51}, {51, 0, 255}},  // a later connect keeps it
    {3, {255, 128, 0}, {128, 255, 0}}, // a new one, as the control socket gives it
    {-1, {0, 255, 51}, {255, 0, 51}},  // holds across the next connect too
    {0, {0, 255, 51}, {0, 255, 51}},
  };
  // Carries the last given sequence through the cases with -1; 0 is what a light has before one is
  // given.
  int want = 0;
  for (const Case& c : cases)
  {
    SCOPED_TRACE("sequence " + std::to_string(c.sequence));
    if (c.sequence >= 0)
    {
      m_engine.SetColorSequence(c.sequence);
      want = c.sequence;
    }
    ASSERT_TRUE(m_engine.Connect("127.0.0.1", m_mainloop.m_port, 5000000)) << m_engine.m_error;
    for (const CLightOption& light : m_engine.m_lights)
      EXPECT_EQ(light.m_colorsequence, want) << light.m_name;
    int pixel[3] = {c.pixel[0], c.pixel[1], c.pixel[2]};
    ASSERT_TRUE(m_engine.AddPixel(0, pixel));
    ASSERT_TRUE(m_engine.SendRGB(1, nullptr, nullptr, 1)) << m_engine.m_error;
    // The earlier link's client may still be listed: the colour tells them apart.
    auto shown = [&]
    {
      CLock lock(m_mainloop.m_mutex);
      for (CClient* client : m_mainloop.m_clients)
      {
        if (client->m_lights.empty())
          continue;
        const float* rgb   = client->m_lights[0].m_rgb;
        bool         equal = true;
        // The tolerance of 0.00001 absorbs rounding on the way, yet is far below one colour step
        // of 1 / 255 = 0.0039.
        for (int k = 0; k < 3; k++)
          equal = equal && std::fabs(rgb[k] - static_cast<float>(c.shown[k]) / 255.0f) < 1e-5f;
        if (equal)
          return true;
      }
      return false;
    };
    EXPECT_TRUE(WaitUntil(shown, 5000000));
  }
}

namespace
{
// A peer on a free port that reads requests line by line and answers each
// with what the script returns for it; it closes when the script says "".
class ScriptedServer
{
  public:
    using Script = std::function<std::string(const std::string& request, LoopbackPeer& peer)>;

    // Serves a single connection, accepted within 5 seconds, on its own thread. An empty reply
    // puts nothing on the wire and the loop goes on reading, which plays a silent server; the
    // reply "<close>" leaves the loop and drops the connection.
    explicit ScriptedServer(Script script) : m_script(std::move(script))
    {
      m_thread = std::thread(
        [this]
        {
          LoopbackPeer peer(m_listener.Accept(5000));
          m_peerfd = peer.Fd();
          for (;;)
          {
            // A request keeps its line feed, so an empty string is not a blank line but means that
            // no line came.
            std::string request = peer.ReadLine(10000);
            if (request.empty())
              return;
            std::string reply = m_script(request, peer);
            if (reply == "<close>")
              return;
            peer.Send(reply);
          }
        });
    }
    ~ScriptedServer()
    {
      // Wakes a peer still waiting for the next request.
      int fd = m_peerfd.load();
      // The descriptor is still -1 if nobody was accepted; then the join lasts until Accept
      // returns. Otherwise the shutdown ends a blocked ReadLine, which could take up to ten
      // seconds by itself.
      if (fd >= 0)
        shutdown(fd, SHUT_RDWR);
      // The thread uses the listener, the script and the descriptor field, so it has to be
      // finished before any of them goes away.
      m_thread.join();
      m_listener.Close();
    }
    int Port() const { return m_listener.Port(); }

  private:
    LoopbackListener m_listener;
    Script           m_script;
    // Written by the thread after Accept and read by the destructor on another thread, hence
    // atomic.
    std::atomic<int> m_peerfd{-1};
    std::thread      m_thread;
};

std::string Usual(const std::string& request)
{
  if (request == "hello\n")
    return "hello\n";
  if (request == "get version\n")
    return "version 5\n";
  return "lights 1\nlight 001 scan 0 100 0 25\n";
}

// A scripted server that keeps the requests which begin with prefix and
// answers the others as usual.
class RecordingServer
{
  public:
    explicit RecordingServer(const std::string& prefix)
      : m_server(
          [this, prefix](const std::string& request, LoopbackPeer&)
          {
            if (request.compare(0, prefix.size(), prefix) != 0)
              return Usual(request);
            std::lock_guard<std::mutex> hold(m_lock);
            m_heard.push_back(request);
            return std::string();
          })
    {
    }
    int  Port() const { return m_server.Port(); }
    // Whether it has kept count requests within 5 s.
    bool WaitFor(size_t count)
    {
      return WaitUntil(
        [&]
        {
          std::lock_guard<std::mutex> hold(m_lock);
          return m_heard.size() >= count;
        },
        5000000);
    }
    std::vector<std::string> Heard()
    {
      std::lock_guard<std::mutex> hold(m_lock);
      return m_heard;
    }

  private:
    std::mutex               m_lock;
    std::vector<std::string> m_heard;  // under m_lock
    ScriptedServer           m_server; // last: its thread uses the others
};
} // namespace

TEST(CorvaneConnect, RefusesEveryReplyOfTheWrongForm)
{
  signal(SIGPIPE, SIG_IGN);
  // The handshake asks for hello, version and lights in turn, and a case spoils one answer. The
  // old 4 lights survive until a valid count arrives; then the list is refilled line by line, so a
  // bad second line leaves 1. Plain silence gives "Read timed out", unlike the lower-case text of
  // a deadline that passes while bytes still arrive.
  struct Case
  {
      const char* what;
      const char* request; // answered differently; the others as usual
      std::string reply;
      const char* error;  // after "127.0.0.1:port"
      int         lights; // lights the engine holds afterwards; it starts with 4
  } cases[] = {
    {"HELLO", "hello\n", "HELLO\n", " sent gibberish", 4},
    {"hello2", "hello\n", "hello2\n", " sent gibberish", 4},
    {"an empty line", "hello\n", "\n", " sent gibberish", 4},
    {"version alone", "get version\n", "version\n", " sent gibberish", 4},
    {"versions", "get version\n", "versions 5\n", " sent gibberish", 4},
    {"lights 0", "get lights\n", "lights 0\n", " sent gibberish", 4},
    {"lights -2", "get lights\n", "lights -2\n", " sent gibberish", 4},
    {"lights x", "get lights\n", "lights x\n", " sent gibberish", 4},
    {"lights alone", "get lights\n", "lights\n", " sent gibberish", 4},
    {"three scan numbers", "get lights\n", "lights 2\nlight 001 scan 0 100 0 25\nlight 002 scan 0 10 75\n",
     " sent gibberish", 1},
    {"a number that is none", "get lights\n", "lights 1\nlight 001 scan 0 100 x 25\n", " sent gibberish", 0},
    {"no scan word", "get lights\n", "lights 1\nlight 001 area 0 100 0 25\n", " sent gibberish", 0},
    {"not a light line", "get lights\n", "lights 1\nlamp 001 scan 0 100 0 25\n", " sent gibberish", 0},
    {"a reply that stops short", "get lights\n", "lights 3\nlight 001 scan 0 100 0 25\n", " sent gibberish", 1},
    {"silence", "hello\n", "", " Read timed out", 4},
    {"closed mid-handshake", "get version\n", "<close>", " Connection closed", 4},
  };
  for (const Case& c : cases)
  {
    // The script refers to c from the server thread. That holds because the server's destructor
    // joins the thread before the loop moves on to the next case.
    ScriptedServer server([&](const std::string& request, LoopbackPeer&)
                          { return request == c.request ? c.reply : Usual(request); });
    CCorvane       engine;
    engine.m_lights.resize(4); // stays until a lights reply passes its count
    EXPECT_FALSE(engine.Connect(nullptr, server.Port(), 300000)) << c.what;
    EXPECT_EQ(engine.m_error, "127.0.0.1:" + std::to_string(server.Port()) + c.error) << c.what;
    EXPECT_EQ(engine.m_lights.size(), static_cast<size_t>(c.lights)) << c.what;
  }
}

// A count past the bound is refused before a single light line is read, so
// a server that streams light lines after it cannot hold the engine or grow
// its list: the lights stay those of the earlier link.
TEST(CorvaneConnect, ALightCountPastTheBoundIsGibberish)
{
  signal(SIGPIPE, SIG_IGN);
  struct Case
  {
      long long count;
      bool      taken;
  } cases[] = {
    {CCorvane::kMaxLights, true},
    {CCorvane::kMaxLights + 1LL, false},
    {INT_MAX, false},
    {2000000000, false},
    {0, false},
    {1, true},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE("lights " + std::to_string(c.count));
    // As many light lines as the count asks for, but never more than one
    // past the bound.
    const long long sent = std::min(c.count, CCorvane::kMaxLights + 1LL);
    ScriptedServer  server(
      [&](const std::string& request, LoopbackPeer&)
      {
        if (request != "get lights\n")
          return Usual(request);
        std::string reply = "lights " + std::to_string(c.count) + "\n";
        for (long long i = 0; i < sent; i++)
          reply += "light " + std::to_string(i) + " scan 0 100 0 25\n";
        return reply;
      });
    CCorvane engine;
    engine.m_lights.resize(4);
    const uint32_t rebuilds = engine.ScanRangeCount();
    const int64_t  start    = GetTimeMicros();
    const bool     taken    = engine.Connect(nullptr, server.Port(), 5000000);
    if (!c.taken)
    {
      EXPECT_LT(GetTimeMicros() - start, 4000000) << "the engine is let go at once, not at the deadline";
    }
    EXPECT_EQ(taken, c.taken) << engine.m_error;
    if (taken != c.taken)
      continue;
    if (c.taken)
    {
      ASSERT_EQ(engine.m_lights.size(), static_cast<size_t>(c.count));
      EXPECT_EQ(engine.m_lights.back().m_name, std::to_string(c.count - 1));
      EXPECT_EQ(engine.m_lights.back().m_hscan[1], 25.0f);
      continue;
    }
    EXPECT_EQ(engine.m_error, "127.0.0.1:" + std::to_string(server.Port()) + " sent gibberish");
    EXPECT_EQ(engine.m_lights.size(), 4u) << "a refused count leaves the lights as they were";
    EXPECT_EQ(engine.ScanRangeCount(), rebuilds);
  }
}

// Each name goes out again in every frame, and a range must have its ends:
// a light line past either is gibberish like any other.
TEST(CorvaneConnect, ALightWithAnOverlongNameOrAnEndlessRangeIsGibberish)
{
  signal(SIGPIPE, SIG_IGN);
  const std::string longest(CCorvane::kMaxLightName, 'n');
  struct Case
  {
      std::string light; // the second of two light lines
      bool        taken;
  } cases[] = {
    {"light " + longest + " scan 0 100 0 25", true},
    {"light " + longest + "n scan 0 100 0 25", false},
    {"light 002 scan 0 100 0 25", true},
    {"light 002 scan nan 100 0 25", false},
    {"light 002 scan 0 inf 0 25", false},
    {"light 002 scan 0 100 -inf 25", false},
    {"light 002 scan 0 100 0 1e39", false},
    {"light 002 scan 0 100 0 3.4e38", true},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.light.substr(0, 40));
    ScriptedServer server(
      [&](const std::string& request, LoopbackPeer&)
      {
        if (request != "get lights\n")
          return Usual(request);
        return "lights 2\nlight 001 scan 0 100 0 25\n" + c.light + "\n";
      });
    CCorvane   engine;
    const bool taken = engine.Connect(nullptr, server.Port(), 5000000);
    EXPECT_EQ(taken, c.taken) << engine.m_error;
    if (c.taken)
    {
      EXPECT_EQ(engine.m_lights.size(), 2u);
    }
    else
    {
      EXPECT_EQ(engine.m_error, "127.0.0.1:" + std::to_string(server.Port()) + " sent gibberish");
    }
  }
}

TEST(CorvaneConnect, WaitsAreBoundedByTheDeadlineAndTheLineLimit)
{
  signal(SIGPIPE, SIG_IGN);
  const std::string port = "127.0.0.1:";
  {
    // Bytes keep coming, but no line feed until well past the deadline.
    ScriptedServer server(
      [](const std::string&, LoopbackPeer& peer)
      {
        // 40 pieces 20 ms apart take 0.8 seconds against a deadline of 0.2, so arriving data must
        // not start the wait afresh.
        for (int i = 0; i < 40; i++)
        {
          peer.Send("hel");
          USleep(20000);
        }
        return std::string("lo\n");
      });
    CCorvane engine;
    EXPECT_FALSE(engine.Connect("127.0.0.1", server.Port(), 200000));
    EXPECT_EQ(engine.m_error, port + std::to_string(server.Port()) + " read timed out");
  }
  {
    // One byte over the limit, with no line feed that could end the line.
    ScriptedServer server([](const std::string&, LoopbackPeer&) { return std::string(100001, 'x'); });
    CCorvane       engine;
    int64_t        start = GetTimeMicros();
    EXPECT_FALSE(engine.Connect("127.0.0.1", server.Port(), 5000000));
    EXPECT_EQ(engine.m_error, port + std::to_string(server.Port()) + " sent too much data");
    EXPECT_LT(GetTimeMicros() - start, 4000000) << "too much data fails at once, not at the deadline";
  }
  {
    // Exactly at the limit: the line is accepted as a line and then refused only because it does
    // not answer hello.
    ScriptedServer server([](const std::string&, LoopbackPeer&) { return std::string(100000, 'x') + "\n"; });
    CCorvane       engine;
    EXPECT_FALSE(engine.Connect("127.0.0.1", server.Port(), 5000000));
    EXPECT_EQ(engine.m_error, port + std::to_string(server.Port()) + " sent gibberish") << "100000 bytes are allowed";
  }
  {
    ScriptedServer server([](const std::string& request, LoopbackPeer&) { return Usual(request); });
    CCorvane       engine;
    // With no time allowed, even a server that answers correctly is too late.
    EXPECT_FALSE(engine.Connect("127.0.0.1", server.Port(), 0));
    EXPECT_EQ(engine.m_error, port + std::to_string(server.Port()) + " read timed out");
  }
}

TEST(CorvaneConnect, NobodyListening)
{
  CCorvane engine;
  int      unused = UnusedLoopbackPort();
  EXPECT_FALSE(engine.Connect("127.0.0.1", unused, 1000000));
  // No connection came about, so the error is the socket's own text, which has to name the address
  // and port.
  EXPECT_EQ(engine.m_error, engine.m_socket.LastError());
  EXPECT_NE(engine.m_error.find("127.0.0.1:" + std::to_string(unused)), std::string::npos) << engine.m_error;
}

TEST(CorvaneConnect, DefaultsToTheLocalServerOnItsPort)
{
  CCorvane engine;
  // The result is not checked, since a server may or may not be running on that port; only the
  // defaults taken for null and -1 count.
  engine.Connect(nullptr, -1, 100000);
  EXPECT_EQ(engine.m_address, "127.0.0.1");
  EXPECT_EQ(engine.m_port, 19333);
}

TEST(CorvaneConnect, WhatAnEarlierLinkLeftIsNoReplyOfTheNextOne)
{
  signal(SIGPIPE, SIG_IGN);
  CCorvane engine;
  {
    // The first server answers and then leaves half a line behind.
    ScriptedServer server([](const std::string& request, LoopbackPeer&)
                          { return request == "get lights\n" ? Usual(request) + "lights 9\nlig" : Usual(request); });
    ASSERT_TRUE(engine.Connect("127.0.0.1", server.Port(), 1000000)) << engine.m_error;
    // What waits to be read is "lights 9", which does not answer a ping.
    ASSERT_FALSE(engine.Ping(nullptr, true));
  }
  ScriptedServer second([](const std::string& request, LoopbackPeer&) { return Usual(request); });
  // Succeeds only if the leftovers were dropped: otherwise "lights 9" would be read as the answer
  // to hello.
  EXPECT_TRUE(engine.Connect("127.0.0.1", second.Port(), 1000000)) << engine.m_error;
  EXPECT_EQ(engine.m_lights.size(), 1u);
}

// A server of another make may take the adjust as it comes: the engine
// sends each value held to 0 .. 255.
TEST(CorvaneAdjust, ARemoteServerHearsEachValueHeldToItsRange)
{
  signal(SIGPIPE, SIG_IGN);
  struct Case
  {
      int         adjust[3];
      const char* line;
  };
  const Case cases[] = {
    {{-255, 1000, 255}, "set adjust 0 255 255\n"},
    {{-1, 0, 256}, "set adjust 0 0 255\n"},
    {{INT_MIN, INT_MAX, 128}, "set adjust 0 255 128\n"},
    {{1, 254, 7}, "set adjust 1 254 7\n"},
  };
  RecordingServer server("set adjust ");
  CCorvane        engine;
  ASSERT_TRUE(engine.Connect("127.0.0.1", server.Port(), 5000000)) << engine.m_error;
  std::vector<std::string> want;
  for (const Case& c : cases)
  {
    int adjust[3] = {c.adjust[0], c.adjust[1], c.adjust[2]};
    ASSERT_TRUE(engine.SetAdjust(true, adjust)) << engine.m_error;
    want.push_back(c.line);
  }
  EXPECT_TRUE(server.WaitFor(want.size()));
  EXPECT_EQ(server.Heard(), want);
}

// What the control socket set holds for the lights of every later link: the
// options in the order they came, each light's values as they were, and the
// ones the server keeps on the server again. Refused options are not kept.
TEST_F(LightServer, HeldOptionsHoldForTheLightsOfEveryConnect)
{
  auto values = [this](size_t light)
  {
    std::string text;
    for (const char* name : {"speed", "use", "valuemin", "valuemax", "saturationmin", "gamma", "hscanstart"})
    {
      const char* value = nullptr;
      text += std::string(name) + "=" + (m_engine.GetOption(static_cast<int>(light), name, &value) ? value : "?") + " ";
    }
    return text;
  };
  // Between links the engine has no server to tell: taken and kept all the same.
  EXPECT_TRUE(m_engine.HoldOption("valuemax 0.5")) << m_engine.m_error;
  ASSERT_TRUE(m_engine.Connect("127.0.0.1", m_mainloop.m_port, 5000000)) << m_engine.m_error;
  ASSERT_TRUE(m_engine.ApplyHeldOptions()) << m_engine.m_error;
  for (size_t i = 0; i < 3; i++)
    EXPECT_EQ(values(i), "speed=100 use=1 valuemin=0 valuemax=0.5 saturationmin=0 gamma=1 hscanstart=" +
                           std::string(i == 0   ? "0"
                                       : i == 1 ? "75"
                                                : "12.25") +
                           " ");

  // Each limits the next; the order decides what the values end as.
  const char* const taken[] = {"speed 50",          "valuemin 0.8", "valuemax 0.3", "valuemin 0.2", "use off",
                               "saturationmin 0.4", "gamma 2.2",    "speed 20",     "hscanstart 5", "speed 60"};
  for (const char* option : taken)
    EXPECT_TRUE(m_engine.HoldOption(option)) << option << ": " << m_engine.m_error;
  for (const char* option : {"gamma x", "bogus 1", "", "speed"})
  {
    EXPECT_FALSE(m_engine.HoldOption(option)) << option;
    EXPECT_NE(m_engine.m_error, "") << option;
  }
  std::vector<std::string> before;
  for (size_t i = 0; i < 3; i++)
    before.push_back(values(i));
  EXPECT_EQ(before[0], "speed=60 use=0 valuemin=0.2 valuemax=0.5 saturationmin=0.4 gamma=2.2 hscanstart=5 ");

  for (int round = 0; round < 2; round++)
  {
    SCOPED_TRACE("link " + std::to_string(round + 2));
    ASSERT_TRUE(m_engine.Connect("127.0.0.1", m_mainloop.m_port, 5000000)) << m_engine.m_error;
    EXPECT_EQ(m_engine.m_lights[0].m_valuemax, 1.0f) << "a new link's lights start afresh";
    ASSERT_TRUE(m_engine.ApplyHeldOptions()) << m_engine.m_error;
    for (size_t i = 0; i < 3; i++)
      EXPECT_EQ(values(i), before[i]) << "light " << i;

    // The server's copy of this link's lights, once its old link is gone.
    ASSERT_TRUE(m_engine.SendRGB(0, nullptr, nullptr, 1)) << m_engine.m_error;
    ASSERT_TRUE(m_engine.Ping(nullptr, true)) << m_engine.m_error;
    ASSERT_TRUE(WaitUntil(
      [this]
      {
        CLock lock(m_mainloop.m_mutex);
        return m_mainloop.m_clients.size() == 1 && EngineClient() != nullptr;
      },
      5000000));
    CLock lock(m_mainloop.m_mutex);
    for (const CLight& light : EngineClient()->m_lights)
    {
      EXPECT_EQ(light.m_speed, 60.0f) << light.m_name;
      EXPECT_FALSE(light.m_use) << light.m_name;
    }
  }
}

// A later value of an option takes the place of the kept one, so that a
// new link hears each option once, in the order of the last values.
TEST(HeldOptions, ANewLinkHearsEachKeptOptionOnce)
{
  signal(SIGPIPE, SIG_IGN);
  RecordingServer server("set ");
  CCorvane        engine;
  for (const char* option : {"speed 10", "speed 50", "use off", "interpolation on", "speed 70", "gamma 2", "gamma 3"})
    engine.HoldOption(option);
  ASSERT_TRUE(engine.Connect("127.0.0.1", server.Port(), 5000000)) << engine.m_error;
  ASSERT_TRUE(engine.ApplyHeldOptions()) << engine.m_error;
  const std::vector<std::string> want = {"set light 001 use false\n", "set light 001 interpolation true\n",
                                         "set light 001 speed 70\n"};
  EXPECT_TRUE(server.WaitFor(want.size()));
  USleep(100000); // nothing more follows
  EXPECT_EQ(server.Heard(), want);
  ASSERT_EQ(engine.m_lights.size(), 1u);
  EXPECT_EQ(engine.m_lights[0].m_gamma, 3.0f);
}
