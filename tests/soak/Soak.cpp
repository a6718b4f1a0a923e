// The soak run of the whole daemon: the simulated-receiver build with a
// serial controller on a pseudo-terminal, a pipe device and 100 lights,
// under light-server clients of every manner, a user interface switching
// modes and settings, controllers that go away and come back, and a
// receiver whose picture keeps changing; then the closing checks. Uses the
// fixed status file and control socket: never beside the binary tests.
//
//   corvane_soak [--seconds N] [--daemon PATH] [--root DIR] [--sanitizer-log PREFIX] [--keep LOGCOPY]
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Util/TimeUtils.h"
#include "soak/ControlChaos.h"
#include "soak/LightClients.h"
#include "soak/PipeReader.h"
#include "soak/ReceiverChaos.h"
#include "soak/SerialController.h"
#include "soak/SoakDaemon.h"
#include "soak/SoakLights.h"
#include "soak/SoakReport.h"
#include "support/Loopback.h"
#include "support/SimReceiver.h"
#include "support/TempDir.h"
#include "support/UnixPeer.h"
#include "support/Wait.h"
#include "support/WholeProgram.h"

namespace
{
const char kStatusPath[] = "/tmp/corvane.info";

// Memory the daemon may gain after its first 10 s.
const long    kGrowthKiB  = 1024;
// Time SIGTERM may take.
const int64_t kStopMicros = 2000000;
// How often the waits look again.
const int64_t kPollMicros = 20000;

struct Options
{
    int         seconds = 60;
    std::string daemon  = CORVANE_SIM_BINARY;
    std::string root    = CORVANE_SIM_ROOT;
    std::string sanitizerlog; // prefix of the sanitizers' log files of the daemon
    std::string keep;         // where the daemon's log file is copied at the end
};

bool ParseOptions(int argc, char** argv, Options& options)
{
  for (int i = 1; i < argc; i++)
  {
    std::string arg = argv[i];
    // Each option takes a value, so an argument in last place is an error; this also keeps the
    // argv[++i] below in range.
    if (i + 1 >= argc)
      return false;
    if (arg == "--seconds")
      options.seconds = atoi(argv[++i]);
    else if (arg == "--daemon")
      options.daemon = argv[++i];
    else if (arg == "--root")
      options.root = argv[++i];
    else if (arg == "--sanitizer-log")
      options.sanitizerlog = argv[++i];
    else if (arg == "--keep")
      options.keep = argv[++i];
    else
      return false;
  }
  // atoi gives 0 for text that is not a number, so "--seconds abc" is refused here together with
  // zero and negative times.
  return options.seconds > 0;
}

// Decided when the soak itself is compiled. It says nothing about a daemon given with --daemon,
// which may have been built differently.
bool SanitizedBuild()
{
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

std::string Seconds(int64_t micros)
{
  char text[32];
  snprintf(text, sizeof(text), "%.3f s", static_cast<double>(micros) / 1e6);
  return text;
}

// The last lines of a text, for a failure's context.
std::string Tail(const std::string& text, int lines)
{
  size_t at = text.size();
  for (int i = 0; i <= lines && at > 0; i++)
    at = text.rfind('\n', at - 1);
  return at == std::string::npos ? text : text.substr(at + 1);
}

// Files of the sanitizers' log_path prefix (they append ".pid").
std::vector<std::string> SanitizerLogs(const std::string& prefix)
{
  std::vector<std::string> found;
  if (prefix.empty())
    return found;
  size_t      slash = prefix.rfind('/');
  std::string dir   = slash == std::string::npos ? "." : prefix.substr(0, slash);
  // For the prefix "/tmp/run/asan" the directory is "/tmp/run" and the base "asan"; "asan.123"
  // matches, while "asan2.123" does not because the dot is compared too. A directory that cannot
  // be opened gives an empty list, the same as one without reports.
  std::string base  = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
  if (DIR* d = opendir(dir.c_str()))
  {
    while (dirent* entry = readdir(d))
      if (strncmp(entry->d_name, (base + ".").c_str(), base.size() + 1) == 0)
        found.push_back(dir + "/" + entry->d_name);
    closedir(d);
  }
  return found;
}

// What the channels of both devices say about light i's colour.
struct Seen
{
    // Serial values are bytes from 0 to 255, while the pipe's are fractions that Difference
    // multiplies by 255 to compare both on one scale.
    std::vector<uint8_t> serial;
    std::vector<double>  pipe;
    int64_t              serialtime = 0;
    int64_t              pipetime   = 0;
};

// Largest difference, in 1/255, between what the devices show and what
// expected gives each light's three channels; the light goes to *worst.
double Difference(const Seen& seen, const std::function<double(int, int)>& expected, int* worst)
{
  // A channel missing from a frame or line counts as 1e9, so short data cannot match by accident.
  // A pipe value of 0.5 is shown as 127.5, which is 0.5 away from an expected 128. When nothing
  // differs, *worst keeps the caller's value.
  double largest = 0.0;
  for (int i = 0; i < kSoakLights; i++)
    for (int c = 0; c < 3; c++)
    {
      size_t channel = static_cast<size_t>(SoakChannelOf(i) + c);
      double shown   = SoakDeviceOf(i) == 0 ? (channel < seen.serial.size() ? seen.serial[channel] : 1e9)
                                            : (channel < seen.pipe.size() ? seen.pipe[channel] * 255.0 : 1e9);
      double d       = std::fabs(shown - expected(i, c));
      if (d > largest)
      {
        largest = d;
        *worst  = i;
      }
    }
  return largest;
}

// Waits until frames and lines that came after since match expected within
// tolerance (in 1/255); the detail says what was seen last.
bool WaitForColours(const SerialController& serial, const PipeReader& pipe, int64_t since,
                    const std::function<double(int, int)>& expected, double tolerance, int64_t micros,
                    std::string* detail)
{
  // Stays negative until both devices have delivered something no older than since; that is how
  // the text below tells silence from wrong colours.
  double last  = -1.0;
  int    worst = 0;
  Seen   seen;
  // Frames newer than since may still carry the old colours while the daemon catches up. They only
  // fail this one look, and the wait goes on until a later pair matches or the time is over.
  bool   matched = WaitUntil(
    [&]
    {
      if (!serial.Latest(seen.serial, &seen.serialtime) || !pipe.Latest(seen.pipe, &seen.pipetime) ||
          seen.serialtime < since || seen.pipetime < since)
        return false;
      last = Difference(seen, expected, &worst);
      return last <= tolerance;
    },
    micros, kPollMicros);
  char text[200];
  if (last < 0)
    snprintf(text, sizeof(text), "no frame or line of both devices within %s", Seconds(micros).c_str());
  else
  {
    const SoakLight& light = SoakLights()[static_cast<size_t>(worst)];
    snprintf(text, sizeof(text), "largest difference %.1f/255 (light %s on the %s device, expected %.0f %.0f %.0f)",
             last, light.name.c_str(), SoakDeviceOf(worst) == 0 ? "serial" : "pipe", expected(worst, 0),
             expected(worst, 1), expected(worst, 2));
  }
  *detail = text;
  return matched;
}

double PictureComponent(int light, int c)
{
  uint32_t color = SoakLights()[static_cast<size_t>(light)].color;
  // Takes red, green and blue for c = 0, 1 and 2 from a 0xRRGGBB value: 0x12a0ff with c = 1 is
  // shifted by 8 and gives 0xa0, which is 160.
  return static_cast<double>((color >> (16 - 8 * c)) & 0xff);
}

// The colours of the closing client, whole steps of 1/255.
double ClientComponent(int light, int c)
{
  // Light 2 with c = 1 gives 106 + 97 + 11 = 214; light 5 with c = 0 gives 276 % 256 = 20. As 53
  // is odd, up to 256 lights all differ in a given channel, so lights mixed up with each other
  // show as a difference.
  return static_cast<double>((light * 53 + c * 97 + 11) % 256);
}

std::string ClientLines()
{
  std::string text = "set adjust 255 255 255\n";
  char        line[96];
  for (int i = 0; i < kSoakLights; i++)
  {
    // Six decimals are enough for the closing check: 214 / 255 is sent as 0.839216, which times
    // 255 is 214.00008, far inside the tolerance of 1 that ClosingClient allows.
    snprintf(line, sizeof(line), "set light %s rgb %.6f %.6f %.6f\n", SoakLights()[static_cast<size_t>(i)].name.c_str(),
             ClientComponent(i, 0) / 255.0, ClientComponent(i, 1) / 255.0, ClientComponent(i, 2) / 255.0);
    text += line;
  }
  return text;
}

bool Listening(int port)
{
  // The answer comes from a real connection, so the daemon sees each successful probe as a client.
  LoopbackPeer probe;
  return probe.Connect(port);
}

// The daemon logs into a home of its own.
std::vector<std::string> DaemonEnvironment(const std::string& home)
{
  // With HOME inside the temporary directory, the daemon's log ends up there, and Run later copies
  // .corvane/corvane.log from it for --keep.
  return {"HOME=" + home};
}

// Kills the daemon and ends the soak when it runs past its time: nothing
// may hang a build.
class Watchdog
{
  public:
    Watchdog(const SoakDaemon& daemon, int64_t micros)
      : m_thread(
          [this, &daemon, micros]
          {
            // The deadline is checked every 100 ms rather than slept through in one go, so that
            // the destructor's join returns soon after m_done is set.
            int64_t end = GetTimeMicros() + micros;
            while (!m_done && GetTimeMicros() < end)
              USleep(100000);
            if (m_done)
              return;
            printf("FAIL the soak ran past its deadline of %s: daemon killed\n", Seconds(micros).c_str());
            printf("0 passed, 1 failed\n");
            fflush(stdout);
            if (daemon.Pid() > 0)
            {
              // The children go first: once the daemon is dead they get another parent and can no
              // longer be found as its descendants.
              for (int pid : daemon.Descendants())
                kill(pid, SIGKILL);
              kill(daemon.Pid(), SIGKILL);
            }
            // _exit runs no destructors. A normal exit path could wait for the very threads that
            // are stuck. The status 2 sets this end apart from failed checks, which give 1.
            _exit(2);
          })
    {
    }
    ~Watchdog()
    {
      m_done = true;
      m_thread.join();
    }

  private:
    // Declared before m_thread so that it is initialised before the thread starts and reads it.
    std::atomic<bool> m_done{false};
    std::thread       m_thread;
};

// Runs the whole soak in phases: Prepare and WaitReady bring up the daemon and both devices, Chaos
// makes the load, Closing checks the result once things are quiet, and Run tears down and prints
// the figures. The device threads live through all phases, while the load threads live only inside
// Chaos.
class Soak
{
  public:
    explicit Soak(const Options& options)
      : m_options(options), m_port(UnusedLoopbackPort()), m_receiver(options.root, 7405),
        m_serial(m_dir.File("serial"), kSoakDeviceChannels, m_report),
        m_daemon({options.daemon, "-m", "0", "-c", m_dir.File("corvane.conf")}, DaemonEnvironment(m_dir.Path()),
                 m_dir.File("daemon.out"), m_dir.File("daemon.err")),
        m_pipe(m_dir.File("pipe"), kSoakDeviceChannels, m_daemon, m_report), m_receiverchaos(m_receiver, m_report)
    {
    }

    int Run();

  private:
    bool Prepare();
    bool WaitReady();
    void Chaos();
    void Closing();
    void ClosingFaults();
    void ClosingPicture();
    void ClosingClient();
    void ClosingStop();
    void Figures();
    void CheckLoadMade();
    void CheckAlone();
    int  SettledDescriptors();

    // The order of these members matters. The directory, the report and the daemon are built
    // before the members that take paths or references from them, and destroyed after those.
    const Options    m_options;
    TempDir          m_dir;
    SoakReport       m_report;
    int              m_port;
    SimReceiver      m_receiver;
    SerialController m_serial;
    SoakDaemon       m_daemon;
    PipeReader       m_pipe;
    ReceiverChaos    m_receiverchaos;

    // Separate from the stop flag in Chaos, because the closing checks still need the device
    // threads to read frames and lines after the load has ended.
    std::atomic<bool>        m_devicestop{false};
    std::vector<std::thread> m_devicethreads;
    bool                     m_died     = false;
    // -1 in these figures means that no reading has been taken, for instance because the daemon
    // did not start.
    int                      m_fdstart  = -1;
    int                      m_fdend    = -1;
    int                      m_fdpeak   = -1;
    long                     m_rssstart = -1;
    long                     m_rssend   = -1;
    std::vector<long>        m_rsstimeline; // every 5 s of the chaos

    // Resident memory sampled every 50 ms of the load. Single readings
    // catch what comes and goes (an oversized line being read, the picture
    // memory mapped for one frame); the lowest reading of the 2 s after the
    // first 10 s is what the daemon keeps, and a leak raises it by the end.
    void              SampleMemory();
    std::thread       m_sampler;
    std::atomic<bool> m_samplerstop{false};
    // Written before the sampler thread starts and not changed afterwards, so it needs no atomic.
    int64_t           m_loadstart = 0;
    std::atomic<long> m_rsskept{-1};
    std::atomic<long> m_rsspeak{-1};
};

bool Soak::Prepare()
{
  // Another daemon on the fixed paths would take the soak's messages.
  UnixPeer other;
  // Two separate tests: this one looks for another process, the connection below for anything that
  // answers on the control socket. Both come before the soak creates its picture, terminal or
  // FIFO.
  if (int pid = m_daemon.Other())
  {
    fprintf(stderr, "soak: another corvane runs (pid %d; the binary tests?): it would share %s\n", pid, kControlPath);
    return false;
  }
  if (other.Connect(kControlPath))
  {
    fprintf(stderr, "soak: something listens on %s already: another corvane runs (the binary tests?)\n", kControlPath);
    return false;
  }
  if (!m_receiver.Ok())
  {
    fprintf(stderr, "soak: simulated receiver: %s\n", m_receiver.Error().c_str());
    return false;
  }
  // The picture, the terminal's link, the FIFO and the configuration that names them must all
  // exist before the daemon starts and opens them.
  if (!m_receiverchaos.ShowClosingPicture() || !m_serial.Plug() || !m_pipe.Open() ||
      !WriteFile(m_dir.File("corvane.conf"), SoakConfiguration(m_port, m_dir.File("serial"), m_dir.File("pipe"))))
    return false;
  // Both readers run before the daemon does, so its first frame and line are read and checked as
  // well. On an earlier return no thread exists, and the join loop in Run has nothing to do.
  m_devicethreads.emplace_back([this] { m_serial.Run(m_devicestop); });
  m_devicethreads.emplace_back([this] { m_pipe.Run(m_devicestop); });
  return m_daemon.Start();
}

bool Soak::WaitReady()
{
  // A daemon that has died ends the wait at once instead of using up the 30 s. The result is then
  // true as well, which is why the return line asks again whether it runs.
  bool ready = WaitUntil(
    [&]
    {
      return !m_daemon.Running() ||
             (m_serial.Frames() > 0 && m_pipe.Lines() > 0 && FileExists(kControlPath) && Listening(m_port));
    },
    30000000, kPollMicros);
  return ready && m_daemon.Running();
}

// Descriptors once the count has held for half a second: a client the
// server is still removing, or a command being started, is not counted.
int Soak::SettledDescriptors()
{
  // Five equal readings in a row, 100 ms apart, count as settled, and a change starts the count
  // again: 20, 20, 21 puts it back to 0. After 100 readings, about 10 s, the last value is
  // returned even if it still moves.
  int last = m_daemon.OpenDescriptors(), stable = 0;
  for (int i = 0; i < 100 && stable < 5; i++)
  {
    USleep(100000);
    int now = m_daemon.OpenDescriptors();
    stable  = now == last ? stable + 1 : 0;
    last    = now;
  }
  return last;
}

void Soak::Chaos()
{
  // The threads below hold references to stop, control and clients, so they all have to be joined
  // before this function returns.
  std::atomic<bool>        stop{false};
  ControlChaos             control(m_report, m_daemon);
  LightClients             clients(m_port, m_report);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { control.Run(stop); });
  threads.emplace_back([&] { m_receiverchaos.Run(stop); });
  for (LightClients::Kind kind : {LightClients::kValid, LightClients::kValid, LightClients::kRandom, LightClients::kCut,
                                  LightClients::kOversized, LightClients::kSilent})
    threads.emplace_back([&, kind] { clients.Run(kind, stop); });
  // The device threads have been running since Prepare; these flags only let them start making
  // faults of their own.
  m_serial.m_chaos = true;
  m_pipe.m_chaos   = true;

  int64_t start = GetTimeMicros();
  int64_t end   = start + static_cast<int64_t>(m_options.seconds) * 1000000;
  m_loadstart   = start;
  m_sampler     = std::thread([this] { SampleMemory(); });
  while (GetTimeMicros() < end)
  {
    // A dead daemon ends the load early, but the threads are still stopped and joined in the usual
    // way below.
    if (!m_daemon.Running())
    {
      m_died = true;
      break;
    }
    long rss = m_daemon.ResidentKiB();
    int  fds = m_daemon.OpenDescriptors();
    m_fdpeak = std::max(m_fdpeak, fds);
    // The number of entries gives the time of the next one: the first is due at 0 s, the second at
    // 5 s, the third at 10 s. A late pass delays an entry but does not lose it.
    if (GetTimeMicros() - start >= static_cast<int64_t>(m_rsstimeline.size()) * 5000000)
      m_rsstimeline.push_back(rss);
    CheckAlone();
    USleep(100000);
  }
  m_serial.m_chaos = false;
  m_pipe.m_chaos   = false;
  // The device threads do not look at this flag. They go on reading, now without new random
  // faults, and finish recoveries still under way.
  stop             = true;
  for (std::thread& thread : threads)
    thread.join();
}

void Soak::SampleMemory()
{
  // Goes on after the load until ClosingStop or Run sets the flag, so the peak covers the closing
  // pictures and clients too.
  while (!m_samplerstop)
  {
    long    rss  = m_daemon.ResidentKiB();
    int64_t load = GetTimeMicros() - m_loadstart;
    if (rss > m_rsspeak)
      m_rsspeak = rss;
    // Keeps the lowest reading from 10 s up to 12 s of load: 5200, 4100 and 4300 KiB leave 4100.
    // The negative start value lets the first reading in.
    if (load >= 10000000 && load < 12000000 && (m_rsskept < 0 || rss < m_rsskept))
      m_rsskept = rss;
    USleep(50000);
  }
}

// The last faults are made here, once everything else is quiet, so that
// the time to the devices' next writes is known.
void Soak::ClosingFaults()
{
  m_report.Check("the control socket takes the closing messages",
                 SendControlMessage("mode 0") && ControlChaos::SetBack(m_report));
  // Whatever the chaos left half done ends first.
  m_serial.WaitRecovered(SerialController::kRecoveryBound);
  // The results of these two waits are not used. They only bring both devices to a known state
  // before the measured faults.
  m_pipe.WaitRecovered(PipeReader::kRecoveryBound);

  const int kOutageMs = 1000;
  m_pipe.RequestKill();
  m_serial.RequestUnplug(kOutageMs);
  bool pipe   = m_pipe.WaitRecovered(PipeReader::kRecoveryBound);
  // This wait begins before the outage while the bound counts from the return, so the outage is
  // added: 15 s + 1000 * 1000 us = 16 s. The reported time comes from the controller's own thread,
  // so waiting for the pipe first does not lengthen it.
  bool serial = m_serial.WaitRecovered(SerialController::kRecoveryBound + kOutageMs * 1000);
  m_report.Check("the pipe device writes again within " + Seconds(PipeReader::kRecoveryBound) +
                   " of the last kill of its command",
                 pipe, pipe ? "after " + Seconds(m_report.LastRecovery("pipe")) : "");
  m_report.Check("the serial device writes again within " + Seconds(SerialController::kRecoveryBound) +
                   " of its controller's last return",
                 serial, serial ? "after " + Seconds(m_report.LastRecovery("serial")) : "");
}

void Soak::ClosingPicture()
{
  bool        shown = m_receiverchaos.ShowClosingPicture();
  // Taken after the picture is in place, so frames from before it cannot pass the check. If the
  // picture or the mode message fails, && skips the wait and the detail stays empty.
  int64_t     since = GetTimeMicros();
  std::string detail;
  bool        matched = shown && SendControlMessage("mode 2") &&
                 WaitForColours(m_serial, m_pipe, since, PictureComponent, 5.0, 20000000, &detail);
  m_report.Check("in mode 2 every light shows its part of the last picture", matched, detail);
}

void Soak::ClosingClient()
{
  // After the mode switch the server may need a while to open its port, so the client connects
  // only once a probe has succeeded, within 10 s.
  bool switched = SendControlMessage("mode 0") && WaitUntil([&] { return Listening(m_port); }, 10000000, kPollMicros);
  std::string detail  = "the server did not listen again";
  bool        matched = false;
  if (switched)
  {
    // Lives until the colours have been compared, so the client's connection is not closed by its
    // destructor while the daemon should still show its colours.
    LoopbackPeer client;
    int64_t      since = GetTimeMicros();
    matched            = client.Connect(m_port) && client.Send(ClientLines()) &&
              WaitForColours(m_serial, m_pipe, since, ClientComponent, 1.0, 10000000, &detail);
  }
  m_report.Check("in mode 0 every light shows the last client's colour", matched, detail);
}

// The order counts. Descriptors and memory are read from a quiet, running daemon; then the serial
// line is stalled, after which no frame can be checked any more; the daemon is stopped last,
// against that full line.
void Soak::ClosingStop()
{
  CheckAlone();
  m_fdend = SettledDescriptors();
  // The count may have settled while the last client was still being removed, so it gets up to 5 s
  // more to return to the start value. Each look stores its reading in m_fdend, which the check
  // then uses and prints.
  WaitUntil([&] { return (m_fdend = m_daemon.OpenDescriptors()) == m_fdstart; }, 5000000, kPollMicros);
  m_report.Check("in mode 0 without clients the daemon holds as many descriptors as at the start", m_fdend == m_fdstart,
                 std::to_string(m_fdstart) + " at the start, " + std::to_string(m_fdend) + " now");

  m_rssend      = m_daemon.ResidentKiB();
  m_samplerstop = true;
  if (m_sampler.joinable())
    m_sampler.join();
  // With 5000 KiB kept and 5800 at the end the growth is 800 and passes; a growth of exactly 1024
  // fails. Less memory at the end gives a negative growth, which passes.
  long        growth  = m_rssend - m_rsskept;
  std::string figures = std::to_string(m_rsskept) + " KiB kept after the first 10 s, " + std::to_string(m_rssend) +
                        " KiB at the end (peak " + std::to_string(m_rsspeak) + " KiB)";
  if (SanitizedBuild())
    printf("NOTE resident memory not judged under AddressSanitizer (its quarantine keeps freed blocks): %s\n",
           figures.c_str());
  else
    m_report.Check("resident memory grew by less than 1 MiB after the first 10 s of load", growth < kGrowthKiB,
                   figures);

  // The serial controller stops reading without going away: the daemon's
  // write to it waits for room, and the stop must not wait with it.
  bool full = m_serial.StallUntilFull(30000000);
  m_report.Check("the serial line fills up once the controller stops reading", full);

  int64_t took  = 0;
  // The wait is longer than the 2 s allowed, so a daemon that is merely slow fails with its real
  // time instead of a plain timeout.
  bool    ended = m_daemon.Terminate(10000, &took);
  if (!ended)
    m_daemon.Kill();
  m_report.Check("SIGTERM ends the daemon within " + Seconds(kStopMicros), ended && took <= kStopMicros,
                 ended ? "after " + Seconds(took) : "still running after 10 s");
  m_report.Check("the daemon ends with exit code 0", m_daemon.ExitedWith(0), m_daemon.Ending());
  m_report.Check("the status file is removed", !FileExists(kStatusPath));
  struct stat st;
  m_report.Check("the control socket is removed", lstat(kControlPath, &st) != 0);
}

// A second daemon would take over the control socket, and every later
// result would be its doing: the soak says so rather than blame this one.
void Soak::CheckAlone()
{
  int pid = m_daemon.Other();
  // Chaos calls this about every 100 ms; looking at the problems already noted keeps one foreign
  // daemon from being reported again each time.
  if (pid == 0 || m_report.Problems("another daemon") > 0)
    return;
  std::string command = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  // The arguments in cmdline are separated by zero bytes, which would cut the text when it is
  // printed.
  std::replace(command.begin(), command.end(), '\0', ' ');
  m_report.Problem("another daemon", "pid " + std::to_string(pid) + ": " + command);
}

// A soak that made no load proves nothing.
void Soak::CheckLoadMade()
{
  std::string missing;
  // These names must match those given to Count where the load is made; a name changed in only one
  // place reads as 0 and fails the check. Two missing kinds give a text such as "none of mode
  // switches, control settings sent". A very short run can fail here because a rare fault did not
  // come up.
  for (const char* count :
       {"clients: valid lines", "clients: random bytes", "clients: lines cut at every byte", "clients: oversized lines",
        "clients: never reads its replies", "mode switches", "control settings sent",
        "faults: serial controller unplugged", "faults: pipe command killed", "faults: receiver valid plane addresses",
        "faults: receiver invalid plane addresses", "faults: receiver picture-ready bit"})
    if (m_report.Counted(count) == 0)
      missing += std::string(missing.empty() ? "none of " : ", ") + count;
  m_report.Check("every kind of load and fault was made", missing.empty(), missing);
}

// Each step relies on the one before. ClosingFaults sets mode 0 and lets both devices recover,
// ClosingPicture switches to mode 2, ClosingClient goes back to mode 0, and ClosingStop compares
// descriptors in that mode.
void Soak::Closing()
{
  CheckAlone();
  ClosingFaults();
  ClosingPicture();
  ClosingClient();
  ClosingStop();
}

void Soak::Figures()
{
  // The daemon's own counts are found by searching its error output for fixed phrases, so a
  // reworded log message makes them 0. They are printed only and decide no check.
  std::string err = m_daemon.Err();
  m_report.Count("daemon: clients accepted", static_cast<int64_t>(Occurrences(err, "connected successful.")));
  m_report.Count("daemon: clients dropped for too much data",
                 static_cast<int64_t>(Occurrences(err, "sent too much data")));
  m_report.Count("daemon: grabber passes", static_cast<int64_t>(Occurrences(err, "Mode -> Dynamic")));
  m_report.Count("serial frames read", m_serial.Frames());
  m_report.Count("pipe lines read", m_pipe.Lines());
  // The counts of valid addresses and of changed picture sizes are left out, because they come on
  // top of the kind of picture already counted and would add the same change twice.
  int64_t receiverfaults = 0;
  for (const char* kind : {"faults: receiver solid picture", "faults: receiver 3D layout side by side",
                           "faults: receiver 3D layout top and bottom", "faults: receiver black bars",
                           "faults: receiver blocks picture", "faults: receiver invalid plane addresses",
                           "faults: receiver picture-ready bit", "faults: receiver resolution files"})
    receiverfaults += m_report.Counted(kind);
  printf("\nSummary\n");
  printf("  clients served: %lld connected, %lld accepted by the daemon\n",
         static_cast<long long>(m_report.Counted("clients connected")),
         static_cast<long long>(m_report.Counted("daemon: clients accepted")));
  printf("  lines handled: %lld sent, %lld replies checked, %lld cut lines answered\n",
         static_cast<long long>(m_report.Counted("client lines sent")),
         static_cast<long long>(m_report.Counted("client replies checked")),
         static_cast<long long>(m_report.Counted("client lines cut and answered")));
  printf("  mode switches: %lld\n", static_cast<long long>(m_report.Counted("mode switches")));
  printf("  faults injected: serial controller unplugged %lld, pipe command killed %lld, receiver changes %lld\n",
         static_cast<long long>(m_report.Counted("faults: serial controller unplugged")),
         static_cast<long long>(m_report.Counted("faults: pipe command killed")),
         static_cast<long long>(receiverfaults));
  for (const char* device : {"serial", "pipe"})
    printf("  %s device: %lld recoveries, the longest %s\n", device,
           static_cast<long long>(m_report.Recoveries(device)),
           Seconds(std::max<int64_t>(m_report.LongestRecovery(device), 0)).c_str());
  printf("\nCounts\n");
  m_report.PrintCounts();
  printf("Recoveries\n");
  m_report.PrintRecoveries();
  printf("Daemon\n");
  printf("  descriptors: %d at the start, %d at the peak, %d at the end\n", m_fdstart, m_fdpeak, m_fdend);
  printf("  resident memory: %ld KiB at the start, %ld KiB kept after the first 10 s of load, %ld KiB at the "
         "peak, %ld KiB at the end\n",
         m_rssstart, m_rsskept.load(), m_rsspeak.load(), m_rssend);
  printf("  resident memory every 5 s of the load (KiB):");
  for (long rss : m_rsstimeline)
    printf(" %ld", rss);
  printf("\n");
  fflush(stdout);
}

int Soak::Run()
{
  printf("soak: %d s of load and faults on %s\n", m_options.seconds, m_options.daemon.c_str());
  fflush(stdout);
  // The limit is the load time plus 240 s for start, closing and teardown: 300 s for the default
  // 60. The watchdog lives until Run returns, so the joins below are covered too.
  Watchdog watchdog(m_daemon, (static_cast<int64_t>(m_options.seconds) + 240) * 1000000);
  bool     started = Prepare() && WaitReady();
  m_report.Check("the daemon starts and both devices write", started);
  if (started)
  {
    m_fdstart  = SettledDescriptors();
    m_rssstart = m_daemon.ResidentKiB();
    Chaos();
    m_report.Check("the daemon never died", !m_died, m_died ? m_daemon.Ending() : "");
    CheckLoadMade();
  }
  // Chaos has joined the client and control threads, so their problems are complete here. Problems
  // the device threads can still add during Closing are looked at after those threads have ended.
  if (started && !m_died)
  {
    m_report.CheckNoProblems("every reply of the server is the protocol's answer", "client replies");
    m_report.CheckNoProblems("every oversized line ends its connection", "oversized lines");
    m_report.CheckNoProblems("the control socket takes every message within 5 s", "control socket");
    m_report.CheckNoProblems("the serial device writes again within its bound after every return", "serial recovery");
    m_report.CheckNoProblems("the pipe device writes again within its bound after every kill", "pipe recovery");
    Closing();
  }
  // ClosingStop has normally done this already, and joinable is then false. When Closing was
  // skipped the sampler may still run, and destroying a thread that was not joined would end the
  // program.
  m_samplerstop = true;
  if (m_sampler.joinable())
    m_sampler.join();
  m_daemon.Kill();
  // Set only after the daemon has been told to die, so that both devices keep being read for as
  // long as it may write.
  m_devicestop = true;
  for (std::thread& thread : m_devicethreads)
    thread.join();
  m_report.CheckNoProblems("every serial frame is whole", "serial framing");
  m_report.CheckNoProblems("every pipe line is whole but those cut by a kill", "pipe lines");
  m_report.CheckNoProblems("the soak's own machinery worked", "soak");
  m_report.CheckNoProblems("no other corvane daemon ran beside the soak's", "another daemon");
  if (!m_options.sanitizerlog.empty())
  {
    // Looked up after the daemon's end, because some reports, such as those about leaks, are
    // written only at exit. The process number is not compared, so a file left under the same
    // prefix by an earlier run fails the check as well.
    std::vector<std::string> logs = SanitizerLogs(m_options.sanitizerlog);
    std::string              detail;
    for (const std::string& log : logs)
      detail += "\n" + log + ":\n" + Tail(ReadFile(log), 40);
    m_report.Check("no sanitizer report", logs.empty(), detail);
  }
  Figures();
  if (!m_options.keep.empty())
    WriteFile(m_options.keep, ReadFile(m_dir.File(".corvane/corvane.log")));
  if (m_report.Failed() > 0)
    printf("\nThe daemon's last lines:\n%s\n", Tail(m_daemon.Err(), 40).c_str());
  // PrintVerdict's result becomes the exit status: 1 for a positive value, otherwise 0.
  return m_report.PrintVerdict() > 0 ? 1 : 0;
}
} // namespace

int main(int argc, char** argv)
{
  Options options;
  if (!ParseOptions(argc, argv, options))
  {
    fprintf(stderr, "usage: %s [--seconds N] [--daemon PATH] [--root DIR] [--sanitizer-log PREFIX] [--keep LOGCOPY]\n",
            argv[0]);
    return 2;
  }
  // Writing to a connection or pipe whose other end is gone would otherwise kill the soak, and its
  // peers close connections as part of the test. With the signal ignored the write just returns an
  // error.
  signal(SIGPIPE, SIG_IGN);
  Soak soak(options);
  return soak.Run() > 0 ? 1 : 0;
}
