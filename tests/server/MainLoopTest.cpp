#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <random>
#include <regex>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "FlagManager.h"
#include "Util/Misc.h"
#include "Util/TimeUtils.h"
#include "client/Corvane.h"
#include "device/DevicePopen.h"
#include "grabber/GuiSocket.h"
#include "grabber/Platform.h"
#include "server/MainLoop.h"
#include "support/Capture.h"
#include "support/Child.h"
#include "support/Lights.h"
#include "support/LogLines.h"
#include "support/Loopback.h"
#include "support/Preemption.h"
#include "support/TempDir.h"
#include "support/Threads.h"
#include "support/Wait.h"

namespace
{

bool Has(const std::string& text, const std::string& what)
{
  return text.find(what) != std::string::npos;
}

// Sanitizer and emulator builds run the heavy tests on a smaller scale.
constexpr bool kReduced = kEmulated
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
                          || true
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
                          || true
#endif
#endif
  ;

// Raises the soft limit only, and no further than the hard limit, so the result can be lower than
// asked for. A limit that is already high enough is left alone. A test that depends on the number
// has to check it with FileLimit afterwards.
void RaiseFileLimit(rlim_t want)
{
  rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < want)
  {
    limit.rlim_cur = want < limit.rlim_max ? want : limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

rlim_t FileLimit()
{
  rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// A main loop with two RGB lights, 001 and 002, each colour at adjust,
// served by CMainLoop::Process on a thread of the test's until g_stop.
class ServedMainLoop : public ::testing::Test
{
  protected:
    // The main loop is constructed while m_lights is still empty; the lights are added in the
    // body, before a thread runs Process.
    explicit ServedMainLoop(float adjust) : m_gui(&m_corvane), m_mainloop(m_lights, m_flags, &m_corvane, m_gui)
    {
      // A write to a connection that the other end has closed raises SIGPIPE, which by default
      // would end the whole test program. Ignored, it becomes an ordinary send error.
      signal(SIGPIPE, SIG_IGN);
      // The flag is global and still true from the previous test's Stop; left that way, the new
      // loop would be told to end as soon as it starts.
      g_stop = false;
      for (const char* name : {"001", "002"})
        m_lights.push_back(MakeRgbLight(name, adjust));
      m_mainloop.m_address = "127.0.0.1";
      m_mainloop.m_port    = UnusedLoopbackPort();
    }
    ~ServedMainLoop() override { Stop(); }

    // Can be called repeatedly, since a thread that is already joined is skipped. It leaves g_stop
    // true, so a test that starts the loop again has to clear the flag first.
    void Stop()
    {
      if (m_thread.joinable())
      {
        g_stop = true;
        m_thread.join();
      }
    }

    // The order of these members matters. They are constructed from top to bottom, and m_gui and
    // m_mainloop take the ones above them. They are destroyed in reverse, so m_thread goes first
    // and must be joined by then: destroying a joinable std::thread terminates the program.
    std::vector<CLight> m_lights;
    CFlagManager        m_flags;
    CCorvane            m_corvane;
    CGuiSocket          m_gui;
    CMainLoop           m_mainloop;
    std::thread         m_thread;
};

// A light server with two lights of red, green and blue (each colour with an
// adjust of 0.5 of its own), served by CMainLoop::Process on a thread, and
// clients that speak the protocol over real TCP.
class LightServer : public ServedMainLoop
{
  protected:
    // Mode 0 is the mode in which Process listens for clients.
    LightServer() : ServedMainLoop(0.5f) { m_flags.m_mode = 0; }

    // The main loop leaves its clients listed when it ends, as the program
    // does without -g; the test removes them.
    ~LightServer() override
    {
      // The loop has to be over before Cleanup removes the clients, or two threads would work on
      // the list. The base destructor's Stop would come too late for that.
      Stop();
      m_mainloop.Cleanup();
    }

    // Returns once the server accepts connections. The listening socket is opened on the other
    // thread at an unknown moment, so the probe retries every 10 ms for up to 10 s.
    void Start()
    {
      m_thread         = std::thread([this] { m_mainloop.Process(); });
      int64_t      end = GetTimeMicros() + 10000000;
      LoopbackPeer probe;
      while (!probe.Connect(m_mainloop.m_port) && GetTimeMicros() < end)
        USleep(10000);
      // The probe must be gone before the test's own clients come.
      EXPECT_TRUE(WaitForClientCount(1));
      // Waiting for a count of 1 first is what gives the count of 0 below its meaning. A connect
      // succeeds before the server has accepted it, so an early 0 could be the state before the
      // probe was listed.
      probe.Close();
      EXPECT_TRUE(WaitForClientCount(0));
    }

    // A connected client that the server has listed.
    std::unique_ptr<LoopbackPeer> Connect()
    {
      auto peer = std::make_unique<LoopbackPeer>();
      EXPECT_TRUE(peer->Connect(m_mainloop.m_port));
      // The system completes a connect before the server has accepted it. The answered ping proves
      // that the main loop has listed this client and reads from it.
      Barrier(*peer);
      return peer;
    }

    // Reads a single line of the reply. A query with a longer answer, such as "get lights", needs
    // further ReadLine calls, or the rest would be taken for the next question's answer.
    std::string Ask(LoopbackPeer& peer, const std::string& line)
    {
      EXPECT_TRUE(peer.Send(line));
      return peer.ReadLine(5000);
    }

    // Every line sent before has been handled once the ping is answered.
    void Barrier(LoopbackPeer& peer)
    {
      // Either answer will do: the digit tells whether a device outputs one of the client's
      // lights, which does not matter for the ordering.
      std::string reply = Ask(peer, "ping\n");
      EXPECT_TRUE(reply == "ping 0\n" || reply == "ping 1\n") << reply;
    }

    // The server's client for a peer; use under m_mainloop.m_mutex.
    CClient* ServerSide(LoopbackPeer& peer)
    {
      int port = peer.LocalPort();
      for (CClient* client : m_mainloop.m_clients)
        if (client->m_socket.Port() == port)
          return client;
      return nullptr;
    }

    size_t ClientCount()
    {
      CLock lock(m_mainloop.m_mutex);
      return m_mainloop.m_clients.size();
    }

    // A pipe device on the channels of the first lights, running command.
    static void SetUpPipe(CDevicePopen& device, const std::string& command, int64_t interval, int lights)
    {
      device.m_name     = "pipe";
      device.m_output   = command;
      device.m_interval = interval;
      device.m_channels = RgbChannels(lights);
    }

    // Polls every 2 ms and counts once more at the end, so a count reached just at the deadline
    // still succeeds. The default limit is 5 s.
    bool WaitForClientCount(size_t count, int64_t usecs = 5000000)
    {
      int64_t end = GetTimeMicros() + usecs;
      while (ClientCount() != count && GetTimeMicros() < end)
        USleep(2000);
      return ClientCount() == count;
    }
};
} // namespace

TEST_F(LightServer, AnswersEveryQueryByteForByte)
{
  m_lights[1].m_vscan[0] = 12.5f;
  // Scan values are written with six significant digits and no trailing zeros: 100 / 3 comes out
  // as 33.3333 and 12.5 stays 12.5. The vertical pair comes before the horizontal one.
  m_lights[1].m_vscan[1] = 100.0f / 3.0f;
  m_lights[1].m_hscan[0] = 0.1f;
  Start();
  auto peer = Connect();

  EXPECT_EQ(Ask(*peer, "hello\n"), "hello\n");
  EXPECT_EQ(Ask(*peer, "get version\n"), "version 5\n");
  EXPECT_EQ(Ask(*peer, "ping\n"), "ping 0\n");
  ASSERT_TRUE(peer->Send("get lights\n"));
  EXPECT_EQ(peer->ReadLine(5000), "lights 2\n");
  EXPECT_EQ(peer->ReadLine(5000), "light 001 scan 0 100 0 100\n");
  EXPECT_EQ(peer->ReadLine(5000), "light 002 scan 12.5 33.3333 0.1 100\n");

  // Once a device has taken one of its lights, the client hears ping 1.
  CDevice               device(m_mainloop);
  std::vector<CChannel> channels = RgbChannels(2);
  // The client has set no colour and no priority. Winning the merge with its defaults is enough to
  // make it the one that is output.
  m_mainloop.FillChannels(channels, GetTimeMicros(), &device);
  EXPECT_EQ(Ask(*peer, "ping\n"), "ping 1\n");
  EXPECT_EQ(peer->ReadAll(100), "") << "no line may get a reply it does not have";
}

TEST_F(LightServer, StoresWhatSetLinesSay)
{
  struct Case
  {
      const char*                                           line;
      std::function<void(const CClient&, const CMainLoop&)> check;
  };
  const std::vector<Case> cases = {
    {"set priority 300", [](const CClient& c, const CMainLoop&) { EXPECT_EQ(c.m_priority, 255); }},
    {"set priority -5", [](const CClient& c, const CMainLoop&) { EXPECT_EQ(c.m_priority, 0); }},
    {"set priority abc", [](const CClient& c, const CMainLoop&) { EXPECT_EQ(c.m_priority, 0); }},
    {"set priority 42", [](const CClient& c, const CMainLoop&) { EXPECT_EQ(c.m_priority, 42); }},
    {"set priority 254", [](const CClient& c, const CMainLoop&) { EXPECT_EQ(c.m_priority, 254); }},
    {"set adjust 255 128",
     [](const CClient&, const CMainLoop& m)
     {
       EXPECT_FLOAT_EQ(m.m_adjust[0], 1.0f);
       EXPECT_FLOAT_EQ(m.m_adjust[1], 128.0f / 255);
       EXPECT_FLOAT_EQ(m.m_adjust[2], 128.0f / 255);
     }},
    {"set adjust 255 x 7",
     [](const CClient&, const CMainLoop& m)
     {
       EXPECT_FLOAT_EQ(m.m_adjust[0], 1.0f);
       EXPECT_EQ(m.m_adjust[1], 0.0f);
       EXPECT_EQ(m.m_adjust[2], 0.0f);
     }},
    {"set adjust 510 -255 0",
     [](const CClient&, const CMainLoop& m)
     {
       EXPECT_EQ(m.m_adjust[0], 1.0f);
       EXPECT_EQ(m.m_adjust[1], 0.0f);
     }},
    {"set light 001 rgb 2 -1 0.5",
     [](const CClient& c, const CMainLoop&)
     {
       EXPECT_EQ(c.m_lights[0].m_rgb[0], 1.0f);
       EXPECT_EQ(c.m_lights[0].m_rgb[1], 0.0f);
       EXPECT_EQ(c.m_lights[0].m_rgb[2], 0.5f);
     }},
    {"set light 002 rgb 0.5",
     [](const CClient& c, const CMainLoop&)
     {
       EXPECT_EQ(c.m_lights[1].m_rgb[0], 0.5f);
       EXPECT_EQ(c.m_lights[1].m_rgb[1], 0.0f);
       EXPECT_EQ(c.m_lights[1].m_rgb[2], 0.0f);
     }},
    {"set light 001 rgb 1e-1 nan 0x1p-1",
     [](const CClient& c, const CMainLoop&)
     {
       EXPECT_FLOAT_EQ(c.m_lights[0].m_rgb[0], 0.1f);
       EXPECT_EQ(c.m_lights[0].m_rgb[1], 1.0f);
       EXPECT_EQ(c.m_lights[0].m_rgb[2], 0.5f);
     }},
    {"set light 001 speed 150", [](const CClient& c, const CMainLoop&) { EXPECT_EQ(c.m_lights[0].m_speed, 100.0f); }},
    {"set light 001 speed -3", [](const CClient& c, const CMainLoop&) { EXPECT_EQ(c.m_lights[0].m_speed, 0.0f); }},
    {"set light 001 speed 37.5", [](const CClient& c, const CMainLoop&) { EXPECT_EQ(c.m_lights[0].m_speed, 37.5f); }},
    {"set light 001 speed", [](const CClient& c, const CMainLoop&) { EXPECT_EQ(c.m_lights[0].m_speed, 0.0f); }},
    {"set light 001 speed nan", [](const CClient& c, const CMainLoop&) { EXPECT_EQ(c.m_lights[0].m_speed, 100.0f); }},
    {"set light 001 threshold 300",
     [](const CClient& c, const CMainLoop&) { EXPECT_EQ(c.m_lights[0].m_threshold, 255); }},
    {"set light 001 threshold -1", [](const CClient& c, const CMainLoop&) { EXPECT_EQ(c.m_lights[0].m_threshold, 0); }},
    {"set light 001 threshold 20",
     [](const CClient& c, const CMainLoop&) { EXPECT_EQ(c.m_lights[0].m_threshold, 20); }},
    {"set light 001 use yes", [](const CClient& c, const CMainLoop&) { EXPECT_FALSE(c.m_lights[0].m_use); }},
    {"set light 001 use   true", [](const CClient& c, const CMainLoop&) { EXPECT_TRUE(c.m_lights[0].m_use); }},
    {"set light 001 use 1", [](const CClient& c, const CMainLoop&) { EXPECT_FALSE(c.m_lights[0].m_use); }},
    {"set light 002 interpolation trueish",
     [](const CClient& c, const CMainLoop&) { EXPECT_TRUE(c.m_lights[1].m_interpolation); }},
    {"set light 002 interpolation false",
     [](const CClient& c, const CMainLoop&) { EXPECT_FALSE(c.m_lights[1].m_interpolation); }},
  };

  Start();
  auto peer = Connect();
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(peer->Send(std::string(c.line) + "\n"));
    Barrier(*peer);
    CLock    lock(m_mainloop.m_mutex);
    CClient* client = ServerSide(*peer);
    ASSERT_NE(client, nullptr);
    c.check(*client, m_mainloop);
  }
}

TEST_F(LightServer, LinesItCannotUseAreLoggedAndTheConnectionStays)
{
  struct Case
  {
      const char* line;
      const char* log;
  };
  const Case cases[] = {
    {"g", "Message unknown, ignored"},
    {"get", "Message unknown, ignored"},
    {"get something", "Message unknown, ignored"},
    {"s", "Message unknown, ignored"},
    {"", "Message unknown, ignored"},
    {"xyz", "Message unknown, ignored"},
    {"se", "Message ignored"},
    {"set", "Message ignored"},
    {"set volume 3", "Message ignored"},
    {"set light 001 foo", "Message unknown, ignored"},
    {"set light 001 s", "Message unknown, ignored"},
  };
  Start();
  // A client of its own for each line: only a client's first few refused
  // lines are logged one by one.
  for (const Case& c : cases)
  {
    SCOPED_TRACE(std::string("line \"") + c.line + "\"");
    auto        peer = Connect();
    std::string who  = "127.0.0.1:" + std::to_string(peer->LocalPort());
    CaptureFd   err(2);
    ASSERT_TRUE(peer->Send(std::string(c.line) + "\n"));
    Barrier(*peer);
    std::string log = err.Stop();
    EXPECT_TRUE(Has(log, std::string("ERROR: ") + who + " " + c.log + "\n")) << log;
    EXPECT_EQ(ClientCount(), 1u);
    peer->Close();
    ASSERT_TRUE(WaitForClientCount(0));
  }
}

// A client's first ten refused lines are logged one by one, as they come;
// the rest only as one count when it goes, so that a client cannot fill the
// log. Known lines do not count, and the client is served all the while.
// Refused lines, hellos and priorities each log their first ten one by one
// and the rest as one count when the client goes: however much a client
// sends, it adds a few lines to the log.
TEST_F(LightServer, LinesBeyondTheFirstTenOfAKindAreCountedWhenTheClientGoes)
{
  enum Kind
  {
    kRefused,
    kHello,
    kPriority
  };
  struct Line
  {
      const char* line;
      const char* log; // after the client's address, "ERROR: " first for an error
      Kind        kind;
  };
  const Line unknown = {"x", "ERROR: Message unknown, ignored", kRefused};
  const Line hello   = {"hello", "said hello", kHello};
  const Line kinds[] = {
    unknown,
    {"get x", "ERROR: Message unknown, ignored", kRefused},
    {"set volume 3", "ERROR: Message ignored", kRefused},
    {"set light 001 foo", "ERROR: Message unknown, ignored", kRefused},
  };
  struct Case
  {
      const char*              what;
      std::vector<Line>        cycle; // the lines, in turn
      int                      lines;
      const char*              known; // a known line after each one, or none
      std::vector<std::string> summaries;
  };
  const Case cases[] = {
    {"none", {unknown}, 0, nullptr, {}},
    {"nine", {unknown}, 9, nullptr, {}},
    {"ten", {unknown}, 10, nullptr, {}},
    {"eleven", {unknown}, 11, nullptr, {"ERROR: 1 more unknown messages ignored"}},
    {"ten thousand", {unknown}, 10000, nullptr, {"ERROR: 9990 more unknown messages ignored"}},
    {"every kind in turn",
     {std::begin(kinds), std::end(kinds)},
     12,
     nullptr,
     {"ERROR: 2 more unknown messages ignored"}},
    {"known lines between", {unknown}, 11, "set light 001 rgb 1 0 0", {"ERROR: 1 more unknown messages ignored"}},
    {"ten hellos", {hello}, 10, nullptr, {}},
    {"a thousand hellos", {hello}, 1000, nullptr, {"said hello 990 more times"}},
    {"priorities",
     {{"set priority 5", "priority set to 5", kPriority}, {"set priority 300", "priority set to 255", kPriority}},
     12,
     nullptr,
     {"set its priority 2 more times, last to 255"}},
    {"each kind its own ten",
     {unknown, hello, {"set priority 7", "priority set to 7", kPriority}},
     33,
     nullptr,
     {"ERROR: 1 more unknown messages ignored", "said hello 1 more times", "set its priority 1 more times, last to 7"}},
  };
  Start();
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    CaptureFd   err(2);
    auto        peer = Connect();
    std::string who  = "127.0.0.1:" + std::to_string(peer->LocalPort());
    auto        text = [&who](const std::string& log)
    {
      const bool error = log.compare(0, 7, "ERROR: ") == 0;
      return (error ? "ERROR: " : "") + who + " " + log.substr(error ? 7 : 0);
    };
    Texts       want = {"Client " + who + " connected successful."};
    std::string sent;
    int         logged[3] = {0, 0, 0}; // of each kind
    int         hellos    = 0;
    for (int i = 0; i < c.lines; i++)
    {
      const Line& line = c.cycle[static_cast<size_t>(i) % c.cycle.size()];
      sent += std::string(line.line) + "\n";
      if (c.known)
        sent += std::string(c.known) + "\n";
      if (++logged[line.kind] <= 10)
        want.push_back(text(line.log));
      hellos += line.kind == kHello;
    }
    ASSERT_TRUE(peer->Send(sent));
    for (int i = 0; i < hellos; i++)
      ASSERT_EQ(peer->ReadLine(5000), "hello\n") << "every hello is answered";
    Barrier(*peer);
    EXPECT_EQ(ClientCount(), 1u) << "the client stays";
    if (c.known)
    {
      CLock lock(m_mainloop.m_mutex);
      EXPECT_EQ(ServerSide(*peer)->m_lights[0].m_rgb[0], 1.0f) << "known lines are taken";
    }
    peer->Close();
    ASSERT_TRUE(WaitForClientCount(0));
    want.push_back(who + " Connection closed");
    for (const std::string& summary : c.summaries)
      want.push_back(text(summary));
    // Only the client's own lines: other threads log their start on their
    // own time.
    Texts seen;
    for (const std::string& message : Messages(err.Stop()))
      if (Has(message, who + " "))
        seen.push_back(message);
    EXPECT_EQ(seen, want);
  }
}

TEST_F(LightServer, UnknownLightClosesTheConnection)
{
  Start();
  auto peer  = Connect();
  auto other = Connect();
  // The ping is sent behind the bad line in the same write; the test expects the connection to
  // close and not an answer. The second client shows that only the offender is dropped.
  ASSERT_TRUE(peer->Send("set light xyz rgb 1 1 1\nping\n"));
  EXPECT_TRUE(peer->WaitClosed(5000));
  EXPECT_TRUE(WaitForClientCount(1));
  Barrier(*other);
}

TEST_F(LightServer, TooMuchDataWithoutLineFeedClosesTheConnection)
{
  Start();
  auto        peer = Connect();
  std::string who  = "127.0.0.1:" + std::to_string(peer->LocalPort());
  CaptureFd   err(2);
  ASSERT_TRUE(peer->Send(std::string(100000, 'a')));
  ASSERT_TRUE(peer->Send("\n"));
  Barrier(*peer); // 100000 bytes are still within the limit
  ASSERT_TRUE(peer->Send(std::string(100001, 'b')));
  EXPECT_TRUE(peer->WaitClosed(5000));
  EXPECT_TRUE(WaitForClientCount(0));
  std::string log = err.Stop();
  EXPECT_TRUE(Has(log, "ERROR: " + who + " sent too much data\n")) << log;
}

TEST_F(LightServer, StatusFileFollowsConnectAndDisconnect)
{
  Start();
  auto peer = Connect();
  EXPECT_EQ(ReadFile(InfoPath()), "0 fps @ 0x0 @ Mode_01|127.0.0.1:" + std::to_string(peer->LocalPort()));
  peer->Close();
  ASSERT_TRUE(WaitForClientCount(0));
  EXPECT_EQ(ReadFile(InfoPath()), "0 fps @ 0x0 @ Mode_0");
  Stop();
  EXPECT_FALSE(FileExists(InfoPath())) << "the main loop removes the status file when it ends";
}

// The server's own lines are steps of the main loop and carry its tag.
TEST_F(LightServer, ServerLinesCarryTheMainLoopTag)
{
  CaptureFd err(2);
  Start();
  auto        peer   = Connect();
  std::string log    = err.Stop();
  std::string tag    = "[CMainLoop::Process]" + std::string(12, ' ');
  std::string port   = std::to_string(m_mainloop.m_port);
  std::string client = "127.0.0.1:" + std::to_string(peer->LocalPort());
  for (const std::string& line : {std::string("Start Corvane Server"), "Opening listening socket on 127.0.0.1:" + port,
                                  "Client " + client + " connected successful."})
    EXPECT_TRUE(Has(log, tag + line + "\n")) << line << "\n" << log;
}

TEST_F(LightServer, SeveralLinesOfOneReadAreHandledInOrder)
{
  Start();
  auto peer = Connect();
  // One send lets the four lines reach the server together, so it has to split them itself. Here
  // no device has merged yet, hence "ping 0".
  ASSERT_TRUE(peer->Send("hello\nget version\nping\nhello\n"));
  EXPECT_EQ(peer->ReadLine(5000), "hello\n");
  EXPECT_EQ(peer->ReadLine(5000), "version 5\n");
  EXPECT_EQ(peer->ReadLine(5000), "ping 0\n");
  EXPECT_EQ(peer->ReadLine(5000), "hello\n");
}

TEST_F(LightServer, ConnectTimeSetAtAcceptSurvivesHello)
{
  Start();
  auto    peer = Connect();
  int64_t connected;
  {
    // The lock lives in a block of its own so that it is free again before the hello below, whose
    // answer needs the main loop.
    CLock lock(m_mainloop.m_mutex);
    connected = ServerSide(*peer)->m_connecttime;
    EXPECT_EQ(ServerSide(*peer)->m_priority, 128);
  }
  EXPECT_NE(connected, -1);
  // Puts 20 ms between the accept and the hello. If hello stored a new time, it would differ
  // clearly from the first one.
  USleep(20000);
  EXPECT_EQ(Ask(*peer, "hello\n"), "hello\n");
  CLock lock(m_mainloop.m_mutex);
  EXPECT_EQ(ServerSide(*peer)->m_connecttime, connected);
}

TEST_F(LightServer, LowerPriorityNumberWinsEachLight)
{
  Start();
  auto a = Connect();
  auto b = Connect();
  // a is pure red and b pure green, so one channel shows who won. For light 001 a winning a sets
  // channel 0 and a winning b channel 1; for light 002 these are channels 3 and 4.
  ASSERT_TRUE(a->Send("set light 001 rgb 1 0 0\nset light 002 rgb 1 0 0\n"));
  ASSERT_TRUE(b->Send("set light 001 rgb 0 1 0\nset light 002 rgb 0 1 0\n"));
  Barrier(*a);
  Barrier(*b);

  CDevice               device(m_mainloop);
  std::vector<CChannel> channels = RgbChannels(2);
  // Every call runs a new merge over both lights before it returns one channel. That also renews
  // which clients count as output, so the pings further down answer for the latest call.
  auto                  merged   = [&](int channel)
  {
    m_mainloop.FillChannels(channels, GetTimeMicros(), &device);
    return channels[channel].m_wantedvalue;
  };

  // Equal priority: the earlier connection wins.
  EXPECT_EQ(merged(0), 1.0f);
  EXPECT_EQ(merged(1), 0.0f);

  // 100 is below the default of 128 that a still has, so b now takes both lights although it
  // connected later.
  ASSERT_TRUE(b->Send("set priority 100\n"));
  Barrier(*b);
  EXPECT_EQ(merged(1), 1.0f);
  EXPECT_EQ(merged(4), 1.0f);

  // b no longer uses light 002: a supplies it, b keeps light 001.
  ASSERT_TRUE(b->Send("set light 002 use false\n"));
  Barrier(*b);
  EXPECT_EQ(merged(1), 1.0f);
  EXPECT_EQ(merged(3), 1.0f);
  EXPECT_EQ(merged(4), 0.0f);

  // Light 002 is switched on again first, so that the priority of 255 is the only thing that keeps
  // b out.
  ASSERT_TRUE(b->Send("set light 002 use true\nset priority 255\n"));
  Barrier(*b);
  EXPECT_EQ(merged(0), 1.0f) << "255 is inactive";
  // The light users follow the latest merge: only a is output now.
  EXPECT_EQ(Ask(*b, "ping\n"), "ping 0\n");
  EXPECT_EQ(Ask(*a, "ping\n"), "ping 1\n");

  // b has to be winning when it disconnects; otherwise the fallback to a would prove nothing.
  ASSERT_TRUE(b->Send("set priority 5\n"));
  Barrier(*b);
  EXPECT_EQ(merged(1), 1.0f);
  b->Close();
  ASSERT_TRUE(WaitForClientCount(1));
  EXPECT_EQ(merged(0), 1.0f) << "removing the winner falls back at the next merge";
  EXPECT_EQ(merged(1), 0.0f);

  a->Close();
  ASSERT_TRUE(WaitForClientCount(0));
  // With no client left the channel goes dark and unused, and its adjust and gamma return to the
  // neutral 1, not to the colour's own 0.5.
  EXPECT_EQ(merged(0), 0.0f);
  EXPECT_FALSE(channels[0].m_isused);
  EXPECT_EQ(channels[0].m_adjust, 1.0f);
  EXPECT_EQ(channels[0].m_gamma, 1.0f);
}

TEST_F(LightServer, LiveAdjustGoesToTheChannelsNamedRedGreenAndBlue)
{
  // A fourth colour with an adjust that differs from the 0.5 of the others, so the value found in
  // a channel tells where it came from. It is added before the server starts.
  m_lights[0].m_colors.push_back(MakeColor("white", 1, 1, 1, 0.25f));
  Start();
  auto peer = Connect();
  ASSERT_TRUE(peer->Send("set light 001 rgb 1 1 1\n"));
  Barrier(*peer);

  CDevice               device(m_mainloop);
  std::vector<CChannel> channels = RgbChannels(2);
  // The first three channels stay red, green and blue of light 001. The fourth, until now the red
  // of light 002, is pointed at colour 3 of light 001, the white one.
  channels.resize(4);
  channels[3].m_light = 0;
  channels[3].m_color = 3;

  // The live adjust starts at 1 1 1.
  m_mainloop.FillChannels(channels, GetTimeMicros(), &device);
  EXPECT_EQ(channels[0].m_adjust, 1.0f);
  // A live adjust does not touch white, so this is the value the channel had before the merge.
  EXPECT_EQ(channels[3].m_adjust, 1.0f);

  // Without live adjust the merge uses each colour's own adjust.
  ASSERT_TRUE(peer->Send("set adjust 0 0 0\n"));
  Barrier(*peer);
  // Three zeros mean that live adjust is off; they do not turn the lights dark.
  m_mainloop.FillChannels(channels, GetTimeMicros(), &device);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(channels[i].m_adjust, 0.5f) << "channel " << i;
  EXPECT_EQ(channels[3].m_adjust, 0.25f);

  // One value other than zero switches live adjust on for all three colours. Green and blue are
  // now really multiplied by 0 and no longer fall back to their own 0.5.
  ASSERT_TRUE(peer->Send("set adjust 255 0 0\n"));
  Barrier(*peer);
  m_mainloop.FillChannels(channels, GetTimeMicros(), &device);
  EXPECT_EQ(channels[0].m_adjust, 1.0f);
  EXPECT_EQ(channels[1].m_adjust, 0.0f);
  EXPECT_EQ(channels[2].m_adjust, 0.0f);
  EXPECT_EQ(channels[3].m_adjust, 0.25f) << "other colours keep the adjust they had";
}

TEST_F(LightServer, SingleChangeReachesOnlyDevicesThatOutputTheLight)
{
  Start();
  auto peer = Connect();
  ASSERT_TRUE(peer->Send("set light 001 rgb 1 1 1\nset light 002 rgb 1 1 1\n"));
  Barrier(*peer);

  // first outputs light 001 and second light 002. late is meant for light 001 as well, but has not
  // merged before the change is sent.
  CDevice               first(m_mainloop), second(m_mainloop), late(m_mainloop);
  std::vector<CChannel> light1(1), light2(1), lateone(1);
  light1[0].m_light  = 0;
  light1[0].m_color  = 0;
  light2[0].m_light  = 1;
  light2[0].m_color  = 0;
  lateone[0].m_light = 0;
  lateone[0].m_color = 0;
  // Merging for a device is what registers it as a user of the light. The single change below goes
  // to the devices registered when the line is handled, so these two calls have to come before it.
  m_mainloop.FillChannels(light1, 0, &first);
  m_mainloop.FillChannels(light2, 0, &second);

  ASSERT_TRUE(peer->Send("set light 001 singlechange 0.5\n"));
  Barrier(*peer);
  m_mainloop.FillChannels(light1, 0, &first);
  m_mainloop.FillChannels(light2, 0, &second);
  m_mainloop.FillChannels(lateone, 0, &late);
  EXPECT_EQ(light1[0].m_singlechange, 0.5f);
  EXPECT_EQ(light2[0].m_singlechange, 0.0f) << "the other light's device";
  EXPECT_EQ(lateone[0].m_singlechange, 0.0f) << "a device that did not yet output the light";

  // Cleared by hand, because a merge without a pending change leaves the field alone. If the
  // change were delivered a second time, 0.5 would come back.
  light1[0].m_singlechange = 0;
  m_mainloop.FillChannels(light1, 0, &first);
  EXPECT_EQ(light1[0].m_singlechange, 0.0f) << "applied once only";
}

TEST_F(LightServer, ClientsInRemoteModeCountOnlyAfterHelloAndPriority)
{
  // In this mode accepting a connection is not enough: the connect time comes with hello, and
  // until then the merge passes the client over, even with a priority of 10.
  m_flags.m_remote = true;
  Start();
  auto peer = Connect();
  ASSERT_TRUE(peer->Send("set light 001 rgb 1 0 0\nset priority 10\n"));
  Barrier(*peer);
  CDevice               device(m_mainloop);
  std::vector<CChannel> channels = RgbChannels(2);
  m_mainloop.FillChannels(channels, 0, &device);
  EXPECT_EQ(channels[0].m_wantedvalue, 0.0f) << "no hello yet";
  EXPECT_EQ(Ask(*peer, "hello\n"), "hello\n");
  Barrier(*peer); // the connect time is stored after the reply
  m_mainloop.FillChannels(channels, 0, &device);
  EXPECT_EQ(channels[0].m_wantedvalue, 1.0f);
}

// In remote mode a client's connect time is the time of its first hello, so
// of two with equal priority the one that said it first wins, wherever the
// list has it; its priority may come later.
TEST_F(LightServer, EqualPrioritiesGoToTheEarlierHelloWhateverTheListOrder)
{
  m_flags.m_remote = true;
  struct Case
  {
      const char* what;
      const char* steps;  // pairs of client (a listed first, b second) and line: h hello, p set priority 100
      char        winner; // whose light 001 the merge takes: a's is red, b's green
      bool        tie;    // the two connect times then made equal
  };
  const Case cases[] = {
    {"the second listed says hello first", "bhahbpap", 'b', false},
    {"the first listed says hello first", "ahbhapbp", 'a', false},
    {"the earlier hello asks for its priority last", "bhahapbp", 'b', false},
    {"a second hello keeps the time of the first", "bhahbhbpap", 'b', false},
    {"equal connect times go by the list", "bhahbpap", 'a', true},
  };
  Start();
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    auto a = Connect();
    auto b = Connect();
    {
      CLock lock(m_mainloop.m_mutex);
      ASSERT_EQ(m_mainloop.m_clients.size(), 2u);
      ASSERT_EQ(m_mainloop.m_clients[0], ServerSide(*a));
    }
    ASSERT_TRUE(a->Send("set light 001 rgb 1 0 0\n"));
    ASSERT_TRUE(b->Send("set light 001 rgb 0 1 0\n"));
    // Each line handled before the next is sent, so the hellos' times follow the steps.
    for (const char* step = c.steps; step[0] && step[1]; step += 2)
    {
      LoopbackPeer& peer = step[0] == 'a' ? *a : *b;
      if (step[1] == 'h')
        ASSERT_EQ(Ask(peer, "hello\n"), "hello\n");
      else
        ASSERT_TRUE(peer.Send("set priority 100\n"));
      Barrier(peer);
    }
    if (c.tie)
    {
      CLock lock(m_mainloop.m_mutex);
      ServerSide(*b)->m_connecttime = ServerSide(*a)->m_connecttime;
    }

    CDevice               device(m_mainloop);
    std::vector<CChannel> channels = RgbChannels(1);
    m_mainloop.FillChannels(channels, GetTimeMicros(), &device);
    float       red = channels[0].m_wantedvalue, green = channels[1].m_wantedvalue;
    std::string won = red == 1.0f && green == 0.0f ? "a" : (red == 0.0f && green == 1.0f ? "b" : "neither");
    EXPECT_EQ(won, std::string(1, c.winner));

    a->Close();
    b->Close();
    ASSERT_TRUE(WaitForClientCount(0));
  }
}

TEST_F(LightServer, SyncWakesAPipeDeviceOnlyWhenAllowed)
{
  TempDir      dir;
  CDevicePopen device(m_mainloop);
  SetUpPipe(device, "cat > " + dir.File("out"), 20000000, 2);
  Start();
  auto peer = Connect();

  for (bool allowed : {true, false})
  {
    SCOPED_TRACE(allowed ? "allowsync on" : "allowsync off");
    remove(dir.File("out").c_str());
    device.m_allowsync = allowed;
    device.StartThread();
    int64_t end = GetTimeMicros() + 5000000;
    while (ReadFile(dir.File("out")).empty() && GetTimeMicros() < end)
      USleep(5000);
    ASSERT_EQ(ReadFile(dir.File("out")), "0.000000 0.000000 0.000000 0.000000 0.000000 0.000000 \n");

    ASSERT_TRUE(peer->Send("set light 002 rgb 0 0 1\nsync\n"));
    Barrier(*peer);
    std::string want = "0.000000 0.000000 0.000000 0.000000 0.000000 0.000000 \n"
                       "0.000000 0.000000 0.000000 0.000000 0.000000 1.000000 \n";
    end              = GetTimeMicros() + (allowed ? 5000000 : 500000);
    while (ReadFile(dir.File("out")) != want && GetTimeMicros() < end)
      USleep(5000);
    if (allowed)
      EXPECT_EQ(ReadFile(dir.File("out")), want);
    else
      EXPECT_EQ(ReadFile(dir.File("out")).size(), want.size() / 2) << "no line before the interval";
    device.StopThread();
    ASSERT_TRUE(peer->Send("set light 002 rgb 0 0 0\n"));
    Barrier(*peer);
  }
}

// However far the live adjust goes outside 0 .. 255, from a client or from
// the control socket of a local or a remote engine, a pipe device writes
// values within 0 .. 1: each value is held to 0 .. 255, as "-a" holds it.
TEST_F(LightServer, LiveAdjustKeepsAPipeDevicesValuesWithinZeroAndOne)
{
  struct Case
  {
      const char* adjust;
      const char* line; // from light 001 at rgb 1 1 1
  };
  const Case cases[] = {
    {"-1 0 255", "0.000000 0.000000 1.000000 \n"},
    {"256 255 1", "1.000000 1.000000 0.003922 \n"},
    {"-2147483648 2147483647 128", "0.000000 1.000000 0.501961 \n"},
    {"-255 1000 255", "0.000000 1.000000 1.000000 \n"},
    // Held to 0 0 0, live adjust is off: each colour's own adjust counts.
    {"-1 -1 -1", "0.500000 0.500000 0.500000 \n"},
    {"0 0 0", "0.500000 0.500000 0.500000 \n"},
  };
  TempDir      dir;
  CDevicePopen device(m_mainloop);
  SetUpPipe(device, "cat > " + dir.File("out"), 20000, 1);
  m_corvane.m_local = true;
  m_corvane.InitLocal(m_lights, m_mainloop);
  Start();
  auto     peer = Connect();
  CCorvane remote;
  ASSERT_TRUE(remote.Connect("127.0.0.1", m_mainloop.m_port, 5000000)) << remote.m_error;
  CGuiSocket remotegui(&remote);
  device.StartThread();

  // The next whole line the command wrote from offset on; empty after 5 s.
  auto next = [&](size_t& offset)
  {
    int64_t end = GetTimeMicros() + 5000000;
    for (;;)
    {
      std::string text = ReadFile(dir.File("out"));
      size_t      feed = text.find('\n', offset);
      if (feed != std::string::npos)
      {
        std::string line = text.substr(offset, feed + 1 - offset);
        offset           = feed + 1;
        return line;
      }
      if (GetTimeMicros() >= end)
        return std::string();
      USleep(5000);
    }
  };
  const std::string                      dark      = "0.000000 0.000000 0.000000 \n";
  size_t                                 offset    = 0;
  const std::function<void(const char*)> entries[] = {
    [&](const char* adjust) { ASSERT_TRUE(peer->Send(std::string("set adjust ") + adjust + "\n")); },
    [&](const char* adjust) { m_gui.HandleMessage((std::string("adjust ") + adjust).c_str()); },
    [&](const char* adjust)
    {
      remotegui.HandleMessage((std::string("adjust ") + adjust).c_str());
      ASSERT_TRUE(remote.Ping(nullptr, true)) << remote.m_error; // the server has read it
    },
  };
  const char* const names[] = {"a client's set adjust", "the control socket's adjust",
                               "a remote engine's control socket's adjust"};
  CaptureFd         err(2);
  for (int entry = 0; entry < 3; entry++)
  {
    for (const Case& c : cases)
    {
      SCOPED_TRACE(std::string(names[entry]) + " " + c.adjust);
      // From the dark, the first other line shows both changes.
      ASSERT_TRUE(peer->Send("set adjust 255 255 255\nset light 001 rgb 0 0 0\n"));
      std::string line;
      while ((line = next(offset)) != dark && !line.empty())
        ;
      ASSERT_EQ(line, dark);
      entries[entry](c.adjust);
      ASSERT_TRUE(peer->Send("set light 001 rgb 1 1 1\n"));
      while ((line = next(offset)) == dark)
        ;
      EXPECT_EQ(line, c.line);
    }
  }
  device.StopThread();
  err.Stop();
}

// Replies to a client that has gone fail cleanly: the line's result drops
// the client, with the connection's error in the log.
TEST(LightServerReplies, ReplyToAClientThatHasGoneFails)
{
  signal(SIGPIPE, SIG_IGN);
  struct Case
  {
      const char* line;
      bool        errorword; // the log line starts with "ERROR "
  };
  // hello and "get version" put the word "ERROR" before the failed call's name in their message;
  // ping and "get lights" do not.
  const Case          cases[] = {{"hello", true}, {"get version", true}, {"ping", false}, {"get lights", false}};
  std::vector<CLight> lights(1);
  lights[0].m_name = "001";
  CFlagManager flags;
  CCorvane     corvane;
  CGuiSocket   gui(&corvane);
  CMainLoop    mainloop(lights, flags, &corvane, gui);

  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.line);
    // The roles are reversed here: the socket that opens the connection becomes the server's side,
    // and the accepted end plays the client that goes away.
    LoopbackListener listener;
    CTcpClientSocket socket;
    ASSERT_EQ(socket.Open("127.0.0.1", listener.Port(), 1000000), SOCKET_OK);
    {
      LoopbackPeer peer(listener.Accept(2000));
      peer.Reset();
    }
    // Gives the reset time to arrive, so the reply meets a connection that is already broken.
    USleep(20000);
    CClient* client = new CClient;
    // dup gives the client a descriptor of its own. Without it, the client and the local socket
    // would share one, and closing it through either would take it from the other.
    client->m_socket.SetInfo("127.0.0.1", socket.Port(), dup(socket.Handle()));
    ASSERT_TRUE(mainloop.AddClient(client));

    CaptureFd err(2);
    CMessage  message;
    message.m_text     = c.line;
    message.m_time     = GetTimeMicros();
    // The first send after a reset may still be taken by the system.
    bool        result = mainloop.ParseMessage(client, message) && mainloop.ParseMessage(client, message);
    std::string log    = err.Stop();
    // The second call is made only when the first succeeded, so the result is false as soon as one
    // of the two replies fails.
    EXPECT_FALSE(result);
    // The reset shows as the socket's pending error or as a failed send.
    std::regex line(std::string("\\]\\s+") + (c.errorword ? "ERROR " : "") + "(SO_ERROR|send\\(\\)) 127\\.0\\.0\\.1:");
    EXPECT_TRUE(std::regex_search(log, line)) << log;
    // The colon makes the difference: "ERROR: " marks a line of the error level, while "ERROR "
    // above is part of an ordinary message.
    EXPECT_FALSE(Has(log, "ERROR: ")) << "ordinary lines, not errors: " << log;
    mainloop.RemoveClient(client);
  }
}

namespace
{
// One load client: its lines, in bursts of random sizes split at random
// byte positions, with a ping after every burst that must come back.
struct LoadClient
{
    LoopbackPeer peer;
    // The latest line sent for light 001 at index 0 and for light 002 at index 1. At the end the
    // server must hold exactly these values.
    std::string  lastline[2];
    // In microseconds.
    int64_t      longestping = 0;
    // Turns false when a send fails or a ping is not answered properly, which ends the client's
    // run early.
    bool         ok          = true;
};

// Builds the values from whole numbers as "0." plus at least six digits, so they stay between 0
// and 1. The language leaves open in which order the three draws are made, so a seed need not give
// the same line with every compiler. The check uses the line that was sent and does not depend on
// it.
std::string RgbLine(const char* light, std::mt19937& rng)
{
  std::uniform_int_distribution<int> value(0, 1000000);
  char                               line[96];
  snprintf(line, sizeof(line), "set light %s rgb %d.%06d %d.%06d %d.%06d\n", light, 0, value(rng), 0, value(rng), 0,
           value(rng));
  return line;
}

// Sends the given number of lines, alternating between the two lights, and waits for the ping
// after each burst. At most one burst of up to 200 lines is therefore unanswered at a time.
void RunLoadClient(LoadClient& client, int lines, unsigned seed)
{
  std::mt19937                       rng(seed);
  std::uniform_int_distribution<int> burst(1, 200);
  std::string                        pending;
  int                                sent = 0;
  while (sent < lines && client.ok)
  {
    int count = burst(rng);
    for (int i = 0; i < count && sent < lines; i++, sent++)
    {
      const char* light         = (sent % 2) ? "002" : "001";
      std::string line          = RgbLine(light, rng);
      client.lastline[sent % 2] = line;
      pending += line;
    }
    // The sync asks devices for an output in the middle of the load. The ping comes last, so its
    // answer means that the whole burst was handled.
    pending += "sync\nping\n";
    // Send in pieces cut at random byte positions.
    while (!pending.empty() && client.ok)
    {
      // A piece is at least one byte, so the loop ends, and at most all that is left. A cut can
      // fall inside a word or a number, which the server has to put together again.
      std::uniform_int_distribution<size_t> cut(1, pending.size());
      size_t                                n = cut(rng);
      client.ok                               = client.peer.Send(pending.substr(0, n));
      pending.erase(0, n);
    }
    int64_t     start = GetTimeMicros();
    // The measured time includes what the server still has to handle of the burst before it
    // reaches the ping. A timeout or a lost connection gives no valid answer and counts as a
    // failure below.
    std::string reply = client.peer.ReadLine(20000);
    int64_t     rtt   = GetTimeMicros() - start;
    if (rtt > client.longestping)
      client.longestping = rtt;
    if (reply != "ping 0\n" && reply != "ping 1\n")
      client.ok = false;
  }
}

// Skips the 18 characters of "set light 001 rgb ", which holds only for light names of three
// characters.
float ParseValue(const std::string& line, int which)
{
  float rgb[3];
  sscanf(line.c_str() + 18, "%f %f %f", &rgb[0], &rgb[1], &rgb[2]);
  return rgb[which];
}
} // namespace

// Gives the heavy tests a suite name of their own, so they can be picked or left out by filter.
class LightServerSlow : public LightServer
{
};

// Nothing lost under load: many clients, many lines, random framing.
TEST_F(LightServerSlow, ManyClientsLoseNothing)
{
  // At full scale this is 200 times 10000, or two million lines; reduced it is 40000.
  const int clients = kReduced ? 40 : 200;
  const int lines   = kReduced ? 1000 : 10000;
  // Both ends of a connection live in this process, so each client costs two descriptors. For 200
  // clients the request is 864, which leaves room for the rest.
  RaiseFileLimit(4 * clients + 64);
  Start();

  std::vector<std::unique_ptr<LoadClient>> load;
  for (int i = 0; i < clients; i++)
  {
    load.push_back(std::make_unique<LoadClient>());
    ASSERT_TRUE(load.back()->peer.Connect(m_mainloop.m_port));
  }
  ASSERT_TRUE(WaitForClientCount(clients, 30000000));

  // A device thread merging all the while.
  CDevicePopen device(m_mainloop);
  device.m_name     = "pipe";
  device.m_output   = "cat > /dev/null";
  device.m_interval = 10000;
  device.m_channels = RgbChannels(2);
  device.StartThread();

  int64_t                  start = GetTimeMicros();
  std::vector<std::thread> threads;
  const int                kThreads = 8;
  for (int t = 0; t < kThreads; t++)
  {
    threads.emplace_back(
      [&, t]
      {
        // Thread t takes clients t, t + 8, t + 16 and so on, one after the other. With 200 clients
        // each thread has 25, so at most eight send at once while the others stay connected and
        // idle. The seed depends on the client's number, not on the thread.
        for (int i = t; i < clients; i += kThreads)
          RunLoadClient(*load[i], lines, 1000 + i);
      });
  }
  for (std::thread& thread : threads)
    thread.join();
  int64_t took = GetTimeMicros() - start;
  // Stopped before the first assertion below, because a failing ASSERT leaves the test at once and
  // would destroy the device with its thread still running.
  device.StopThread();

  int64_t longest = 0;
  for (int i = 0; i < clients; i++)
  {
    ASSERT_TRUE(load[i]->ok) << "client " << i << " lost its connection or a ping";
    // Shows that the connection still answers, and that everything this client sent is stored
    // before the values are compared.
    Barrier(load[i]->peer);
    longest = std::max(longest, load[i]->longestping);
  }
  ASSERT_EQ(ClientCount(), static_cast<size_t>(clients)) << "no client may be dropped";

  CLock lock(m_mainloop.m_mutex);
  for (int i = 0; i < clients; i++)
  {
    // The comparison is for equal floats without a tolerance, since the stored line is parsed from
    // the same text the server received.
    CClient* client = ServerSide(load[i]->peer);
    ASSERT_NE(client, nullptr);
    for (int l = 0; l < 2; l++)
      for (int k = 0; k < 3; k++)
        ASSERT_EQ(client->m_lights[l].m_rgb[k], ParseValue(load[i]->lastline[l], k))
          << "client " << i << " light " << l << ": " << load[i]->lastline[l];
  }
  printf("[ load ] %d clients x %d lines in %.2f s, longest ping round trip %.1f ms\n", clients, lines, took / 1e6,
         longest / 1e3);
}

// Garbage from some clients, many connections at once: the others are served.
TEST_F(LightServerSlow, BadInputAndManyConnectionsLeaveTheOthersServed)
{
  // Even the reduced number takes the process well past 1024 descriptors, the limit at which
  // select stops working with its usual set size.
  const int many = kReduced ? 1100 : 2000;
  RaiseFileLimit(2 * many + 256);
  // The hard limit may not allow enough. The test is then skipped, since failing connects would
  // say nothing about the server.
  if (FileLimit() < static_cast<rlim_t>(2 * many + 64))
    GTEST_SKIP() << "cannot raise the open-file limit to " << 2 * many + 64;
  Start();
  auto      good = Connect();
  // The junk makes the server log many errors; they are caught here and dropped at the end.
  CaptureFd err(2);

  std::mt19937                               rng(7);
  std::vector<std::unique_ptr<LoopbackPeer>> bad;
  for (int i = 0; i < 20; i++)
  {
    auto peer = std::make_unique<LoopbackPeer>();
    ASSERT_TRUE(peer->Connect(m_mainloop.m_port));
    std::string junk(5000, '\0');
    for (char& c : junk)
      c = static_cast<char>(rng());
    // The result is ignored: the server may close a connection whose junk it cannot accept while
    // the rest is still being sent.
    peer->Send(junk);
    bad.push_back(std::move(peer));
  }
  // A 0 byte inside a line, a line cut in the middle, a silent client.
  auto zero = Connect();
  // The length has to be given, because a string made from the bare literal would end at the 0
  // byte. 38 is the 37 characters written here plus the literal's own terminating 0.
  zero->Send(std::string("set light 001 rgb 1 1 1\0garbage\nping\n", 38));
  auto cut = Connect();
  // The rest of this line follows after the crowd has connected, so the server has to keep the
  // fragment for this client all that time.
  cut->Send("set light 00");
  auto silent = std::make_unique<LoopbackPeer>();
  ASSERT_TRUE(silent->Connect(m_mainloop.m_port));
  Barrier(*good);

  std::vector<std::unique_ptr<LoopbackPeer>> crowd;
  for (int i = 0; i < many; i++)
  {
    auto peer = std::make_unique<LoopbackPeer>();
    ASSERT_TRUE(peer->Connect(m_mainloop.m_port)) << "connection " << i;
    crowd.push_back(std::move(peer));
  }
  // The 24 are the good client, twenty with junk, and zero, cut and silent. The second condition
  // accepts a smaller total, since junk may have cost some clients their connection.
  ASSERT_TRUE(WaitForClientCount(many + 24, 60000000) || ClientCount() >= static_cast<size_t>(many)) << ClientCount();
  EXPECT_EQ(Ask(*crowd.back(), "get version\n"), "version 5\n") << "a client above descriptor 1024";
  EXPECT_EQ(Ask(*good, "get version\n"), "version 5\n");
  EXPECT_EQ(Ask(*silent, "ping\n"), "ping 0\n");
  cut->Send("1 rgb 0.5 0.5 0.5\n");
  Barrier(*cut);
  {
    CLock lock(m_mainloop.m_mutex);
    EXPECT_EQ(ServerSide(*cut)->m_lights[0].m_rgb[0], 0.5f);
    // The 0 byte ended that read's text: the rest of it was dropped.
    CClient* z = ServerSide(*zero);
    ASSERT_NE(z, nullptr);
    // The line feed after the 0 byte was dropped with the rest, so the colour line was not
    // completed and the light kept its 0.
    EXPECT_EQ(z->m_lights[0].m_rgb[0], 0.0f);
  }
  crowd.clear();
  bad.clear();
  // Good, zero, cut and silent remain.
  EXPECT_TRUE(WaitForClientCount(4, 60000000)) << ClientCount();
  EXPECT_EQ(Ask(*good, "ping\n"), "ping 0\n");
  err.Stop();
}

namespace
{
// The main loop serving the mode the test sets, on a thread, with two RGB
// lights and the engine linked to it as at start-up.
class RunModes : public ServedMainLoop
{
  protected:
    RunModes() : ServedMainLoop(1.0f)
    {
      m_corvane.m_local = true;
      m_corvane.InitLocal(m_lights, m_mainloop);
    }
    ~RunModes() override
    {
      Stop();
      // The root is a global setting that later tests would inherit. It is reset only after the
      // join, while no loop uses it any more.
      SetPlatformRoot("");
    }

    void Start(int mode)
    {
      m_flags.m_mode = mode;
      m_maintid      = 0;
      m_thread       = std::thread(
        [this]
        {
          m_maintid = static_cast<pid_t>(syscall(SYS_gettid));
          m_mainloop.Process();
        });
      WaitUntil([this] { return m_maintid != 0; }, 5000000);
    }
    // How often the loop's thread wakes in a second: it sleeps once for
    // each wake-up. The idle turn's pace is 10.
    long WakeUpsInASecond()
    {
      long before = VoluntarySwitches(getpid(), m_maintid);
      EXPECT_GE(before, 0) << "the system tells no context switches";
      USleep(1000000);
      return VoluntarySwitches(getpid(), m_maintid) - before;
    }
    // The local client registered with the control socket, once there is one.
    CClient* WaitForLocalClient(bool present = true, int64_t usecs = 5000000)
    {
      int64_t end = GetTimeMicros() + usecs;
      for (;;)
      {
        {
          CLock    lock(m_mainloop.m_mutex);
          CClient* client = m_mainloop.m_clients.empty() ? nullptr : m_mainloop.m_clients.back();
          if ((client != nullptr && client->m_socket.Handle() == -1) == present)
            return client;
        }
        if (GetTimeMicros() >= end)
          return nullptr;
        USleep(2000);
      }
    }

    CaptureFd          m_log{2};
    std::atomic<pid_t> m_maintid{0};
};
} // namespace

TEST_F(RunModes, AnEffectRunHasALocalClientWithTheCommandLinesSpeedAndAdjust)
{
  struct Case
  {
      float speed;
      float want;
  } cases[] = {{30.0f, 30.0f}, {150.0f, 100.0f}, {-5.0f, 0.0f}};
  for (const Case& c : cases)
  {
    g_stop                = false;
    m_flags.m_speed       = c.speed;
    m_flags.m_adjust[0]   = 255;
    m_flags.m_adjust[1]   = 51;
    m_flags.m_adjust[2]   = 0;
    m_flags.m_staticcolor = 0xff8000;
    Start(1);
    CClient* client = WaitForLocalClient();
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(WaitForLog("Static color"));
    {
      CLock lock(m_mainloop.m_mutex);
      EXPECT_EQ(client->m_priority, 128);
      for (const CLight& light : client->m_lights)
        EXPECT_EQ(light.m_speed, c.want) << c.speed;
      EXPECT_EQ(m_mainloop.m_adjust[0], 1.0f);
      EXPECT_EQ(m_mainloop.m_adjust[1], 0.2f);
      EXPECT_EQ(m_mainloop.m_adjust[2], 0.0f);
    }
    Stop();
    EXPECT_EQ(m_gui.m_localclient, nullptr);
    CLock lock(m_mainloop.m_mutex);
    EXPECT_TRUE(m_mainloop.m_clients.empty()) << "the run's local client is removed";
  }
}

// The control socket's "speed" reaches the running client, and holds over
// the command line's for the local clients of every later run, whether it
// came during a run or between runs. One that the lights refuse reaches the
// running client alone.
TEST_F(RunModes, AControlSpeedHoldsForTheLocalClientsOfLaterRuns)
{
  struct Step
  {
      const char* message; // to the control socket, then the run mode it leaves
      int         mode;
      float       speed; // of the local client's lights afterwards
  };
  const Step steps[] = {
    {nullptr, 1, 30.0f},       {"speed abc", 1, 0.0f},
    {"mode 5", 5, 30.0f},      {"mode 1", 1, 30.0f},
    {"speed 40", 1, 40.0f},    {"mode 3", 3, 40.0f},
    {"mode stop", 100, -1.0f}, {"speed 150", 100, -1.0f},
    {"mode 1", 1, 100.0f},     {"speed -3", 1, 0.0f},
    {"mode 4", 4, 0.0f},       {"speed 60", 4, 60.0f},
    {"speed abc", 4, 0.0f},    {"static_color 0000ff", 4, 0.0f},
    {"mode 0", 0, -1.0f},      {"static_color 00ff00", 0, -1.0f},
    {"mode 1", 1, 60.0f},
  };
  m_flags.m_speed = 30.0f;
  Start(1);
  for (const Step& step : steps)
  {
    SCOPED_TRACE(step.message ? step.message : "the first run");
    if (step.message)
      m_gui.HandleMessage(step.message);
    if (step.speed < 0.0f)
    {
      ASSERT_EQ(WaitForLocalClient(false), nullptr);
      continue;
    }
    // A run of the new mode, with a local client of its own.
    CClient* client = nullptr;
    ASSERT_TRUE(WaitUntil(
      [&]
      {
        CLock lock(m_mainloop.m_mutex);
        client = m_mainloop.m_clients.empty() ? nullptr : m_mainloop.m_clients.back();
        return client && m_gui.m_mode == step.mode &&
               ReadFile(InfoPath()) == "0 fps @ 0x0 @ Mode_" + std::to_string(step.mode);
      },
      5000000));
    CLock lock(m_mainloop.m_mutex);
    for (const CLight& light : client->m_lights)
      EXPECT_EQ(light.m_speed, step.speed);
  }
}

TEST_F(RunModes, WithoutLiveAdjustTheAdjustStays)
{
  m_flags.m_liveadjust = false;
  // A 0 for red would show at once if it were applied; the main loop's starting value is 1.
  m_flags.m_adjust[0]  = 0;
  Start(1);
  ASSERT_NE(WaitForLocalClient(), nullptr);
  Stop();
  EXPECT_EQ(m_mainloop.m_adjust[0], 1.0f);
}

TEST_F(RunModes, LeavingTheServerDropsItsClientsAndComingBackListensAgain)
{
  Start(0);
  LoopbackPeer peer;
  int64_t      end = GetTimeMicros() + 5000000;
  while (!peer.Connect(m_mainloop.m_port) && GetTimeMicros() < end)
    USleep(5000);
  ASSERT_TRUE(peer.Send("ping\n"));
  ASSERT_NE(peer.ReadLine(5000), "");

  // Setting the control socket's mode asks for a change while the loop runs. m_flags.m_mode gives
  // the mode only for the start.
  m_gui.m_mode = 1;
  EXPECT_TRUE(peer.WaitClosed(5000)) << "a run drops the server's clients";
  ASSERT_NE(WaitForLocalClient(), nullptr);
  LoopbackPeer refused;
  // During a run the listening socket is closed, so the connect fails and is not left waiting.
  EXPECT_FALSE(refused.Connect(m_mainloop.m_port));

  m_gui.m_mode = 0;
  EXPECT_EQ(WaitForLocalClient(false), nullptr) << "the local client goes with the run";
  LoopbackPeer again;
  end = GetTimeMicros() + 5000000;
  while (!again.Connect(m_mainloop.m_port) && GetTimeMicros() < end)
    USleep(5000);
  ASSERT_TRUE(again.Send("ping\n"));
  EXPECT_EQ(again.ReadLine(5000), "ping 0\n");
}

TEST_F(RunModes, AStopDuringARunRemovesTheLocalClientAndTheStatusFile)
{
  Start(5);
  ASSERT_NE(WaitForLocalClient(), nullptr);
  // Waits until the effect itself has started, so that the stop interrupts it and not the
  // preparations before it.
  ASSERT_TRUE(WaitForLog("Rainbow"));
  Stop();
  CLock lock(m_mainloop.m_mutex);
  EXPECT_TRUE(m_mainloop.m_clients.empty());
  EXPECT_NE(access(InfoPath(), F_OK), 0);
  EXPECT_FALSE(m_gui.IsRunning()) << "the control socket's thread has ended";
}

class RunModesSlow : public RunModes
{
};

TEST_F(RunModesSlow, WithoutAReceiverTheGrabberIsTriedAboutOnceASecond)
{
  TempDir none;
  SetPlatformRoot(none.Path());
  Start(2);
  int64_t start = GetTimeMicros();
  ASSERT_TRUE(WaitForLog("STB Detection failed!", 10000000, 2));
  int64_t second = GetTimeMicros();
  EXPECT_GE(second - start, 800000) << "the second attempt comes after a pause";
  // What one attempt logs, from its start to the next one's.
  Texts messages = Messages(LoggedSoFar());
  auto  first    = std::find(messages.begin(), messages.end(), "Starting grabber..");
  auto  next     = std::find(first + 1, messages.end(), "Starting grabber..");
  ASSERT_NE(next, messages.end());
  Texts attempt(first, next);
  // The control thread's and the one-time gamma line may fall in between.
  attempt.erase(std::remove_if(attempt.begin(), attempt.end(),
                               [](const std::string& m)
                               { return m.rfind("Starting socket", 0) == 0 || m.rfind("Gamma not set", 0) == 0; }),
                attempt.end());
  EXPECT_EQ(attempt,
            (Texts{"Starting grabber..", "Lights: 2, Cluster leds: 1 as one led", "Channels: 6", "Interval: 0.10",
                   "Mode -> Dynamic", "Detect STB-Type...", "No framebuffer, unknown STB .. quit.",
                   "ERROR: STB Detection failed!", "Close memory /dev/mem", "[Bitmap] Destroy bitmaps.."}));
  // The pause sleeps in the idle turn's steps, not in a hundred a second.
  EXPECT_LE(WakeUpsInASecond(), 20);

  // A mode change cuts the pause short.
  m_gui.m_mode = 0;
  LoopbackPeer peer;
  int64_t      end = GetTimeMicros() + 5000000;
  while (!peer.Connect(m_mainloop.m_port) && GetTimeMicros() < end)
    USleep(2000);
  EXPECT_LT(GetTimeMicros() - second, 3000000);
  ASSERT_TRUE(peer.Send("ping\n"));
  EXPECT_EQ(peer.ReadLine(5000), "ping 0\n");
}

namespace
{
// Counts the writes of the status file as the system reports them: each
// write ends with the file's close. Opens are watched too, only so that no
// two reports in a row are alike, which the system would fold into one.
// The directory is watched, since the file comes and goes.
class StatusWrites
{
  public:
    // Non-blocking, so that Take can read until nothing is left and return at once when there was
    // nothing.
    StatusWrites() : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
      std::string path  = InfoPath();
      size_t      slash = path.rfind('/');
      m_name            = path.substr(slash + 1);
      // The watch is -1 when either call fails, which is what Ok reports. The part after the last
      // slash is kept as the name, because the directory's events cover other files as well.
      m_watch = m_fd == -1 ? -1 : inotify_add_watch(m_fd, path.substr(0, slash).c_str(), IN_OPEN | IN_CLOSE_WRITE);
    }
    ~StatusWrites()
    {
      if (m_fd != -1)
        close(m_fd);
    }
    // The destructor closes the descriptor, so a copy would close it a second time.
    StatusWrites(const StatusWrites&)            = delete;
    StatusWrites& operator=(const StatusWrites&) = delete;

    bool Ok() const { return m_watch != -1; }

    // The writes reported since the last call; a lost queue counts as more
    // writes than it could hold.
    size_t Take()
    {
      size_t                      count = 0;
      // The events are read in place through a cast pointer, so the buffer needs the alignment of
      // the event structure.
      alignas(inotify_event) char buffer[8192];
      ssize_t                     got;
      while ((got = read(m_fd, buffer, sizeof(buffer))) > 0)
      {
        for (ssize_t at = 0; at < got;)
        {
          const inotify_event* event = reinterpret_cast<const inotify_event*>(buffer + at);
          // Far above the limit the test sets for a second, so a flood that overruns the queue
          // cannot pass as a small count.
          if (event->mask & IN_Q_OVERFLOW)
            count += 16384;
          else if ((event->mask & IN_CLOSE_WRITE) && event->len > 0 && m_name == event->name)
            count++;
          // Events vary in length: the fixed part is followed by len bytes of name, including its
          // padding. Stepping by the fixed size alone would land inside a name.
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
      return count;
    }

  private:
    int         m_fd;
    int         m_watch;
    std::string m_name;
};
} // namespace

// A mode that neither the grabber nor an effect serves: its one turn
// creates and removes a local client and reports the mode, then waits in
// the idle turn's steps until a stop or another mode ends it.
TEST_F(RunModesSlow, AModeWithoutAnEffectWaitsForTheNextMode)
{
  struct Case
  {
      int  mode;
      bool leftbymode; // the wait ends with a mode change, else with a stop
  };
  const Case cases[] = {{6, true}, {99, false}, {101, true}, {2147483647, false}};
  for (const Case& c : cases)
  {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    StatusWrites writes;
    ASSERT_TRUE(writes.Ok()) << strerror(errno);
    g_stop = false;
    Start(c.mode);
    size_t total = 0;
    // The mode's status, the removed client's and the run's end.
    ASSERT_TRUE(WaitUntil([&] { return (total += writes.Take()) >= 3; }, 10000000)) << "the first turn's writes";
    EXPECT_EQ(ReadFile(InfoPath()), "0 fps @ 0x0 @ Mode_0");

    // No second turn: turns at the idle pace would write thirty times.
    EXPECT_LE(WakeUpsInASecond(), 20);
    EXPECT_EQ(writes.Take(), 0u);

    // The control socket keeps a mode it does not know.
    m_gui.HandleMessage("mode 7");
    EXPECT_EQ(m_gui.m_mode, c.mode);

    int64_t asked = GetTimeMicros();
    if (c.leftbymode)
    {
      m_gui.m_mode = 0;
      LoopbackPeer peer;
      EXPECT_TRUE(WaitUntil([&] { return peer.Connect(m_mainloop.m_port); }, 10000000));
    }
    else
    {
      Stop();
    }
    EXPECT_LT(GetTimeMicros() - asked, 2000000) << "the wait ends at once";
    Stop();
  }
}

// The control-socket thread makes the engine fail too, with reasons of its
// own: a refused handshake ends the program with the handshake's reason,
// read under the same hold of the engine. Each attempt ends its process.
TEST(RemoteConnect, ARefusedHandshakeReportsItsOwnReasonWhileAnotherThreadFails)
{
  for (int attempt = 0; attempt < 5; attempt++)
  {
    LoopbackListener server;
    ChildResult      result = RunInChild(
      [&server]
      {
        // One processor, and a fixed priority for the failing thread where
        // the system grants it: it waits for the engine while the handshake
        // waits for its reply, and runs as soon as the engine is let go.
        StayOnThisProcessor();

        std::thread(
          [&server]
          {
            LoopbackPeer peer(server.Accept(10000));
            peer.ReadLine(10000);
            peer.Send("HELLO\n");
            peer.WaitClosed(10000);
          })
          .detach();

        g_stop = false;
        std::vector<CLight> lights;
        CFlagManager        flags;
        flags.m_remote        = true;
        flags.m_remoteaddress = "127.0.0.1";
        flags.m_remoteport    = server.Port();
        flags.m_mode          = 1;
        CCorvane   corvane;
        CGuiSocket gui(&corvane);
        CMainLoop  mainloop(lights, flags, &corvane, gui);
        // An option for a light the engine does not have fails.
        StartInterrupter([&corvane] { corvane.SetOption(0, "speed 5"); });
        mainloop.Process();
        return 0;
      });
    ASSERT_TRUE(result.exited) << result.err;
    ASSERT_EQ(result.exitcode, 1) << result.err;
    std::string reason = "ERROR: 127.0.0.1:" + std::to_string(server.Port()) + " sent gibberish\n";
    ASSERT_TRUE(Has(result.err, reason)) << "attempt " << attempt << "\n" << result.err;
  }
}

namespace
{
// A remote-mode main loop with the given "-o" texts, in the static-colour
// mode with white, served by CMainLoop::Process on a thread; the test plays
// its light server on 127.0.0.1, with one light called 001.
class RemoteRun
{
  public:
    explicit RemoteRun(const std::vector<std::string>& options)
      : m_gui(&m_corvane), m_mainloop(m_lights, m_flags, &m_corvane, m_gui)
    {
      signal(SIGPIPE, SIG_IGN);
      m_flags.m_remote        = true;
      m_flags.m_remoteaddress = "127.0.0.1";
      m_flags.m_remoteport    = m_server.Port();
      m_flags.m_mode          = 1;
      m_flags.m_staticcolor   = 0xffffff;
      m_flags.m_options       = options;
    }
    ~RemoteRun() { Stop(); }

    // Starts the loop and answers its link's handshake.
    void Start()
    {
      g_stop = false;
      m_loop = std::thread(
        [this]
        {
          m_mainloop.Process();
          m_ended = true;
        });
      m_peer.reset(new LoopbackPeer(m_server.Accept(10000)));
      const char* const exchanges[][2] = {{"hello\n", "hello\n"},
                                          {"get version\n", "version 5\n"},
                                          {"get lights\n", "lights 1\nlight 001 scan 0 100 0 100\n"}};
      for (const auto& exchange : exchanges)
      {
        EXPECT_EQ(m_peer->ReadLine(10000), exchange[0]);
        EXPECT_TRUE(m_peer->Send(exchange[1]));
      }
    }
    // The next colour line of light 001, empty when none comes.
    std::string NextRgb()
    {
      std::string line;
      while (!(line = m_peer->ReadLine(10000)).empty() && line.compare(0, 18, "set light 001 rgb ") != 0)
      {
      }
      return line;
    }
    // True when the loop ended by itself within usecs.
    bool Ended(int64_t usecs)
    {
      return WaitUntil([this] { return m_ended.load(); }, usecs);
    }
    void Stop()
    {
      if (m_loop.joinable())
      {
        g_stop = true;
        m_loop.join();
      }
    }

    CaptureFd                     m_log{2};
    LoopbackListener              m_server;
    std::vector<CLight>           m_lights;
    CFlagManager                  m_flags;
    CCorvane                      m_corvane;
    CGuiSocket                    m_gui;
    CMainLoop                     m_mainloop;
    std::unique_ptr<LoopbackPeer> m_peer;
    std::atomic<bool>             m_ended{false};
    std::thread                   m_loop;
};
} // namespace

// A light option from the control socket that comes while a run links to
// its server reaches the new lights after the command line's. For a limit
// pair the order decides: the limit that comes first holds the other. The
// test widens the moment after the link opens, when such an option would
// get in first; the option then has to wait until the run's options landed.
TEST(RemoteConnect, AControlOptionDuringTheHandshakeLandsAfterTheCommandLines)
{
  struct Case
  {
      const char* commandline; // "-o" text
      const char* control;     // message to the control socket during the handshake
      const char* value;       // then every rgb component of the white light
  };
  const Case cases[] = {
    {"valuemin=0.5", "valuemax 0.3", "0.500000"},
    {"valuemax=0.3", "valuemin 0.5", "0.300000"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(std::string(c.commandline) + ", then " + c.control);
    RemoteRun         run({c.commandline});
    std::atomic<bool> handled{false};
    std::thread       control;
    run.m_mainloop.m_onlink = [&]
    {
      control = std::thread(
        [&]
        {
          run.m_gui.HandleMessage(c.control);
          handled = true;
        });
      // Long enough for the option to land, should the engine let it in.
      WaitUntil([&] { return handled.load(); }, 300000);
    };
    run.Start();
    EXPECT_TRUE(WaitUntil([&] { return handled.load(); }, 10000000)) << "the control option was taken";

    // Once the option landed, the light shows what the order gives, and keeps it.
    const std::string want = std::string("set light 001 rgb ") + c.value + " " + c.value + " " + c.value + "\n";
    std::string       shown;
    int64_t           end = GetTimeMicros() + 10000000;
    while ((shown = run.NextRgb()) != want && !shown.empty() && GetTimeMicros() < end)
    {
    }
    EXPECT_EQ(shown, want);
    for (int next = 0; next < 3 && shown == want; next++)
      EXPECT_EQ(run.NextRgb(), want);

    run.Stop();
    if (control.joinable())
      control.join();
  }
}

// A command-line option that the server's lights refuse stops the program
// in order once the link is up: its reason on standard error, the stop flag
// set, and the engine let go.
TEST(RemoteConnect, ARefusedOptionAfterTheHandshakeStopsInOrder)
{
  RemoteRun run({"xyz:speed=5"});
  run.Start();
  ASSERT_TRUE(run.Ended(10000000));
  EXPECT_TRUE(g_stop);
  std::string log = LoggedSoFar();
  EXPECT_TRUE(Has(log, "Connection to host [127.0.0.1:" + std::to_string(run.m_server.Port()) + "] opened!\n")) << log;
  EXPECT_TRUE(Has(log, "ERROR: light \"xyz\" used in option \"xyz:speed=5\" doesn't exist\n")) << log;
  ASSERT_TRUE(run.m_corvane.m_mutex.TryLock());
  run.m_corvane.m_mutex.Unlock();
}
