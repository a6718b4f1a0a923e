/*
 * Plays one client connection on a Unix stream socket. Connect drops an earlier connection first,
 * so a peer can be reused, and m_fd is -1 whenever none is held. SendControl relies on the
 * destructor to close its peer.
 */
#include "support/UnixPeer.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

bool UnixPeer::Connect(const std::string& path, int timeoutms)
{
  Close();
  sockaddr_un address;
  memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  // A path that fills sun_path is refused too, which keeps room for the final zero from the
  // memset.
  if (path.size() >= sizeof(address.sun_path))
    return false;
  memcpy(address.sun_path, path.c_str(), path.size());
  m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0)
    return false;
  if (timeoutms > 0)
  {
    timeval tv = {timeoutms / 1000, (timeoutms % 1000) * 1000};
    setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  }
  if (connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
  {
    Close();
    return false;
  }
  return true;
}

bool UnixPeer::Send(const std::string& bytes)
{
  if (m_fd < 0)
    return false;
  // With MSG_NOSIGNAL a closed peer yields an error instead of a SIGPIPE that would end the test
  // process.
  ssize_t sent = send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return sent == static_cast<ssize_t>(bytes.size());
}

bool UnixPeer::WaitClosed(int timeoutms)
{
  pollfd fd = {m_fd, POLLIN, 0};
  while (poll(&fd, 1, timeoutms) > 0)
  {
    char    byte;
    // Data still arriving is read and dropped, since end of file comes behind it.
    ssize_t got = recv(m_fd, &byte, 1, 0);
    if (got <= 0)
      return true;
  }
  return false;
}

void UnixPeer::Close()
{
  if (m_fd >= 0)
    close(m_fd);
  m_fd = -1;
}

bool SendControl(const std::string& path, const std::string& message, int timeoutms)
{
  UnixPeer peer;
  return peer.Connect(path, timeoutms) && peer.Send(message);
}
