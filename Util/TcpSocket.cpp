/*
 * Opens, accepts, reads and writes IPv4 TCP connections on non-blocking descriptors, so that
 * waiting for the peer happens in WaitForSocket, where a time-out can bound it. A client gets its
 * descriptor by connecting or from Accept through SetInfo; either way keepalive and TCP_NODELAY
 * are requested before data flows. Read then gathers chunks into a CTcpData until the kernel has
 * no more, and Write sends a CTcpData's payload in as many pieces as it takes. Failures travel as
 * result codes with their text in m_error, which a later success does not erase.
 */
#include "Util/TcpSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
std::string SystemText(int error)
{
  return strerror(error);
}

// The first IPv4 address of host (a name or dotted text); on failure text is
// the resolver's reason. getaddrinfo, unlike gethostbyname, is safe to call
// from several threads at once.
bool LookupIPv4(const std::string& host, in_addr& address, std::string& text)
{
  addrinfo hints    = {};
  hints.ai_family   = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result  = nullptr;
  int       rc      = getaddrinfo(host.c_str(), nullptr, &hints, &result);
  if (rc != 0)
  {
    text = rc == EAI_SYSTEM ? SystemText(errno) : gai_strerror(rc);
    return false;
  }

  bool found = false;
  for (addrinfo* entry = result; entry != nullptr && !found; entry = entry->ai_next)
  {
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in))
    {
      sockaddr_in ipv4;
      memcpy(&ipv4, entry->ai_addr, sizeof(ipv4));
      address = ipv4.sin_addr;
      found   = true;
    }
  }
  freeaddrinfo(result);
  if (!found)
    text = gai_strerror(EAI_NONAME);
  return found;
}

sockaddr_in MakeAddress(in_addr address, int port)
{
  sockaddr_in result = {};
  result.sin_family  = AF_INET;
  result.sin_port    = htons(static_cast<uint16_t>(port & 0xFFFF));
  result.sin_addr    = address;
  return result;
}

struct SIntOption
{
    int         level;
    int         name;
    int         value;
    const char* text;
};

// Probes after 20 s of silence, two unanswered 20 s apart end the connection:
// a receiver that lost its peer without a reset notices within a minute.
const SIntOption keepaliveoptions[] = {
  {SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE "},
  {IPPROTO_TCP, TCP_KEEPCNT, 2, "TCP_KEEPCNT "},
  {IPPROTO_TCP, TCP_KEEPIDLE, 20, "TCP_KEEPIDLE "},
  {IPPROTO_TCP, TCP_KEEPINTVL, 20, "TCP_KEEPINTVL "},
};
} // namespace

void CTcpData::Clear()
{
  m_data.assign(1, 0);
}

void CTcpData::CopyData(const char* data, int size, bool append)
{
  size_t count = (data != nullptr && size > 0) ? static_cast<size_t>(size) : 0;

  // Bytes of this very buffer would move away when it grows.
  std::less<const char*> before;
  // std::less gives a consistent order even for pointers into unrelated arrays, where plain < does
  // not. The copy lies outside m_data, so the nested call skips this branch and the recursion ends
  // there.
  if (count > 0 && !m_data.empty() && !before(data, m_data.data()) && before(data, m_data.data() + m_data.size()))
  {
    std::vector<char> copy(data, data + count);
    CopyData(copy.data(), size, append);
    return;
  }

  // Appending starts on the old trailing 0, which the new bytes overwrite. With "abc" held (Size
  // 4), adding "de" gives start 3, a resize to 6, the bytes at 3 and 4 and the new 0 at 5.
  size_t start = (append && !m_data.empty()) ? m_data.size() - 1 : 0;
  m_data.resize(start + count + 1);
  if (count > 0)
    memcpy(&m_data[start], data, count);
  m_data[start + count] = 0;
}

void CTcpData::SetData(const std::string& data, bool append)
{
  CopyData(data.data(), static_cast<int>(data.size()), append);
}

void CTcpData::SetData(const unsigned char* data, int size, bool append)
{
  CopyData(reinterpret_cast<const char*>(data), size, append);
}

char* CTcpData::Bytes()
{
  return m_data.empty() ? nullptr : m_data.data();
}

int CTcpData::Size() const
{
  return static_cast<int>(m_data.size());
}

// One second: an accepted light-server client that stops reading then costs
// the main loop at most a second per reply instead of holding it for ever.
CTcpSocket::CTcpSocket() : m_sock(-1), m_usectimeout(1000000), m_port(-1)
{
}

CTcpSocket::~CTcpSocket()
{
  Close();
}

int CTcpSocket::Open(const std::string&, int, int)
{
  return SOCKET_FAILED;
}

int CTcpSocket::Close()
{
  if (m_sock < 0)
  {
    m_sock = -1;
    return -1;
  }

  // The caller may still want to log why the socket is being closed.
  std::string kept = std::move(m_error);
  SetNonBlock(false);
  m_error = std::move(kept);

  int result = close(m_sock);
  m_sock     = -1;
  return result;
}

int CTcpSocket::SetNonBlock(bool nonblock)
{
  int flags = fcntl(m_sock, F_GETFL);
  if (flags == -1)
  {
    SetSystemError("F_GETFL ");
    return SOCKET_FAILED;
  }

  flags = nonblock ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (fcntl(m_sock, F_SETFL, flags) == -1)
  {
    SetSystemError("F_SETFL ");
    return SOCKET_FAILED;
  }
  return SOCKET_OK;
}

int CTcpSocket::SetKeepalive()
{
  // SO_KEEPALIVE comes first in the table, so probing is already on if a later tuning option is
  // refused; the loop ends at the first refusal.
  for (const SIntOption& option : keepaliveoptions)
  {
    if (setsockopt(m_sock, option.level, option.name, &option.value, sizeof(option.value)) == -1)
    {
      SetSystemError(option.text);
      return SOCKET_FAILED;
    }
  }
  return SOCKET_OK;
}

int CTcpSocket::SetSockOptions()
{
  SetKeepalive();

  int one = 1;
  if (setsockopt(m_sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == -1)
  {
    SetSystemError("TCP_NODELAY ");
    return SOCKET_FAILED;
  }
  return SOCKET_OK;
}

// poll rather than select: select cannot watch descriptors of FD_SETSIZE and
// above, and a server with many clients reaches them.
int CTcpSocket::WaitForSocket(bool write, const std::string& what)
{
  if (m_sock < 0)
  {
    m_error = "select() " + SystemText(EBADF);
    return SOCKET_FAILED;
  }

  pollfd watched  = {};
  watched.fd      = m_sock;
  watched.events  = write ? POLLOUT : POLLIN;
  timespec  limit = {};
  timespec* bound = nullptr;
  // Below 1 the bound stays null and ppoll waits without limit. Otherwise 1500000 microseconds,
  // for example, become 1 s and 500000000 ns.
  if (m_usectimeout >= 1)
  {
    limit.tv_sec  = m_usectimeout / 1000000;
    limit.tv_nsec = static_cast<long>(m_usectimeout % 1000000) * 1000L;
    bound         = &limit;
  }

  int ready = ppoll(&watched, 1, bound, nullptr);
  if (ready == 0)
  {
    m_error = PeerText() + " " + what + " timed out";
    return SOCKET_TIMED_OUT;
  }
  if (ready < 0)
  {
    SetSystemError("select() ");
    return SOCKET_FAILED;
  }
  if (watched.revents & POLLNVAL)
  {
    m_error = "select() " + SystemText(EBADF);
    return SOCKET_FAILED;
  }

  // Readiness alone does not mean success: a non-blocking connect that was refused also makes the
  // socket writable. SO_ERROR holds the outcome, and reading it clears it, so its text is stored
  // here or lost.
  int       pending = 0;
  socklen_t length  = sizeof(pending);
  if (getsockopt(m_sock, SOL_SOCKET, SO_ERROR, &pending, &length) == -1)
  {
    SetSystemError("getsockopt() ");
    return SOCKET_FAILED;
  }
  if (pending != 0)
  {
    m_error = "SO_ERROR " + PeerText() + " " + SystemText(pending);
    return SOCKET_FAILED;
  }
  return SOCKET_OK;
}

std::string CTcpSocket::PeerText() const
{
  return m_address + ":" + std::to_string(m_port);
}

void CTcpSocket::SetSystemError(const char* prefix, bool withpeer)
{
  // Saved first, because building the string may allocate and change errno.
  int error = errno;
  m_error   = prefix;
  if (withpeer)
    m_error += PeerText() + " ";
  m_error += SystemText(error);
}

int CTcpClientSocket::Open(const std::string& address, int port, int usectimeout)
{
  Close();
  m_address     = address;
  m_port        = port;
  m_usectimeout = usectimeout;

  // Close on exec: the pipe device's commands must not inherit connections.
  m_sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (m_sock == -1)
  {
    SetSystemError("socket() ");
    return SOCKET_FAILED;
  }
  // Non-blocking before connect, so that connect can return with EINPROGRESS and the wait below
  // applies usectimeout. The name lookup in between is not covered by that limit.
  if (SetNonBlock(true) != SOCKET_OK)
    return SOCKET_FAILED;

  in_addr     host;
  std::string reason;
  if (!LookupIPv4(m_address, host, reason))
  {
    m_error = "gethostbyname() " + PeerText() + " " + reason;
    return SOCKET_FAILED;
  }

  sockaddr_in peer = MakeAddress(host, m_port);
  // A connect that succeeds at once takes the same path: the socket is already writable, so the
  // wait returns without delay and still checks SO_ERROR.
  if (connect(m_sock, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) == 0 || errno == EINPROGRESS)
  {
    int result = WaitForSocket(true, "Connect");
    if (result != SOCKET_OK)
      return result;
    SetSockOptions();
    return SOCKET_OK;
  }

  SetSystemError("connect() ", true);
  return SOCKET_FAILED;
}

int CTcpClientSocket::SetInfo(const std::string& address, int port, int sock)
{
  // This object owns its descriptor; replacing it must not leak the old one.
  if (m_sock >= 0 && m_sock != sock)
    Close();

  // Ownership passes before the first step that can fail, so after SOCKET_FAILED the descriptor is
  // still closed by this object's Close or destructor. Passing the descriptor already held only
  // renews its address and options.
  m_address = address;
  m_port    = port;
  m_sock    = sock;
  if (SetNonBlock(true) != SOCKET_OK)
    return SOCKET_FAILED;
  return SetSockOptions();
}

int CTcpClientSocket::Read(CTcpData& data)
{
  if (m_sock < 0)
  {
    m_error = "socket closed";
    return SOCKET_FAILED;
  }

  // Waits for the first bytes only; the loop then drains what is there. It relies on the
  // descriptor being non-blocking: otherwise recv would hang after the last byte instead of ending
  // with EAGAIN.
  int result = WaitForSocket(false, "Read");
  if (result != SOCKET_OK)
    return result;

  data.Clear();
  char buffer[1000];
  for (;;)
  {
    ssize_t count = recv(m_sock, buffer, sizeof(buffer), 0);
    if (count > 0)
    {
      data.CopyData(buffer, static_cast<int>(count), true);
    }
    else if (count == 0)
    {
      // Size counts the trailing 0, so above 1 means bytes came before the peer closed. They are
      // delivered as a success, and the next Read meets the end again with no data and reports the
      // closure.
      if (data.Size() > 1)
        return SOCKET_OK;
      m_error = PeerText() + " Connection closed";
      return SOCKET_FAILED;
    }
    else if (errno == EAGAIN || errno == EWOULDBLOCK)
    {
      return SOCKET_OK;
    }
    else if (errno != EINTR)
    {
      SetSystemError("recv() ", true);
      return SOCKET_FAILED;
    }
  }
}

int CTcpClientSocket::Write(CTcpData& data)
{
  if (m_sock < 0)
  {
    m_error = "socket closed";
    return SOCKET_FAILED;
  }

  // A buffer never set has Size 0 and gives -1, a cleared one gives 0; both send nothing and
  // succeed.
  int size = data.Size() - 1;
  if (size <= 0)
    return SOCKET_OK;

  const char* bytes = data.Bytes();
  int         sent  = 0;
  while (sent < size)
  {
    // Each pass gets the full time-out anew, so it limits a stall, not the whole transfer. After a
    // failure part of the payload may already have gone out.
    int result = WaitForSocket(true, "Write");
    if (result != SOCKET_OK)
      return result;

    // No SIGPIPE: a peer that has gone is a failure to report, not a reason
    // to end the process, whatever the program does with the signal.
    ssize_t count = send(m_sock, bytes + sent, static_cast<size_t>(size - sent), MSG_NOSIGNAL);
    if (count >= 0)
    {
      sent += static_cast<int>(count);
    }
    else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
    {
      SetSystemError("send() ", true);
      return SOCKET_FAILED;
    }
  }
  return SOCKET_OK;
}

int CTcpServerSocket::Open(const std::string& address, int port, int usectimeout)
{
  Close();
  bool anyinterface = address.empty();
  // The asterisk is for messages; anyinterface keeps it from reaching the resolver, and the
  // INADDR_ANY set below is what gets bound.
  m_address         = anyinterface ? "*" : address;
  m_port            = port;
  m_usectimeout     = usectimeout;

  // Close on exec: a pipe device's command must not keep the port bound.
  m_sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (m_sock == -1)
  {
    SetSystemError("socket() ", true);
    return SOCKET_FAILED;
  }

  int one = 1;
  // Lets a restarted server bind while connections of the previous run linger in TIME_WAIT. The
  // result is ignored: without the option, bind itself reports a conflict.
  setsockopt(m_sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));

  in_addr local;
  local.s_addr = htonl(INADDR_ANY);
  std::string reason;
  if (!anyinterface && !LookupIPv4(m_address, local, reason))
  {
    m_error = "gethostbyname() " + PeerText() + " " + reason;
    return SOCKET_FAILED;
  }

  sockaddr_in bound = MakeAddress(local, m_port);
  if (bind(m_sock, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) == -1)
  {
    SetSystemError("bind() ", true);
    return SOCKET_FAILED;
  }
  if (listen(m_sock, 128) == -1)
  {
    SetSystemError("listen() ", true);
    return SOCKET_FAILED;
  }
  // A client can vanish between poll's report and accept4; on a non-blocking listener accept4 then
  // returns an error instead of blocking until another client comes.
  return SetNonBlock(true) == SOCKET_OK ? SOCKET_OK : SOCKET_FAILED;
}

int CTcpServerSocket::Accept(CTcpClientSocket& socket)
{
  if (m_sock < 0)
  {
    m_error = "socket closed";
    return SOCKET_FAILED;
  }

  int result = WaitForSocket(false, "Accept");
  if (result != SOCKET_OK)
    return result;

  sockaddr_in peer   = {};
  socklen_t   length = sizeof(peer);
  // On Linux the accepted socket does not inherit O_NONBLOCK from the listener, so SetInfo has to
  // set it.
  int         sock   = accept4(m_sock, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  if (sock == -1)
  {
    SetSystemError("accept() ");
    return SOCKET_FAILED;
  }

  char dotted[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof(dotted));
  if (socket.SetInfo(dotted, ntohs(peer.sin_port), sock) == SOCKET_OK)
    return SOCKET_OK;

  m_error = socket.LastError();
  return SOCKET_FAILED;
}
