/*
 * Plays a serial device on a pseudo-terminal that can vanish, return or stop reading, and checks
 * the frame bytes written to it. Run is the thread body: while unplugged it waits for the time to
 * plug in again, while stalled it only watches the bytes pile up, and otherwise it serves
 * requested and random unplugs before reading. Plug starts a recovery by setting m_awaiting and
 * m_pluggedat; the first whole frame in TakeFrames ends it and schedules the next unplug. Other
 * threads steer it through the atomics m_chaos, m_request and m_stalled.
 */
#include "soak/SerialController.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "Util/TimeUtils.h"
#include "soak/SoakLights.h"

namespace
{
void MakeRaw(int fd)
{
  // Frames are binary. Without raw mode the terminal would echo bytes, translate line ends and act
  // on control characters, which would change the data.
  termios tio;
  if (tcgetattr(fd, &tio) == 0)
  {
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
  }
}
} // namespace

SerialController::SerialController(const std::string& linkpath, int channels, SoakReport& report)
  : m_linkpath(linkpath), m_framesize(kSoakPrefix.size() + static_cast<size_t>(channels) + kSoakPostfix.size()),
    m_report(report)
{
}

SerialController::~SerialController()
{
  if (m_master >= 0)
    close(m_master);
  if (m_slave >= 0)
    close(m_slave);
  unlink(m_linkpath.c_str());
}

// Works on local descriptors and sets the members only once the link is in place. After a failure
// m_master keeps its old value, so Run, which calls this while it is negative, tries again on its
// next pass.
bool SerialController::Plug()
{
  int  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof(name)) != 0)
  {
    perror("soak: cannot open a pseudo-terminal");
    if (master >= 0)
      close(master);
    return false;
  }
  int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0)
  {
    perror("soak: cannot open the pseudo-terminal's slave");
    close(master);
    return false;
  }
  MakeRaw(master);
  MakeRaw(slave);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

  // A new link under a temporary name, renamed over the old: the path the
  // daemon opens is never half made.
  std::string temporary = m_linkpath + ".new";
  // symlink fails on an existing path, so a leftover temporary link has to go first.
  unlink(temporary.c_str());
  if (symlink(name, temporary.c_str()) != 0 || rename(temporary.c_str(), m_linkpath.c_str()) != 0)
  {
    perror("soak: cannot link the pseudo-terminal");
    close(slave);
    close(master);
    return false;
  }
  m_master = master;
  m_slave  = slave;
  // The rest of a frame cut by the unplug must not be joined to the new terminal's first bytes, or
  // framing would be off from the start.
  m_buffer.clear();
  m_pluggedat   = GetTimeMicros();
  m_awaiting    = true;
  m_boundmissed = false;
  m_recovered   = false;
  return true;
}

void SerialController::Unplug(int64_t now, int outagems)
{
  unlink(m_linkpath.c_str());
  close(m_master);
  close(m_slave);
  m_master    = -1;
  m_slave     = -1;
  // The recovery bound must not run during the outage itself; Plug sets this flag again.
  m_awaiting  = false;
  m_replugat  = now + static_cast<int64_t>(outagems) * 1000;
  m_recovered = false;
  m_report.Count("faults: serial controller unplugged");
}

void SerialController::RequestUnplug(int outagems)
{
  m_recovered = false;
  // Zero is a valid outage, so -1 stands for no request. A second request before the thread takes
  // the first replaces it.
  m_request   = outagems;
}

int64_t SerialController::Frames() const
{
  return Taken();
}

void SerialController::ScheduleNextUnplug(int64_t now)
{
  m_nextunplug = now + RandomMicros(1000000, 4000000);
}

void SerialController::Run(const std::atomic<bool>& stop)
{
  ScheduleNextUnplug(GetTimeMicros());
  while (!stop)
  {
    int64_t now = GetTimeMicros();
    if (m_master < 0)
    {
      if (now >= m_replugat && !Plug())
        m_report.Problem("soak", "the serial controller could not be plugged in again");
      USleep(10000);
      continue;
    }
    if (m_stalled)
    {
      WatchTheFilling();
      continue;
    }
    // Taken only while plugged in and not stalled, so a request made during an outage stays
    // pending until the controller is back.
    int request = m_request.exchange(-1);
    if (request >= 0)
    {
      Unplug(now, request);
      continue;
    }
    if (!m_awaiting && m_chaos && now >= m_nextunplug)
    {
      Unplug(now, static_cast<int>(RandomMicros(100, 3000)));
      continue;
    }
    if (m_awaiting && !m_boundmissed && now - m_pluggedat > kRecoveryBound)
    {
      m_boundmissed = true;
      m_report.Problem("serial recovery", "no frame within " + std::to_string(kRecoveryBound / 1000000) +
                                            " s of plugging the controller in");
    }
    ReadFrames();
  }
}

bool SerialController::StallUntilFull(int64_t timeoutmicros)
{
  // Nothing in this class clears m_stalled again, so after this call no more frames are read.
  m_stalled        = true;
  int64_t deadline = GetTimeMicros() + timeoutmicros;
  while (!m_full && GetTimeMicros() < deadline)
    USleep(20000);
  return m_full;
}

// The line is full once the bytes waiting on the master have stayed the
// same for a second while the daemon writes every few tens of ms.
void SerialController::WatchTheFilling()
{
  int pending = 0;
  if (ioctl(m_master, FIONREAD, &pending) != 0)
    pending = -1;
  int64_t now = GetTimeMicros();
  // Each change restarts the second of stillness: 3000 bytes, then 4095 at 2 s and still 4095 at 3
  // s means full at 3 s. A failed ioctl gives -1, which cannot count as full.
  if (pending != m_pending)
  {
    m_pending = pending;
    m_stillat = now;
  }
  else if (pending > 0 && now - m_stillat >= 1000000)
    m_full = true;
  USleep(20000);
}

void SerialController::ReadFrames()
{
  pollfd pfd = {m_master, POLLIN, 0};
  if (poll(&pfd, 1, 20) <= 0)
    return;
  uint8_t bytes[4096];
  ssize_t got = read(m_master, bytes, sizeof(bytes));
  if (got <= 0)
    return;
  m_buffer.insert(m_buffer.end(), bytes, bytes + got);
  m_report.Count("serial bytes read", got);
  TakeFrames(GetTimeMicros());
}

void SerialController::TakeFrames(int64_t now)
{
  size_t at = 0;
  // Takes whole frames and keeps the rest for the next read: with frames of 10 bytes and 25 in the
  // buffer, two are taken and 5 stay.
  while (m_buffer.size() - at >= m_framesize)
  {
    const uint8_t* frame  = m_buffer.data() + at;
    bool           framed = std::equal(kSoakPrefix.begin(), kSoakPrefix.end(), frame) &&
                  std::equal(kSoakPostfix.begin(), kSoakPostfix.end(), frame + m_framesize - kSoakPostfix.size());
    if (!framed)
    {
      // Every pseudo-terminal starts at a frame: a frame out of place is
      // bytes lost or added by the daemon.
      m_report.Problem("serial framing", "a frame without its prefix and postfix");
      // The search starts one byte further on, so the loop always advances. With no other prefix
      // in the buffer, next is its end and the remaining bytes are dropped.
      auto next = std::search(m_buffer.begin() + static_cast<std::ptrdiff_t>(at) + 1, m_buffer.end(),
                              kSoakPrefix.begin(), kSoakPrefix.end());
      at        = static_cast<size_t>(next - m_buffer.begin());
      continue;
    }
    Take(frame + kSoakPrefix.size(), frame + m_framesize - kSoakPostfix.size(), now);
    at += m_framesize;
    if (m_awaiting)
    {
      m_awaiting = false;
      // The first frame of all is the daemon's start, not a recovery.
      if (m_started)
        m_report.Recovery("serial", now - m_pluggedat);
      m_started   = true;
      m_recovered = true;
      ScheduleNextUnplug(now);
    }
  }
  m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(std::min(at, m_buffer.size())));
}
