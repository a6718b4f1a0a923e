/*
 * Reads the lines that a command writes into a FIFO, checks that each holds one number per channel
 * and passes the good ones to Take. Run loops on one thread: it serves a kill that is requested or
 * due, checks the recovery bound, then polls briefly and reads. A kill sets m_awaiting; the first
 * good line afterwards clears it, reports the time taken and draws the time of the next kill. Open
 * has to succeed before Run, which polls the descriptor left in m_fd.
 */
#include "soak/PipeReader.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Util/TimeUtils.h"
#include "support/TempDir.h"

namespace
{
// Gone, or a zombie that can write nothing more.
bool Dead(int pid)
{
  std::string stat  = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in parentheses and may itself hold spaces or a ')', so the last ')' is
  // the one to count from: in "12 (a) b) Z 1" the state is two characters after it.
  size_t      close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}
} // namespace

PipeReader::PipeReader(const std::string& fifopath, int channels, const SoakDaemon& daemon, SoakReport& report)
  : m_fifopath(fifopath), m_channels(channels), m_daemon(daemon), m_report(report)
{
}

PipeReader::~PipeReader()
{
  if (m_fd >= 0)
    close(m_fd);
  unlink(m_fifopath.c_str());
}

bool PipeReader::Open()
{
  unlink(m_fifopath.c_str());
  if (mkfifo(m_fifopath.c_str(), 0600) != 0)
  {
    perror("soak: mkfifo");
    return false;
  }
  // Drain reads until read fails, so without O_NONBLOCK it would hang on an empty FIFO.
  m_fd = open(m_fifopath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (m_fd < 0)
    perror("soak: cannot open the FIFO");
  return m_fd >= 0;
}

int64_t PipeReader::Lines() const
{
  return Taken();
}

void PipeReader::Run(const std::atomic<bool>& stop)
{
  m_nextkill = GetTimeMicros() + RandomMicros(300000, 3000000);
  while (!stop)
  {
    int64_t now       = GetTimeMicros();
    bool    requested = m_request.exchange(false);
    // A requested kill skips the conditions of the chaos kills: it needs neither a first line nor
    // a finished recovery.
    if (requested || (m_chaos && !m_awaiting && m_started && now >= m_nextkill))
    {
      if (!KillCommand(now))
      {
        // Between two commands: try again in a moment.
        if (requested)
          m_request = true;
        m_nextkill = now + 100000;
      }
    }
    if (m_awaiting && !m_boundmissed && now - m_killedat > kRecoveryBound)
    {
      m_boundmissed = true;
      m_report.Problem("pipe recovery",
                       "no line within " + std::to_string(kRecoveryBound / 1000000) + " s of killing the command");
    }
    ReadLines();
  }
}

bool PipeReader::KillCommand(int64_t now)
{
  std::vector<int> command = m_daemon.Descendants();
  if (command.empty())
    return false;
  // What the old command wrote before it died is read first and belongs
  // to it; from then on every line is the new command's.
  Drain();
  for (int pid : command)
    kill(pid, SIGKILL);
  // SIGKILL takes effect a little later, so each process gets up to 200 * 5 ms = 1 s to die before
  // the second Drain.
  for (int pid : command)
    for (int i = 0; i < 200 && !Dead(pid); i++)
      USleep(5000);
  Drain();
  m_buffer.clear();
  m_maybetorn   = true;
  m_awaiting    = true;
  m_recovered   = false;
  m_boundmissed = false;
  m_killedat    = now;
  m_report.Count("faults: pipe command killed");
  return true;
}

void PipeReader::Drain()
{
  char bytes[65536];
  while (read(m_fd, bytes, sizeof(bytes)) > 0)
    ;
}

void PipeReader::ReadLines()
{
  pollfd pfd = {m_fd, POLLIN, 0};
  if (poll(&pfd, 1, 20) <= 0)
    return;
  char    bytes[65536];
  ssize_t got = read(m_fd, bytes, sizeof(bytes));
  if (got <= 0)
    return;
  m_buffer.append(bytes, static_cast<size_t>(got));
  int64_t now   = GetTimeMicros();
  size_t  start = 0;
  // A last piece without its newline stays in m_buffer: of "0.1 0.2 \n0.3" one line is taken and
  // "0.3" waits for the next read.
  for (size_t end; (end = m_buffer.find('\n', start)) != std::string::npos; start = end + 1)
    TakeLine(m_buffer.substr(start, end - start), now);
  m_buffer.erase(0, start);
}

// A line is every channel's "%f " text and nothing else.
void PipeReader::TakeLine(const std::string& line, int64_t now)
{
  std::vector<double> values;
  values.reserve(static_cast<size_t>(m_channels));
  const char* text = line.c_str();
  bool        good = true;
  while (*text && good)
  {
    char*  end   = nullptr;
    double value = strtod(text, &end);
    good         = end != text && *end == ' ';
    values.push_back(value);
    text = end + 1;
  }
  good           = good && static_cast<int>(values.size()) == m_channels;
  // The first line after a kill uses up the allowance, good or bad; a second bad line is a
  // problem.
  bool maybetorn = m_maybetorn;
  m_maybetorn    = false;
  if (!good)
  {
    if (!maybetorn)
      m_report.Problem("pipe lines", "a line of " + std::to_string(line.size()) + " bytes is not " +
                                       std::to_string(m_channels) + " values");
    else
      m_report.Count("pipe lines cut by a kill");
    return;
  }
  Take(values.begin(), values.end(), now);
  if (m_awaiting)
  {
    m_awaiting = false;
    m_report.Recovery("pipe", now - m_killedat);
    m_nextkill = now + RandomMicros(300000, 3000000);
  }
  if (!m_started)
    m_started = true;
  m_recovered = true;
}
