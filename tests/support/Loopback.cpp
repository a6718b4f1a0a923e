#include "support/Loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
sockaddr_in LoopbackAddress(int port)
{
  sockaddr_in addr     = {};
  addr.sin_family      = AF_INET;
  addr.sin_port        = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

bool WaitReadable(int fd, int timeoutms)
{
  pollfd pfd = {fd, POLLIN, 0};
  int    n;
  do
    n = poll(&pfd, 1, timeoutms);
  while (n < 0 && errno == EINTR);
  return n > 0;
}

// The port a socket is bound to on this side, -1 when it has none.
int LocalPortOf(int fd)
{
  sockaddr_in addr = {};
  socklen_t   len  = sizeof(addr);
  return getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 ? ntohs(addr.sin_port) : -1;
}
} // namespace

LoopbackListener::LoopbackListener()
{
  m_fd    = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr = LoopbackAddress(0);
  if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(m_fd, 64) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  m_port = LocalPortOf(m_fd);
}

LoopbackListener::~LoopbackListener()
{
  Close();
}

void LoopbackListener::Close()
{
  if (m_fd >= 0)
  {
    close(m_fd);
    m_fd = -1;
  }
}

int LoopbackListener::Accept(int timeoutms)
{
  if (m_fd < 0 || !WaitReadable(m_fd, timeoutms))
    return -1;
  return accept(m_fd, nullptr, nullptr);
}

bool LoopbackPeer::Connect(int port)
{
  Close();
  m_fd    = socket(AF_INET, SOCK_STREAM, 0);
  // Clients of a light server send short lines: no Nagle delay.
  int one = 1;
  setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in addr = LoopbackAddress(port);
  return m_fd >= 0 && connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

int LoopbackPeer::LocalPort() const
{
  return LocalPortOf(m_fd);
}

bool LoopbackPeer::Send(const std::string& text)
{
  size_t done = 0;
  while (m_fd >= 0 && done < text.size())
  {
    ssize_t n = send(m_fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return done == text.size();
}

std::string LoopbackPeer::ReadLine(int timeoutms)
{
  for (;;)
  {
    size_t pos = m_buffer.find('\n');
    if (pos != std::string::npos)
    {
      std::string line = m_buffer.substr(0, pos + 1);
      m_buffer.erase(0, pos + 1);
      return line;
    }
    if (m_fd < 0 || !WaitReadable(m_fd, timeoutms))
      return "";
    char    buf[4096];
    ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
    if (n <= 0)
      return "";
    m_buffer.append(buf, static_cast<size_t>(n));
  }
}

std::string LoopbackPeer::ReadAll(int quietms)
{
  std::string text;
  text.swap(m_buffer);
  while (m_fd >= 0 && WaitReadable(m_fd, quietms))
  {
    char    buf[4096];
    ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
    if (n <= 0)
      break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

bool LoopbackPeer::WaitClosed(int timeoutms)
{
  while (m_fd >= 0 && WaitReadable(m_fd, timeoutms))
  {
    char    buf[4096];
    ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
    if (n <= 0)
      return true;
    m_buffer.append(buf, static_cast<size_t>(n));
  }
  return false;
}

void LoopbackPeer::Reset()
{
  if (m_fd >= 0)
  {
    linger lin = {1, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &lin, sizeof(lin));
  }
  Close();
}

void LoopbackPeer::Close()
{
  if (m_fd >= 0)
  {
    close(m_fd);
    m_fd = -1;
  }
}

int UnusedLoopbackPort()
{
  LoopbackListener listener;
  return listener.Port();
}
