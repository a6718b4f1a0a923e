// The real corvane binary as its users start it: exit codes, texts, signals,
// the daemon's own fork, and the order of its start and stop.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Util/TimeUtils.h"
#include "support/Child.h"
#include "support/Loopback.h"
#include "support/Pty.h"
#include "support/TempDir.h"

namespace
{
std::vector<std::string> Command(const std::vector<std::string>& args)
{
  std::vector<std::string> argv;
  if (kEmulated)
    argv.push_back("qemu-mipsel");
  argv.push_back(CORVANE_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

bool Has(const std::string& text, const std::string& what)
{
  return text.find(what) != std::string::npos;
}

// A configuration of one light of red, green and blue on one device.
std::string Config(int port, const std::string& device)
{
  return "[global]\ninterface 127.0.0.1\nport " + std::to_string(port) + "\n" + device +
         "[color]\nname red\nrgb FF0000\n[color]\nname green\nrgb 00FF00\n[color]\nname blue\nrgb 0000FF\n"
         "[light]\nname 001\nposition left\ncolor red dev 1\ncolor green dev 2\ncolor blue dev 3\n";
}

std::string PipeDevice(const std::string& command)
{
  return "[device]\nname dev\ntype popen\noutput " + command + "\nchannels 3\ninterval 20000\n";
}

// Waits until the server accepts connections on port.
bool WaitListening(int port, int64_t usecs = 20000000)
{
  int64_t end = GetTimeMicros() + usecs;
  while (GetTimeMicros() < end)
  {
    LoopbackPeer probe;
    if (probe.Connect(port))
      return true;
    USleep(20000);
  }
  return false;
}

bool WaitFor(const std::function<bool()>& done, int64_t usecs = 20000000)
{
  int64_t end = GetTimeMicros() + usecs;
  while (!done() && GetTimeMicros() < end)
    USleep(10000);
  return done();
}

// Every test runs the daemon with a HOME of its own: the log goes there.
class Binary : public ::testing::Test
{
  protected:
    std::string Env() const { return "HOME=" + m_home.Path(); }
    // The program leaves its devices and clients to the end of the process
    // on purpose; a leak check of a sanitizer build would count them.
    std::vector<std::string> Environment() const { return {Env(), "ASAN_OPTIONS=detect_leaks=0"}; }
    std::string Log() const { return ReadFile(m_home.File(".corvane/corvane.log")); }
    std::string WriteConfig(const std::string& text)
    {
      std::string path = m_dir.File("corvane.conf");
      WriteFile(path, text);
      return path;
    }
    // A daemon started by this test that runs on its own (after -f): its
    // commands share its HOME, the daemon is the one running the binary.
    int DaemonPid() const
    {
      int pid = -1;
      DIR* proc = opendir("/proc");
      while (dirent* entry = readdir(proc))
      {
        std::string dir = std::string("/proc/") + entry->d_name;
        if (Has(ReadFile(dir + "/environ"), Env()) && Has(ReadFile(dir + "/cmdline"), CORVANE_BINARY))
          pid = atoi(entry->d_name);
      }
      closedir(proc);
      return pid;
    }

    // Nothing this test started may outlive it.
    ~Binary() override
    {
      for (int pid; (pid = DaemonPid()) > 0;)
      {
        kill(pid, SIGKILL);
        USleep(10000);
      }
    }

    ChildResult Run(const std::vector<std::string>& args, int timeoutms = 30000)
    {
      return RunProgram(Command(args), timeoutms, Environment());
    }

    TempDir m_home;
    TempDir m_dir;
};
} // namespace

TEST_F(Binary, HelpAndOptionTableEndWithExitCodeOne)
{
  ChildResult help = Run({"-h"});
  EXPECT_EQ(help.exitcode, 1);
  EXPECT_TRUE(Has(help.out, "Usage: corvane")) << help.out;

  ChildResult table = Run({"-l"});
  EXPECT_EQ(table.exitcode, 1);
  EXPECT_TRUE(Has(table.out, "speed")) << table.out;
}

TEST_F(Binary, RefusedStartsEndWithExitCodeOne)
{
  WriteFile(m_dir.File("bad.conf"), "[global]\nport 70000\n");
  struct Case
  {
    std::vector<std::string> args;
    std::string              err; // what standard error must hold
  };
  const std::vector<Case> cases = {
    {{"-z"}, "ERROR: "},
    {{"-c", m_dir.File("missing.conf")}, "ERROR: " + m_dir.File("missing.conf") + ": No such file or directory"},
    {{"-c", m_dir.File("bad.conf")}, "line 2 section [global]: wrong value 70000 for key port"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.args[0]);
    ChildResult result = Run(c.args);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitcode, 1);
    EXPECT_TRUE(Has(result.err, c.err)) << result.err;
  }
  ChildResult bad = Run({"-z"});
  EXPECT_TRUE(Has(bad.out, "Usage: corvane")) << "a bad option is followed by the usage";
}

TEST_F(Binary, SecondInstanceIsRefused)
{
  if (kEmulated)
    GTEST_SKIP() << "under qemu the process is named qemu-mipsel, which pidof corvane does not find";
  int port = UnusedLoopbackPort();
  std::string config = WriteConfig(Config(port, PipeDevice("cat > /dev/null")));
  BackgroundProgram first(Command({"-m", "0", "-c", config}), Environment());
  ASSERT_TRUE(WaitListening(port)) << first.Err();

  ChildResult second = Run({"-m", "0", "-c", config});
  EXPECT_EQ(second.exitcode, 1);
  EXPECT_TRUE(Has(second.out, "ERROR: Corvane is already running, Exit...\n")) << second.out;

  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(20000).exitcode, 0);
}

TEST_F(Binary, StopSignalsEndInOrderWithExitCodeZero)
{
  for (int sig : {SIGTERM, SIGINT})
  {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    int port = UnusedLoopbackPort();
    std::string config = WriteConfig(Config(port, PipeDevice("cat > /dev/null")));
    BackgroundProgram daemon(Command({"-m", "0", "-c", config}), Environment());
    ASSERT_TRUE(WaitListening(port)) << daemon.Err();
    ASSERT_TRUE(daemon.Signal(sig));
    ChildResult result = daemon.Wait(20000);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitcode, 0);

    std::string log = Log();
    std::string caught = sig == SIGTERM ? "caught SIGTERM" : "caught SIGINT";
    const char* order[] = {"Start device 1 from 1", caught.c_str(), "Signaling devices to stop",
                           "Waiting for devices to stop", "Stop device 1 from 1", "dev: stopped",
                           "Exiting Corvane..."};
    size_t at = 0;
    for (const char* line : order)
    {
      size_t found = log.find(line, at);
      EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
      if (found != std::string::npos)
        at = found;
    }
    EXPECT_FALSE(FileExists("/tmp/corvane.info")) << "the status file is removed at the end";
  }
}

TEST_F(Binary, SerialDeviceSendsItsZeroFrameOnTheWayOut)
{
  PtyPair pty;
  int port = UnusedLoopbackPort();
  std::string device = "[device]\nname dev\ntype momo\noutput " + pty.SlavePath() +
                       "\nrate 115200\nchannels 3\ninterval 20000\n";
  std::string config = WriteConfig(Config(port, device));
  BackgroundProgram daemon(Command({"-m", "0", "-c", config}), Environment());
  ASSERT_TRUE(WaitListening(port)) << daemon.Err();

  LoopbackPeer client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_TRUE(client.Send("set light 001 rgb 1 1 1\n"));
  std::vector<uint8_t> seen;
  ASSERT_TRUE(WaitFor([&] {
    std::vector<uint8_t> more = pty.Read(4096, 50);
    seen.insert(seen.end(), more.begin(), more.end());
    return Hex(seen).find("ff ff ff") != std::string::npos;
  })) << Hex(seen);

  daemon.Signal(SIGTERM);
  ChildResult result = daemon.Wait(20000);
  EXPECT_EQ(result.exitcode, 0);
  std::vector<uint8_t> tail = pty.ReadAll(200);
  seen.insert(seen.end(), tail.begin(), tail.end());
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(Hex(std::vector<uint8_t>(seen.end() - 3, seen.end())), "00 00 00") << Hex(seen);
}

TEST_F(Binary, ForkReturnsAtOnceWhileTheDaemonServes)
{
  int port = UnusedLoopbackPort();
  std::string config = WriteConfig(Config(port, PipeDevice("cat > /dev/null")));
  ChildResult starter = Run({"-f", "-m", "0", "-c", config}, 20000);
  EXPECT_TRUE(starter.exited);
  EXPECT_EQ(starter.exitcode, 0);
  ASSERT_TRUE(WaitListening(port));

  LoopbackPeer client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_TRUE(client.Send("get version\n"));
  EXPECT_EQ(client.ReadLine(5000), "version 5\n");

  // The daemon runs on as a child of no one: find it by its HOME, stop it.
  int pid = DaemonPid();
  ASSERT_GT(pid, 0);
  kill(pid, SIGTERM);
  EXPECT_TRUE(WaitFor([&] { return kill(pid, 0) != 0; }));
  EXPECT_TRUE(Has(Log(), "Exiting Corvane..."));
}

// A configuration read from a pipe holds start-up after the signals are in
// place: a SIGTERM then ends the program in order without serving a turn.
TEST_F(Binary, StopSignalBeforeTheMainLoopEndsWithExitCodeZero)
{
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer defers the signal while the program waits for the pipe, so the moment of "
                  "delivery is the sanitizer's, not the program's";
#endif
  int port = UnusedLoopbackPort();
  std::string fifo = m_dir.File("corvane.conf");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  BackgroundProgram daemon(Command({"-m", "0", "-c", fifo}), Environment());
  ASSERT_TRUE(WaitFor([&] { return Has(daemon.Err(), "Opening " + fifo); })) << daemon.Err();
  daemon.Signal(SIGTERM);

  // The file is read twice: each time once the program says it opens it.
  std::string config = Config(port, PipeDevice("cat > /dev/null"));
  for (int load = 0; load < 2; load++)
  {
    ASSERT_TRUE(WaitFor([&] {
      std::string err = daemon.Err();
      size_t first = err.find("Opening " + fifo);
      return load == 0 || (first != std::string::npos && err.find("Opening " + fifo, first + 1) != std::string::npos);
    })) << daemon.Err();
    // Never block for ever: a reader that does not come fails the test.
    int fd = -1;
    ASSERT_TRUE(WaitFor([&] { return fd >= 0 || (fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }))
      << daemon.Err();
    fcntl(fd, F_SETFL, 0);
    ASSERT_EQ(write(fd, config.data(), config.size()), static_cast<ssize_t>(config.size()));
    close(fd);
  }
  ChildResult result = daemon.Wait(20000);
  EXPECT_EQ(result.exitcode, 0);
  EXPECT_TRUE(Has(result.err, "caught SIGTERM")) << result.err;
  EXPECT_FALSE(Has(result.err, "Start Corvane Server")) << result.err;
  EXPECT_TRUE(Has(result.err, "Exiting Corvane...")) << result.err;
}
