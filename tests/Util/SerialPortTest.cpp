/*
 * Drives CSerialPort over pseudo-terminals, plain files and missing paths, and checks line
 * settings, transfers, time-outs, error texts and descriptor handling. The fixture pairs a pty
 * with a port on its slave path: tests feed or drain the master and transfer through the port.
 * Settings reads the line back through a separate descriptor, and MakeCooked first puts it into
 * the opposite of raw, so a flag found cleared was cleared by Open. Several tests reach into m_fd,
 * m_error and m_options to start from a state or see one that the calls alone would not show.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "Util/SerialPort.h"
#include "Util/TimeUtils.h"
#include "support/Capture.h"
#include "support/Child.h"
#include "support/Pty.h"
#include "support/TempDir.h"

namespace
{
// MakeCooked sets all of these together with the kept ones; after Open none of these may remain.
const tcflag_t kClearedLocal =
  ISIG | ICANON | XCASE | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT | ECHOKE | TOSTOP;
// qemu-mipsel does not carry FLUSHO through its termios translation.
const tcflag_t kKeptLocal     = NOFLSH | IEXTEN | PENDIN | (kEmulated ? 0 : FLUSHO);
const tcflag_t kClearedInput  = BRKINT | INLCR | IGNCR | ICRNL | IUCLC | IXON | IXANY | IXOFF | IMAXBEL;
const tcflag_t kClearedOutput = OPOST | ONLCR | OCRNL;

// Reads the settings through a descriptor of its own, so the result is what the line holds and not
// what the port remembers. O_NOCTTY keeps the line from becoming the controlling terminal. A
// failed open fails the test and yields a zeroed struct.
termios Settings(const std::string& path)
{
  termios tio;
  memset(&tio, 0, sizeof(tio));
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  EXPECT_GE(fd, 0) << path;
  if (fd >= 0)
  {
    EXPECT_EQ(tcgetattr(fd, &tio), 0);
    close(fd);
  }
  return tio;
}

// Leaves the line as a previous user might have: canonical, echoing, flow
// control, the odd-parity bit, two stop bits, 9600 baud, with control
// characters the port must not touch.
void MakeCooked(const std::string& path, tcflag_t istrip)
{
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0) << path;
  termios tio;
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  tio.c_cflag |= HUPCL | CRTSCTS | CSTOPB | PARODD;
  tio.c_cflag &= ~CLOCAL;
  tio.c_lflag |= kClearedLocal | kKeptLocal;
  tio.c_iflag |= kClearedInput | INPCK;
  // ISTRIP is replaced, not just added: passing 0 clears it, so the caller decides how it starts
  // out.
  tio.c_iflag = (tio.c_iflag & ~ISTRIP) | istrip;
  tio.c_oflag |= kClearedOutput;
  // Unusual values on purpose: OpenMakesTheLineRaw looks for 7 and 3 again to see that the port
  // left them alone.
  tio.c_cc[VMIN]  = 7;
  tio.c_cc[VTIME] = 3;
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
  close(fd);

  // tcsetattr reports success when only some of the changes were taken, so the line is read back.
  // Without this a flag that never got set would later pass as one the port had cleared.
  termios back = Settings(path);
  ASSERT_EQ(back.c_lflag & (kClearedLocal | kKeptLocal), kClearedLocal | kKeptLocal);
  ASSERT_EQ(back.c_iflag & kClearedInput, kClearedInput);
  ASSERT_EQ(back.c_cflag & (HUPCL | CRTSCTS | CSTOPB | PARODD | CLOCAL), HUPCL | CRTSCTS | CSTOPB | PARODD);
  ASSERT_EQ(cfgetospeed(&back), static_cast<speed_t>(B9600));
}

// Counts CPU time of the calling thread alone: a busy loop adds about as much as the clock does, a
// sleeping wait almost nothing.
int64_t ThreadCpuMicros()
{
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return TimespecToMicros(ts);
}

// A pty line with a port on its slave side.
class SerialPort : public ::testing::Test
{
  protected:
    // An ASSERT that fails in here leaves only this helper; the test body still runs on.
    void OpenPort(int baudrate = 115200)
    {
      ASSERT_TRUE(m_port.Open(m_pty.SlavePath(), baudrate, 8, 1, 0));
      ASSERT_FALSE(m_port.HasError()) << m_port.GetError();
    }

    int Read(std::vector<uint8_t>& data, int64_t usecs)
    {
      return m_port.Read(data.data(), static_cast<int>(data.size()), usecs);
    }

    int Write(std::vector<uint8_t> data) { return m_port.Write(data.data(), static_cast<int>(data.size())); }

    // Waits until the master's bytes have reached the slave side.
    void WaitReadable()
    {
      // poll looks without taking bytes out, so a read that follows finds all of them.
      pollfd pfd = {m_port.m_fd, POLLIN, 0};
      ASSERT_EQ(poll(&pfd, 1, 2000), 1);
    }

    std::string Error(const std::string& text) { return m_pty.SlavePath() + ": " + text; }

    PtyPair     m_pty;
    CSerialPort m_port;
};
} // namespace

TEST_F(SerialPort, RefusedArgumentsOpenNothing)
{
  struct Case
  {
      int         databits, stopbits, parity;
      const char* error;
  };
  // Rows with several bad values pin the order of the checks: {9, 3, 5} is refused for its data
  // bits and {8, -1, 7} for its stop bits, so data bits come first, then stop bits, then parity.
  const std::vector<Case> cases = {
    {4, 1, 0, "Databits has to be between 5 and 8"},  {9, 1, 0, "Databits has to be between 5 and 8"},
    {-8, 1, 0, "Databits has to be between 5 and 8"}, {9, 3, 5, "Databits has to be between 5 and 8"},
    {8, 0, 0, "Stopbits has to be 1 or 2"},           {8, 3, 0, "Stopbits has to be 1 or 2"},
    {8, -1, 7, "Stopbits has to be 1 or 2"},          {8, 1, -1, "Parity has to be none, even or odd"},
    {8, 1, 3, "Parity has to be none, even or odd"},
  };
  // Once is enough for all cases, since a refused Open must leave the line as it was; the ICANON
  // and B9600 checks in the loop would notice a change.
  MakeCooked(m_pty.SlavePath(), 0);
  for (const Case& c : cases)
  {
    SCOPED_TRACE(testing::Message() << "databits " << c.databits << " stopbits " << c.stopbits << " parity "
                                    << c.parity);
    EXPECT_FALSE(m_port.Open(m_pty.SlavePath(), 115200, c.databits, c.stopbits, c.parity));
    EXPECT_EQ(m_port.m_fd, -1);
    EXPECT_TRUE(m_port.HasError());
    EXPECT_EQ(m_port.GetError(), Error(c.error));
    termios tio = Settings(m_pty.SlavePath());
    EXPECT_EQ(tio.c_lflag & ICANON, static_cast<tcflag_t>(ICANON)) << "the line was set up";
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
  }
}

TEST(SerialPortOpen, MissingDeviceFails)
{
  TempDir     dir;
  std::string path = dir.File("ttyUSB9");
  CSerialPort port;
  EXPECT_FALSE(port.Open(path, 115200, 8, 1, 0));
  EXPECT_EQ(port.m_fd, -1);
  EXPECT_TRUE(port.HasError());
  EXPECT_EQ(port.GetError(), path + ": open() No such file or directory");
}

// A regular file opens but is no terminal, so tcgetattr fails with ENOTTY. Open still returns true
// and keeps the descriptor: a failed set-up shows only in HasError, so a true result alone does
// not mean the line is configured.
TEST(SerialPortOpen, RegularFileOpensWithoutSettings)
{
  TempDir     dir;
  std::string path = dir.File("not-a-tty");
  ASSERT_TRUE(WriteFile(path, "abc"));
  CSerialPort port;
  EXPECT_TRUE(port.Open(path, 115200, 8, 1, 0));
  ASSERT_NE(port.m_fd, -1);
  EXPECT_TRUE(port.HasError());
  EXPECT_EQ(port.GetError(), path + ": tcgetattr() " + strerror(ENOTTY));
  EXPECT_TRUE(fcntl(port.m_fd, F_GETFL) & O_NONBLOCK);
}

TEST_F(SerialPort, OpenMakesTheLineRaw)
{
  MakeCooked(m_pty.SlavePath(), ISTRIP);
  OpenPort(115200);
  EXPECT_TRUE(fcntl(m_port.m_fd, F_GETFL) & O_NONBLOCK);

  termios tio = Settings(m_pty.SlavePath());
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
  EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B115200));
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(tio.c_cflag & (HUPCL | CRTSCTS | CSTOPB | PARENB), 0u);
  EXPECT_EQ(tio.c_lflag & kClearedLocal, 0u);
  EXPECT_EQ(tio.c_lflag & kKeptLocal, kKeptLocal);
  EXPECT_EQ(tio.c_iflag & (kClearedInput | INPCK), 0u);
  EXPECT_EQ(tio.c_iflag & ISTRIP, static_cast<tcflag_t>(ISTRIP)) << "no parity leaves ISTRIP as it was";
  EXPECT_EQ(tio.c_oflag & kClearedOutput, 0u);
  EXPECT_EQ(tio.c_cc[VMIN], 7);
  EXPECT_EQ(tio.c_cc[VTIME], 3);

  // Raw both ways: no echo, no line editing, no translation of CR and LF.
  ASSERT_TRUE(m_pty.Write(std::vector<uint8_t>{'a', '\r', 0x03, '\n'}));
  std::vector<uint8_t> data(4);
  ASSERT_EQ(Read(data, 2000000), 4) << m_port.GetError();
  // 0x03 is the usual interrupt character and would be swallowed under ISIG, and ICRNL would turn
  // 0d into 0a. All four bytes arriving unchanged shows that neither is active.
  EXPECT_EQ(Hex(data), "61 0d 03 0a");
  EXPECT_EQ(Write({'\n', '\r', 0x11}), 3);
  // An echo of the four bytes read above would stand in front of these three, and ONLCR would make
  // 0d 0a out of the first 0a.
  EXPECT_EQ(Hex(m_pty.ReadAll(200)), "0a 0d 11");
}

// The pty forces 8 data bits and drops PARENB whatever it is given, so those
// are checked in the settings the port wrote; the rest on the line itself.
TEST_F(SerialPort, LineOptions)
{
  // The first three fields go to Open; the other three are the c_cflag bits expected afterwards.
  struct Case
  {
      int      databits, stopbits, parity;
      tcflag_t size, parity_bits, stop;
  };
  // The line comes with PARODD set: without parity it means nothing and stays.
  const std::vector<Case> cases = {
    {5, 1, 0, CS5, PARODD, 0},          {6, 1, 0, CS6, PARODD, 0},
    {7, 2, 0, CS7, PARODD, CSTOPB},     {8, 2, 0, CS8, PARODD, CSTOPB},
    {8, 1, 1, CS8, PARENB, 0}, // even: the odd bit an earlier user left goes
    {7, 1, 2, CS7, PARENB | PARODD, 0}, {8, 2, 2, CS8, PARENB | PARODD, CSTOPB},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.databits << " data bits, " << c.stopbits << " stop bits, parity " << c.parity);
    // Repeated for each case, because the Open of the case before has already made the line raw.
    MakeCooked(m_pty.SlavePath(), 0);
    ASSERT_TRUE(m_port.Open(m_pty.SlavePath(), 57600, c.databits, c.stopbits, c.parity));
    EXPECT_FALSE(m_port.HasError()) << m_port.GetError();
    // The port's own copy is checked here, since the line would show CS8 without PARENB for every
    // case.
    EXPECT_EQ(m_port.m_options.c_cflag & CSIZE, c.size);
    EXPECT_EQ(m_port.m_options.c_cflag & (PARENB | PARODD), c.parity_bits);

    termios tio = Settings(m_pty.SlavePath());
    EXPECT_EQ(tio.c_cflag & CSTOPB, c.stop);
    EXPECT_EQ(tio.c_cflag & PARODD, c.parity_bits & PARODD);
    // Both directions are covered: without parity the INPCK that MakeCooked set has to go, with
    // parity the ISTRIP it cleared has to come on.
    tcflag_t check = c.parity ? INPCK | ISTRIP : 0;
    EXPECT_EQ(tio.c_iflag & (INPCK | ISTRIP), check);
    EXPECT_EQ(tio.c_lflag & kClearedLocal, 0u);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B57600));
    m_port.Close();
  }
}

// A rate missing from the table is not fatal: Open returns true with an error text, the line keeps
// the 9600 baud from MakeCooked, and all the raw settings are applied regardless.
TEST_F(SerialPort, UnknownRateKeepsTheSpeedAndAppliesTheRest)
{
  MakeCooked(m_pty.SlavePath(), 0);
  EXPECT_TRUE(m_port.Open(m_pty.SlavePath(), 250000, 8, 1, 0));
  EXPECT_TRUE(m_port.HasError());
  EXPECT_EQ(m_port.GetError(), Error("250000 is not a valid baudrate"));

  termios tio = Settings(m_pty.SlavePath());
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
  EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B9600));
  EXPECT_EQ(tio.c_lflag & kClearedLocal, 0u);
  EXPECT_EQ(tio.c_iflag & kClearedInput, 0u);
  EXPECT_EQ(tio.c_oflag & kClearedOutput, 0u);
  EXPECT_EQ(tio.c_cflag & (CLOCAL | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CLOCAL));
}

namespace
{
struct Rate
{
    int     rate;
    speed_t code;
};
// The expected rates written out a second time with the system's constants, so a wrong code or a
// missing row in the port's table shows up as a difference.
const std::vector<Rate> kRates = {
  {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
  {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
  {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
  {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
  {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
  {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// Opens and closes one port for each rate of the chosen half and reads both speeds back from the
// line. The halves are separate so that the upper one can be skipped under emulation.
void ExpectRatesReadBack(bool high)
{
  PtyPair     pty;
  CSerialPort port;
  for (const Rate& r : kRates)
  {
    // With high false 460800 is tried and 500000 skipped; with high true it is the other way
    // round.
    if ((r.rate >= 500000) != high)
      continue;
    SCOPED_TRACE(testing::Message() << r.rate << " baud");
    ASSERT_TRUE(port.Open(pty.SlavePath(), r.rate, 8, 1, 0));
    EXPECT_FALSE(port.HasError()) << port.GetError();
    termios tio = Settings(pty.SlavePath());
    EXPECT_EQ(cfgetospeed(&tio), r.code);
    EXPECT_EQ(cfgetispeed(&tio), r.code);
    port.Close();
  }
}
} // namespace

TEST(SerialPortRates, TableMatchesTheTermiosCodes)
{
  CSerialPort port;
  size_t      count = 0;
  // The table ends with a row whose rate and code are both -1, so it is counted up to that marker.
  while (CSerialPort::baudrates[count].rate != -1)
    count++;
  EXPECT_EQ(count, kRates.size());
  EXPECT_EQ(CSerialPort::baudrates[count].code, -1);

  for (const Rate& r : kRates)
    EXPECT_EQ(port.IntToRate(r.rate), static_cast<int>(r.code)) << r.rate << " baud";
  // Looks up the first row again right after the last one, which would expose a search that went
  // on from where the previous call stopped.
  EXPECT_EQ(port.IntToRate(50), static_cast<int>(B50));
  // 49, 51, 9601 and 4000001 lie one beside a valid rate, so only exact matches count. -1 is the
  // end marker's own rate and must still come out as unknown.
  for (int rate : {250000, 0, -1, 49, 51, 9601, 4000001, 14400})
    EXPECT_EQ(port.IntToRate(rate), -1) << rate << " baud";
}

TEST(SerialPortRates, RatesBelow500000ReadBack)
{
  ExpectRatesReadBack(false);
}

TEST(SerialPortRates, RatesFrom500000ReadBack)
{
  if (kEmulated)
    GTEST_SKIP() << "qemu-mipsel reads termios rates of 500000 baud and above back as B0";
  ExpectRatesReadBack(true);
}

// tcgetattr succeeds on every real line here, so the refused tcsetattr comes
// from pointing the set-up at a file.
TEST(SerialPortOpen, RefusedRateAndRefusedSettingsJoinTheirTexts)
{
  TempDir     dir;
  std::string path = dir.File("not-a-tty");
  ASSERT_TRUE(WriteFile(path, ""));
  CSerialPort port;
  ASSERT_TRUE(port.Open(path, 9600, 8, 1, 0));
  std::string tcset = std::string("tcsetattr() ") + strerror(ENOTTY);

  // Open has left its tcgetattr error behind; it is cleared so the text holds only what the next
  // call adds.
  port.m_error.clear();
  EXPECT_FALSE(port.SetPortOptions(8, 1, 0));
  EXPECT_EQ(port.GetError(), path + ": " + tcset);

  port.m_error.clear();
  // No clearing between these two calls: the second failure must be appended after a comma and not
  // replace the first.
  EXPECT_FALSE(port.SetBaudRate(250000));
  EXPECT_FALSE(port.SetPortOptions(8, 1, 0));
  EXPECT_EQ(port.GetError(), path + ": 250000 is not a valid baudrate, " + tcset);
}

TEST_F(SerialPort, ReadWaitsForEveryPiece)
{
  OpenPort();
  std::thread writer(
    [this]
    {
      m_pty.Write(std::vector<uint8_t>{0x55});
      USleep(100000);
      m_pty.Write(std::vector<uint8_t>{0xaa, 0x01, 0x02});
    });
  std::vector<uint8_t> data(4);
  int64_t              start   = GetTimeMicros();
  int                  result  = Read(data, 2000000);
  int64_t              elapsed = GetTimeMicros() - start;
  writer.join();
  ASSERT_EQ(result, 4) << m_port.GetError();
  EXPECT_EQ(Hex(data), "55 aa 01 02");
  // The writer may begin its 100 ms sleep before start is taken, so the bound is 90 ms. Staying
  // above it shows that the read did not return with just the first byte.
  EXPECT_GE(elapsed, 90000);
  EXPECT_FALSE(m_port.HasError());
}

// Each gap is shorter than the time-out, the two together are longer: only
// one deadline over the whole call fails here.
TEST_F(SerialPort, ReadDeadlineCoversAllPieces)
{
  OpenPort();
  int64_t     start = GetTimeMicros();
  std::thread writer(
    [this, start]
    {
      // Sleeps up to fixed points after start, so delays do not add up: the pieces come at 350 and
      // 750 ms and the deadline is at 600 ms. A limit restarted by the first byte would run until
      // 950 ms and let the read succeed.
      USleep(start + 350000 - GetTimeMicros());
      m_pty.Write(std::vector<uint8_t>{0x55});
      USleep(start + 750000 - GetTimeMicros());
      m_pty.Write(std::vector<uint8_t>{0xaa, 0x01, 0x02});
    });
  std::vector<uint8_t> data(4);
  int                  result  = Read(data, 600000);
  int64_t              elapsed = GetTimeMicros() - start;
  // After the join the last three bytes have been sent, so the read below does not race with the
  // writer.
  writer.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(m_port.GetError(), Error("read timed out"));
  EXPECT_GE(elapsed, 590000);
  EXPECT_LT(elapsed, 2000000);

  // The first byte went to the failed call; the next one finds the rest.
  std::vector<uint8_t> rest(3);
  ASSERT_EQ(Read(rest, 2000000), 3) << m_port.GetError();
  EXPECT_EQ(Hex(rest), "aa 01 02");
}

TEST_F(SerialPort, ReadTimesOutOnASilentLine)
{
  OpenPort();
  std::vector<uint8_t> data(2);
  int64_t              start = GetTimeMicros();
  EXPECT_EQ(Read(data, 200000), -1);
  int64_t elapsed = GetTimeMicros() - start;
  EXPECT_EQ(m_port.GetError(), Error("read timed out"));
  EXPECT_GE(elapsed, 190000);
  EXPECT_LT(elapsed, 2000000);
}

TEST_F(SerialPort, ReadWithZeroTimeOutReadsNothing)
{
  OpenPort();
  ASSERT_TRUE(m_pty.Write(std::vector<uint8_t>{0x10, 0x20}));
  // The bytes must already be there, or the time-out below could come from an empty line instead
  // of the zero limit.
  WaitReadable();
  std::vector<uint8_t> data(2);
  EXPECT_EQ(Read(data, 0), -1);
  EXPECT_EQ(m_port.GetError(), Error("read timed out"));
  // Both bytes are still queued: the call with zero time-out took nothing out.
  ASSERT_EQ(Read(data, 1000000), 2) << m_port.GetError();
  EXPECT_EQ(Hex(data), "10 20");
}

TEST_F(SerialPort, ReadWithoutLimitWaitsForTheBytes)
{
  OpenPort();
  std::thread writer(
    [this]
    {
      USleep(100000);
      m_pty.Write(std::vector<uint8_t>{0x7f, 0x80});
    });
  std::vector<uint8_t> data(2);
  int64_t              start   = GetTimeMicros();
  // A time-out of -1 sets no deadline, so only the arrival of both bytes ends this call.
  int                  result  = Read(data, -1);
  int64_t              elapsed = GetTimeMicros() - start;
  writer.join();
  ASSERT_EQ(result, 2) << m_port.GetError();
  EXPECT_EQ(Hex(data), "7f 80");
  EXPECT_GE(elapsed, 90000);
}

TEST_F(SerialPort, SizesOfZeroOrLessTransferNothing)
{
  OpenPort();
  ASSERT_TRUE(m_pty.Write(std::vector<uint8_t>{0x42}));
  WaitReadable();
  unsigned char byte = 0;
  // Each size is read with time-out 0, which otherwise reports a time-out, and with -1, which
  // otherwise waits for bytes. With nothing to transfer both return 0 and leave no error.
  for (int size : {0, -1, -100})
  {
    SCOPED_TRACE(testing::Message() << "size " << size);
    EXPECT_EQ(m_port.Read(&byte, size, 0), 0);
    EXPECT_EQ(m_port.Read(&byte, size, -1), 0);
    EXPECT_EQ(m_port.Write(&byte, size), 0);
    EXPECT_FALSE(m_port.HasError());
  }
  EXPECT_TRUE(m_pty.ReadAll(100).empty());
  // The byte sent at the start is still there, so none of the empty reads consumed it.
  ASSERT_EQ(m_port.Read(&byte, 1, 1000000), 1);
  EXPECT_EQ(byte, 0x42);
}

TEST_F(SerialPort, HungUpLineTimesOutWithoutSpinning)
{
  OpenPort();
  // Closing the master hangs up the slave. Such a line counts as readable while read finds only
  // end of file, so a loop that simply tried again would spin until the deadline.
  m_pty.CloseMaster();
  std::vector<uint8_t> data(2);
  int64_t              start = GetTimeMicros();
  int64_t              cpu   = ThreadCpuMicros();
  EXPECT_EQ(Read(data, 300000), -1);
  int64_t elapsed = GetTimeMicros() - start;
  cpu             = ThreadCpuMicros() - cpu;
  EXPECT_EQ(m_port.GetError(), Error("read timed out"));
  EXPECT_GE(elapsed, 290000);
  EXPECT_LT(elapsed, 3000000);
  // For a wait of 300 ms this allows less than 150 ms of CPU time; a spinning loop would use
  // nearly all of it.
  EXPECT_LT(cpu, elapsed / 2) << "busy-waited on the hung-up line";
}

// The same hang-up as with a limit, but with no deadline to wait for, so end of file has to become
// the error or the call would never return.
TEST_F(SerialPort, HungUpLineWithoutLimitFails)
{
  OpenPort();
  m_pty.CloseMaster();
  std::vector<uint8_t> data(2);
  EXPECT_EQ(Read(data, -1), -1);
  EXPECT_EQ(m_port.GetError(), Error("read() end of file"));
}

TEST_F(SerialPort, WriteOfAFrameLargerThanTheLineBuffer)
{
  OpenPort();
  // 256 KiB is more than the line buffers, so the write has to go out in pieces and wait for room
  // in between.
  std::vector<uint8_t> frame(256 * 1024);
  // The second term changes every 256 bytes: index 0 holds 0 and index 256 holds 1, so data
  // shifted by a whole block does not compare equal.
  for (size_t i = 0; i < frame.size(); i++)
    frame[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  std::vector<uint8_t> received;
  // Has to run beside the write: with nobody emptying the master, the line would fill and the
  // write would keep waiting.
  std::thread          drain([this, &received, &frame] { received = m_pty.Read(frame.size(), 20000); });
  int                  result = Write(frame);
  drain.join();
  EXPECT_EQ(result, static_cast<int>(frame.size())) << m_port.GetError();
  EXPECT_TRUE(received == frame) << "received " << received.size() << " bytes";
}

// Write takes no time-out, so a hang-up has to end it through the EIO of write itself.
TEST_F(SerialPort, WriteToAHungUpLineFails)
{
  OpenPort();
  m_pty.CloseMaster();
  EXPECT_EQ(Write({1, 2, 3}), -1);
  EXPECT_EQ(m_port.GetError(), Error(std::string("write() ") + strerror(EIO)));
}

// A controller that stops reading but stays plugged in fills the line, and
// the write waits for room. The owning thread's stop must still end it.
TEST(SerialPortStop, WriteToALineNobodyReadsEndsOnStop)
{
  PtyPair     pty;
  // Declared before the port and so destroyed after it, because the port is given a pointer to the
  // flag.
  CAtomicFlag stop;
  CSerialPort port(&stop);
  ASSERT_TRUE(port.Open(pty.SlavePath(), 115200, 8, 1, 0));
  std::vector<uint8_t> frame(1024 * 1024, 0x55);
  std::future<int>     writer =
    std::async(std::launch::async, [&] { return port.Write(frame.data(), static_cast<int>(frame.size())); });
  // A write still running after 300 ms is taken to be waiting for room, which is the state the
  // stop has to end.
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "the line never filled";
  stop.Set(true);
  // The future from std::async waits for its thread when destroyed, so the test cannot just return
  // with the write still stuck.
  if (writer.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
  {
    pty.CloseMaster(); // lets the write fail so the test ends
    writer.wait();
    FAIL() << "the write did not end on stop";
  }
  // Part of the frame did go out, but a stopped write returns -1 and not the number of bytes sent.
  EXPECT_EQ(writer.get(), -1);
  EXPECT_EQ(port.GetError(), pty.SlavePath() + ": write() stopped");
}

// The sliced wait loses nothing while the flag stays clear, however slowly
// the controller reads.
TEST(SerialPortStop, SlowReaderGetsEveryByteWhileNotStopped)
{
  PtyPair     pty;
  CAtomicFlag stop;
  CSerialPort port(&stop);
  ASSERT_TRUE(port.Open(pty.SlavePath(), 115200, 8, 1, 0));
  std::vector<uint8_t> frame(200 * 1024);
  for (size_t i = 0; i < frame.size(); i++)
    frame[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
  std::vector<uint8_t> received;
  std::thread          drain(
    [&]
    {
      // Takes at most 16 KiB per turn, so 200 KiB need at least 13 turns with a pause after each,
      // and the writer runs into a full line again and again.
      while (received.size() < frame.size())
      {
        std::vector<uint8_t> got = pty.Read(std::min<size_t>(16384, frame.size() - received.size()), 20000);
        // Gives up when nothing came, and the comparison at the end then fails instead of this
        // loop running forever.
        if (got.empty())
          break;
        received.insert(received.end(), got.begin(), got.end());
        usleep(150000); // longer than one slice of the wait
      }
    });
  int result = port.Write(frame.data(), static_cast<int>(frame.size()));
  drain.join();
  EXPECT_EQ(result, static_cast<int>(frame.size())) << port.GetError();
  EXPECT_TRUE(received == frame) << "received " << received.size() << " bytes";
}

// select would report the lost descriptor as EBADF; so does the port.
TEST_F(SerialPort, DescriptorClosedBehindThePortsBack)
{
  OpenPort();
  ASSERT_EQ(close(m_port.m_fd), 0);
  std::vector<uint8_t> data(1);
  EXPECT_EQ(Read(data, 100000), -1);
  EXPECT_EQ(m_port.GetError(), Error(std::string("select() ") + strerror(EBADF)));
  // Cleared so that the error of the write is seen by itself.
  m_port.m_error.clear();
  EXPECT_EQ(Write({1}), -1);
  EXPECT_EQ(m_port.GetError(), Error(std::string("select() ") + strerror(EBADF)));
  // The descriptor is already closed. Resetting the member keeps the port's destructor from
  // closing that number again, which by then could belong to something else.
  m_port.m_fd = -1;
}

TEST_F(SerialPort, DebugDumpsCompletedTransfers)
{
  OpenPort();
  m_port.m_debug         = true;
  const std::string path = m_pty.SlavePath();

  // Everything written to descriptor 1 is collected until Stop. The results are therefore kept in
  // variables and checked afterwards, as a failure message from gtest would end up in the captured
  // text.
  CaptureFd capture(1);
  ASSERT_TRUE(m_pty.Write(std::vector<uint8_t>{0x01, 0xab}));
  std::vector<uint8_t> data(2);
  int                  readresult  = Read(data, 1000000);
  int                  writeresult = Write({0x00, 0xff, 0x5a});
  unsigned char        byte        = 0;
  int                  emptyread   = m_port.Read(&byte, 0, 0);
  int                  emptywrite  = m_port.Write(&byte, 0);
  int                  failed      = m_port.Read(&byte, 1, 50000);
  std::string          out         = capture.Stop();

  EXPECT_EQ(readresult, 2);
  EXPECT_EQ(writeresult, 3);
  EXPECT_EQ(emptyread, 0);
  EXPECT_EQ(emptywrite, 0);
  EXPECT_EQ(failed, -1);
  // Five calls give four lines: the empty transfers print a heading without bytes, the read that
  // timed out prints nothing.
  EXPECT_EQ(out, path + " read: 01 ab\n" + path + " write: 00 ff 5a\n" + path + " read:\n" + path + " write:\n");
}

TEST(SerialPortLifecycle, ClosedPortRefusesTransfers)
{
  CSerialPort   port;
  unsigned char byte = 0;
  EXPECT_EQ(port.Read(&byte, 1, 0), -1);
  // The part before the colon is the device name, still empty because the port was never opened.
  EXPECT_EQ(port.GetError(), ": port closed");
  port.m_error.clear();
  EXPECT_EQ(port.Write(&byte, 1), -1);
  EXPECT_EQ(port.GetError(), ": port closed");
}

TEST(SerialPortLifecycle, CloseOfAFailedOpenKeepsNameAndError)
{
  TempDir     dir;
  std::string path = dir.File("missing");
  CSerialPort port;
  EXPECT_FALSE(port.Open(path, 115200, 8, 1, 0));
  // With no descriptor open, Close leaves name and error in place, so the reason for the failure
  // can still be read after cleaning up.
  port.Close();
  EXPECT_TRUE(port.HasError());
  EXPECT_EQ(port.GetError(), path + ": open() No such file or directory");

  // The error from the first Open was not cleared here, yet only the new text is reported: Open
  // starts with an empty error.
  EXPECT_FALSE(port.Open(path, 115200, 9, 1, 0));
  port.Close();
  EXPECT_EQ(port.GetError(), path + ": Databits has to be between 5 and 8");
}

TEST_F(SerialPort, CloseReleasesTheLineAndForgetsItsState)
{
  // The unknown rate gives an open port that also carries an error, so Close has a descriptor, a
  // name and an error to drop.
  ASSERT_TRUE(m_port.Open(m_pty.SlavePath(), 250000, 8, 1, 0));
  int fd = m_port.m_fd;
  m_port.Close();
  EXPECT_EQ(m_port.m_fd, -1);
  EXPECT_FALSE(m_port.HasError());
  EXPECT_EQ(m_port.GetError(), ": ");
  // F_GETFD fails on a number that is not open, which shows the descriptor was really closed and
  // not only forgotten.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor still open";
  // A second Close must be harmless and leave m_fd at -1.
  m_port.Close();
  EXPECT_EQ(m_port.m_fd, -1);

  std::vector<uint8_t> data(1);
  EXPECT_EQ(Read(data, 0), -1);
  EXPECT_EQ(m_port.GetError(), ": port closed");

  {
    CSerialPort scoped;
    ASSERT_TRUE(scoped.Open(m_pty.SlavePath(), 9600, 8, 1, 0));
    fd = scoped.m_fd;
  }
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the destructor left the descriptor open";
}

// An fd_set for select has room for descriptors 0 to 1023 only. This test makes sure that opening,
// writing, reading and timing out also work for a port whose descriptor lies beyond that.
TEST_F(SerialPort, DescriptorAbove1023Works)
{
  rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit raised = old;
  // 1100 leaves some room above 1024 for the port and whatever else gets opened during the test.
  if (raised.rlim_cur != RLIM_INFINITY && raised.rlim_cur < 1100)
  {
    raised.rlim_cur = raised.rlim_max;
    if (raised.rlim_cur != RLIM_INFINITY && raised.rlim_cur < 1100)
      GTEST_SKIP() << "the descriptor limit (" << raised.rlim_max << ") stays below 1024";
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  }

  // Fill every descriptor below 1024 so the port gets one above.
  std::vector<int> fillers;
  int              fd = -1;
  // open hands out the lowest free number, so the loop plugs every gap; once it has reached 1023,
  // the next descriptor is 1024 or higher.
  while ((fd = open("/dev/null", O_RDONLY)) != -1)
  {
    fillers.push_back(fd);
    if (fd >= 1023)
      break;
  }
  bool filled = fd >= 1023;
  bool opened = filled && m_port.Open(m_pty.SlavePath(), 115200, 8, 1, 0);
  // The fillers are needed only until the port is open, and closing them before the checks means a
  // failed one does not leave them behind.
  for (int filler : fillers)
    close(filler);
  if (!filled)
  {
    setrlimit(RLIMIT_NOFILE, &old);
    GTEST_SKIP() << "could not open descriptors up to 1023: " << strerror(errno);
  }
  ASSERT_TRUE(opened) << m_port.GetError();
  EXPECT_GE(m_port.m_fd, 1024);

  EXPECT_EQ(Write({0x31, 0x32}), 2) << m_port.GetError();
  EXPECT_EQ(Hex(m_pty.Read(2, 2000)), "31 32");
  ASSERT_TRUE(m_pty.Write(std::vector<uint8_t>{0x33}));
  std::vector<uint8_t> data(1);
  EXPECT_EQ(Read(data, 2000000), 1) << m_port.GetError();
  EXPECT_EQ(data[0], 0x33);
  EXPECT_EQ(Read(data, 50000), -1);
  EXPECT_EQ(m_port.GetError(), Error("read timed out"));

  m_port.Close();
  // The limit applies to the whole process, so it is put back for the tests that follow.
  setrlimit(RLIMIT_NOFILE, &old);
}
