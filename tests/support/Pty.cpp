#include "support/Pty.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static void MakeRaw(int fd)
{
  termios tio;
  if (tcgetattr(fd, &tio) == 0)
  {
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
  }
}

// Neither side is handed to the programs a test starts: one holding the
// master would keep the line up after CloseMaster.
PtyPair::PtyPair() : m_master(-1), m_slave(-1)
{
  m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
    throw std::runtime_error("cannot open a pseudo-terminal");
  m_slavepath = ptsname(m_master);
  m_slave     = open(m_slavepath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m_slave < 0)
    throw std::runtime_error("cannot open " + m_slavepath);
  MakeRaw(m_master);
  MakeRaw(m_slave);
}

PtyPair::~PtyPair()
{
  CloseMaster();
  if (m_slave >= 0)
    close(m_slave);
}

void PtyPair::CloseMaster()
{
  if (m_master >= 0)
  {
    close(m_master);
    m_master = -1;
  }
}

static bool WaitReadable(int fd, int timeoutms)
{
  pollfd pfd = {fd, POLLIN, 0};
  return poll(&pfd, 1, timeoutms) > 0 && (pfd.revents & POLLIN);
}

std::vector<uint8_t> PtyPair::Read(size_t size, int timeoutms)
{
  std::vector<uint8_t> bytes;
  if (m_master < 0)
    return bytes;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (bytes.size() < size)
  {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int elapsed = static_cast<int>((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
    if (elapsed >= timeoutms || !WaitReadable(m_master, timeoutms - elapsed))
      break;
    uint8_t buf[4096];
    size_t  want = size - bytes.size() < sizeof(buf) ? size - bytes.size() : sizeof(buf);
    ssize_t got  = read(m_master, buf, want);
    if (got <= 0)
      break;
    bytes.insert(bytes.end(), buf, buf + got);
  }
  return bytes;
}

std::vector<uint8_t> PtyPair::ReadAll(int quietms)
{
  std::vector<uint8_t> bytes;
  while (m_master >= 0 && WaitReadable(m_master, quietms))
  {
    uint8_t buf[4096];
    ssize_t got = read(m_master, buf, sizeof(buf));
    if (got <= 0)
      break;
    bytes.insert(bytes.end(), buf, buf + got);
  }
  return bytes;
}

bool PtyPair::Write(const std::vector<uint8_t>& bytes)
{
  size_t done = 0;
  while (m_master >= 0 && done < bytes.size())
  {
    ssize_t n = write(m_master, bytes.data() + done, bytes.size() - done);
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return done == bytes.size();
}

bool PtyPair::Write(const std::string& text)
{
  return Write(std::vector<uint8_t>(text.begin(), text.end()));
}

std::string Hex(const std::vector<uint8_t>& bytes)
{
  std::string text;
  char        buf[4];
  for (size_t i = 0; i < bytes.size(); i++)
  {
    snprintf(buf, sizeof(buf), i ? " %02x" : "%02x", bytes[i]);
    text += buf;
  }
  return text;
}
