// The real daemon running its effects, locally on pipe devices and through
// a light server of this project run in the test, and its orderly end on
// SIGTERM in the middle of an effect.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "FlagManager.h"
#include "Util/TimeUtils.h"
#include "client/Corvane.h"
#include "device/DevicePopen.h"
#include "grabber/GuiSocket.h"
#include "server/MainLoop.h"
#include "support/Capture.h"
#include "support/Child.h"
#include "support/Lights.h"
#include "support/LogLines.h"
#include "support/Loopback.h"
#include "support/SimReceiver.h"
#include "support/TempDir.h"
#include "support/Threads.h"
#include "support/UnixPeer.h"
#include "support/Wait.h"
#include "support/WholeProgram.h"

namespace
{
// Both paths are fixed in the program.
const char kControlPath[] = "/tmp/corvane.sock";
const char kStatusPath[]  = "/tmp/corvane.info";

// Logged and harmless: once it shows, every message sent before it has been handled.
const char kMarker[]     = "mode 6";
const char kMarkerLine[] = "Received message: Set mode to 6";

const int64_t kPatience = kProgramPatience;

// Whether the log holds these messages in this order, others between them.
testing::AssertionResult LoggedInOrder(const std::string& log, const Texts& order)
{
  Texts messages = Messages(log);
  auto  at       = messages.begin();
  for (const std::string& line : order)
  {
    at = std::find(at, messages.end(), line);
    if (at == messages.end())
      return testing::AssertionFailure() << "missing or out of order: " << line << "\n" << log;
  }
  return testing::AssertionSuccess();
}

// The file's inode number; 0 when there is none.
ino_t Inode(const char* path)
{
  struct stat st;
  return lstat(path, &st) == 0 ? st.st_ino : 0;
}

struct Rgb
{
    int r, g, b;
};
const Rgb kBlack  = {0, 0, 0};
const Rgb kRed    = {255, 0, 0};
const Rgb kOrange = {255, 128, 0};
const Rgb kYellow = {255, 255, 0};
const Rgb kGreen  = {0, 255, 0};
const Rgb kBlue   = {0, 0, 255};
const Rgb kIndigo = {75, 0, 130};
const Rgb kViolet = {238, 130, 238};
const Rgb kCyan   = {0, 255, 255};

Rgb Grey(int value)
{
  return {value, value, value};
}

std::vector<Rgb> Repeat(Rgb colour, int lights)
{
  return std::vector<Rgb>(static_cast<size_t>(lights), colour);
}

// A pipe device's line for lights of red, green and blue channels showing
// these pixels: each component as the channel value the engine makes of it.
std::string Line(const std::vector<Rgb>& lights)
{
  std::string line;
  char        value[32];
  for (const Rgb& light : lights)
    for (int component : {light.r, light.g, light.b})
    {
      snprintf(value, sizeof(value), "%f ", static_cast<double>(static_cast<float>(component) / 255.0f));
      line += value;
    }
  return line;
}

std::vector<float> Values(const std::string& line)
{
  std::vector<float> values;
  const char*        text = line.c_str();
  for (char* end;; text = end)
  {
    float value = strtof(text, &end);
    if (end == text)
      break;
    values.push_back(value);
  }
  return values;
}

// Whether light i of a line's values shows the pixel within tolerance (in
// 0 ... 255 steps).
bool NearLight(const std::vector<float>& values, size_t i, const Rgb& rgb, float tolerance)
{
  if (values.size() < (i + 1) * 3)
    return false;
  const int want[3] = {rgb.r, rgb.g, rgb.b};
  for (size_t c = 0; c < 3; c++)
    if (std::abs(values[i * 3 + c] * 255.0f - static_cast<float>(want[c])) > tolerance)
      return false;
  return true;
}

// Whether a line shows the pixels within tolerance (in 0 ... 255 steps).
bool Near(const std::string& line, const std::vector<Rgb>& lights, float tolerance)
{
  std::vector<float> values = Values(line);
  if (values.size() != lights.size() * 3)
    return false;
  for (size_t i = 0; i < lights.size(); i++)
    if (!NearLight(values, i, lights[i], tolerance))
      return false;
  return true;
}

// The lines a pipe device's command writes to a file, each stamped with the
// moment this test first saw it.
class DeviceOutput
{
  public:
    struct Seen
    {
        std::string text; // without the line feed
        int64_t     time;
    };

    explicit DeviceOutput(std::string path) : m_path(std::move(path)), m_fd(-1) {}
    ~DeviceOutput()
    {
      if (m_fd != -1)
        close(m_fd);
    }
    DeviceOutput(const DeviceOutput&)            = delete;
    DeviceOutput& operator=(const DeviceOutput&) = delete;

    const std::string& Path() const { return m_path; }

    // The lines seen so far, after reading what has been added.
    const std::vector<Seen>& Lines()
    {
      Poll();
      return m_lines;
    }
    size_t      Size() { return Lines().size(); }
    std::string Last()
    {
      Poll();
      return m_lines.empty() ? "" : m_lines.back().text;
    }

    // Index of the first line from line number from on that matches, or -1
    // after usecs. Polled every millisecond: the stamps are that exact.
    long Wait(const std::function<bool(const std::string&)>& match, size_t from, int64_t usecs = kPatience)
    {
      size_t next  = from;
      auto   found = [&]
      {
        for (Poll(); next < m_lines.size(); next++)
          if (match(m_lines[next].text))
            return true;
        return false;
      };
      return WaitUntil(found, usecs, 1000) ? static_cast<long>(next) : -1;
    }
    long WaitLine(const std::string& line, size_t from, int64_t usecs = kPatience)
    {
      return Wait([&](const std::string& text) { return text == line; }, from, usecs);
    }
    // Waits until count lines have arrived in all.
    bool WaitCount(size_t count, int64_t usecs = kPatience)
    {
      return WaitFor([&] { return Size() >= count; }, usecs);
    }
    const Seen& At(long index) const { return m_lines[static_cast<size_t>(index)]; }

    // The distinct colours in the order shown from line from on: repeats of
    // the line before are dropped, and so are lines equal to skip.
    std::vector<std::string> Sequence(size_t from, const std::string& skip = "")
    {
      Poll();
      std::vector<std::string> sequence;
      for (size_t i = from; i < m_lines.size(); i++)
        if (m_lines[i].text != skip && (sequence.empty() || sequence.back() != m_lines[i].text))
          sequence.push_back(m_lines[i].text);
      return sequence;
    }

  private:
    void Poll()
    {
      if (m_fd == -1)
        m_fd = open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (m_fd == -1)
        return;
      char    buffer[4096];
      ssize_t got;
      while ((got = read(m_fd, buffer, sizeof(buffer))) > 0)
        m_pending.append(buffer, static_cast<size_t>(got));
      int64_t now = GetTimeMicros();
      for (size_t end; (end = m_pending.find('\n')) != std::string::npos;)
      {
        m_lines.push_back({m_pending.substr(0, end), now});
        m_pending.erase(0, end + 1);
      }
    }

    std::string       m_path;
    int               m_fd;
    std::string       m_pending;
    std::vector<Seen> m_lines;
};

// n lights of red, green and blue channels on one pipe device whose command
// writes its lines to output; the server stays closed in these runs.
std::string EffectConfig(int lights, const std::string& output)
{
  std::string text = "[global]\ninterface 127.0.0.1\nport " + std::to_string(UnusedLoopbackPort()) + "\n" +
                     "[device]\nname dev\ntype popen\noutput cat > " + output + "\nchannels " +
                     std::to_string(3 * lights) + "\ninterval 20000\n" +
                     "[color]\nname red\nrgb FF0000\n[color]\nname green\nrgb 00FF00\n"
                     "[color]\nname blue\nrgb 0000FF\n";
  for (int l = 0; l < lights; l++)
  {
    char name[16];
    snprintf(name, sizeof(name), "%03d", l + 1);
    text += std::string("[light]\nname ") + name + "\nposition left\n";
    const char* colours[3] = {"red", "green", "blue"};
    for (int c = 0; c < 3; c++)
      text += std::string("color ") + colours[c] + " dev " + std::to_string(3 * l + c + 1) + "\n";
  }
  return text;
}

// One run of the real daemon with a HOME of its own, spoken to through the
// fixed control socket.
class Daemon
{
  public:
    Daemon(const char* binary, const std::vector<std::string>& args, const TempDir& home)
      : m_program(Command(binary, args), {"HOME=" + home.Path(), "ASAN_OPTIONS=detect_leaks=0"})
    {
    }

    BackgroundProgram& Program() { return m_program; }
    std::string        Err() const { return m_program.Err(); }
    // Both outputs (a refused start reports on standard output), and the
    // messages it received that this test did not send.
    std::string        Said() const
    {
      std::string said = m_program.Out() + m_program.Err();
      Texts       sent = m_sent;
      for (const std::string& line : Messages())
      {
        auto mine = std::find(sent.begin(), sent.end(), line);
        if (mine != sent.end())
          sent.erase(mine);
        else if (line.compare(0, 17, "Received message:") == 0)
          said += "not sent by this test: " + line + "\n";
      }
      return said;
    }
    Texts Messages() const { return ::Messages(m_program.Err()); }

    // The control socket listens and serves (a file left by an earlier run
    // does not count). The program logs its start just before it listens.
    bool WaitReady()
    {
      if (!WaitFor([&] { return Has(Err(), "Starting socket @  /tmp/corvane.sock"); }) ||
          !WaitFor([&] { return SendControl(kControlPath, kMarker) && Sent(kMarker); }) ||
          !WaitFor([&] { return Count(Messages(), kMarkerLine) > 0; }))
        return false;
      m_socket = Inode(kControlPath);
      return true;
    }
    // Tests of other builds on this machine may run a daemon of their own
    // on the same fixed path: say so rather than wait for a lost message.
    bool Send(const std::string& message)
    {
      if (m_socket != 0 && Inode(kControlPath) != m_socket)
      {
        ADD_FAILURE() << "another program has bound " << kControlPath;
        return false;
      }
      return SendControl(kControlPath, message) && Sent(message);
    }
    // Sends the marker and waits until it has been handled.
    bool WaitMarker()
    {
      size_t before = Count(Messages(), kMarkerLine);
      return Send(kMarker) && WaitFor([&] { return Count(Messages(), kMarkerLine) > before; });
    }
    ChildResult Stop(int sig = SIGTERM)
    {
      m_program.Signal(sig);
      return m_program.Wait(static_cast<int>(kPatience / 1000));
    }

  private:
    // Notes the line the daemon logs for a message: its first two words.
    bool Sent(const std::string& message)
    {
      std::istringstream words(message);
      std::string        w0, w1;
      words >> w0 >> w1;
      m_sent.push_back("Received message: Set " + w0 + " to " + w1);
      return true;
    }

    BackgroundProgram m_program;
    ino_t             m_socket = 0; // of the control socket this daemon bound
    Texts             m_sent;
};

class EffectRun : public ::testing::Test
{
  protected:
    // The daemon on count lights in mode, with further arguments; its
    // device writes to a file of its own, Output(). None when it does not
    // get ready.
    std::unique_ptr<Daemon> Start(int lights, const std::string& mode, const std::vector<std::string>& more = {})
    {
      m_output.reset(new DeviceOutput(m_dir.File("output" + std::to_string(++m_runs))));
      std::string config = m_dir.File("corvane.conf");
      WriteFile(config, EffectConfig(lights, m_output->Path()));
      std::vector<std::string> args = {"-c", config, "-m", mode};
      args.insert(args.end(), more.begin(), more.end());
      std::unique_ptr<Daemon> daemon(new Daemon(CORVANE_BINARY, args, m_home));
      if (!daemon->WaitReady())
      {
        ADD_FAILURE() << "the daemon is not ready: " << daemon->Said();
        daemon.reset();
      }
      return daemon;
    }
    DeviceOutput& Output() { return *m_output; }

    TempDir                       m_home;
    TempDir                       m_dir;
    int                           m_runs = 0;
    std::unique_ptr<DeviceOutput> m_output;
};

int64_t Median(std::vector<int64_t> values)
{
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}
} // namespace

TEST_F(EffectRun, StaticColourShowsOnEveryLightAndEachChangeWithinAStep)
{
  std::unique_ptr<Daemon> daemon = Start(2, "1", {"-w", "ffcc00"});
  ASSERT_TRUE(daemon);
  ASSERT_GE(Output().WaitLine(Line(Repeat({0xff, 0xcc, 0x00}, 2)), 0), 0) << Output().Last() << daemon->Said();

  struct Case
  {
      const char* message;
      Rgb         shown; // on every light once the message has been handled
      bool        changes;
  };
  const std::vector<Case> cases = {
    {"static_color 00ff00", kGreen, true},
    {"static_color 0000ff", kBlue, true},
    {"static_color 123456", {0x12, 0x34, 0x56}, true},
    {"static_color xyz", {0x12, 0x34, 0x56}, false}, // no hexadecimal number: unchanged
    {"static_color ABCDEF", {0xab, 0xcd, 0xef}, true},
    {"static_color 0xff", kBlue, true},
    {"static_color 1ffcc00", {0xff, 0xcc, 0x00}, true}, // only the low 24 bits are a colour
    {"static_color", {0xff, 0xcc, 0x00}, false},
    {"static_color 000000", kBlack, true},
    {"static_color ffffff", Grey(255), true},
  };
  std::vector<int64_t> delays;
  for (size_t n = 0; n < cases.size(); n++)
  {
    const Case& c = cases[n];
    SCOPED_TRACE(c.message);
    // Sent right after a step the change waits a whole step: the pauses
    // spread the messages over the effect's 50 ms.
    USleep(static_cast<int64_t>(n * 17 % 50) * 1000);
    std::string want  = Line(Repeat(c.shown, 2));
    size_t      from  = Output().Size();
    int64_t     start = GetTimeMicros();
    ASSERT_TRUE(daemon->Send(c.message));
    if (c.changes)
    {
      long shown = Output().WaitLine(want, from);
      ASSERT_GE(shown, 0) << Output().Last();
      delays.push_back(Output().At(shown).time - start);
      continue;
    }
    // Handled, and several steps later the colour is what it was.
    ASSERT_TRUE(daemon->WaitMarker()) << daemon->Said();
    ASSERT_TRUE(Output().WaitCount(Output().Size() + 5));
    std::vector<std::string> shown = Output().Sequence(from);
    EXPECT_EQ(shown, std::vector<std::string>{want});
  }
  ASSERT_FALSE(delays.empty());
  int64_t median = Median(delays);
  int64_t worst  = *std::max_element(delays.begin(), delays.end());
  RecordProperty("static_change_median_us", std::to_string(median));
  RecordProperty("static_change_max_us", std::to_string(worst));
  printf("static colour change shown after %lld us (median), %lld us (max) of %zu changes\n",
         static_cast<long long>(median), static_cast<long long>(worst), delays.size());
  // One step of 50 ms plus the device's write; a busy machine adds to it.
  EXPECT_LT(median, 100000);
  EXPECT_LT(worst, 1000000);
  ChildResult result = daemon->Stop();
  EXPECT_EQ(result.exitcode, 0) << result.err;
  EXPECT_EQ(Count(Messages(result.err), "Static color"), 1u) << "one run for all the changes";
}

TEST_F(EffectRun, RainbowRunsBackwardsOverTheLights)
{
  struct Case
  {
      int              lights;
      std::vector<Rgb> shown; // light 0 first
  };
  const std::vector<Case> cases = {
    {7, {kViolet, kIndigo, kBlue, kGreen, kYellow, kOrange, kRed}},
    {14,
     {kViolet, kViolet, kIndigo, kIndigo, kBlue, kBlue, kGreen, kGreen, kYellow, kYellow, kOrange, kOrange, kRed,
      kRed}},
    {3, {kBlue, kYellow, kRed}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.lights);
    std::unique_ptr<Daemon> daemon = Start(c.lights, "5");
    ASSERT_TRUE(daemon);
    long shown = Output().WaitLine(Line(c.shown), 0);
    ASSERT_GE(shown, 0) << Output().Last() << daemon->Said();
    // It does not move: the same colours keep coming.
    ASSERT_TRUE(Output().WaitCount(static_cast<size_t>(shown) + 10));
    EXPECT_EQ(Output().Sequence(static_cast<size_t>(shown)), std::vector<std::string>{Line(c.shown)});

    ChildResult result = daemon->Stop();
    EXPECT_EQ(result.exitcode, 0) << result.err;
    EXPECT_EQ(Count(Messages(result.err), "Rainbow"), 1u);
  }
}

TEST_F(EffectRun, FaderAtBrightnessZeroIsBlackAndAChangeJumpsToGrey)
{
  // A small brightness keeps every fade short: no channel gets past 6 / sqrt(0.114).
  std::unique_ptr<Daemon> daemon = Start(1, "4", {"-j", "6"});
  ASSERT_TRUE(daemon);
  ASSERT_GE(Output().WaitLine(Line({Grey(6)}), 0), 0) << Output().Last() << daemon->Said();

  // The running fade ends first; then black, and black stays.
  size_t from = Output().Size();
  ASSERT_TRUE(daemon->Send("moodlamp_brightness 0"));
  long black = Output().WaitLine(Line({kBlack}), from);
  ASSERT_GE(black, 0) << Output().Last() << daemon->Said();
  int64_t until = Output().At(black).time + 1000000;
  ASSERT_TRUE(WaitFor([&] { return GetTimeMicros() > until; }));
  EXPECT_EQ(Output().Sequence(static_cast<size_t>(black)), std::vector<std::string>{Line({kBlack})});

  // From black no fade: the next colour is grey at the new brightness, at once.
  from            = Output().Size();
  int64_t changed = GetTimeMicros();
  ASSERT_TRUE(daemon->Send("moodlamp_brightness 20"));
  long lit = Output().Wait([](const std::string& line) { return line != Line({kBlack}); }, from);
  ASSERT_GE(lit, 0) << Output().Last() << daemon->Said();
  EXPECT_EQ(Output().At(lit).text, Line({Grey(20)}));
  EXPECT_LT(Output().At(lit).time - changed, 1000000) << "one fader step of 100 ms, and the device's write";

  ChildResult result = daemon->Stop();
  EXPECT_EQ(result.exitcode, 0);
  Texts messages = Messages(result.err);
  EXPECT_EQ(Count(messages, "Moodlamp"), 1u);
  for (const char* logged : {"Moodlamp, brightness: 6", "Moodlamp, brightness: 0", "Moodlamp, brightness: 20"})
    EXPECT_EQ(Count(messages, logged), 1u) << logged << "\n" << result.err;
}

TEST(EffectRunSlow, RgbTestShowsRedGreenBlueAndActsOnAModeChangeAfterItsCycle)
{
  TempDir      home, dir;
  DeviceOutput output(dir.File("output"));
  WriteFile(dir.File("corvane.conf"), EffectConfig(2, output.Path()));
  Daemon daemon(CORVANE_BINARY, {"-c", dir.File("corvane.conf"), "-m", "3", "-w", "00ffff"}, home);
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Said();

  const std::string red = Line(Repeat(kRed, 2)), green = Line(Repeat(kGreen, 2)), blue = Line(Repeat(kBlue, 2));
  long              first = output.WaitLine(red, 0);
  ASSERT_GE(first, 0) << output.Last() << daemon.Said();
  long second = output.WaitLine(green, static_cast<size_t>(first));
  ASSERT_GE(second, 0) << output.Last();
  // A second of each colour.
  int64_t held = output.At(second).time - output.At(first).time;
  EXPECT_GE(held, 900000);
  EXPECT_LT(held, 3000000);

  // Asked for the static colour while green shows: blue still comes, a full
  // cycle ends before the mode acts.
  int64_t asked = GetTimeMicros();
  ASSERT_TRUE(daemon.Send("mode 1"));
  const std::string cyan    = Line(Repeat(kCyan, 2));
  long              static_ = output.WaitLine(cyan, static_cast<size_t>(second));
  ASSERT_GE(static_, 0) << output.Last() << daemon.Said();
  // Between two runs no client holds the lights: they may go dark for a moment.
  std::vector<std::string> shown = output.Sequence(static_cast<size_t>(first), Line(Repeat(kBlack, 2)));
  std::vector<std::string> want  = {red, green, blue, cyan};
  EXPECT_EQ(shown, want);
  int64_t reaction = output.At(static_).time - asked;
  EXPECT_GE(reaction, 900000) << "blue's second at least";
  EXPECT_LT(reaction, 3000000 + 2000000) << "at most a cycle of 3 s, on a busy machine a little more";

  ChildResult result = daemon.Stop();
  EXPECT_EQ(result.exitcode, 0);
  EXPECT_TRUE(
    LoggedInOrder(result.err, {"RGB Test", "RGB Test: red", "RGB Test: green", "RGB Test: blue", "Static color"}));
}

// ---- SIGTERM in the middle of an effect ----

namespace
{
// A second name of the status file in its own directory: what the program
// writes last stays readable after the program has removed its name.
class StatusLink
{
  public:
    StatusLink() : m_path("/tmp/corvane-run-status-" + std::to_string(getpid())) { unlink(m_path.c_str()); }
    ~StatusLink() { unlink(m_path.c_str()); }
    StatusLink(const StatusLink&)            = delete;
    StatusLink& operator=(const StatusLink&) = delete;

    bool        Make() { return link(kStatusPath, m_path.c_str()) == 0; }
    std::string Text() const { return ReadFile(m_path); }

  private:
    std::string m_path;
};
} // namespace

TEST(EffectRunSlow, SigtermDuringEachEffectEndsTheRunAndThenTheProgram)
{
  struct Case
  {
      const char* mode;
      const char* started; // logged when the effect runs
  };
  // The RGB test looks at the stop flag only after its cycle of 3 s.
  const std::vector<Case> cases = {
    {"1", "Static color"}, {"3", "RGB Test: red"}, {"4", "Moodlamp, brightness: 6"}, {"5", "Rainbow"}};
  for (const Case& c : cases)
  {
    SCOPED_TRACE(std::string("mode ") + c.mode);
    TempDir      home, dir;
    DeviceOutput output(dir.File("output"));
    WriteFile(dir.File("corvane.conf"), EffectConfig(3, output.Path()));
    Daemon daemon(CORVANE_BINARY, {"-c", dir.File("corvane.conf"), "-m", c.mode, "-w", "ff0000", "-j", "6"}, home);
    ASSERT_TRUE(daemon.WaitReady()) << daemon.Said();
    std::string status = std::string("0 fps @ 0x0 @ Mode_") + c.mode;
    ASSERT_TRUE(WaitFor([&] { return Count(daemon.Messages(), c.started) > 0 && ReadFile(kStatusPath) == status; }))
      << daemon.Said();
    // The effect sends: something other than the lights-off of no client.
    ASSERT_GE(output.Wait([](const std::string& line) { return line != Line(Repeat(kBlack, 3)); }, 0), 0)
      << output.Last();

    StatusLink link;
    ASSERT_TRUE(link.Make()) << strerror(errno);
    ChildResult result = daemon.Stop();
    EXPECT_FALSE(result.timedout);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitcode, 0) << result.err;
    // The run ended through its local client's removal, which reports the server's status.
    EXPECT_EQ(link.Text(), "0 fps @ 0x0 @ Mode_0");
    EXPECT_FALSE(FileExists(kStatusPath)) << "the status file is removed";
    EXPECT_FALSE(FileExists(kControlPath)) << "the control socket is closed and its file removed";
    UnixPeer late;
    EXPECT_FALSE(late.Connect(kControlPath));

    EXPECT_TRUE(LoggedInOrder(result.err, {c.started, "caught SIGTERM", "Signaling devices to stop",
                                           "Stop device 1 from 1", "Exiting Corvane..."}));
  }
}

// ---- remote mode: the daemon feeds a light server of this project ----

namespace
{
std::string RemoteAddress(int port)
{
  return "127.0.0.1:" + std::to_string(port);
}

// A free port below the range the system hands out for bind(0) and for the
// local end of connections: the many tests that ask for such ports on this
// machine cannot take it between this choice and the server's own bind.
int PortOutsideEphemeralRange()
{
  int low = 32768, high = 60999;
  if (FILE* range = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r"))
  {
    if (fscanf(range, "%d %d", &low, &high) != 2)
      low = 32768;
    fclose(range);
  }
  int      first = low > 12000 ? 10000 : 1024;
  int      count = std::max(1, low - first);
  unsigned seed  = static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(GetTimeMicros());
  for (int attempt = 0; attempt < 100; attempt++)
  {
    int port = first + static_cast<int>((seed + static_cast<unsigned>(attempt) * 7919u) % static_cast<unsigned>(count));
    int fd   = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address     = {};
    address.sin_family      = AF_INET;
    address.sin_port        = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free               = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (fd >= 0)
      close(fd);
    if (free)
      return port;
  }
  return UnusedLoopbackPort();
}

struct ServerLight
{
    const char* name;
    float       vscan[2];
    float       hscan[2];
};

// This project's light server on a free loopback port, run in this process
// by CMainLoop::Process on a thread, with every colour of its lights on one
// pipe device whose command writes its lines to a file. What it logs is
// kept, to count the remote daemon's handshakes.
class LightServer
{
  public:
    LightServer(const std::vector<ServerLight>& lights, const std::string& output)
      : m_log(2), m_gui(&m_corvane), m_mainloop(m_lights, m_flags, &m_corvane, m_gui), m_device(m_mainloop)
    {
      signal(SIGPIPE, SIG_IGN);
      g_stop = false;
      for (const ServerLight& light : lights)
      {
        m_lights.push_back(MakeRgbLight(light.name));
        std::copy(light.vscan, light.vscan + 2, m_lights.back().m_vscan);
        std::copy(light.hscan, light.hscan + 2, m_lights.back().m_hscan);
      }
      m_device.m_name     = "server";
      m_device.m_output   = "cat > " + output;
      m_device.m_interval = 20000;
      m_device.m_channels.resize(3 * lights.size());
      for (size_t i = 0; i < m_device.m_channels.size(); i++)
      {
        m_device.m_channels[i].m_light = static_cast<int>(i / 3);
        m_device.m_channels[i].m_color = static_cast<int>(i % 3);
      }
      m_device.StartThread();

      m_flags.m_mode       = 0;
      m_mainloop.m_address = "127.0.0.1";
      m_mainloop.m_port    = PortOutsideEphemeralRange();
      m_thread             = std::thread([this] { m_mainloop.Process(); });
    }
    ~LightServer()
    {
      g_stop = true;
      m_thread.join();
      m_device.StopThread();
      m_mainloop.Cleanup();
      g_stop = false;
    }

    int                                 Port() const { return m_mainloop.m_port; }
    // A server that listens, on another port should someone else have
    // taken the first one meanwhile; none after a few tries.
    static std::unique_ptr<LightServer> Start(const std::vector<ServerLight>& lights, const std::string& output)
    {
      for (int attempt = 0; attempt < 3; attempt++)
      {
        std::unique_ptr<LightServer> server(new LightServer(lights, output));
        if (server->Ready(5000000))
          return server;
        printf("the server does not listen, trying another port:\n%s", server->Log().c_str());
      }
      return nullptr;
    }

    // Listening on its port: not someone else who took the port meanwhile.
    bool Ready(int64_t usecs) const
    {
      std::string opened = "Opening listening socket on " + RemoteAddress(Port()) + "\n";
      return WaitFor(
        [&]
        {
          std::string  log  = Log();
          size_t       line = log.rfind(opened);
          LoopbackPeer probe;
          // A failed open is logged on the line after it; a later turn tries again.
          return line != std::string::npos && probe.Connect(Port()) &&
                 !Has(log.substr(line + opened.size()), "ERROR: bind()");
        },
        usecs);
    }
    std::string        Log() const { return LoggedSoFar(); }
    // Handshakes begin with hello, and each is followed by the priority.
    size_t             Handshakes() const { return Occurrences(Log(), " said hello"); }
    size_t             Priorities() const { return Occurrences(Log(), " priority set to 122"); }
    // The speeds of the lights of the one client that asked for priority
    // 122; none while there is not exactly one.
    std::vector<float> RemoteSpeeds()
    {
      CLock              lock(m_mainloop.m_mutex);
      std::vector<float> speeds;
      int                found = 0;
      for (CClient* client : m_mainloop.m_clients)
        if (client->m_priority == 122 && ++found == 1)
          for (const CLight& light : client->m_lights)
            speeds.push_back(light.m_speed);
      return found == 1 ? speeds : std::vector<float>();
    }
    // Clients listed; none once every connection has been read to its end.
    size_t Clients()
    {
      CLock lock(m_mainloop.m_mutex);
      return m_mainloop.m_clients.size();
    }

  private:
    CaptureFd           m_log;
    std::vector<CLight> m_lights;
    CFlagManager        m_flags;
    CCorvane            m_corvane;
    CGuiSocket          m_gui;
    CMainLoop           m_mainloop;
    CDevicePopen        m_device;
    std::thread         m_thread;
};

// Removes a directory tree, at the start (left by an earlier run) and at the end.
class RemovedTree
{
  public:
    explicit RemovedTree(std::string path) : m_path(std::move(path)) { RemoveTree(m_path); }
    ~RemovedTree() { RemoveTree(m_path); }
    RemovedTree(const RemovedTree&)            = delete;
    RemovedTree& operator=(const RemovedTree&) = delete;

  private:
    std::string m_path;
};

// What a daemon that ended without its clean-up leaves behind.
void RemoveFixedPaths()
{
  unlink(kControlPath);
  remove(kStatusPath);
}
} // namespace

TEST(RemoteRun, EffectsReachTheServerAndEveryRunConnectsAnew)
{
  TempDir                      home, dir;
  DeviceOutput                 output(dir.File("server"));
  std::unique_ptr<LightServer> server = LightServer::Start(
    {{"001", {0, 100}, {0, 25}}, {"002", {0, 100}, {25, 75}}, {"003", {0, 100}, {75, 100}}}, output.Path());
  ASSERT_TRUE(server);
  Daemon daemon(CORVANE_BINARY, {"-s", RemoteAddress(server->Port()), "-m", "1", "-w", "ff0000", "-j", "6"}, home);
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Said();

  struct Case
  {
      const char*      message; // switches to the next run
      std::vector<Rgb> shown;   // what the server's device then shows
  };
  // The rainbow is spread over the server's lights, which the daemon learns.
  const std::vector<Case> cases = {
    {nullptr, Repeat(kRed, 3)},
    {"mode 5", {kBlue, kYellow, kRed}},
    {"mode 4", Repeat(Grey(6), 3)},
    {"mode 1", Repeat(kRed, 3)},
  };
  for (size_t run = 0; run < cases.size(); run++)
  {
    const Case& c = cases[run];
    SCOPED_TRACE(c.message ? c.message : "the first run");
    size_t from = output.Size();
    if (c.message)
    {
      ASSERT_TRUE(daemon.Send(c.message));
    }
    ASSERT_GE(output.WaitLine(Line(c.shown), from), 0) << output.Last() << "\n"
                                                       << daemon.Said() << "\nthe server:\n"
                                                       << server->Log();
    EXPECT_TRUE(WaitFor([&] { return server->Handshakes() == run + 1 && server->Priorities() == run + 1; }))
      << server->Log();
    EXPECT_EQ(Count(daemon.Messages(), "Connection to host [" + RemoteAddress(server->Port()) + "] opened!"), run + 1);
  }

  ChildResult result = daemon.Stop();
  EXPECT_EQ(result.exitcode, 0) << result.err;
  EXPECT_FALSE(FileExists(kStatusPath));
  EXPECT_FALSE(FileExists(kControlPath));
  Texts messages = Messages(result.err);
  EXPECT_EQ(Count(messages, "Signaling devices to stop"), 0u) << "no devices of its own";
  EXPECT_EQ(Count(messages, "Exiting Corvane..."), 1u);
}

TEST(RemoteRun, GrabbedPictureReachesTheServer)
{
  RemovedTree root(CORVANE_SIM_ROOT);
  TempDir     home, dir;
  SimReceiver sim(CORVANE_SIM_ROOT, 7425);
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  DeviceOutput                 output(dir.File("server"));
  std::unique_ptr<LightServer> server =
    LightServer::Start({{"lft", {0, 100}, {0, 25}}, {"rgt", {0, 100}, {75, 100}}}, output.Path());
  ASSERT_TRUE(server);

  // Left and right halves in two colours, then swapped.
  const uint32_t left = 0xc03020, right = 0x2040c0;
  RgbPicture     picture = SolidPicture(720, 576, left);
  FillRect(picture, 360, 0, 360, 576, right);
  PlaneLayout layout = MakeLayout(sim.Chip().tile, 720, 576);
  ASSERT_TRUE(sim.ShowPicture(picture, layout)) << sim.Error();

  Daemon daemon(CORVANE_SIM_BINARY, {"-s", RemoteAddress(server->Port()), "-m", "2", "-i", "0.05"}, home);
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Said();
  const Rgb leftrgb = {0xc0, 0x30, 0x20}, rightrgb = {0x20, 0x40, 0xc0};
  // The decoder's conversion rounds: a few steps off.
  auto      shows = [](const std::vector<Rgb>& lights)
  { return [lights](const std::string& line) { return Near(line, lights, 3.0f); }; };
  ASSERT_GE(output.Wait(shows({leftrgb, rightrgb}), 0), 0) << output.Last() << "\n" << daemon.Said();

  RgbPicture swapped = SolidPicture(720, 576, right);
  FillRect(swapped, 360, 0, 360, 576, left);
  ASSERT_TRUE(sim.ShowPicture(swapped, layout)) << sim.Error();
  ASSERT_GE(output.Wait(shows({rightrgb, leftrgb}), output.Size()), 0) << output.Last() << "\n" << daemon.Said();
  EXPECT_EQ(server->Handshakes(), 1u) << server->Log();

  ChildResult result = daemon.Stop();
  EXPECT_EQ(result.exitcode, 0) << result.err;
  EXPECT_FALSE(FileExists(kStatusPath));
  EXPECT_FALSE(FileExists(kControlPath));
}

TEST(RemoteRun, ColourSequenceAndUseHoldForEveryRun)
{
  TempDir                      home, dir;
  DeviceOutput                 output(dir.File("server"));
  std::unique_ptr<LightServer> server =
    LightServer::Start({{"001", {0, 100}, {0, 50}}, {"002", {0, 100}, {50, 100}}}, output.Path());
  ASSERT_TRUE(server);
  Daemon daemon(CORVANE_BINARY,
                {"-s", RemoteAddress(server->Port()), "-m", "1", "-w", "ff8000", "-q", "1", "-o", "use=on"}, home);
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Said();

  struct Case
  {
      const char* what;
      const char* message; // sent first, if any
      const char* colour;  // if given, the static colour of a new run, so a new connect
      Rgb         shown;   // then on both of the server's lights, which the earlier link never showed
      size_t      handshakes;
  };
  const std::vector<Case> cases = {
    {"the first run", nullptr, nullptr, {0x00, 0x80, 0xff}, 1},
    {"the next run", nullptr, "20ff80", {0x80, 0xff, 0x20}, 2},
    {"a sequence from the control socket", "color_sequence 3", nullptr, {0xff, 0x20, 0x80}, 2},
    {"the run after it", nullptr, "ff8000", {0x80, 0xff, 0x00}, 3},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    if (c.message)
    {
      ASSERT_TRUE(daemon.Send(c.message));
    }
    if (c.colour)
    {
      ASSERT_TRUE(daemon.Send("mode stop"));
      ASSERT_TRUE(WaitFor([] { return ReadFile(kStatusPath) == "0 fps @ 0x0 @ Mode_100"; })) << daemon.Said();
      ASSERT_TRUE(daemon.Send(std::string("static_color ") + c.colour));
      ASSERT_TRUE(daemon.Send("mode 1"));
    }
    ASSERT_GE(output.WaitLine(Line(Repeat(c.shown, 2)), 0), 0) << output.Last() << "\n"
                                                               << daemon.Said() << "\nthe server:\n"
                                                               << server->Log();
    EXPECT_EQ(server->Handshakes(), c.handshakes) << server->Log();
  }

  ChildResult result = daemon.Stop();
  EXPECT_EQ(result.exitcode, 0) << result.err;
}

// Light options from the control socket hold for the lights of every later
// link, after the command line's: each run connects anew and learns fresh
// lights from the server.
TEST(RemoteRun, ControlSocketOptionsHoldForEveryRun)
{
  TempDir                      home, dir;
  DeviceOutput                 output(dir.File("server"));
  std::unique_ptr<LightServer> server =
    LightServer::Start({{"001", {0, 100}, {0, 50}}, {"002", {0, 100}, {50, 100}}}, output.Path());
  ASSERT_TRUE(server);
  Daemon daemon(
    CORVANE_BINARY,
    {"-s", RemoteAddress(server->Port()), "-m", "1", "-w", "ff0000", "-o", "speed=30", "-o", "valuemax=0.8"}, home);
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Said();

  struct Case
  {
      const char* message; // sent first
      Rgb         shown;   // then on both of the server's lights
      float       speed;   // of the daemon's lights on the server
      size_t      handshakes;
  };
  const Rgb               kDim  = {0x80, 0x00, 0x00};
  const std::vector<Case> cases = {
    {nullptr, {0xcc, 0x00, 0x00}, 30.0f, 1},  {"valuemax 0.5", kDim, 30.0f, 1}, {"speed 50", kDim, 50.0f, 1},
    {"mode 3", {0x00, 0x80, 0x00}, 50.0f, 2}, {"mode 1", kDim, 50.0f, 3},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.message ? c.message : "the first run");
    size_t from = output.Size();
    if (c.message)
    {
      ASSERT_TRUE(daemon.Send(c.message));
    }
    std::vector<Rgb> want  = Repeat(c.shown, 2);
    long             shown = output.Wait([&](const std::string& line) { return Near(line, want, 1.5f); }, from);
    ASSERT_GE(shown, 0) << output.Last() << "\n" << daemon.Said() << "\nthe server:\n" << server->Log();
    EXPECT_EQ(server->Handshakes(), c.handshakes) << server->Log();
    EXPECT_TRUE(WaitFor([&] { return server->RemoteSpeeds() == std::vector<float>(2, c.speed); })) << server->Log();
  }

  ChildResult result = daemon.Stop();
  EXPECT_EQ(result.exitcode, 0) << result.err;
}

// A line break in a control message or a command-line option would put a
// line of its own on the server, at every later link once kept: the daemon
// refuses the text, and the server hears no priority but the daemon's own.
TEST(RemoteRun, ALineBreakInAnOptionPutsNoLineOfItsOwnOnTheServer)
{
  TempDir                      home, dir;
  DeviceOutput                 output(dir.File("server"));
  std::unique_ptr<LightServer> server =
    LightServer::Start({{"001", {0, 100}, {0, 50}}, {"002", {0, 100}, {50, 100}}}, output.Path());
  ASSERT_TRUE(server);
  auto priorities = [&] { return Occurrences(server->Log(), " priority set to "); };
  {
    Daemon daemon(CORVANE_BINARY, {"-s", RemoteAddress(server->Port()), "-m", "1", "-o", "speed=30"}, home);
    ASSERT_TRUE(daemon.WaitReady()) << daemon.Said();
    // A mode sent before a run has begun its effect would be that run's own,
    // and no new link would come of it.
    auto effects = [&](const char* effect) { return Count(daemon.Messages(), effect); };
    ASSERT_TRUE(WaitFor([&] { return effects("Static color") == 1; })) << daemon.Said();
    ASSERT_TRUE(daemon.Send("speed 50\nset priority 1"));
    ASSERT_TRUE(daemon.WaitMarker()) << daemon.Said();
    // Each new link would hear a kept text again.
    size_t                                    handshakes = server->Handshakes();
    const std::pair<const char*, const char*> runs[]     = {{"mode 3", "RGB Test"}, {"mode 1", "Static color"}};
    for (const auto& run : runs)
    {
      const size_t begun = effects(run.second);
      ASSERT_TRUE(daemon.Send(run.first));
      ASSERT_TRUE(WaitFor([&] { return server->Handshakes() > handshakes; })) << server->Log();
      ASSERT_TRUE(WaitFor([&] { return effects(run.second) > begun; })) << daemon.Said();
      handshakes = server->Handshakes();
      EXPECT_TRUE(WaitFor([&] { return server->RemoteSpeeds() == std::vector<float>(2, 30.0f); })) << server->Log();
    }
    ASSERT_TRUE(daemon.WaitMarker()) << daemon.Said();
    ChildResult result = daemon.Stop();
    EXPECT_EQ(result.exitcode, 0) << result.err;
    EXPECT_TRUE(LoggedInOrder(result.err, {"Received message: Set speed to 50", "Unknown Message"})) << result.err;
    EXPECT_TRUE(WaitFor([&] { return server->Clients() == 0; }));
    EXPECT_EQ(priorities(), server->Priorities()) << server->Log();
    EXPECT_EQ(server->Priorities(), handshakes) << server->Log();
  }

  Daemon      daemon(CORVANE_BINARY, {"-s", RemoteAddress(server->Port()), "-m", "1", "-o", "speed=50\nset priority 0"},
                     home);
  ChildResult result = daemon.Program().Wait(static_cast<int>(kPatience / 1000));
  RemoveFixedPaths();
  EXPECT_EQ(result.exitcode, 0) << result.err;
  EXPECT_TRUE(Has(result.err, "ERROR: line break in option speed\n")) << result.err;
  EXPECT_TRUE(WaitFor([&] { return server->Clients() == 0; }));
  EXPECT_EQ(priorities(), server->Priorities()) << server->Log();
}

TEST(RemoteRun, AGroupJumpsWithItsLeadersSingleChange)
{
  // Three lights in groups of two: lft leads mid, rgt leads itself.
  const std::vector<ServerLight> lights = {
    {"lft", {0, 100}, {0, 25}}, {"mid", {0, 100}, {25, 75}}, {"rgt", {0, 100}, {75, 100}}};
  const uint32_t before = 0xc03020, after = 0x2040c0;
  RemovedTree    root(CORVANE_SIM_ROOT);
  SimReceiver    sim(CORVANE_SIM_ROOT, 7425);
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  PlaneLayout layout = MakeLayout(sim.Chip().tile, 720, 576);
  ASSERT_TRUE(sim.ShowPicture(SolidPicture(720, 576, before), layout)) << sim.Error();
  TempDir                      home, dir;
  DeviceOutput                 output(dir.File("server"));
  std::unique_ptr<LightServer> server = LightServer::Start(lights, output.Path());
  ASSERT_TRUE(server);

  // At speed 0 the server's lights crawl; any change of the picture makes a
  // single change of 1, a jump.
  Daemon daemon(
    CORVANE_SIM_BINARY,
    {"-s", RemoteAddress(server->Port()), "-m", "2", "-i", "0.05", "-x", "2", "-o", "speed=0", "-o", "autospeed=10000"},
    home);
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Said();
  // Once the server's device outputs the daemon's lights, it takes their single changes.
  ASSERT_GE(output.Wait([](const std::string& line) { return line != Line(Repeat(kBlack, 3)); }, 0), 0)
    << output.Last() << "\n"
    << daemon.Said();

  ASSERT_TRUE(sim.ShowPicture(SolidPicture(720, 576, after), layout)) << sim.Error();
  // Light n of a line shows the new colour; the decoder's conversion rounds.
  auto shows = [](size_t n, uint32_t colour)
  {
    const Rgb want = {static_cast<int>(colour >> 16), static_cast<int>((colour >> 8) & 0xff),
                      static_cast<int>(colour & 0xff)};
    return [n, want](const std::string& line)
    {
      std::vector<float> values = Values(line);
      return values.size() == 9 && NearLight(values, n, want, 3.0f);
    };
  };
  long leader = output.Wait(shows(0, after), output.Size());
  ASSERT_GE(leader, 0) << output.Last() << "\n" << daemon.Said();
  // The follower jumps with it, at the same write or within a few; crawling
  // it would still be far off. So does rgt, a group of its own.
  for (size_t n : {1, 2})
  {
    long jumped = output.Wait(shows(n, after), static_cast<size_t>(leader));
    ASSERT_GE(jumped, 0) << "light " << n << ": " << output.Last();
    EXPECT_LE(jumped, leader + 5) << "light " << n << "\n" << output.At(leader).text << "\n" << output.At(jumped).text;
  }

  ChildResult result = daemon.Stop();
  EXPECT_EQ(result.exitcode, 0) << result.err;
}

TEST(RemoteRun, RefusedHandshakeEndsWithExitCodeOne)
{
  struct Exchange
  {
      const char* request;
      const char* reply;
  };
  struct Case
  {
      const char*           what;
      std::vector<Exchange> script; // the peer's answer to each line
  };
  const std::vector<Case> cases = {
    {"hello in capitals", {{"hello\n", "HELLO\n"}}},
    {"a longer hello", {{"hello\n", "hello2\n"}}},
    {"a version without its number", {{"hello\n", "hello\n"}, {"get version\n", "version\n"}}},
    {"no lights", {{"hello\n", "hello\n"}, {"get version\n", "version 5\n"}, {"get lights\n", "lights 0\n"}}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    TempDir          home;
    LoopbackListener listener;
    std::thread      peer(
      [&]
      {
        LoopbackPeer connection(listener.Accept(static_cast<int>(kPatience / 1000)));
        for (const Exchange& exchange : c.script)
        {
          EXPECT_EQ(connection.ReadLine(static_cast<int>(kPatience / 1000)), exchange.request);
          EXPECT_TRUE(connection.Send(exchange.reply));
        }
        connection.WaitClosed(static_cast<int>(kPatience / 1000));
      });
    Daemon      daemon(CORVANE_BINARY, {"-s", RemoteAddress(listener.Port()), "-m", "1"}, home);
    ChildResult result = daemon.Program().Wait(static_cast<int>(kPatience / 1000));
    peer.join();
    RemoveFixedPaths();

    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitcode, 1);
    EXPECT_TRUE(Has(result.err, "ERROR: " + RemoteAddress(listener.Port()) + " sent gibberish\n")) << result.err;
    EXPECT_FALSE(Has(result.err, "Connection to host")) << result.err;
  }
}

TEST(RemoteRun, ServerThatIsNotThereEndsWithExitCodeOne)
{
  TempDir     home;
  int         port = UnusedLoopbackPort();
  Daemon      daemon(CORVANE_BINARY, {"-s", RemoteAddress(port), "-m", "5"}, home);
  ChildResult result = daemon.Program().Wait(static_cast<int>(kPatience / 1000));
  RemoveFixedPaths();
  EXPECT_EQ(result.exitcode, 1);
  std::string refused = "ERROR: SO_ERROR " + RemoteAddress(port) + " ";
  EXPECT_TRUE(Has(result.err, refused)) << result.err;
  // qemu-mipsel hands the pending error over in the host's numbering, which
  // the target's strerror does not know: the reason is checked on the host only.
  if (!kEmulated)
  {
    EXPECT_TRUE(Has(result.err, refused + strerror(ECONNREFUSED) + "\n")) << result.err;
  }
  EXPECT_FALSE(Has(result.err, "Connection to host")) << result.err;
}

// A signal that cuts the wait for the server's answer is a stop, not a
// failed link: the program ends in order, whichever line it waited on.
TEST(RemoteRun, ASignalDuringTheHandshakeEndsInOrder)
{
  struct Case
  {
      int         sig;
      const char* caught;
      int         answered; // lines of the handshake the peer answers first
  };
  const Case cases[] = {
    {SIGTERM, "caught SIGTERM", 0},
    {SIGINT, "caught SIGINT", 2},
  };
  const char* const requests[] = {"hello\n", "get version\n", "get lights\n"};
  const char* const replies[]  = {"hello\n", "version 5\n"};
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.caught);
    TempDir          home;
    LoopbackListener listener;
    Daemon           daemon(CORVANE_BINARY, {"-s", RemoteAddress(listener.Port()), "-m", "1"}, home);
    LoopbackPeer     connection(listener.Accept(static_cast<int>(kPatience / 1000)));
    for (int line = 0; line < c.answered; line++)
    {
      ASSERT_EQ(connection.ReadLine(static_cast<int>(kPatience / 1000)), requests[line]);
      ASSERT_TRUE(connection.Send(replies[line]));
    }
    // The request arrived: the daemon now waits for its answer.
    ASSERT_EQ(connection.ReadLine(static_cast<int>(kPatience / 1000)), requests[c.answered]);
    ChildResult result = daemon.Stop(c.sig);
    RemoveFixedPaths();

    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitcode, 0) << result.err;
    EXPECT_FALSE(Has(result.err, "ERROR: ")) << result.err;
    EXPECT_FALSE(Has(result.err, "Connection to host")) << result.err;
    EXPECT_TRUE(Has(result.err, c.caught)) << result.err;
    EXPECT_TRUE(connection.WaitClosed(static_cast<int>(kPatience / 1000)));
  }
}

// ---- remote mode: runs that the server sees ----

namespace
{
// Whether every light of a line shows one of the given colours (each list
// holds one colour per light) or is dark, within a step of rounding.
bool ShowsOnly(const std::string& line, const std::vector<std::vector<Rgb>>& shows)
{
  std::vector<float> values = Values(line);
  if (shows.empty() || values.size() != shows.front().size() * 3)
    return false;
  for (size_t i = 0; i < shows.front().size(); i++)
  {
    auto near  = [&](const Rgb& rgb) { return NearLight(values, i, rgb, 1.0f); };
    bool known = near(kBlack);
    for (const std::vector<Rgb>& lights : shows)
      known = known || (i < lights.size() && near(lights[i]));
    if (!known)
      return false;
  }
  return true;
}
} // namespace

// The "-a" values are a live adjust of this process: in remote mode no run
// hands them to the server, which keeps its own, while the control socket's
// "adjust" reaches it.
TEST(RemoteRun, LiveAdjustOfTheCommandLineNeverReachesTheServer)
{
  TempDir                      home, dir;
  DeviceOutput                 output(dir.File("server"));
  std::unique_ptr<LightServer> server = LightServer::Start(
    {{"001", {0, 100}, {0, 25}}, {"002", {0, 100}, {25, 75}}, {"003", {0, 100}, {75, 100}}}, output.Path());
  ASSERT_TRUE(server);
  // The server's own live adjust, from a client that then leaves.
  {
    LoopbackPeer peer;
    ASSERT_TRUE(peer.Connect(server->Port()));
    ASSERT_TRUE(peer.Send("set adjust 255 255 0\nping\n"));
    ASSERT_NE(peer.ReadLine(static_cast<int>(kPatience / 1000)), "");
  }
  Daemon daemon(CORVANE_BINARY, {"-s", RemoteAddress(server->Port()), "-m", "1", "-w", "ffffff", "-a", "51/102/153"},
                home);
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Said();

  struct Case
  {
      const char*      message; // sent to the daemon's control socket
      std::vector<Rgb> shown;   // what the server's device then shows
      size_t           runs;    // the daemon's runs so far
  };
  // White, and the rainbow's blue, yellow and red, through the server's live adjust.
  const std::vector<Case> cases = {
    {nullptr, Repeat(kYellow, 3), 1},
    {"adjust 0 255 255", Repeat(kCyan, 3), 1},
    {"mode 5", {kBlue, kGreen, kBlack}, 2},
    {"mode 1", Repeat(kCyan, 3), 3},
  };
  std::vector<Rgb> before = Repeat(kBlack, 3);
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.message ? c.message : "the first run");
    size_t from = output.Size();
    if (c.message)
    {
      ASSERT_TRUE(daemon.Send(c.message));
    }
    // Up to the colour, nothing but it, the colour before and the dark between runs.
    std::string want  = Line(c.shown);
    long        shown = output.Wait(
      [&](const std::string& line) {
        return line == want || !ShowsOnly(line, {before, c.shown});
      },
      from);
    ASSERT_GE(shown, 0) << output.Last() << "\n" << daemon.Said() << "\nthe server:\n" << server->Log();
    ASSERT_EQ(output.At(shown).text, want) << daemon.Said();
    ASSERT_TRUE(output.WaitCount(static_cast<size_t>(shown) + 10));
    EXPECT_EQ(output.Sequence(static_cast<size_t>(shown)), std::vector<std::string>{want}) << "and it stays";
    EXPECT_EQ(server->Handshakes(), c.runs) << server->Log();
    before = c.shown;
  }

  ChildResult result = daemon.Stop();
  EXPECT_EQ(result.exitcode, 0) << result.err;
}

// A mode that names no effect connects once, then waits without a second
// handshake until another mode or SIGTERM ends it.
TEST(RemoteRunSlow, AModeWithoutAnEffectConnectsOnceAndWaits)
{
  const char* const ends[] = {"mode 1", nullptr}; // nullptr: SIGTERM
  for (const char* end : ends)
  {
    SCOPED_TRACE(end ? end : "SIGTERM");
    TempDir                      home, dir;
    DeviceOutput                 output(dir.File("server"));
    std::unique_ptr<LightServer> server =
      LightServer::Start({{"001", {0, 100}, {0, 50}}, {"002", {0, 100}, {50, 100}}}, output.Path());
    ASSERT_TRUE(server);
    Daemon daemon(CORVANE_BINARY, {"-s", RemoteAddress(server->Port()), "-m", "6", "-w", "ff0000"}, home);
    ASSERT_TRUE(daemon.WaitReady()) << daemon.Said();
    // A mode the control socket does not know changes nothing.
    ASSERT_TRUE(daemon.Send("mode 7"));
    ASSERT_TRUE(daemon.WaitMarker()) << daemon.Said();

    // Turns at the idle pace would connect twenty times in two seconds.
    // The turn ends after its handshake: the status file is gone at the
    // start, and the mode's own status comes before the run's end.
    auto runs = [&] { return server->Handshakes(); };
    ASSERT_TRUE(WaitFor(
      [&] { return runs() == 1 && server->Priorities() == 1 && ReadFile(kStatusPath) == "0 fps @ 0x0 @ Mode_0"; }))
      << server->Log() << "\n"
      << ReadFile(kStatusPath);
    long slept = VoluntarySwitches(daemon.Program().Pid(), daemon.Program().Pid());
    ASSERT_GE(slept, 0) << "the system tells no context switches";
    int64_t until = GetTimeMicros() + 2000000;
    while (GetTimeMicros() < until)
    {
      std::string status = ReadFile(kStatusPath);
      EXPECT_TRUE(status.empty() || status == "0 fps @ 0x0 @ Mode_0") << status;
      USleep(20000);
    }
    EXPECT_EQ(runs(), 1u) << server->Log();
    slept = VoluntarySwitches(daemon.Program().Pid(), daemon.Program().Pid()) - slept;
    EXPECT_LE(slept, 40) << "the main thread wakes at the idle pace";

    int64_t asked = GetTimeMicros();
    if (end)
    {
      size_t from = output.Size();
      ASSERT_TRUE(daemon.Send(end));
      long shown = output.WaitLine(Line(Repeat(kRed, 2)), from);
      ASSERT_GE(shown, 0) << output.Last() << "\n" << daemon.Said();
      EXPECT_LT(output.At(shown).time - asked, 5000000);
      asked = GetTimeMicros();
    }
    ChildResult result = daemon.Stop();
    EXPECT_LT(GetTimeMicros() - asked, 5000000);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitcode, 0) << result.err;
    // With the daemon's connections gone, the server has read all they said.
    EXPECT_TRUE(WaitFor([&] { return server->Clients() == 0; })) << server->Log();
    // One link for mode 6, and one for mode 1; each asked for its priority.
    EXPECT_EQ(server->Handshakes(), end ? 2u : 1u) << server->Log();
    EXPECT_EQ(server->Priorities(), server->Handshakes()) << server->Log();
    EXPECT_EQ(Count(Messages(result.err), "Connection to host [" + RemoteAddress(server->Port()) + "] opened!"),
              server->Priorities());
  }
}
