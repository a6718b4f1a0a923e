#include "Util/SerialPort.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "Util/TimeUtils.h"

const CSerialPort::SBaudRate CSerialPort::baudrates[] = {{50, B50},
                                                         {75, B75},
                                                         {110, B110},
                                                         {134, B134},
                                                         {150, B150},
                                                         {200, B200},
                                                         {300, B300},
                                                         {600, B600},
                                                         {1200, B1200},
                                                         {1800, B1800},
                                                         {2400, B2400},
                                                         {4800, B4800},
                                                         {9600, B9600},
                                                         {19200, B19200},
                                                         {38400, B38400},
                                                         {57600, B57600},
                                                         {115200, B115200},
                                                         {230400, B230400},
                                                         {460800, B460800},
                                                         {500000, B500000},
                                                         {576000, B576000},
                                                         {921600, B921600},
                                                         {1000000, B1000000},
                                                         {1152000, B1152000},
                                                         {1500000, B1500000},
                                                         {2000000, B2000000},
                                                         {2500000, B2500000},
                                                         {3000000, B3000000},
                                                         {3500000, B3500000},
                                                         {4000000, B4000000},
                                                         {-1, -1}};

static std::string SystemText()
{
  return strerror(errno);
}

CSerialPort::CSerialPort(const CAtomicFlag* stop) : m_fd(-1), m_debug(false), m_options(), m_stop(stop)
{
}

CSerialPort::~CSerialPort()
{
  Close();
}

bool CSerialPort::Open(std::string name, int baudrate, int databits, int stopbits, int parity)
{
  m_name = name;
  m_error.clear();

  if (databits < 5 || databits > 8)
  {
    m_error = "Databits has to be between 5 and 8";
    return false;
  }
  if (stopbits != 1 && stopbits != 2)
  {
    m_error = "Stopbits has to be 1 or 2";
    return false;
  }
  if (parity < 0 || parity > 2)
  {
    m_error = "Parity has to be none, even or odd";
    return false;
  }

  m_fd = open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m_fd == -1)
  {
    m_error = "open() " + SystemText();
    return false;
  }

  // The set-up runs on a blocking descriptor, whatever the device gave.
  fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);

  if (tcgetattr(m_fd, &m_options) == -1)
  {
    m_error = "tcgetattr() " + SystemText();
  }
  else
  {
    // A refused rate still leaves the rest of the line worth setting up.
    SetBaudRate(baudrate);
    SetPortOptions(databits, stopbits, parity);
  }

  // Read and Write wait with poll, so the calls themselves must never block.
  fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);

  return true;
}

bool CSerialPort::SetBaudRate(int baudrate)
{
  int code = IntToRate(baudrate);
  if (code == -1)
  {
    m_error = std::to_string(baudrate) + " is not a valid baudrate";
    return false;
  }

  if (cfsetispeed(&m_options, static_cast<speed_t>(code)) == -1)
  {
    m_error = "cfsetispeed() " + SystemText();
    return false;
  }
  if (cfsetospeed(&m_options, static_cast<speed_t>(code)) == -1)
  {
    m_error = "cfsetospeed() " + SystemText();
    return false;
  }
  return true;
}

bool CSerialPort::SetPortOptions(int databits, int stopbits, int parity)
{
  m_options.c_cflag &= ~(HUPCL | CSIZE | PARENB | CRTSCTS);
  if (stopbits == 1)
    m_options.c_cflag &= ~CSTOPB;
  // Even parity must not inherit an odd setting left behind by an earlier user.
  if (parity == 1)
    m_options.c_cflag &= ~PARODD;

  m_options.c_cflag |= CLOCAL | CREAD;
  if (databits == 5)
    m_options.c_cflag |= CS5;
  else if (databits == 6)
    m_options.c_cflag |= CS6;
  else if (databits == 7)
    m_options.c_cflag |= CS7;
  else if (databits == 8)
    m_options.c_cflag |= CS8;
  if (parity == 1)
    m_options.c_cflag |= PARENB;
  else if (parity == 2)
    m_options.c_cflag |= PARENB | PARODD;
  if (stopbits == 2)
    m_options.c_cflag |= CSTOPB;

  m_options.c_lflag &= ~(ISIG | ICANON | XCASE | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT | ECHOKE | TOSTOP);

  if (parity == 0)
    m_options.c_iflag &= ~INPCK;
  m_options.c_iflag &= ~(BRKINT | INLCR | IGNCR | ICRNL | IUCLC | IXON | IXANY | IXOFF | IMAXBEL);
  if (parity == 1 || parity == 2)
    m_options.c_iflag |= INPCK | ISTRIP;

  m_options.c_oflag &= ~(OPOST | ONLCR | OCRNL);

  if (tcsetattr(m_fd, TCSANOW, &m_options) == -1)
  {
    // Keep an earlier text (a refused rate): both matter to whoever reads the log.
    std::string text = "tcsetattr() " + SystemText();
    if (m_error.empty())
      m_error = text;
    else
      m_error += ", " + text;
    return false;
  }
  return true;
}

int CSerialPort::Read(unsigned char* data, int size, int64_t usecs)
{
  if (m_fd == -1)
  {
    m_error = "port closed";
    return -1;
  }

  // One deadline for the whole call, however many pieces the bytes come in.
  int64_t now       = GetTimeMicros();
  int64_t deadline  = usecs > INT64_MAX - now ? INT64_MAX : now + usecs;
  int     bytesread = 0;

  while (bytesread < size)
  {
    int timeoutms = -1;
    if (usecs >= 0)
    {
      if (now >= deadline)
      {
        m_error = "read timed out";
        return -1;
      }
      // Rounded up: waking before the deadline would only spin once more.
      int64_t left = (deadline - now + 999) / 1000;
      timeoutms    = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }

    // poll, not select: select cannot watch descriptors of 1024 and above.
    pollfd pfd    = {m_fd, POLLIN, 0};
    int    result = poll(&pfd, 1, timeoutms);
    if (result == -1)
    {
      m_error = "select() " + SystemText();
      return -1;
    }
    if (result == 0)
    {
      m_error = "read timed out";
      return -1;
    }
    if (pfd.revents & POLLNVAL)
    {
      errno   = EBADF;
      m_error = "select() " + SystemText();
      return -1;
    }

    ssize_t got = read(m_fd, data + bytesread, static_cast<size_t>(size - bytesread));
    if (got == -1)
    {
      m_error = "read() " + SystemText();
      return -1;
    }
    if (got == 0)
    {
      // End of file: a hung-up device (an unplugged adapter, a closed pty
      // master) reads as empty forever. With a time-out keep trying until
      // the deadline, pausing so as not to spin a core on it; without one
      // fail at once, or the device thread would hang here for good.
      if (usecs < 0)
      {
        m_error = "read() end of file";
        return -1;
      }
      USleep(1000);
    }

    now = GetTimeMicros();
    bytesread += static_cast<int>(got);
  }

  if (m_debug)
    Dump(false, data, bytesread);

  return bytesread;
}

int CSerialPort::Write(unsigned char* data, int size)
{
  if (m_fd == -1)
  {
    m_error = "port closed";
    return -1;
  }

  int byteswritten = 0;
  while (byteswritten < size)
  {
    // A controller that stops reading without hanging up blocks the write
    // for good; with a stop flag the wait is sliced so a stop ends it.
    pollfd pfd    = {m_fd, POLLOUT, 0};
    int    result = poll(&pfd, 1, m_stop ? 100 : -1);
    if (result == -1)
    {
      m_error = "select() " + SystemText();
      return -1;
    }
    if (result == 0)
    {
      if (m_stop && m_stop->Get())
      {
        m_error = "write() stopped";
        return -1;
      }
      continue;
    }
    if (pfd.revents & POLLNVAL)
    {
      errno   = EBADF;
      m_error = "select() " + SystemText();
      return -1;
    }

    // A hung-up device reports POLLHUP or POLLERR; the write then fails
    // with the system's reason.
    ssize_t done = write(m_fd, data + byteswritten, static_cast<size_t>(size - byteswritten));
    if (done == -1)
    {
      m_error = "write() " + SystemText();
      return -1;
    }
    byteswritten += static_cast<int>(done);
  }

  if (m_debug)
    Dump(true, data, byteswritten);

  return byteswritten;
}

void CSerialPort::Dump(bool written, const unsigned char* data, int size)
{
  printf(written ? "%s write:" : "%s read:", m_name.c_str());
  for (int i = 0; i < size; i++)
    printf(" %02x", data[i]);
  printf("\n");
  fflush(stdout);
}

void CSerialPort::Close()
{
  if (m_fd != -1)
  {
    close(m_fd);
    m_fd = -1;
    m_error.clear();
    m_name.clear();
  }
}

bool CSerialPort::HasError()
{
  return !m_error.empty();
}

std::string CSerialPort::GetError()
{
  return m_name + ": " + m_error;
}

int CSerialPort::IntToRate(int baudrate)
{
  for (int i = 0; baudrates[i].rate != -1; i++)
  {
    if (baudrates[i].rate == baudrate)
      return baudrates[i].code;
  }
  return -1;
}
