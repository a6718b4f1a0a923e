/*
 * Loads the light server with TCP clients on the loopback address and checks its answers where one
 * is due. Run is a thread's loop: it connects, hands the connection to the routine of its kind,
 * ends it and pauses, until stop is set. The routines return early once a connection is gone, and
 * Run then simply opens the next. Threads can run different kinds on one object: the random
 * generator is per thread, which leaves the report and an atomic flag in Oversized as the state
 * they share and change.
 */
#include "soak/LightClients.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Util/TimeUtils.h"
#include "soak/SoakLights.h"

// Seeded separately in each thread on first use; a shared mt19937 would need a lock.
thread_local std::mt19937 LightClients::t_random(std::random_device{}());

namespace
{
// What the server may take to answer: it serves its clients one after the
// other, and a client that does not read holds it for up to a second.
const int kReplyMs = 10000;

void SetTimeouts(int fd, int ms)
{
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
  timeval tv = {ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

bool Starts(const std::string& text, const char* start)
{
  // A text shorter than start compares unequal and does not throw, so an empty or cut reply is
  // simply no match.
  return text.compare(0, strlen(start), start) == 0;
}

void Pause(int ms, const std::atomic<bool>& stop)
{
  // Rounds up to whole slices: 15 ms sleeps twice, about 20 ms. Zero returns at once.
  for (int slept = 0; slept < ms && !stop; slept += 10)
    USleep(10000);
}
} // namespace

LightClients::LightClients(int port, SoakReport& report) : m_port(port), m_report(report)
{
}

// The text becomes part of a counter's name in Run, such as "clients: valid lines", so a new
// wording starts a new counter.
const char* LightClients::Name(Kind kind)
{
  switch (kind)
  {
    case kValid: return "valid lines";
    case kRandom: return "random bytes";
    case kCut: return "lines cut at every byte";
    case kOversized: return "oversized lines";
    case kSilent: return "never reads its replies";
  }
  return "?";
}

int LightClients::Pick(int from, int to)
{
  return std::uniform_int_distribution<int>(from, to)(t_random);
}

bool LightClients::Chance(double p)
{
  // The draw is from 0 up to but not including 1, so 0.3 is true in about three calls of ten and 0
  // in none.
  return std::uniform_real_distribution<double>(0.0, 1.0)(t_random) < p;
}

// The caller gets an open descriptor and has to see to its closing; on failure nothing is left
// open.
int LightClients::Connect(int receivebuffer)
{
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  int one = 1;
  // Without this, Nagle's algorithm could hold a small write back until the one before is
  // acknowledged, such as the second part in Cut.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // Has to come before connect, because TCP settles the window scaling in the handshake. Zero
  // keeps the system's default.
  if (receivebuffer > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receivebuffer, sizeof(receivebuffer));
  // Bounds the connect too: nothing waits for ever on a stuck server.
  SetTimeouts(fd, 2000);
  sockaddr_in addr     = {};
  addr.sin_family      = AF_INET;
  addr.sin_port        = htons(static_cast<uint16_t>(m_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
  {
    close(fd);
    return -1;
  }
  return fd;
}

bool LightClients::Send(LoopbackPeer& peer, const std::string& text, int lines)
{
  if (!peer.Send(text))
    return false;
  // Counted only once the send has succeeded. Callers pass 0 for bytes that are not lines.
  m_report.Count("client lines sent", lines);
  return true;
}

void LightClients::Run(Kind kind, const std::atomic<bool>& stop)
{
  while (!stop)
  {
    // The silent client gets a small receive buffer, so that the replies it never reads fill it
    // soon.
    int fd = Connect(kind == kSilent ? 4096 : 0);
    if (fd < 0)
    {
      m_report.Count("client connects refused (not in mode 0)");
      // Keeps the loop from spinning while no server is listening.
      Pause(Pick(100, 300), stop);
      continue;
    }
    LoopbackPeer peer(fd);
    m_report.Count("clients connected");
    m_report.Count(std::string("clients: ") + Name(kind));
    switch (kind)
    {
      case kValid: Valid(peer, stop); break;
      case kRandom: Random(peer, stop); break;
      case kCut: Cut(peer, stop); break;
      case kOversized: Oversized(peer); break;
      case kSilent: Silent(peer, stop); break;
    }
    // About three connections in ten are reset before Close, so the server meets both endings.
    if (Chance(0.3))
      peer.Reset();
    peer.Close();
    Pause(Pick(0, 200), stop);
  }
}

// Reads the reply of one request. False when the connection is gone (or
// the reply was wrong, which is counted as a problem).
bool LightClients::Expect(LoopbackPeer& peer, const std::string& request, const std::atomic<bool>& stop)
{
  // One deadline for the whole answer: for "get lights" the first line and all the light lines
  // share these 10 s.
  int64_t end  = GetTimeMicros() + kReplyMs * 1000;
  // Reads in steps of 200 ms and tries again while nothing has come. An empty result means that
  // stop was set, the time ran out or the connection closed; a line that did arrive is returned
  // even if stop is set.
  auto    line = [&]() -> std::string
  {
    for (;;)
    {
      std::string got = peer.ReadLine(200);
      if (!got.empty() || stop || GetTimeMicros() >= end || peer.WaitClosed(0))
        return got;
    }
  };
  std::string reply = line();
  if (reply.empty())
  {
    // Silence is a problem only if the time is up with the connection still open and the test
    // still running. The substr drops the request's line feed, so request must not be empty.
    if (!stop && GetTimeMicros() >= end && !peer.WaitClosed(0))
      m_report.Problem("client replies", "no reply to " + request.substr(0, request.size() - 1) + " within " +
                                           std::to_string(kReplyMs / 1000) + " s");
    return false;
  }
  // A request that matches no branch below passes with any reply, so a new kind of request needs
  // its own check here.
  bool good = true;
  if (Starts(request, "hello"))
    good = reply == "hello\n";
  else if (Starts(request, "get version"))
    good = reply == "version 5\n";
  else if (Starts(request, "ping"))
    good = reply == "ping 0\n" || reply == "ping 1\n";
  else if (Starts(request, "get lights"))
  {
    good = reply == "lights " + std::to_string(kSoakLights) + "\n";
    for (int i = 0; good && i < kSoakLights; i++)
    {
      std::string light = line();
      if (light.empty())
        return false;
      // Lights must come in the order of SoakLights(). The spaces around the name make it match
      // whole: "light 1 scan " does not accept a light named 10. The line is kept in reply so that
      // a problem quotes the light that failed.
      good  = Starts(light, ("light " + SoakLights()[static_cast<size_t>(i)].name + " scan ").c_str());
      reply = light;
    }
  }
  if (!good)
  {
    m_report.Problem("client replies",
                     "wrong reply to " + request.substr(0, request.size() - 1) + ": " + reply.substr(0, 60));
    return false;
  }
  m_report.Count("client replies checked");
  return true;
}

std::string LightClients::RandomLightLine()
{
  const std::string name = SoakLights()[static_cast<size_t>(Pick(0, kSoakLights - 1))].name;
  // Must hold the longest line with its line feed: snprintf would cut that off first, and the line
  // would run into the next one of the batch.
  char              line[160];
  // Draws 5 to 9 fall to default, so half of the lines set a colour.
  switch (Pick(0, 9))
  {
    case 0: snprintf(line, sizeof(line), "set light %s speed %d\n", name.c_str(), Pick(-10, 120)); break;
    case 1:
      snprintf(line, sizeof(line), "set light %s interpolation %s\n", name.c_str(), Chance(0.5) ? "true" : "false");
      break;
    case 2: snprintf(line, sizeof(line), "set light %s use %s\n", name.c_str(), Chance(0.8) ? "true" : "false"); break;
    case 3: snprintf(line, sizeof(line), "set light %s threshold %d\n", name.c_str(), Pick(-10, 300)); break;
    case 4:
      snprintf(line, sizeof(line), "set light %s singlechange %.2f\n", name.c_str(), Pick(-50, 150) / 100.0);
      break;
    default:
      // Red runs from -0.1 to 1.1 and so leaves the range 0 to 1 on both sides at times; green and
      // blue stay within it.
      snprintf(line, sizeof(line), "set light %s rgb %.4f %.4f %.4f\n", name.c_str(), Pick(-100, 1100) / 1000.0,
               Pick(0, 1000) / 1000.0, Pick(0, 1000) / 1000.0);
      break;
  }
  return line;
}

void LightClients::Valid(LoopbackPeer& peer, const std::atomic<bool>& stop)
{
  const char* requests[] = {"hello\n", "get version\n", "ping\n", "get lights\n"};
  int         rounds     = Pick(1, 20);
  for (int r = 0; r < rounds && !stop; r++)
  {
    std::string batch;
    int         lines = Pick(1, 40);
    for (int i = 0; i < lines; i++)
    {
      // Each test draws anew, so the later shares are of what is left: 5 % priority, 2.85 %
      // adjust, about 4.6 % sync, and some 87.5 % light lines.
      if (Chance(0.05))
        batch += "set priority " + std::to_string(Pick(-5, 300)) + "\n";
      else if (Chance(0.03))
        batch += "set adjust " + std::to_string(Pick(0, 300)) + " " + std::to_string(Pick(0, 300)) + " " +
                 std::to_string(Pick(0, 300)) + "\n";
      else if (Chance(0.05))
        batch += "sync\n";
      else
        batch += RandomLightLine();
    }
    std::string request = requests[Pick(0, 3)];
    // The batch and the request go out in one send. Expect takes the first line that arrives as
    // the answer, so the batch may hold only lines that the protocol leaves unanswered.
    if (!Send(peer, batch + request, lines + 1) || !Expect(peer, request, stop))
      return;
    Pause(Pick(0, 100), stop);
  }
}

void LightClients::Random(LoopbackPeer& peer, const std::atomic<bool>& stop)
{
  std::string bytes;
  int         size = Pick(1, 3000);
  for (int i = 0; i < size; i++)
  {
    // In a hundred bytes about 4 are line feeds, 2 zero bytes, 64 printable and 30 of any value,
    // so the server sees many short broken lines rather than one long one.
    int kind = Pick(0, 99);
    if (kind < 4)
      bytes += '\n';
    else if (kind < 6)
      bytes += '\0';
    else if (kind < 70)
      bytes += static_cast<char>(Pick(32, 126));
    else
      bytes += static_cast<char>(Pick(0, 255));
  }
  if (!Send(peer, bytes, 0))
    return;
  m_report.Count("client random bytes sent", size);
  // Whatever the bytes did, the connection must be served: a request gets
  // its answer, unless the server has dropped the connection. A zero byte
  // ends what the server takes of one read, so the request is repeated.
  int64_t end = GetTimeMicros() + kReplyMs * 1000;
  while (!stop && GetTimeMicros() < end)
  {
    // The leading line feed ends whatever unfinished line the random bytes left, so that the
    // request starts on a line of its own.
    if (!Send(peer, "\nget version\n", 1))
      return;
    std::string text = peer.ReadAll(1000);
    // Searched for anywhere in the text, as replies to the random lines may stand before it. An
    // answer split between two reads is missed, but the next round asks again.
    if (text.find("version 5\n") != std::string::npos)
    {
      m_report.Count("client replies checked");
      return;
    }
    // Tested after the read, so an answer sent just before the connection closed still counts.
    if (peer.WaitClosed(0))
      return;
  }
  if (!stop)
    m_report.Problem("client replies", "no answer after random bytes within " + std::to_string(kReplyMs / 1000) +
                                         " s, connection still open");
}

void LightClients::Cut(LoopbackPeer& peer, const std::atomic<bool>& stop)
{
  // What is cut, and the request whose reply shows it was read whole.
  const struct
  {
      const char* text;
      const char* request;
      int         lines;
  } cases[]          = {{"get version\n", "get version\n", 1},
                        {"hello\n", "hello\n", 1},
                        {"ping\n", "ping\n", 1},
                        {"set light 012 rgb 0.25 0.5 1\nget version\n", "get version\n", 2}};
  // The bounds must match the four cases.
  const auto& chosen = cases[Pick(0, 3)];
  std::string line = chosen.text, request = chosen.request;
  int         count = chosen.lines;
  // Both parts always hold at least one byte: "ping\n" is cut four times, from "p" and "ing\n" to
  // "ping" and a lone line feed. In the two-line case the cut also falls between the lines.
  for (size_t cut = 1; cut < line.size() && !stop; cut++)
  {
    // Sent past the counting Send; the lines are counted with the second part, when they are
    // complete.
    if (!peer.Send(line.substr(0, cut)))
      return;
    // Gives the server time to read the first part by itself; sent straight after each other, the
    // two could arrive in one read.
    USleep(Pick(1000, 5000));
    if (!Send(peer, line.substr(cut), count) || !Expect(peer, request, stop))
      return;
    m_report.Count("client lines cut and answered");
  }
}

// Takes no stop flag, so Run may return only after the sends and the wait of up to 10 s for the
// drop.
void LightClients::Oversized(LoopbackPeer& peer)
{
  // The largest first: what the server buffers for it belongs to the
  // memory figure after the first 10 s, not to later growth.
  static const size_t      kLargest = 1000000;
  static std::atomic<bool> largestsent{false};
  std::string              chunk(65536, 'x');
  // exchange hands back the old value, so exactly one call in the process sees false and sends
  // 1000000 bytes, even with several threads. Later calls send 100001 to 1000000, still above the
  // 100000 that the server must refuse.
  size_t                   size = largestsent.exchange(true) ? static_cast<size_t>(Pick(100001, kLargest)) : kLargest;
  size_t                   sent = 0;
  while (sent < size)
  {
    // 1000000 bytes go as 15 full chunks of 65536 and a last one of 16960.
    size_t part = std::min(chunk.size(), size - sent);
    if (!peer.Send(chunk.substr(0, part)))
      break; // dropped while sending
    sent += part;
  }
  m_report.Count("client oversized bytes sent", static_cast<int64_t>(sent));
  // A failed send already shows the drop. If the socket took everything, the server may still be
  // reading, so the close gets 10 s to arrive.
  if (sent < size || peer.WaitClosed(kReplyMs))
    m_report.Count("client oversized lines dropped");
  else
    m_report.Problem("oversized lines", std::to_string(size) + " bytes without a line feed and still connected after " +
                                          std::to_string(kReplyMs / 1000) + " s");
}

void LightClients::Silent(LoopbackPeer& peer, const std::atomic<bool>& stop)
{
  // 30 s in microseconds; after that the client leaves by itself and Run opens another.
  int64_t end = GetTimeMicros() + 30000000;
  while (!stop && GetTimeMicros() < end)
  {
    // A send that cannot go on for 2 s: the server has stopped reading.
    if (!Send(peer, "get lights\n", 1))
    {
      // Either outcome is allowed for a client that does not read, so it is counted and not
      // reported as a problem.
      m_report.Count("client silent reader dropped or stalled");
      return;
    }
    // Holds the client to at most 200 requests a second, some 6000 in its 30 s.
    USleep(5000);
  }
}
