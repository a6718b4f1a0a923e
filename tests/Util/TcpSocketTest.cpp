/*
 * Exercises the TCP socket classes and their byte buffer over real loopback connections, checking
 * return codes, exact error texts and the descriptors underneath. The small helpers ask the kernel
 * directly for ports, options and flags, so most expectations do not lean on what the socket
 * classes say about themselves. One fixture connects a client to a listener that plays the peer,
 * the other opens a server on a port the system picks. Sockets take their time-outs in
 * microseconds, while the wait helpers here take milliseconds. Tests that provoke SIGPIPE or
 * exhaust descriptors run in a child process, because both affect the whole process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Util/TcpSocket.h"
#include "Util/TimeUtils.h"
#include "support/Child.h"
#include "support/Loopback.h"

namespace
{
// Payload of a buffer as text; a never-set buffer gives "".
std::string Payload(CTcpData& data)
{
  // Size() counts the closing zero, so "abc" has size 4 and gives 3 characters. Without the check,
  // size 0 would turn into -1 and then into a huge size_t.
  return data.Size() > 0 ? std::string(data.Bytes(), static_cast<size_t>(data.Size() - 1)) : std::string();
}

// Whole buffer with its closing zero. A cleared buffer gives {0} and a never-set one gives an
// empty vector, a difference that Payload hides.
std::vector<char> Contents(CTcpData& data)
{
  return data.Size() > 0 ? std::vector<char>(data.Bytes(), data.Bytes() + data.Size()) : std::vector<char>();
}

// The false asks SetData to replace the content; true would append.
CTcpData DataOf(const std::string& text)
{
  CTcpData data;
  data.SetData(text, false);
  return data;
}

// Port the kernel bound, in host byte order, or -1 on failure. Needed after opening on port 0,
// where the socket's own Port() goes on returning 0.
int LocalPort(int fd)
{
  sockaddr_in addr = {};
  socklen_t   len  = sizeof(addr);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return -1;
  return ntohs(addr.sin_port);
}

// Converted to host byte order, because INADDR_LOOPBACK and INADDR_ANY are host order constants
// and are compared with the result.
in_addr_t LocalAddress(int fd)
{
  sockaddr_in addr = {};
  socklen_t   len  = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohl(addr.sin_addr.s_addr);
}

// Returns -1 when the option cannot be read, which none of the values expected in these tests
// equals.
int IntOption(int fd, int level, int name)
{
  int       value = -1;
  socklen_t len   = sizeof(value);
  if (getsockopt(fd, level, name, &value, &len) != 0)
    return -1;
  return value;
}

bool IsNonBlocking(int fd)
{
  int flags = fcntl(fd, F_GETFL);
  // The -1 of a failed call has every bit set, so it would pass the mask test if it were not ruled
  // out first.
  return flags != -1 && (flags & O_NONBLOCK) != 0;
}

// Close-on-exec belongs to the descriptor and not to the open file, hence F_GETFD here and F_GETFL
// for the non-blocking flag.
bool IsCloseOnExec(int fd)
{
  int flags = fcntl(fd, F_GETFD);
  return flags != -1 && (flags & FD_CLOEXEC) != 0;
}

// F_GETFD changes nothing and fails on a closed number. A number that has since been given to
// another file counts as open.
bool IsOpenDescriptor(int fd)
{
  return fcntl(fd, F_GETFD) != -1;
}

// Waits until the system holds at least bytes unread bytes on fd.
bool WaitQueued(int fd, int bytes, int timeoutms)
{
  // Milliseconds become microseconds, 5000 giving 5000000. The cast comes first so that the
  // product is computed in 64 bits.
  int64_t end = GetTimeMicros() + static_cast<int64_t>(timeoutms) * 1000;
  for (;;)
  {
    int queued = 0;
    // FIONREAD counts the bytes without taking them, so a later Read still finds them all. The
    // count is tested before the deadline, so a time-out of 0 still gets one look.
    if (ioctl(fd, FIONREAD, &queued) == 0 && queued >= bytes)
      return true;
    if (GetTimeMicros() >= end)
      return false;
    USleep(2000);
  }
}

// Waits for any of events on fd; the events that came, 0 after the time-out.
short WaitEvents(int fd, short events, int timeoutms)
{
  // poll reports POLLERR and POLLHUP even when they were not asked for, so the result can hold
  // more than the requested events.
  pollfd watched = {fd, events, 0};
  if (poll(&watched, 1, timeoutms) != 1)
    return 0;
  return watched.revents;
}

// The lowest descriptor number that is free now.
int NextFreeDescriptor()
{
  // open hands out the lowest free number, so opening and closing at once reveals it. The answer
  // holds only until something else in the process opens or closes a descriptor.
  int fd = open("/dev/null", O_RDONLY);
  if (fd >= 0)
    close(fd);
  return fd;
}

// Repeats the alphabet, so size 28 ends in "zab". As 26 does not divide 1000, losing or doubling a
// block of 1000 bytes shifts the letters and shows up in a comparison.
std::string Pattern(size_t size)
{
  std::string text(size, '\0');
  for (size_t i = 0; i < size; i++)
    text[i] = static_cast<char>('a' + i % 26);
  return text;
}

// The address and port as the sockets print them in their error texts.
std::string PeerText(int port)
{
  return "127.0.0.1:" + std::to_string(port);
}

// The text of a pending socket error. qemu-mipsel hands the value of
// SO_ERROR through in the host's numbering, which the target's strerror
// cannot name, so there only the part before the system text is checked.
bool IsSoError(const std::string& error, const std::string& peer, int code)
{
  std::string prefix = "SO_ERROR " + peer + " ";
  // Under emulation some text must still follow the prefix; which text it is does not matter.
  if (kEmulated)
    return error.compare(0, prefix.size(), prefix) == 0 && error.size() > prefix.size();
  return error == prefix + strerror(code);
}

// A name whose label is longer than 63 bytes cannot be put into a query, so
// the resolver refuses it without asking any name server.
const std::string kUnresolvable = std::string(64, 'a') + ".invalid";

// A client connected to a listener that plays the peer.
class TcpConnected : public ::testing::Test
{
  protected:
    // Open can finish before Accept is called, because the kernel completes the handshake for a
    // listening socket by itself. A failed ASSERT leaves only this helper, not the calling test.
    // Calling it again reopens the same client and replaces the peer.
    void Connect(int usectimeout)
    {
      ASSERT_EQ(m_client.Open("127.0.0.1", m_listener.Port(), usectimeout), SOCKET_OK) << m_client.LastError();
      int fd = m_listener.Accept(5000);
      ASSERT_GE(fd, 0);
      m_peer.reset(new LoopbackPeer(fd));
    }

    LoopbackListener              m_listener;
    CTcpClientSocket              m_client;
    // Null until Connect has succeeded. Declared last, so it is destroyed before the client and
    // the listener.
    std::unique_ptr<LoopbackPeer> m_peer;
};

// A listening socket on 127.0.0.1 with a port chosen by the system.
class TcpListening : public ::testing::Test
{
  protected:
    // Port 0 lets the system choose, so the real number has to be read back from the descriptor.
    void Listen(int usectimeout)
    {
      ASSERT_EQ(m_server.Open("127.0.0.1", 0, usectimeout), SOCKET_OK) << m_server.LastError();
      m_port = LocalPort(m_server.Handle());
      ASSERT_GT(m_port, 0);
    }

    CTcpServerSocket m_server;
    int              m_port = -1;
};
} // namespace

// A never-set buffer has size 0 and a null pointer, unlike a cleared one, which has size 1.
TEST(TcpData, NewBufferHoldsNothingNotEvenTheZero)
{
  CTcpData data;
  EXPECT_EQ(data.Size(), 0);
  EXPECT_EQ(data.Bytes(), nullptr);
}

// Each row changes a fresh buffer and lists every byte expected afterwards, the closing zero
// included.
TEST(TcpData, EveryChangeLeavesPayloadAndOneZero)
{
  // A byte with the high bit set and a zero in the middle: neither may end or alter the payload.
  const unsigned char raw[] = {0xFF, 0x00, 0x7F};
  struct Case
  {
      const char*                    name;
      std::function<void(CTcpData&)> change;
      std::vector<char>              expected;
  };
  const std::vector<Case> cases = {
    {"set abc", [](CTcpData& d) { d.SetData("abc", false); }, {'a', 'b', 'c', 0}},
    {"set abc, append de",
     [](CTcpData& d)
     {
       d.SetData("abc", false);
       // The appended text has to overwrite the earlier closing zero: 4 bytes plus "de" make 6,
       // not 7.
       d.SetData("de", true);
     },
     {'a', 'b', 'c', 'd', 'e', 0}},
    {"set replaces a longer payload",
     [](CTcpData& d)
     {
       d.SetData("abcdef", false);
       // The size must shrink from 7 to 3, with nothing of the longer text left behind.
       d.SetData("xy", false);
     },
     {'x', 'y', 0}},
    {"append to a never-set buffer acts as set", [](CTcpData& d) { d.SetData("de", true); }, {'d', 'e', 0}},
    {"clear",
     [](CTcpData& d)
     {
       d.SetData("abc", false);
       d.Clear();
     },
     {0}},
    {"append after clear",
     [](CTcpData& d)
     {
       // Clear on a never-set buffer already creates the lone zero, which the append then
       // replaces.
       d.Clear();
       d.SetData("q", true);
     },
     {'q', 0}},
    {"set empty", [](CTcpData& d) { d.SetData("", false); }, {0}},
    {"append empty keeps payload",
     [](CTcpData& d)
     {
       d.SetData("ab", false);
       d.SetData("", true);
     },
     {'a', 'b', 0}},
    {"0 bytes inside are payload", [](CTcpData& d) { d.SetData(std::string("a\0b", 3), false); }, {'a', 0, 'b', 0}},
    {"raw bytes", [&](CTcpData& d) { d.SetData(raw, 3, false); }, {'\xFF', 0, '\x7F', 0}},
    {"raw bytes appended",
     [&](CTcpData& d)
     {
       d.SetData("z", false);
       // Size 1 takes only the 0xFF from raw.
       d.SetData(raw, 1, true);
     },
     {'z', '\xFF', 0}},
    {"CopyData of part of a text", [](CTcpData& d) { d.CopyData("hello", 2, false); }, {'h', 'e', 0}},
    {"negative size counts as none",
     [](CTcpData& d)
     {
       d.SetData("ab", false);
       // Replacing with a negative size still drops the old payload, so "ab" is gone.
       d.CopyData("xyz", -5, false);
     },
     {0}},
    {"negative size appended",
     [](CTcpData& d)
     {
       d.SetData("ab", false);
       // Appending a negative size leaves the payload as it was, just like appending an empty
       // text.
       d.CopyData("xyz", -1, true);
     },
     {'a', 'b', 0}},
    {"null bytes count as none", [](CTcpData& d) { d.CopyData(nullptr, 4, false); }, {0}},
    {"own bytes appended",
     [](CTcpData& d)
     {
       d.SetData("abc", false);
       // The source lies inside the buffer that grows from 4 to 7 bytes, so its bytes must be
       // taken before the storage moves or the old closing zero is overwritten.
       d.CopyData(d.Bytes(), 3, true);
     },
     {'a', 'b', 'c', 'a', 'b', 'c', 0}},
    {"own bytes set",
     [](CTcpData& d)
     {
       d.SetData("abcd", false);
       // Source and target overlap: "bc" at offset 1 has to move to the front before the rest is
       // cut off.
       d.CopyData(d.Bytes() + 1, 2, false);
     },
     {'b', 'c', 0}},
  };
  for (const Case& c : cases)
  {
    CTcpData data;
    c.change(data);
    EXPECT_EQ(Contents(data), c.expected) << c.name;
    EXPECT_EQ(data.Size(), static_cast<int>(c.expected.size())) << c.name;
  }
}

TEST(TcpSocket, NewSocketIsClosedAndRefusesEveryTransfer)
{
  // The base class's own Open fails whatever address it is given and leaves no descriptor behind.
  CTcpSocket base;
  EXPECT_EQ(base.Open("127.0.0.1", 1, 1000), SOCKET_FAILED);
  EXPECT_EQ(base.Handle(), -1);

  CTcpClientSocket client;
  CTcpServerSocket server;
  EXPECT_EQ(client.Handle(), -1);
  EXPECT_EQ(client.Port(), -1);
  EXPECT_EQ(client.Address(), "");
  EXPECT_EQ(client.LastError(), "");
  // With no descriptor open, Close gives -1; closing an open one gives 0.
  EXPECT_EQ(client.Close(), -1);

  CTcpData data = DataOf("x");
  struct Case
  {
      const char*          name;
      std::function<int()> call;
      // The socket whose error text is checked. Accept reports on the server, not on the client
      // passed to it.
      CTcpSocket&          socket;
  };
  const std::vector<Case> cases = {
    {"Read", [&] { return client.Read(data); }, client},
    {"Write", [&] { return client.Write(data); }, client},
    {"Accept", [&] { return server.Accept(client); }, server},
  };
  for (const Case& c : cases)
  {
    EXPECT_EQ(c.call(), SOCKET_FAILED) << c.name;
    EXPECT_EQ(c.socket.LastError(), "socket closed") << c.name;
  }
}

// Checks the descriptor's options after Open, then one line in each direction.
TEST_F(TcpConnected, OpenConnectsWithOptionsSetAndCarriesBytesBothWays)
{
  Connect(2000000);
  int fd = m_client.Handle();
  EXPECT_EQ(m_client.Address(), "127.0.0.1");
  EXPECT_EQ(m_client.Port(), m_listener.Port());
  EXPECT_TRUE(IsNonBlocking(fd));
  EXPECT_TRUE(IsCloseOnExec(fd));
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  // Together these three values give up on a silent peer after about 60 seconds: 20 idle, then 2
  // unanswered probes 20 seconds apart.
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 2);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 20);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 20);

  CTcpData out = DataOf("hello\n");
  ASSERT_EQ(m_client.Write(out), SOCKET_OK) << m_client.LastError();
  EXPECT_EQ(m_peer->ReadLine(5000), "hello\n");

  ASSERT_TRUE(m_peer->Send("lights 2\n"));
  // "lights 2\n" is 9 bytes. TCP may deliver them in pieces, so the test waits for all of them
  // before it expects a single Read to return the whole line.
  ASSERT_TRUE(WaitQueued(fd, 9, 5000));
  CTcpData in;
  ASSERT_EQ(m_client.Read(in), SOCKET_OK) << m_client.LastError();
  EXPECT_EQ(Payload(in), "lights 2\n");
  EXPECT_EQ(in.Bytes()[in.Size() - 1], 0);
}

TEST(TcpClientSocket, OpenResolvesNamesAndEveryDottedForm)
{
  LoopbackListener listener;
  for (const char* address : {"127.0.0.1", "localhost", "127.1", "0x7f.0.0.1"})
  {
    CTcpClientSocket client;
    EXPECT_EQ(client.Open(address, listener.Port(), 2000000), SOCKET_OK) << address << ": " << client.LastError();
    // Accepting in every round proves that the connection reached this listener.
    LoopbackPeer peer(listener.Accept(5000));
    EXPECT_GE(peer.Fd(), 0) << address;
    EXPECT_EQ(client.Address(), address);
  }
}

TEST_F(TcpConnected, ReadTakesEverythingWaitingInOneCall)
{
  Connect(2000000);
  // The sizes lie just below, on and just above 1000 and go on past it, where reading in blocks
  // could drop or double bytes at a seam.
  for (size_t size : {1u, 999u, 1000u, 1001u, 2000u, 2500u, 65536u})
  {
    std::string sent = Pattern(size);
    ASSERT_TRUE(m_peer->Send(sent));
    // Read takes what is there and does not wait for more, so everything must be queued before the
    // call.
    ASSERT_TRUE(WaitQueued(m_client.Handle(), static_cast<int>(size), 5000)) << size;
    CTcpData in;
    ASSERT_EQ(m_client.Read(in), SOCKET_OK) << size << ": " << m_client.LastError();
    EXPECT_EQ(in.Size(), static_cast<int>(size) + 1) << size;
    // Compared inside EXPECT_TRUE so that a mismatch does not print up to 64 KB of text.
    EXPECT_TRUE(Payload(in) == sent) << size;
  }
}

// Bytes that arrived before the close must be handed over first; the close is reported only once
// they are used up.
TEST_F(TcpConnected, BytesThenCloseGiveTheBytesThenConnectionClosed)
{
  Connect(2000000);
  ASSERT_TRUE(m_peer->Send("set light 001 rgb 1 0 0\n"));
  m_peer->Close();

  CTcpData in;
  ASSERT_EQ(m_client.Read(in), SOCKET_OK) << m_client.LastError();
  // The close may arrive with the bytes or in a read of its own.
  std::string got    = Payload(in);
  int         result = m_client.Read(in);
  // An OK here means the close was not reported yet, so a third Read has to report it.
  if (result == SOCKET_OK)
  {
    got += Payload(in);
    result = m_client.Read(in);
  }
  EXPECT_EQ(got, "set light 001 rgb 1 0 0\n");
  EXPECT_EQ(result, SOCKET_FAILED);
  EXPECT_EQ(m_client.LastError(), PeerText(m_listener.Port()) + " Connection closed");
}

// An end of stream without data is a failure with its own text, not a successful empty read.
TEST_F(TcpConnected, PeerClosedBeforeAnyByteIsConnectionClosed)
{
  Connect(2000000);
  m_peer->Close();
  CTcpData in;
  EXPECT_EQ(m_client.Read(in), SOCKET_FAILED);
  EXPECT_EQ(m_client.LastError(), PeerText(m_listener.Port()) + " Connection closed");
}

// The reset must show up as the socket's pending error, with the "SO_ERROR" prefix, and not as a
// recv() failure.
TEST_F(TcpConnected, ResetPeerIsThePendingSocketError)
{
  Connect(2000000);
  m_peer->Reset();
  CTcpData in;
  EXPECT_EQ(m_client.Read(in), SOCKET_FAILED);
  EXPECT_TRUE(IsSoError(m_client.LastError(), PeerText(m_listener.Port()), ECONNRESET)) << m_client.LastError();
}

TEST_F(TcpConnected, ReadWaitEndsAtTheTimeOutAndTheSocketStaysUsable)
{
  struct Case
  {
      int     usectimeout;
      int64_t minimum;
  };
  // Above a second the time-out splits into seconds and microseconds.
  for (const Case& c : {Case{200000, 200000}, Case{1, 1}, Case{1500000, 1500000}})
  {
    SCOPED_TRACE(c.usectimeout);
    Connect(c.usectimeout);
    CTcpData in;
    int64_t  start = GetTimeMicros();
    EXPECT_EQ(m_client.Read(in), SOCKET_TIMED_OUT);
    int64_t waited = GetTimeMicros() - start;
    EXPECT_GE(waited, c.minimum);
    // The wide upper bound leaves room for a slow machine while still catching a wait that does
    // not end.
    EXPECT_LE(waited, 5000000);
    EXPECT_EQ(m_client.LastError(), PeerText(m_listener.Port()) + " Read timed out");

    // The time-out must not have closed the connection or lost its place in the stream.
    ASSERT_TRUE(m_peer->Send("ok"));
    ASSERT_TRUE(WaitQueued(m_client.Handle(), 2, 5000));
    EXPECT_EQ(m_client.Read(in), SOCKET_OK) << m_client.LastError();
    EXPECT_EQ(Payload(in), "ok");
  }
}

TEST_F(TcpConnected, ZeroOrNegativeTimeOutWaitsWithoutLimit)
{
  // INT_MIN is included because negating it overflows an int.
  for (int usectimeout : {0, -1, INT_MIN})
  {
    SCOPED_TRACE(usectimeout);
    Connect(usectimeout);
    // Taken before the thread starts, so its 300 ms sleep lies wholly inside the measured span.
    int64_t     start = GetTimeMicros();
    std::thread late(
      [this]
      {
        USleep(300000);
        m_peer->Send("late");
      });
    CTcpData in;
    int      result = m_client.Read(in);
    // Joined before the next round, because Connect replaces the m_peer that the thread uses.
    late.join();
    EXPECT_EQ(result, SOCKET_OK) << m_client.LastError();
    EXPECT_GE(GetTimeMicros() - start, 300000);
    EXPECT_EQ(Payload(in), "late");
  }
}

// Size 0 and size 1 both mean no payload. The peer sees exactly "end", so no buffer's closing zero
// goes over the wire either.
TEST_F(TcpConnected, WriteOfNothingSendsNothing)
{
  Connect(2000000);
  CTcpData never;
  CTcpData cleared;
  cleared.Clear();
  EXPECT_EQ(m_client.Write(never), SOCKET_OK);
  EXPECT_EQ(m_client.Write(cleared), SOCKET_OK);
  CTcpData last = DataOf("end");
  EXPECT_EQ(m_client.Write(last), SOCKET_OK);
  EXPECT_EQ(m_peer->ReadAll(200), "end");
}

TEST(TcpClientSocket, RefusedConnectNamesThePeer)
{
  int              port = UnusedLoopbackPort();
  CTcpClientSocket client;
  EXPECT_EQ(client.Open("127.0.0.1", port, 2000000), SOCKET_FAILED);
  // Loopback may refuse within connect itself or during the wait after it.
  std::string error = client.LastError();
  // Both routes are accepted: an error left pending on the socket, or one returned by connect
  // directly.
  EXPECT_TRUE(IsSoError(error, PeerText(port), ECONNREFUSED) ||
              error == "connect() " + PeerText(port) + " Connection refused")
    << error;
  EXPECT_GE(client.Handle(), 0) << "the descriptor stays open until the next Open or Close";
  // A failed Open still records the address it tried.
  EXPECT_EQ(client.Port(), port);
  EXPECT_EQ(client.Close(), 0);
  EXPECT_EQ(client.Handle(), -1);
  EXPECT_EQ(client.LastError(), error);
}

// An empty host name is an error for a client, whereas a server takes it as every local address.
// The lookup fails before any connection to port 4711 is tried.
TEST(TcpClientSocket, UnknownHostIsALookupFailure)
{
  for (const std::string& name : {kUnresolvable, std::string()})
  {
    CTcpClientSocket client;
    EXPECT_EQ(client.Open(name, 4711, 1000000), SOCKET_FAILED) << name;
    EXPECT_EQ(client.LastError(), "gethostbyname() " + name + ":4711 " + gai_strerror(EAI_NONAME));
  }
}

TEST(TcpClientSocket, ConnectTimesOutWhileTheListenersBacklogIsFull)
{
  // Backlog 0 holds one finished connection; the system drops the SYN of
  // every further one while nobody accepts, so those connects hang.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr     = {};
  addr.sin_family      = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  int port      = LocalPort(listener);
  addr.sin_port = htons(static_cast<uint16_t>(port));

  // The fillers stay open until the client has been tested, so that they keep the backlog
  // occupied.
  std::vector<int> fillers;
  bool             full = false;
  for (int i = 0; i < 8 && !full; i++)
  {
    // Non-blocking, so that connect returns at once and the hanging filler can be recognised by
    // polling.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    fillers.push_back(fd);
    connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // A finished connect makes the socket writable. One that is still not writable after 200 ms is
    // hanging, so the backlog is full and the loop ends.
    full = WaitEvents(fd, POLLOUT, 200) == 0;
  }

  if (full)
  {
    CTcpClientSocket client;
    int64_t          start = GetTimeMicros();
    EXPECT_EQ(client.Open("127.0.0.1", port, 300000), SOCKET_TIMED_OUT);
    int64_t waited = GetTimeMicros() - start;
    EXPECT_GE(waited, 300000);
    EXPECT_LE(waited, 5000000);
    EXPECT_EQ(client.LastError(), PeerText(port) + " Connect timed out");
  }
  for (int fd : fillers)
    close(fd);
  close(listener);
  // GTEST_SKIP leaves the test at once, so it comes only after the descriptors are closed.
  if (!full)
    GTEST_SKIP() << "this system completes connects to a listener whose backlog is full";
}

// Runs in a child, since a SIGPIPE would end the process; the parent would then see a signal
// instead of an exit code.
TEST(TcpClientSocket, SendToAResetPeerFailsAndNeverRaisesSigpipe)
{
  LoopbackListener listener;
  ChildResult      child = RunInChild(
    [&]
    {
      // Puts the default action back, so that a setting inherited from the parent cannot hide the
      // signal.
      signal(SIGPIPE, SIG_DFL);
      CTcpClientSocket client;
      if (client.Open("127.0.0.1", listener.Port(), 2000000) != SOCKET_OK)
        return 10;
      LoopbackPeer peer(listener.Accept(5000));
      peer.Reset();
      // Let the reset arrive, so that the first write is sure to meet it.
      if ((WaitEvents(client.Handle(), POLLIN, 5000) & POLLERR) == 0)
        return 11;
      CTcpData data = DataOf("ping\n");
      // The first write collects the pending reset and so clears it. The second gets as far as
      // send, which fails with a broken pipe.
      for (int i = 0; i < 2; i++)
      {
        int result = client.Write(data);
        printf("%d %s\n", result, client.LastError().c_str());
      }
      // Captured output may sit in the stdio buffer, so it is pushed out before the child ends.
      fflush(stdout);
      return 0;
    },
    20000);

  EXPECT_TRUE(child.exited) << "signal " << child.signal;
  EXPECT_EQ(child.exitcode, 0) << child.err;
  // The reset is first the socket's pending error, then every send fails.
  size_t feed = child.out.find('\n');
  // Without a line feed, feed + 1 would wrap to 0 and the check of the second line would look at
  // the whole output.
  ASSERT_NE(feed, std::string::npos) << child.out;
  std::string first = child.out.substr(0, feed);
  // The leading 0 is the printed return code of the failed write, and the error text starts at
  // offset 2.
  EXPECT_EQ(first.substr(0, 2), "0 ");
  EXPECT_TRUE(IsSoError(first.substr(2), PeerText(listener.Port()), ECONNRESET)) << first;
  EXPECT_EQ(child.out.substr(feed + 1), "0 send() " + PeerText(listener.Port()) + " Broken pipe\n");
}

TEST(TcpClientSocket, OpenAgainClosesTheEarlierConnection)
{
  LoopbackListener listener;
  CTcpClientSocket client;
  ASSERT_EQ(client.Open("127.0.0.1", listener.Port(), 2000000), SOCKET_OK);
  LoopbackPeer first(listener.Accept(5000));
  ASSERT_EQ(client.Open("127.0.0.1", listener.Port(), 2000000), SOCKET_OK);
  LoopbackPeer second(listener.Accept(5000));
  EXPECT_TRUE(first.WaitClosed(5000));
  // Here running into the 100 ms limit is the wanted outcome: the new connection is still open.
  EXPECT_FALSE(second.WaitClosed(100));
}

TEST_F(TcpConnected, ErrorTextSurvivesCloseAndLaterSuccess)
{
  // A time-out of 1 ms gives a cheap error text to follow through the later calls.
  Connect(1000);
  CTcpData in;
  ASSERT_EQ(m_client.Read(in), SOCKET_TIMED_OUT);
  const std::string timedout = PeerText(m_listener.Port()) + " Read timed out";
  EXPECT_EQ(m_client.Close(), 0);
  EXPECT_EQ(m_client.LastError(), timedout);
  EXPECT_EQ(m_client.Address(), "127.0.0.1");
  EXPECT_EQ(m_client.Port(), m_listener.Port());
  // Nobody accepts this connection; the kernel completes it and buffers the byte, which is enough
  // for Write to succeed.
  ASSERT_EQ(m_client.Open("127.0.0.1", m_listener.Port(), 1000000), SOCKET_OK);
  CTcpData out = DataOf("x");
  EXPECT_EQ(m_client.Write(out), SOCKET_OK);
  // Success does not clear the text, so LastError says something about a call only when that call
  // did not return SOCKET_OK.
  EXPECT_EQ(m_client.LastError(), timedout);
}

TEST(TcpClientSocket, SetInfoOnDescriptorsThatAreNoTcpConnection)
{
  // Each odd descriptor provokes one failure of SetInfo and of the Read after.
  struct Case
  {
      const char*          name;
      std::function<int()> make; // the descriptor, ready to read
      int                  setinfo;
      std::string          setinfoerror;
      // An empty text means that the row skips the Read check.
      std::string          readerror;
  };
  LoopbackListener        listener;
  // The other ends, kept open during the checks and closed after the loop.
  std::vector<int>        opened;
  const std::vector<Case> cases = {
    {"unix socket",
     [&]
     {
       int pair[2];
       socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
       opened.push_back(pair[1]);
       send(pair[1], "x", 1, 0);
       return pair[0];
     },
     SOCKET_FAILED, "TCP_NODELAY Operation not supported", ""},
    {"pipe",
     [&]
     {
       int pipefd[2];
       EXPECT_EQ(pipe(pipefd), 0);
       opened.push_back(pipefd[1]);
       // The waiting byte makes the pipe readable, so Read gets past its wait and fails at the
       // socket option query.
       EXPECT_EQ(write(pipefd[1], "x", 1), 1);
       return pipefd[0];
     },
     SOCKET_FAILED, "TCP_NODELAY Socket operation on non-socket", "getsockopt() Socket operation on non-socket"},
    {"closed descriptor",
     [&]
     {
       int null = open("/dev/null", O_RDONLY);
       // Moves the number up to 900 or higher before closing it, so that descriptors opened later,
       // which take the lowest free numbers, do not bring it back to life.
       int fd   = fcntl(null, F_DUPFD, 900);
       close(null);
       close(fd);
       return fd;
     },
     SOCKET_FAILED, "F_GETFL Bad file descriptor", "select() Bad file descriptor"},
    {"listening socket with a waiting connection",
     [&]
     {
       int caller = socket(AF_INET, SOCK_STREAM, 0);
       opened.push_back(caller);
       sockaddr_in addr     = {};
       addr.sin_family      = AF_INET;
       addr.sin_port        = htons(static_cast<uint16_t>(listener.Port()));
       addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
       EXPECT_EQ(connect(caller, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
       // A waiting connection makes a listener readable, so the failure comes from recv. The
       // duplicate keeps the shared listener open when the client closes its own copy.
       return dup(listener.Fd());
     },
     SOCKET_OK, "", "recv() peer:7 Transport endpoint is not connected"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    CTcpClientSocket client;
    int              fd = c.make();
    EXPECT_EQ(client.SetInfo("peer", 7, fd), c.setinfo);
    EXPECT_EQ(client.LastError(), c.setinfoerror);
    // The client takes over the descriptor, address and port even when SetInfo fails.
    EXPECT_EQ(client.Handle(), fd);
    EXPECT_EQ(client.Address(), "peer");
    EXPECT_EQ(client.Port(), 7);
    if (!c.readerror.empty())
    {
      CTcpData in;
      EXPECT_EQ(client.Read(in), SOCKET_FAILED);
      EXPECT_EQ(client.LastError(), c.readerror);
    }
    // This holds for the closed descriptor too, so an empty write returns before it touches the
    // socket.
    CTcpData nothing;
    EXPECT_EQ(client.Write(nothing), SOCKET_OK) << "an empty write must not even wait";
  }
  for (int fd : opened)
    close(fd);
}

// A unix socket accepts SO_KEEPALIVE but no TCP option. The call therefore fails at TCP_KEEPCNT,
// and the option set before it stays on.
TEST(TcpSocket, KeepaliveStopsAtTheFirstOptionRefused)
{
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  CTcpClientSocket client;
  // The result is ignored, since SetInfo is expected to fail on a unix socket; the test only needs
  // the descriptor in place.
  client.SetInfo("unix", 0, pair[0]);
  EXPECT_EQ(client.SetKeepalive(), SOCKET_FAILED);
  EXPECT_EQ(client.LastError(), "TCP_KEEPCNT Operation not supported");
  EXPECT_EQ(IntOption(pair[0], SOL_SOCKET, SO_KEEPALIVE), 1);
  close(pair[1]);
}

TEST(TcpClientSocket, SetInfoReplacingADescriptorClosesTheOldOne)
{
  LoopbackListener listener;
  CTcpClientSocket client;
  ASSERT_EQ(client.Open("127.0.0.1", listener.Port(), 2000000), SOCKET_OK);
  LoopbackPeer first(listener.Accept(5000));
  LoopbackPeer other;
  ASSERT_TRUE(other.Connect(listener.Port()));
  // Accepted while the old connection is still open, so the two numbers differ and the check on
  // the old one means something.
  int adopted = listener.Accept(5000);
  ASSERT_GE(adopted, 0);
  // Must be saved now, because Handle() gives the new descriptor after SetInfo.
  int old = client.Handle();
  EXPECT_EQ(client.SetInfo("127.0.0.1", 1, adopted), SOCKET_OK) << client.LastError();
  EXPECT_FALSE(IsOpenDescriptor(old));
  EXPECT_TRUE(first.WaitClosed(5000));
  EXPECT_EQ(client.Handle(), adopted);
}

TEST_F(TcpListening, AcceptFillsTheClientWithThePeer)
{
  Listen(1000000);
  EXPECT_EQ(m_server.Address(), "127.0.0.1");
  // Port() repeats the number that was asked for, not the one the system chose.
  EXPECT_EQ(m_server.Port(), 0);
  EXPECT_TRUE(IsNonBlocking(m_server.Handle()));
  EXPECT_TRUE(IsCloseOnExec(m_server.Handle()));
  EXPECT_EQ(IntOption(m_server.Handle(), SOL_SOCKET, SO_REUSEADDR), 1);
  // SO_ACCEPTCONN is 1 only on a socket that is listening.
  EXPECT_EQ(IntOption(m_server.Handle(), SOL_SOCKET, SO_ACCEPTCONN), 1);

  LoopbackPeer peer;
  ASSERT_TRUE(peer.Connect(m_port));
  CTcpClientSocket client;
  ASSERT_EQ(m_server.Accept(client), SOCKET_OK) << m_server.LastError();
  int fd = client.Handle();
  EXPECT_EQ(client.Address(), "127.0.0.1");
  // The accepted client's port is the caller's own local port, not the port of the server.
  EXPECT_EQ(client.Port(), LocalPort(peer.Fd()));
  EXPECT_TRUE(IsNonBlocking(fd));
  EXPECT_TRUE(IsCloseOnExec(fd));
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 2);

  ASSERT_TRUE(peer.Send("hello\n"));
  ASSERT_TRUE(WaitQueued(fd, 6, 5000));
  CTcpData in;
  ASSERT_EQ(client.Read(in), SOCKET_OK) << client.LastError();
  EXPECT_EQ(Payload(in), "hello\n");
  CTcpData reply = DataOf("hello\n");
  ASSERT_EQ(client.Write(reply), SOCKET_OK) << client.LastError();
  EXPECT_EQ(peer.ReadLine(5000), "hello\n");

  EXPECT_EQ(client.Close(), 0);
  EXPECT_TRUE(peer.WaitClosed(5000));
}

// An empty address binds to every interface and is shown as "*". The error text ends in ":0"
// because it prints the requested port.
TEST(TcpServerSocket, AcceptWaitEndsAtTheTimeOutNamingTheAddress)
{
  struct Case
  {
      std::string address;
      std::string shown;
      in_addr_t   bound;
  };
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1", INADDR_LOOPBACK}, Case{"", "*", INADDR_ANY}})
  {
    SCOPED_TRACE(c.shown);
    CTcpServerSocket server;
    ASSERT_EQ(server.Open(c.address, 0, 200000), SOCKET_OK) << server.LastError();
    EXPECT_EQ(server.Address(), c.shown);
    EXPECT_EQ(LocalAddress(server.Handle()), c.bound);

    CTcpClientSocket client;
    int64_t          start = GetTimeMicros();
    EXPECT_EQ(server.Accept(client), SOCKET_TIMED_OUT);
    int64_t waited = GetTimeMicros() - start;
    EXPECT_GE(waited, 200000);
    EXPECT_LE(waited, 5000000);
    EXPECT_EQ(server.LastError(), c.shown + ":0 Accept timed out");
    // A time-out leaves the client passed in without a descriptor.
    EXPECT_EQ(client.Handle(), -1);

    // The server must still accept after a time-out, and the wildcard binding can be reached over
    // loopback as well.
    LoopbackPeer peer;
    ASSERT_TRUE(peer.Connect(LocalPort(server.Handle())));
    EXPECT_EQ(server.Accept(client), SOCKET_OK) << server.LastError();
  }
}

// SO_REUSEADDR does not help while another socket is listening on the port, and the wildcard
// address collides just like the exact one.
TEST(TcpServerSocket, BindToAPortInUseFails)
{
  LoopbackListener taken;
  for (const std::string& address : {std::string("127.0.0.1"), std::string()})
  {
    CTcpServerSocket server;
    EXPECT_EQ(server.Open(address, taken.Port(), 1000000), SOCKET_FAILED);
    std::string shown = address.empty() ? "*" : address;
    EXPECT_EQ(server.LastError(), "bind() " + shown + ":" + std::to_string(taken.Port()) + " Address already in use");
    EXPECT_GE(server.Handle(), 0) << "the descriptor stays open until closed";
  }
}

TEST(TcpServerSocket, UnknownHostIsALookupFailure)
{
  CTcpServerSocket server;
  EXPECT_EQ(server.Open(kUnresolvable, 4711, 1000000), SOCKET_FAILED);
  EXPECT_EQ(server.LastError(), "gethostbyname() " + kUnresolvable + ":4711 " + gai_strerror(EAI_NONAME));
}

// Only the low 16 bits reach the kernel: 40000 + 65536 = 105536 is bound as 40000. Port() keeps
// the number as passed.
TEST(TcpServerSocket, PortIsTakenModulo65536)
{
  int              port = UnusedLoopbackPort();
  CTcpServerSocket server;
  ASSERT_EQ(server.Open("127.0.0.1", port + 65536, 1000000), SOCKET_OK) << server.LastError();
  EXPECT_EQ(server.Port(), port + 65536);
  EXPECT_EQ(LocalPort(server.Handle()), port);
}

TEST(TcpSocket, RunningOutOfDescriptorsFailsEachCreation)
{
  LoopbackListener listener;
  ChildResult      child = RunInChild(
    [&]
    {
      CTcpServerSocket server;
      if (server.Open("127.0.0.1", 0, 2000000) != SOCKET_OK)
        return 10;
      // This connection has to wait at the server before the limit drops, so that Accept gets past
      // its wait and fails in accept itself.
      LoopbackPeer caller;
      if (!caller.Connect(LocalPort(server.Handle())))
        return 11;

      CTcpClientSocket client;
      CTcpServerSocket other;
      CTcpClientSocket accepted;
      // A sanitizer build checks each object's type on its first call and
      // needs a descriptor for that; let it do so while there are some.
      CTcpData         none;
      client.Read(none);
      other.Accept(accepted);

      int    next = NextFreeDescriptor();
      rlimit saved;
      getrlimit(RLIMIT_NOFILE, &saved);
      rlimit limit   = saved;
      // The limit is one above the highest number allowed. Every number below next is in use, so
      // no new descriptor fits, while the open ones go on working.
      limit.rlim_cur = static_cast<rlim_t>(next);
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 12;

      int result = client.Open("127.0.0.1", listener.Port(), 1000000);
      printf("%d %s\n", result, client.LastError().c_str());
      result = other.Open("", 4711, 1000000);
      printf("%d %s\n", result, other.LastError().c_str());
      result = server.Accept(accepted);
      printf("%d %s\n", result, server.LastError().c_str());
      fflush(stdout);
      // Lifted again so that the rest of the child's run can open descriptors.
      setrlimit(RLIMIT_NOFILE, &saved);
      return 0;
    },
    20000);

  EXPECT_TRUE(child.exited) << "signal " << child.signal;
  EXPECT_EQ(child.exitcode, 0) << child.err;
  // Only the server's Open puts the address into its socket() error; the other two texts go
  // without it.
  EXPECT_EQ(child.out, "0 socket() Too many open files\n"
                       "0 socket() *:4711 Too many open files\n"
                       "0 accept() Too many open files\n");
}

// An fd_set has room for the numbers 0 to 1023, so a wait built on a plain one cannot handle the
// sockets made here.
TEST(TcpSocket, DescriptorsAbove1023AreWaitedOn)
{
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t needed = 1100;
  if (limit.rlim_cur < needed)
  {
    rlimit raised   = limit;
    // Only the soft limit goes up, and never past the hard one: a hard limit of 4096 gives 1100,
    // while 1024 is too low and the test is skipped.
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min<rlim_t>(limit.rlim_max, needed);
    if (raised.rlim_cur < needed || setrlimit(RLIMIT_NOFILE, &raised) != 0)
      GTEST_SKIP() << "the descriptor limit cannot be raised to " << needed;
  }

  // Taking every free number below 1024 leaves the sockets only higher ones.
  std::vector<int> fillers;
  for (;;)
  {
    int fd = open("/dev/null", O_RDONLY);
    if (fd < 0)
      break;
    // The first number of 1024 or more shows that no lower one is free. It is closed again to
    // leave it for the sockets.
    if (fd >= 1024)
    {
      close(fd);
      break;
    }
    fillers.push_back(fd);
  }

  {
    // The inner block ends the sockets' lifetime before the fillers are closed and the limit goes
    // back.
    CTcpServerSocket server;
    ASSERT_EQ(server.Open("127.0.0.1", 0, 2000000), SOCKET_OK) << server.LastError();
    int              port = LocalPort(server.Handle());
    CTcpClientSocket client;
    ASSERT_EQ(client.Open("127.0.0.1", port, 2000000), SOCKET_OK) << client.LastError();
    CTcpClientSocket accepted;
    ASSERT_EQ(server.Accept(accepted), SOCKET_OK) << server.LastError();
    EXPECT_GE(server.Handle(), 1024);
    EXPECT_GE(client.Handle(), 1024);
    EXPECT_GE(accepted.Handle(), 1024);

    CTcpData out = DataOf("set light 001 rgb 1 1 1\n");
    ASSERT_EQ(client.Write(out), SOCKET_OK) << client.LastError();
    CTcpData in;
    ASSERT_EQ(accepted.Read(in), SOCKET_OK) << accepted.LastError();
    EXPECT_EQ(Payload(in), "set light 001 rgb 1 1 1\n");

    // Running into the time-out must work with high numbers too, not only being woken by an event.
    CTcpServerSocket idle;
    ASSERT_EQ(idle.Open("127.0.0.1", 0, 50000), SOCKET_OK);
    EXPECT_EQ(idle.Accept(accepted), SOCKET_TIMED_OUT);
    EXPECT_EQ(idle.LastError(), "127.0.0.1:0 Accept timed out");
  }

  for (int fd : fillers)
    close(fd);
  setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(TcpSocketSlow, DefaultTimeOutEndsAWriteToAPeerThatNeverReads)
{
  CTcpServerSocket server;
  ASSERT_EQ(server.Open("127.0.0.1", 0, 1000000), SOCKET_OK) << server.LastError();
  LoopbackPeer peer;
  ASSERT_TRUE(peer.Connect(LocalPort(server.Handle())));
  CTcpClientSocket client;
  ASSERT_EQ(server.Accept(client), SOCKET_OK) << server.LastError();

  // Far more than the send and receive buffers of both ends hold.
  CTcpData flood = DataOf(std::string(32 * 1024 * 1024, 'x'));
  int64_t  start = GetTimeMicros();
  EXPECT_EQ(client.Write(flood), SOCKET_TIMED_OUT);
  int64_t waited = GetTimeMicros() - start;
  // The test never gives the accepted client a time-out directly, yet its write must wait at least
  // a second before it gives up.
  EXPECT_GE(waited, 1000000);
  EXPECT_LE(waited, 30000000);
  EXPECT_EQ(client.LastError(), PeerText(LocalPort(peer.Fd())) + " Write timed out");
}
