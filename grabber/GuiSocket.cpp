#include "grabber/GuiSocket.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "Util/Log.h"
#include "Util/Misc.h"
#include "Util/TimeUtils.h"
#include "client/Corvane.h"
#include "grabber/Grabber.h"
#include "server/MainLoop.h"

namespace
{
// Messages are handled in a helper, but the lines belong to the thread body.
const char* kProcessSignature = "virtual void CGuiSocket::Process()";

std::string& GuiSocketPathText()
{
  static std::string path = "/tmp/corvane.sock";
  return path;
}

// Whatever is not a number reads as 0; beyond an int the value is held at its
// end, since the interface sends no faults back to refuse.
int ReadInt(const std::string& text)
{
  int32_t value = 0;
  ScanInteger(text.c_str(), value, IntBase::kDecimal, IntOverflow::kSaturate);
  return value;
}

// The first four words; missing ones stay empty.
int SplitWords(const char* message, std::string (&words)[4])
{
  std::string rest  = message;
  int         count = 0;
  while (count < 4 && GetWord(rest, words[count]))
    count++;
  return count;
}

bool FillAddress(sockaddr_un& address)
{
  memset(&address, 0, sizeof(address));
  address.sun_family      = AF_UNIX;
  const std::string& path = GuiSocketPathText();
  if (path.size() >= sizeof(address.sun_path))
  {
    errno = ENAMETOOLONG;
    return false;
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Ends the whole program from the control thread. exit() would run the
// static destructors while the main and device threads still use them.
[[noreturn]] void EndProgram(const char* what)
{
  perror(what);
  fflush(nullptr);
  _exit(1);
}
} // namespace

const char* GuiSocketPath()
{
  return GuiSocketPathText().c_str();
}

void SetGuiSocketPath(const std::string& path)
{
  GuiSocketPathText() = path;
}

CGuiSocket::CGuiSocket(CCorvane* corvane)
  : m_colorsequence(0), m_staticcolor(0), m_brightness(255), m_mode(2), m_localclient(nullptr), m_grabber(nullptr),
    m_corvane(corvane), m_lightlock(nullptr), m_localspeed(100.0f), m_haslocalspeed(false)
{
  // Without the pipe the waits fall back to polling the stop flag.
  if (pipe2(m_wakepipe, O_CLOEXEC | O_NONBLOCK) != 0)
    m_wakepipe[0] = m_wakepipe[1] = -1;
}

CGuiSocket::~CGuiSocket()
{
  unlink(GuiSocketPath());
  m_stop = true;
  Wake();
  StopThread();
  for (int fd : m_wakepipe)
    if (fd != -1)
      close(fd);
}

void CGuiSocket::Process()
{
  // A wake-up left from an earlier run of the thread must not end this one.
  char drain[64];
  while (m_wakepipe[0] != -1 && read(m_wakepipe[0], drain, sizeof(drain)) > 0)
    ;

  // unlink, not remove: a directory in the way must fail the bind, not vanish.
  unlink(GuiSocketPath());
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0)
    EndProgram("opening stream socket");

  sockaddr_un address;
  if (!FillAddress(address) || bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    EndProgram("binding stream socket");

  LogInfo("Starting socket @  %s", GuiSocketPath());
  listen(sock, 5);

  while (!m_stop)
  {
    if (!WaitReadable(sock))
      continue;
    int connection = accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0)
    {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)
        continue;
      perror("accept");
      // Out of descriptors the listener stays readable: do not spin on it.
      USleep(100000, &m_stop);
      continue;
    }
    ServeConnection(connection);
    close(connection);
  }

  close(sock);
}

void CGuiSocket::ServeConnection(int fd)
{
  char buffer[1024];
  while (!m_stop)
  {
    if (!WaitReadable(fd))
      continue;
    memset(buffer, 0, sizeof(buffer));
    ssize_t size = read(fd, buffer, sizeof(buffer) - 1);
    if (size < 0)
    {
      if (errno == EINTR || errno == EAGAIN)
        continue;
      perror("reading stream message");
      return;
    }
    if (size == 0)
      return;
    HandleMessage(buffer);
  }
}

bool CGuiSocket::WaitReadable(int fd)
{
  pollfd fds[2] = {{fd, POLLIN, 0}, {m_wakepipe[0], POLLIN, 0}};
  int    count  = m_wakepipe[0] != -1 ? 2 : 1;
  int    result = poll(fds, count, count == 2 ? -1 : 100);
  if (result <= 0 || m_stop)
    return false;
  return fds[0].revents != 0;
}

void CGuiSocket::Wake()
{
  if (m_wakepipe[1] != -1)
  {
    ssize_t written = write(m_wakepipe[1], "x", 1);
    (void)written; // a full pipe is awake already
  }
}

void CGuiSocket::Close()
{
  m_stop = true;
  Wake();

  // The wake-up message of the listening side; non-blocking, so a full
  // backlog cannot hold the caller.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return;
  sockaddr_un address;
  if (FillAddress(address) && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
  {
    ssize_t sent = send(fd, "close 0", 7, MSG_NOSIGNAL);
    (void)sent; // the stop flag is what ends the loop
  }
  close(fd);
}

void CGuiSocket::Write(int fd, const char* buffer, int size)
{
  while (size > 0)
  {
    ssize_t written = write(fd, buffer, static_cast<size_t>(size));
    if (written < 0)
    {
      if (errno == EINTR)
        continue;
      perror("ERROR writing to socket");
      return;
    }
    buffer += written;
    size -= static_cast<int>(written);
  }
}

void CGuiSocket::SetLocalClient(CClient* client, CMutex* lightlock)
{
  CLock lock(m_registrylock);
  m_localclient = client;
  m_lightlock   = client ? lightlock : nullptr;
  if (m_haslocalspeed)
    ApplyLocalSpeed(m_localspeed);
}

void CGuiSocket::SetGrabber(CGrabber* grabber)
{
  CLock lock(m_registrylock);
  m_grabber = grabber;
}

void CGuiSocket::HandleMessage(const char* message)
{
  std::string words[4];
  if (SplitWords(message, words) == 0)
    return;
  const std::string& w0    = words[0];
  const std::string& w1    = words[1];
  bool               taken = false; // by the lights, as a light option

  if (w0 != "hello" && w0 != "close" && m_mode != 100)
    LogInfoAs(kProcessSignature, "Received message: Set %s to %s", w0.c_str(), w1.c_str());

  if (w0 == "hello" || w0 == "close")
  {
    // The interface's greeting and Close's wake-up: known words that ask
    // for nothing, kept from the light options below.
  }
  else if (w0 == "mode")
  {
    static const char* const kModes[] = {"0", "1", "2", "3", "4", "5"};
    for (int mode = 0; mode < 6; mode++)
    {
      if (w1 == kModes[mode])
      {
        m_mode = mode;
        // The grabber needs a moment to start; a stop cuts the pause short.
        for (int slice = 0; mode == 2 && slice < 10 && !m_stop; slice++)
          USleep(100000);
      }
    }
    if (w1 == "stop")
    {
      m_mode = 100;
      CLock lock(m_registrylock);
      if (m_grabber)
        m_grabber->m_stoprequest = true;
    }
  }
  else if (w0 == "moodlamp_brightness")
  {
    if (!w1.empty())
      m_brightness = ReadInt(w1);
  }
  else if (w0 == "3dmode" || w0 == "cluster" || w0 == "delay" || w0 == "blackbar_h" || w0 == "blackbar_v" ||
           w0 == "interval")
  {
    HandleGrabberMessage(w0, w1);
  }
  else if (w0 == "adjust")
  {
    if (!words[3].empty())
    {
      int adjust[3] = {ReadInt(words[1]), ReadInt(words[2]), ReadInt(words[3])};
      m_corvane->SetAdjust(true, adjust);
    }
  }
  else if (w0 == "color_sequence")
  {
    if (!w1.empty())
      m_corvane->SetColorSequence(ReadInt(w1));
  }
  else if (w0 == "static_color")
  {
    uint32_t color = 0;
    if (ScanInteger(w1.c_str(), color, IntBase::kHex, IntOverflow::kSaturate))
      m_staticcolor = static_cast<int>(color);
  }
  else if (m_corvane->HoldOption(message))
  {
    taken = true;
  }
  else
  {
    LogInfoAs(kProcessSignature, "Unknown Message");
  }

  if (w0 == "speed")
    SetLocalSpeed(w1, taken);
}

void CGuiSocket::HandleGrabberMessage(const std::string& w0, const std::string& w1)
{
  if (w1.empty())
    return;
  CLock     lock(m_registrylock);
  CGrabber* grabber = m_grabber;
  if (!grabber)
    return;

  if (w0 == "3dmode")
    grabber->m_3dmode = ReadInt(w1);
  else if (w0 == "cluster")
    grabber->m_cluster = ReadInt(w1);
  else if (w0 == "delay")
    grabber->m_delay = ReadInt(w1);
  else if (w0 == "blackbar_h" || w0 == "blackbar_v")
  {
    CAtomicFlag& flag = w0 == "blackbar_h" ? grabber->m_blackbarh : grabber->m_blackbarv;
    if (w1 == "true")
      flag = true;
    else if (w1 == "false")
      flag = false;
  }
  else if (w0 == "interval")
  {
    double seconds = strtod(w1.c_str(), nullptr);
    if (seconds > 0.0 && seconds < CGrabber::kMaxIntervalSeconds)
      grabber->SetInterval(seconds);
  }
}

void CGuiSocket::SetLocalSpeed(const std::string& w1, bool keep)
{
  float speed = strtof(w1.c_str(), nullptr);
  if (speed >= 100.0f)
    speed = 100.0f;
  else if (!(speed > 0.0f))
    speed = 0.0f;

  CLock lock(m_registrylock);
  // The running client takes even a refused speed; later runs only one
  // that the lights took.
  if (keep)
  {
    m_localspeed    = speed;
    m_haslocalspeed = true;
  }
  ApplyLocalSpeed(speed);
}

void CGuiSocket::ApplyLocalSpeed(float speed)
{
  if (!m_localclient || !m_lightlock || m_localclient->m_lights.empty())
    return;
  CLock lights(*m_lightlock);
  for (CLight& light : m_localclient->m_lights)
    light.m_speed = speed;
}
