// The real corvane binary as its users start it: exit codes, texts, signals,
// the daemon's own fork, and the order of its start and stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "Util/TimeUtils.h"
#include "support/Child.h"
#include "support/LogLines.h"
#include "support/Loopback.h"
#include "support/Pty.h"
#include "support/TempDir.h"
#include "support/Threads.h"
#include "support/UnixPeer.h"
#include "support/WholeProgram.h"

namespace
{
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

// A serial controller on a pseudo-terminal: it sends the lights-off frame
// when it closes, which a pipe device has none of.
std::string SerialDevice(const PtyPair& pty)
{
  return "[device]\nname dev\ntype momo\noutput " + pty.SlavePath() + "\nrate 115200\nchannels 3\ninterval 20000\n";
}

// Both paths are fixed in the program.
const char kControlPath[] = "/tmp/corvane.sock";
const char kStatusPath[]  = "/tmp/corvane.info";

// The signals that end the program in order, each with its log line.
struct StopSignal
{
    int         sig;
    const char* caught;
};
const StopSignal kStopSignals[] = {
  {SIGTERM, "caught SIGTERM"},
  {SIGINT, "caught SIGINT"},
  {SIGHUP, "caught SIGHUP"},
};

bool IsSocket(const char* path)
{
  struct stat st;
  return lstat(path, &st) == 0 && S_ISSOCK(st.st_mode);
}

// What an orderly stop of a daemon with one device leaves: its lines in the
// log in order, from the signal's to the last, and neither fixed file.
void ExpectStoppedInOrder(const std::string& log, const char* caught)
{
  const char* order[] = {"Start device 1 from 1",     caught,
                         "Signaling devices to stop", "Waiting for devices to stop",
                         "Stop device 1 from 1",      "Exiting Corvane..."};
  size_t      at      = 0;
  for (const char* line : order)
  {
    size_t found = log.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    if (found != std::string::npos)
      at = found;
  }
  // Told to stop, the device thread ends on its own time: any moment
  // between the signal to the devices and the exit.
  size_t stopped = log.find("dev: stopped");
  EXPECT_TRUE(stopped != std::string::npos && stopped > log.find("Signaling devices to stop") &&
              stopped < log.find("Exiting Corvane..."))
    << log;
  EXPECT_FALSE(FileExists(kStatusPath)) << "the status file is removed at the end";
  EXPECT_FALSE(FileExists(kControlPath)) << "the control socket's file is removed at the end";
}

// Waits until the server and the control socket are up, then has a client
// light the one light and waits until the controller shows it.
bool LightUp(int port, PtyPair& pty, LoopbackPeer& client)
{
  std::vector<uint8_t> seen;
  return WaitListening(port) && WaitFor([] { return IsSocket(kControlPath); }) && client.Connect(port) &&
         client.Send("set light 001 rgb 1 1 1\n") &&
         WaitFor(
           [&]
           {
             std::vector<uint8_t> more = pty.Read(4096, 50);
             seen.insert(seen.end(), more.begin(), more.end());
             return Hex(seen).find("ff ff ff") != std::string::npos;
           });
}

// The last frame the controller got before it fell quiet: the lights off.
void ExpectLightsOff(PtyPair& pty)
{
  std::vector<uint8_t> tail = pty.ReadAll(200);
  ASSERT_GE(tail.size(), 3u) << "nothing after the signal";
  std::vector<uint8_t> last(tail.end() - std::min<size_t>(tail.size(), 24), tail.end());
  EXPECT_EQ(Hex(std::vector<uint8_t>(tail.end() - 3, tail.end())), "00 00 00") << "it ends in " << Hex(last);
}

// While it lives, the orphans of this process's children become its own.
class Subreaper
{
  public:
    Subreaper() : m_made(prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {}
    ~Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
    Subreaper(const Subreaper&)            = delete;
    Subreaper& operator=(const Subreaper&) = delete;

    bool Made() const { return m_made; }

  private:
    bool m_made;
};

// Every test runs the daemon with a HOME of its own: the log goes there.
class Binary : public ::testing::Test
{
  protected:
    std::string              Env() const { return "HOME=" + m_home.Path(); }
    // The program leaves its devices and clients to the end of the process
    // on purpose; a leak check of a sanitizer build would count them.
    std::vector<std::string> Environment() const { return {Env(), "ASAN_OPTIONS=detect_leaks=0"}; }
    std::string              Log() const { return ReadFile(m_home.File(".corvane/corvane.log")); }
    std::string              WriteConfig(const std::string& text)
    {
      std::string path = m_dir.File("corvane.conf");
      WriteFile(path, text);
      return path;
    }
    // A daemon started by this test that runs on its own (after -f): its
    // commands share its HOME, the daemon is the one running the binary.
    int DaemonPid() const
    {
      int  pid  = -1;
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
      std::string              out; // what standard output must hold
  };
  const std::vector<Case> cases = {
    {{"-z"}, "ERROR: ", "Usage: corvane"}, // a bad option is followed by the usage
    {{"-c", m_dir.File("missing.conf")}, "ERROR: " + m_dir.File("missing.conf") + ": No such file or directory", ""},
    {{"-c", m_dir.File("bad.conf")}, "line 2 section [global]: wrong value 70000 for key port", ""},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.args[0]);
    ChildResult result = Run(c.args);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitcode, 1);
    EXPECT_TRUE(Has(result.err, c.err)) << result.err;
    EXPECT_TRUE(Has(result.out, c.out)) << result.out;
  }
}

TEST_F(Binary, SecondInstanceIsRefused)
{
  if (kEmulated)
    GTEST_SKIP() << "under qemu the process is named qemu-mipsel, which pidof corvane does not find";
  int               port   = UnusedLoopbackPort();
  std::string       config = WriteConfig(Config(port, PipeDevice("cat > /dev/null")));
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
  for (const StopSignal& stop : kStopSignals)
  {
    SCOPED_TRACE(stop.caught);
    int               port   = UnusedLoopbackPort();
    std::string       config = WriteConfig(Config(port, PipeDevice("cat > /dev/null")));
    BackgroundProgram daemon(Command({"-m", "0", "-c", config}), Environment());
    ASSERT_TRUE(WaitListening(port)) << daemon.Err();
    ASSERT_TRUE(WaitFor([] { return IsSocket(kControlPath); })) << daemon.Err();
    ASSERT_TRUE(FileExists(kStatusPath));
    ASSERT_TRUE(daemon.Signal(stop.sig));
    ChildResult result = daemon.Wait(20000);
    EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
    EXPECT_EQ(result.exitcode, 0);
    ExpectStoppedInOrder(Log(), stop.caught);
  }
}

TEST_F(Binary, SerialDeviceSendsItsZeroFrameOnTheWayOut)
{
  for (const StopSignal& stop : kStopSignals)
  {
    SCOPED_TRACE(stop.caught);
    PtyPair           pty;
    int               port   = UnusedLoopbackPort();
    std::string       config = WriteConfig(Config(port, SerialDevice(pty)));
    BackgroundProgram daemon(Command({"-m", "0", "-c", config}), Environment());
    LoopbackPeer      client;
    ASSERT_TRUE(LightUp(port, pty, client)) << daemon.Err();

    daemon.Signal(stop.sig);
    ChildResult result = daemon.Wait(20000);
    EXPECT_EQ(result.exitcode, 0);
    ExpectLightsOff(pty);
  }
}

// The terminal the program runs in goes away (its window closed, the line
// dropped): the hang-up ends it in order, although its standard streams,
// all on that terminal, now fail.
TEST_F(Binary, ClosedTerminalEndsTheProgramInOrder)
{
  PtyPair                  terminal, controller;
  int                      port   = UnusedLoopbackPort();
  std::string              config = WriteConfig(Config(port, SerialDevice(controller)));
  // A session of its own with the terminal as its controlling one, as a
  // login shell leaves it to a program in the foreground.
  std::vector<std::string> argv   = {"sh", "-c",
                                     "exec setsid --ctty --wait \"$@\" <>" + terminal.SlavePath() + " >&0 2>&0", "sh"};
  for (const std::string& arg : Command({"-m", "0", "-c", config}))
    argv.push_back(arg);
  BackgroundProgram daemon(argv, Environment());
  // Read as it is written up to its set-up, so that no write of it blocks;
  // it says little after that.
  std::string       said;
  LoopbackPeer      client;
  ASSERT_TRUE(WaitFor(
    [&]
    {
      std::vector<uint8_t> more = terminal.Read(4096, 20);
      said.append(more.begin(), more.end());
      return Has(said, "dev: setup succeeded");
    }))
    << said;
  ASSERT_TRUE(LightUp(port, controller, client)) << said << Log();

  terminal.CloseMaster();
  ChildResult result = daemon.Wait(20000);
  EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
  EXPECT_EQ(result.exitcode, 0);
  ExpectStoppedInOrder(Log(), "caught SIGHUP");
  ExpectLightsOff(controller);
}

// Started under nohup, the program is to outlive its terminal: a hang-up
// ignored from the start stays ignored, and SIGTERM still ends it in order.
TEST_F(Binary, AHangUpIgnoredFromTheStartStaysIgnored)
{
  int                      port   = UnusedLoopbackPort();
  std::string              config = WriteConfig(Config(port, PipeDevice("cat > /dev/null")));
  std::vector<std::string> argv   = {"sh", "-c", "trap '' HUP; exec \"$@\"", "sh"};
  for (const std::string& arg : Command({"-m", "0", "-c", config}))
    argv.push_back(arg);
  BackgroundProgram daemon(argv, Environment());
  ASSERT_TRUE(WaitListening(port)) << daemon.Err();
  ASSERT_TRUE(WaitFor([] { return IsSocket(kControlPath); })) << daemon.Err();

  ASSERT_TRUE(daemon.Signal(SIGHUP));
  // A stop would have closed the server long before this.
  USleep(500000);
  LoopbackPeer client;
  ASSERT_TRUE(client.Connect(port)) << Log();
  ASSERT_TRUE(client.Send("get version\n"));
  EXPECT_EQ(client.ReadLine(5000), "version 5\n") << Log();

  ASSERT_TRUE(daemon.Signal(SIGTERM));
  ChildResult result = daemon.Wait(20000);
  EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
  EXPECT_EQ(result.exitcode, 0);
  EXPECT_FALSE(Has(Log(), "caught SIGHUP")) << Log();
  ExpectStoppedInOrder(Log(), "caught SIGTERM");
}

// A daemon (-f) has left its starter: this test takes it over as its parent
// to see how it ends.
TEST_F(Binary, ForkReturnsAtOnceWhileTheDaemonServes)
{
  // qemu-mipsel does not take the request: there the exit code goes unseen.
  Subreaper adopter;
  ASSERT_TRUE(adopter.Made() || kEmulated) << strerror(errno);
  for (const StopSignal& stop : kStopSignals)
  {
    SCOPED_TRACE(stop.caught);
    int         port    = UnusedLoopbackPort();
    std::string config  = WriteConfig(Config(port, PipeDevice("cat > /dev/null")));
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
    ASSERT_TRUE(WaitFor([] { return IsSocket(kControlPath); }));
    kill(pid, stop.sig);
    if (adopter.Made())
    {
      ChildResult result = WaitForAdoptedChild(pid, 20000);
      EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
      EXPECT_EQ(result.exitcode, 0);
    }
    else
    {
      EXPECT_TRUE(WaitFor([&] { return kill(pid, 0) != 0; }));
    }
    ExpectStoppedInOrder(Log(), stop.caught);
  }
}

// A configuration read from a pipe holds start-up after the signals are in
// place: a SIGTERM then ends the program in order without serving a turn.
TEST_F(Binary, StopSignalBeforeTheMainLoopEndsWithExitCodeZero)
{
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer defers the signal while the program waits for the pipe, so the moment of "
                  "delivery is the sanitizer's, not the program's";
#endif
  int         port = UnusedLoopbackPort();
  std::string fifo = m_dir.File("corvane.conf");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  BackgroundProgram daemon(Command({"-m", "0", "-c", fifo}), Environment());
  ASSERT_TRUE(WaitFor([&] { return Has(daemon.Err(), "Opening " + fifo); })) << daemon.Err();
  daemon.Signal(SIGTERM);

  // The file is read twice: each time once the program says it opens it.
  std::string config = Config(port, PipeDevice("cat > /dev/null"));
  for (int load = 0; load < 2; load++)
  {
    ASSERT_TRUE(WaitFor(
      [&]
      {
        std::string err   = daemon.Err();
        size_t      first = err.find("Opening " + fifo);
        return load == 0 || (first != std::string::npos && err.find("Opening " + fifo, first + 1) != std::string::npos);
      }))
      << daemon.Err();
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

// ---- the control socket of the receiver's user interface ----

namespace
{
// Logged and harmless: once it shows in the log, every message sent before it
// has been handled.
const char kMarker[]     = "mode 6";
const char kMarkerLine[] = "Received message: Set mode to 6";

// The messages of a log file, one a line, without the time and the tag.
Texts LogMessages(const std::string& log)
{
  Texts  messages;
  size_t start = 0;
  for (size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1)
  {
    std::string line = log.substr(start, end - start);
    size_t      from = line.find(']');
    from             = from == std::string::npos ? 0 : line.find_first_not_of(' ', from + 1);
    messages.push_back(from == std::string::npos ? "" : line.substr(from));
  }
  return messages;
}

// WaitFor for a condition that may hold and pass again, such as the content
// of a file that is being rewritten: true once it has held.
bool WaitSeen(const std::function<bool()>& condition, int64_t usecs = 20000000)
{
  bool seen = false;
  return WaitFor([&] { return seen || (seen = condition()); }, usecs);
}

// Waits until the status file has held text.
bool WaitStatus(const std::string& text)
{
  return WaitSeen([&] { return ReadFile(kStatusPath) == text; });
}

// The last complete line of text, without its line feed.
std::string LastLine(const std::string& text)
{
  size_t end = text.rfind('\n');
  if (end == std::string::npos)
    return "";
  size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
  start        = start == std::string::npos || start == end ? 0 : start + 1;
  return text.substr(start, end - start);
}

// A socket file as a killed daemon leaves it behind: bound, closed, never removed.
bool LeaveStaleSocket(const char* path)
{
  sockaddr_un address;
  memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0)
    return false;
  bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return bound;
}

// A directory where the control socket belongs; gone at the end of the
// scope even when the test fails, so later runs can bind again.
class ControlPathBlocked
{
  public:
    explicit ControlPathBlocked(bool withfile)
    {
      unlink(kControlPath); // a socket file left by an earlier run
      m_made = mkdir(kControlPath, 0700) == 0 && (!withfile || WriteFile(Inner(), "mine\n"));
    }
    ~ControlPathBlocked()
    {
      unlink(Inner().c_str());
      rmdir(kControlPath);
    }
    ControlPathBlocked(const ControlPathBlocked&)            = delete;
    ControlPathBlocked& operator=(const ControlPathBlocked&) = delete;

    bool               Made() const { return m_made; }
    static std::string Inner() { return std::string(kControlPath) + "/in-the-way"; }

  private:
    bool m_made;
};

// A fresh start in dir and home: what an earlier daemon of the same test
// logged or wrote must not be taken for this one's.
std::string PrepareDaemon(const TempDir& dir, const TempDir& home, int port, const std::string& output)
{
  remove(home.File(".corvane/corvane.log").c_str());
  remove(output.c_str());
  std::string path = dir.File("corvane.conf");
  WriteFile(path, Config(port, PipeDevice("cat > " + output)));
  return path;
}

// The daemon as light server ("-m 0") whose pipe device writes its lines to a
// file, driven through its control socket.
class ControlledDaemon
{
  public:
    ControlledDaemon(const std::vector<std::string>& env, const TempDir& dir, const TempDir& home)
      : m_log(home.File(".corvane/corvane.log")), m_port(UnusedLoopbackPort()), m_output(dir.File("output")),
        m_program(Command({"-m", "0", "-c", PrepareDaemon(dir, home, m_port, m_output)}), env)
    {
    }
    // Stopped in order, not killed: a killed daemon would leave the status
    // file and the socket file behind for the tests that follow.
    ~ControlledDaemon()
    {
      if (m_program.Signal(SIGTERM))
        m_program.Wait(20000);
    }
    ControlledDaemon(const ControlledDaemon&)            = delete;
    ControlledDaemon& operator=(const ControlledDaemon&) = delete;

    int                Port() const { return m_port; }
    BackgroundProgram& Program() { return m_program; }
    std::string        Err() const { return m_program.Err(); }
    Texts              Messages() const { return LogMessages(ReadFile(m_log)); }
    // The socket is bound and logged a moment before it listens: a refused
    // connection is tried again.
    bool               Send(const std::string& message) const
    {
      return WaitFor([&] { return SendControl(kControlPath, message); });
    }

    // Waits until the start-up is over (the control socket, the device and
    // the server have said so) and one message has been handled: from then
    // on only messages make the program log.
    bool WaitReady()
    {
      const std::string lines[] = {"Starting socket @  /tmp/corvane.sock", "dev: setup succeeded",
                                   "Opening listening socket on 127.0.0.1:" + std::to_string(m_port)};
      for (const std::string& line : lines)
        if (!WaitFor([&] { return Count(Messages(), line) > 0; }))
          return false;
      return WaitMarker();
    }

    // Sends the marker and waits until it has been handled.
    bool WaitMarker()
    {
      size_t before = Count(Messages(), kMarkerLine);
      return Send(kMarker) && WaitFor([&] { return Count(Messages(), kMarkerLine) > before; });
    }

    // What the program logs for message: sent alone on a connection of its
    // own, the marker behind it.
    Texts Reaction(const std::string& message)
    {
      size_t before = Count(Messages(), kMarkerLine);
      if (!Send(message))
        return {"(could not send)"};
      if (!WaitMarker())
        return {"(the marker was never logged)"};
      Texts  reaction;
      size_t seen = 0;
      for (const std::string& line : Messages())
      {
        if (line == kMarkerLine)
          seen++;
        else if (seen == before)
          reaction.push_back(line);
      }
      return reaction;
    }

    // The device's line after everything handled so far. The line that ends
    // at the next line feed may have been computed before; the third line
    // feed ends one computed after now.
    std::string FreshOutput()
    {
      size_t      from = ReadFile(m_output).size();
      std::string more;
      WaitFor(
        [&]
        {
          std::string all = ReadFile(m_output);
          more            = all.size() >= from ? all.substr(from) : all; // started again: a new file
          return std::count(more.begin(), more.end(), '\n') >= 3;
        });
      return LastLine(more);
    }

    // Waits until the device's last line is line.
    bool WaitOutput(const std::string& line)
    {
      return WaitSeen([&] { return LastLine(ReadFile(m_output)) == line; });
    }
    std::string Output() const { return LastLine(ReadFile(m_output)); }

  private:
    std::string       m_log;
    int               m_port;
    std::string       m_output;
    BackgroundProgram m_program;
};

std::string Padded(const std::string& text, size_t size)
{
  return text + std::string(size - text.size(), ' ');
}
} // namespace

TEST_F(Binary, ControlMessagesAreLoggedAndHandedOn)
{
  ControlledDaemon daemon(Environment(), m_dir, m_home);
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Err();

  struct Case
  {
      std::string message;
      Texts       logged; // between this message and the marker behind it
  };
  const std::vector<Case> cases = {
    {"hello", {}},
    {"close", {}},
    {"close 0", {}},
    {"hello nonsense 1", {}},
    {"mode 7", {"Received message: Set mode to 7"}},
    {"mode", {"Received message: Set mode to "}},
    {" \t mode\t\t7  \n", {"Received message: Set mode to 7"}},
    {" \t\n", {}},
    // One write is one message, whatever it holds after the first words.
    {"mode 7\nnonsense 1\n", {"Received message: Set mode to 7"}},
    {std::string("mode 7\0nonsense 1", 17), {"Received message: Set mode to 7"}},
    {std::string("\0nonsense 1", 11), {}},
    // Light options for every light: a good one silently, a bad one not.
    {"gamma 2.2", {"Received message: Set gamma to 2.2"}},
    {"speed 50", {"Received message: Set speed to 50"}},
    {"threshold 10", {"Received message: Set threshold to 10"}},
    {"gamma abc", {"Received message: Set gamma to abc", "Unknown Message"}},
    {"gamma", {"Received message: Set gamma to ", "Unknown Message"}},
    {"threshold x1", {"Received message: Set threshold to x1", "Unknown Message"}},
    {"nonsense 1", {"Received message: Set nonsense to 1", "Unknown Message"}},
    {"Gamma 2.2", {"Received message: Set Gamma to 2.2", "Unknown Message"}},
    {"\x01\xff\xfe 1", {"Received message: Set \x01\xff\xfe to 1", "Unknown Message"}},
    {"color_sequence 0", {"Received message: Set color_sequence to 0", "Set colorsequence to RGB"}},
    {"color_sequence 1", {"Received message: Set color_sequence to 1", "Set colorsequence to BGR"}},
    {"color_sequence 2", {"Received message: Set color_sequence to 2", "Set colorsequence to GBR"}},
    {"color_sequence 3", {"Received message: Set color_sequence to 3", "Set colorsequence to GRB"}},
    {"color_sequence 4", {"Received message: Set color_sequence to 4", "Set colorsequence to BRG"}},
    {"color_sequence 5", {"Received message: Set color_sequence to 5", "Set colorsequence to RBG"}},
    {"color_sequence abc", {"Received message: Set color_sequence to abc", "Set colorsequence to RGB"}},
    {"color_sequence 6", {"Received message: Set color_sequence to 6"}},
    {"color_sequence -1", {"Received message: Set color_sequence to -1"}},
    {"color_sequence 4294967297", {"Received message: Set color_sequence to 4294967297"}},
    {"color_sequence", {"Received message: Set color_sequence to "}},
    // Settings of the effects and of a grabber: no grabber runs, so none of
    // them reaches the light options.
    {"static_color ffcc00", {"Received message: Set static_color to ffcc00"}},
    {"static_color xyz", {"Received message: Set static_color to xyz"}},
    {"moodlamp_brightness 10", {"Received message: Set moodlamp_brightness to 10"}},
    {"interval 0.04", {"Received message: Set interval to 0.04"}},
    {"blackbar_h yes", {"Received message: Set blackbar_h to yes"}},
    {"3dmode 1", {"Received message: Set 3dmode to 1"}},
    {"adjust 1 2", {"Received message: Set adjust to 1"}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(testing::PrintToString(c.message));
    EXPECT_EQ(daemon.Reaction(c.message), c.logged);
  }
}

TEST_F(Binary, ControlMessagesLongerThanABufferAreHandledInPieces)
{
  ControlledDaemon daemon(Environment(), m_dir, m_home);
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Err();

  struct Case
  {
      const char* what;
      std::string message; // one write
      Texts       logged;
  };
  const std::vector<Case> cases = {
    {"exactly one buffer", Padded("mode 7", 1023), {"Received message: Set mode to 7"}},
    {"a second piece behind a full buffer",
     Padded("mode 7", 1023) + "mode 8",
     {"Received message: Set mode to 7", "Received message: Set mode to 8"}},
    {"a word cut at the end of the buffer",
     Padded("mode 7", 1022) + "mode 8",
     {"Received message: Set mode to 7", "Received message: Set ode to 8", "Unknown Message"}},
    {"a piece of blanks only",
     Padded(Padded("mode 7", 1023), 2046) + "mode 8",
     {"Received message: Set mode to 7", "Received message: Set mode to 8"}},
    {"many pieces",
     Padded("gamma 2.2", 1023) + Padded("mode 7", 1023) + Padded("nonsense 1", 1023) + "mode 8",
     {"Received message: Set gamma to 2.2", "Received message: Set mode to 7", "Received message: Set nonsense to 1",
      "Unknown Message", "Received message: Set mode to 8"}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(daemon.Reaction(c.message), c.logged);
  }
}

TEST_F(Binary, AdjustFromTheControlSocketShowsInTheDeviceOutput)
{
  ControlledDaemon daemon(Environment(), m_dir, m_home);
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Err();
  LoopbackPeer client;
  ASSERT_TRUE(client.Connect(daemon.Port()));
  ASSERT_TRUE(client.Send("set light 001 rgb 1 1 1\n"));
  ASSERT_TRUE(daemon.WaitOutput("1.000000 1.000000 1.000000 ")) << daemon.Output();

  struct Case
  {
      const char* message;
      const char* output; // the device's line once the message has been handled
  };
  const std::vector<Case> cases = {
    {"adjust 255 51 0", "1.000000 0.200000 0.000000 "},
    {"adjust 0 255", "1.000000 0.200000 0.000000 "}, // too few values: unchanged
    {"adjust abc 255 255 9", "0.000000 1.000000 1.000000 "},
    {"adjust 0 0 0", "1.000000 1.000000 1.000000 "}, // off: the colours' own adjust
    {" adjust\t51  255\t0 ", "0.200000 1.000000 0.000000 "},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.message);
    ASSERT_TRUE(daemon.Send(c.message));
    ASSERT_TRUE(daemon.WaitMarker()) << daemon.Err();
    EXPECT_EQ(daemon.FreshOutput(), c.output);
  }
}

TEST_F(Binary, ModeStopIdlesWithoutTheServerAndModeZeroServesAgain)
{
  ControlledDaemon daemon(Environment(), m_dir, m_home);
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Err();
  ASSERT_TRUE(WaitListening(daemon.Port())) << daemon.Err();
  LoopbackPeer client;
  ASSERT_TRUE(client.Connect(daemon.Port()));
  ASSERT_TRUE(client.Send("set light 001 rgb 1 1 1\n"));
  ASSERT_TRUE(daemon.WaitOutput("1.000000 1.000000 1.000000 ")) << daemon.Output();

  ASSERT_TRUE(daemon.Send("mode stop"));
  EXPECT_TRUE(client.WaitClosed(20000)) << "the light server's clients are dropped";
  EXPECT_TRUE(daemon.WaitOutput("0.000000 0.000000 0.000000 ")) << "idle turns the lights off: " << daemon.Output();
  // Every idle turn writes the status again, and the port stays closed.
  for (int turn = 0; turn < 3; turn++)
  {
    SCOPED_TRACE(turn);
    remove(kStatusPath);
    EXPECT_TRUE(WaitStatus("0 fps @ 0x0 @ Mode_100")) << ReadFile(kStatusPath);
    LoopbackPeer refused;
    EXPECT_FALSE(refused.Connect(daemon.Port())) << "the listening port is closed while idle";
  }

  ASSERT_TRUE(daemon.Send("mode 0"));
  ASSERT_TRUE(WaitListening(daemon.Port())) << daemon.Err();
  EXPECT_TRUE(WaitStatus("0 fps @ 0x0 @ Mode_0")) << ReadFile(kStatusPath);
  LoopbackPeer again;
  ASSERT_TRUE(again.Connect(daemon.Port()));
  ASSERT_TRUE(again.Send("set light 001 rgb 0 1 0\nget version\n"));
  EXPECT_EQ(again.ReadLine(20000), "version 5\n");
  EXPECT_TRUE(daemon.WaitOutput("0.000000 1.000000 0.000000 ")) << daemon.Output();

  Texts log = daemon.Messages();
  EXPECT_EQ(Count(log, "Received message: Set mode to stop"), 1u);
  EXPECT_EQ(Count(log, "Start Corvane Server"), 2u) << "the server opens again after idle";
}

TEST_F(Binary, IdleModeLogsNoReceivedMessage)
{
  ControlledDaemon daemon(Environment(), m_dir, m_home);
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Err();

  // Handled one by one: the mode is 100 from the first message on, and
  // "mode 0" brings back the logging for the marker behind it.
  const std::vector<std::string> idle = {"mode stop", "mode 7",           "hello",      "close 0",      "gamma 2.2",
                                         "speed 50",  "color_sequence 1", "nonsense 1", "adjust 1 2 3", "mode stop",
                                         "mode 0"};
  for (const std::string& message : idle)
    ASSERT_TRUE(daemon.Send(message)) << message;
  ASSERT_TRUE(daemon.WaitMarker()) << daemon.Err();

  Texts received;
  Texts log  = daemon.Messages();
  auto  stop = std::find(log.begin(), log.end(), "Received message: Set mode to stop");
  ASSERT_NE(stop, log.end()) << "the first mode stop arrives outside idle and is logged";
  for (auto line = stop; line != log.end(); ++line)
    if (line->compare(0, 17, "Received message:") == 0)
      received.push_back(*line);
  EXPECT_EQ(received, Texts({"Received message: Set mode to stop", kMarkerLine}));
  // Handled all the same, only not logged.
  EXPECT_EQ(std::count(stop, log.end(), "Set colorsequence to BGR"), 1);
  EXPECT_EQ(std::count(stop, log.end(), "Unknown Message"), 1);
}

TEST_F(Binary, SilentControlConnectionsDoNotHoldTheStop)
{
  struct Case
  {
      const char*              what;
      std::vector<std::string> peers; // what each connection writes before it falls silent
  };
  const std::vector<Case> cases = {
    {"a connection that never writes", {""}},
    {"a connection that wrote and stays open", {"mode 7"}},
    {"one served and two waiting behind it", {"mode 7", "", "nonsense 1"}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    ControlledDaemon daemon(Environment(), m_dir, m_home);
    ASSERT_TRUE(daemon.WaitReady()) << daemon.Err();
    std::vector<std::unique_ptr<UnixPeer>> peers;
    for (const std::string& text : c.peers)
    {
      peers.emplace_back(new UnixPeer);
      ASSERT_TRUE(peers.back()->Connect(kControlPath));
      ASSERT_TRUE(text.empty() || peers.back()->Send(text));
    }
    // The first connection is being served: its message is in the log. A
    // silent one gives no sign; the pause lets the thread take it (should it
    // still wait in the backlog, the stop must not wait for it either).
    if (!c.peers[0].empty())
    {
      ASSERT_TRUE(WaitFor([&] { return Count(daemon.Messages(), "Received message: Set mode to 7") > 0; }));
    }
    USleep(200000);

    ASSERT_TRUE(daemon.Program().Signal(SIGTERM));
    ChildResult result = daemon.Program().Wait(20000);
    EXPECT_FALSE(result.timedout) << "the daemon did not stop";
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitcode, 0);
    EXPECT_EQ(Count(daemon.Messages(), "Exiting Corvane..."), 1u) << result.err;
  }
}

TEST_F(Binary, ControlSocketPathThatCannotBeBoundEndsTheProgram)
{
  int         port   = UnusedLoopbackPort();
  std::string config = WriteConfig(Config(port, PipeDevice("cat > /dev/null")));
  for (bool withfile : {false, true})
  {
    SCOPED_TRACE(withfile ? "a directory with a file in it" : "an empty directory");
    ControlPathBlocked blocked(withfile);
    ASSERT_TRUE(blocked.Made()) << strerror(errno);

    ChildResult result = Run({"-m", "0", "-c", config});
    EXPECT_FALSE(result.timedout);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitcode, 1);
    EXPECT_TRUE(Has(result.err, std::string("binding stream socket: ") + strerror(EADDRINUSE) + "\n")) << result.err;

    struct stat st;
    EXPECT_TRUE(lstat(kControlPath, &st) == 0 && S_ISDIR(st.st_mode)) << "what is in the way is not the program's";
    EXPECT_EQ(ReadFile(ControlPathBlocked::Inner()), withfile ? "mine\n" : "");
  }
  // The program ended without its clean-up; the status file is no one's now.
  remove(kStatusPath);
}

TEST_F(Binary, ControlSocketFileIsReplacedAtStartAndRemovedAtTheEnd)
{
  struct Case
  {
      const char* what;
      bool        stale; // a socket file of a killed daemon in the way at start
      bool        idle;  // stopped in mode 100
      int         sig;
  };
  const std::vector<Case> cases = {
    {"SIGTERM while serving", false, false, SIGTERM},
    {"SIGINT while idle, started over a stale socket file", true, true, SIGINT},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    unlink(kControlPath);
    ASSERT_TRUE(!c.stale || LeaveStaleSocket(kControlPath)) << strerror(errno);
    ControlledDaemon daemon(Environment(), m_dir, m_home);
    ASSERT_TRUE(daemon.WaitReady()) << daemon.Err();
    EXPECT_TRUE(IsSocket(kControlPath));
    if (c.idle)
    {
      ASSERT_TRUE(daemon.Send("mode stop"));
      ASSERT_TRUE(WaitStatus("0 fps @ 0x0 @ Mode_100")) << ReadFile(kStatusPath);
    }

    ASSERT_TRUE(daemon.Program().Signal(c.sig));
    ChildResult result = daemon.Program().Wait(20000);
    EXPECT_FALSE(result.timedout);
    EXPECT_EQ(result.exitcode, 0);
    EXPECT_FALSE(FileExists(kControlPath)) << "the socket file is removed at the end";
    UnixPeer late;
    EXPECT_FALSE(late.Connect(kControlPath));
  }
}

namespace
{
class BinarySlow : public Binary
{
};

// The peers whose connection the server has taken (or, with taken false,
// not yet), as its log names them.
std::vector<LoopbackPeer*> Taken(const std::vector<std::unique_ptr<LoopbackPeer>>& peers, const std::string& log,
                                 bool taken)
{
  std::vector<LoopbackPeer*> found;
  for (const auto& peer : peers)
    if (Has(log, "Client 127.0.0.1:" + std::to_string(peer->LocalPort()) + " connected successful.") == taken)
      found.push_back(peer.get());
  return found;
}
} // namespace

// Out of descriptors, accept fails and leaves its connection queued, so the
// listening socket stays readable. The server rests it between tries instead
// of spinning on it, serves its clients meanwhile, and takes a queued
// connection once a client goes.
TEST_F(BinarySlow, OutOfDescriptorsTheServerRestsItsListeningSocketAndServesItsClients)
{
  const int                kLimit   = 32;
  const int                kClients = 60;
  int                      port     = UnusedLoopbackPort();
  std::string              config   = WriteConfig(Config(port, PipeDevice("cat > /dev/null")));
  std::vector<std::string> argv     = {"prlimit", "--nofile=" + std::to_string(kLimit)};
  for (const std::string& arg : Command({"-m", "0", "-c", config}))
    argv.push_back(arg);
  BackgroundProgram daemon(argv, Environment());
  ASSERT_TRUE(WaitListening(port)) << daemon.Err();
  // Up in full before the table fills: a control socket that cannot be made
  // ends the program, and a device that cannot start tries again later.
  ASSERT_TRUE(WaitFor([&] { return IsSocket(kControlPath) && Has(Log(), "dev: setup succeeded"); })) << Log();

  LoopbackPeer first;
  ASSERT_TRUE(first.Connect(port));
  ASSERT_TRUE(first.Send("get version\n"));
  ASSERT_EQ(first.ReadLine(5000), "version 5\n");
  std::vector<std::unique_ptr<LoopbackPeer>> crowd;
  for (int i = 0; i < kClients; i++)
  {
    crowd.push_back(std::make_unique<LoopbackPeer>());
    ASSERT_TRUE(crowd.back()->Connect(port)) << "connection " << i;
  }
  ASSERT_TRUE(WaitFor([&] { return Has(Log(), "accept() Too many open files"); })) << "the table never filled";

  // A second of the full table: the failures, the main thread's processor
  // time, and a listed client asking all the while.
  std::string stat   = "/proc/" + std::to_string(daemon.Pid()) + "/task/" + std::to_string(daemon.Pid()) + "/stat";
  size_t      failed = Occurrences(Log(), "accept() ");
  long long   ticks  = CpuTicks(stat);
  ASSERT_GE(ticks, 0) << "the system tells no processor time";
  int64_t start = GetTimeMicros();
  while (GetTimeMicros() - start < 1000000)
  {
    ASSERT_TRUE(first.Send("get version\n"));
    ASSERT_EQ(first.ReadLine(5000), "version 5\n") << "a listed client is served while the table is full";
    USleep(50000);
  }
  double seconds = static_cast<double>(GetTimeMicros() - start) / 1e6;
  ticks          = CpuTicks(stat) - ticks;
  failed         = Occurrences(Log(), "accept() ") - failed;
  // One try each 100 ms.
  EXPECT_GE(failed, 1u);
  EXPECT_LE(static_cast<double>(failed), 10.0 * seconds + 5.0) << "failed accepts logged in " << seconds << " s";
  EXPECT_LE(ticks, sysconf(_SC_CLK_TCK) / 4) << "the main thread's processor time in " << seconds << " s";

  // The rest holds back the listening socket only, not the loop: a client
  // asking line after line gets each answer without waiting out a rest.
  std::vector<int64_t> trips;
  for (int i = 0; i < 11; i++)
  {
    int64_t asked = GetTimeMicros();
    ASSERT_TRUE(first.Send("get version\n"));
    ASSERT_EQ(first.ReadLine(5000), "version 5\n");
    trips.push_back(GetTimeMicros() - asked);
  }
  std::sort(trips.begin(), trips.end());
  EXPECT_LT(trips[trips.size() / 2], 50000) << "the median round trip, in microseconds";

  // A client goes: its descriptor takes a queued connection, which is served.
  std::string                log    = Log();
  std::vector<LoopbackPeer*> listed = Taken(crowd, log, true);
  std::vector<LoopbackPeer*> queued = Taken(crowd, log, false);
  ASSERT_FALSE(listed.empty());
  ASSERT_FALSE(queued.empty());
  listed.front()->Close();
  LoopbackPeer* next = nullptr;
  ASSERT_TRUE(WaitFor(
    [&]
    {
      std::vector<LoopbackPeer*> now = Taken(crowd, Log(), true);
      for (LoopbackPeer* peer : queued)
        if (std::find(now.begin(), now.end(), peer) != now.end())
          next = peer;
      return next != nullptr;
    }))
    << "no queued connection was taken";
  ASSERT_TRUE(next->Send("get version\n"));
  EXPECT_EQ(next->ReadLine(5000), "version 5\n");

  crowd.clear();
  ASSERT_TRUE(daemon.Signal(SIGTERM));
  EXPECT_EQ(daemon.Wait(20000).exitcode, 0);
}
