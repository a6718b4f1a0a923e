/*
 * Drives the USB test from inside the guest through files and one child process. Gadgets are
 * plugged and unplugged by writing their UDC attribute, while hold files and record files in a
 * shared directory connect the checks with the gadget process. What the host side made of a gadget
 * is looked up in sysfs on every call, so nothing goes stale over a replug. The daemon writes to a
 * log file that is read afresh for each search, and its end is noticed through Running, which the
 * other process methods build on.
 */
#include "GuestRig.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "support/TempDir.h"
#include "support/Wait.h"

namespace
{
const char* const kGadgetRoot = "/sys/kernel/config/usb_gadget/";
const char* const kRecordDir  = "/run/rec/";
const char* const kUsbDevices = "/sys/bus/usb/devices/";

std::string ReadFirstLine(const std::string& path)
{
  std::string text = ReadFile(path);
  return text.substr(0, text.find('\n'));
}

bool WriteText(const std::string& path, const std::string& text)
{
  // Without O_CREAT a missing attribute is an error. The text goes out in a single write because
  // the kernel acts on each write to such a file.
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0)
  {
    fprintf(stderr, "open %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (!ok)
    fprintf(stderr, "write %s to %s: %s\n", text.c_str(), path.c_str(), strerror(errno));
  close(fd);
  return ok;
}

std::vector<std::string> DirEntries(const std::string& path)
{
  std::vector<std::string> names;
  DIR*                     dir = opendir(path.c_str());
  if (!dir)
    return names;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.')
      names.push_back(e->d_name);
  closedir(dir);
  return names;
}

int HexDigit(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  // Upper-case digits end here as well; the gadget writes its records with %02x, which gives lower
  // case.
  return -1;
}
} // namespace

std::string Hex(const Bytes& bytes)
{
  std::string text;
  char        digits[3];
  for (unsigned char b : bytes)
  {
    snprintf(digits, sizeof(digits), "%02x", b);
    text += digits;
  }
  return text;
}

bool SGadget::Plug() const
{
  return WriteText(kGadgetRoot + name + "/UDC", udc + "\n");
}

bool SGadget::Unplug() const
{
  // The kernel strips the newline, and the empty name that remains unbinds the gadget.
  return WriteText(kGadgetRoot + name + "/UDC", "\n");
}

bool SGadget::Plugged() const
{
  return !ReadFirstLine(kGadgetRoot + name + "/UDC").empty();
}

void SGadget::Hold() const
{
  // The temporary stream creates the empty file and closes it at the end of the statement.
  std::ofstream(kRecordDir + name + ".hold");
}

bool SGadget::Held() const
{
  return FileExists(kRecordDir + name + ".held");
}

void SGadget::Release() const
{
  // A waiting gadget made .held once on entering its wait and now polls just .hold, so the file
  // deleted here does not come back before the second unlink lets the gadget go on.
  unlink((kRecordDir + name + ".held").c_str());
  unlink((kRecordDir + name + ".hold").c_str());
}

std::vector<SRecord> SGadget::Records() const
{
  std::vector<SRecord> records;
  std::ifstream        in(kRecordDir + name);
  std::string          line;
  while (std::getline(in, line))
  {
    size_t blank = line.find(' ');
    if (blank == std::string::npos)
      continue;
    SRecord r;
    r.time = strtoll(line.c_str(), nullptr, 10);
    // For "1234 90ff" the blank is at 4, so the pairs start at 5 and 7 and give 0x90 and 0xff. An
    // empty transfer leaves nothing after the blank and becomes a record without data.
    for (size_t i = blank + 1; i + 1 < line.size(); i += 2)
      r.data.push_back(static_cast<unsigned char>(HexDigit(line[i]) * 16 + HexDigit(line[i + 1])));
    records.push_back(r);
  }
  return records;
}

std::string SGadget::SysfsName() const
{
  char ids[2][8];
  // sysfs shows the ids as four lower-case hex digits, so the same format allows a plain text
  // comparison.
  snprintf(ids[0], sizeof(ids[0]), "%04x", vendor);
  snprintf(ids[1], sizeof(ids[1]), "%04x", product);
  for (const std::string& entry : DirEntries(kUsbDevices))
  {
    // Names with a colon, such as 1-1:1.0, are interfaces, and usb1 and the like are root hubs.
    if (entry.find(':') != std::string::npos || entry.compare(0, 3, "usb") == 0)
      continue;
    std::string dir = kUsbDevices + entry + "/";
    if (ReadFirstLine(dir + "idVendor") == ids[0] && ReadFirstLine(dir + "idProduct") == ids[1] &&
        ReadFirstLine(dir + "serial") == serial)
      return entry;
  }
  return "";
}

int SGadget::Bus() const
{
  std::string dev = SysfsName();
  return dev.empty() ? -1 : atoi(ReadFirstLine(kUsbDevices + dev + "/busnum").c_str());
}

int SGadget::Address() const
{
  std::string dev = SysfsName();
  return dev.empty() ? -1 : atoi(ReadFirstLine(kUsbDevices + dev + "/devnum").c_str());
}

bool SGadget::UsbhidBound() const
{
  std::string dev = SysfsName();
  // A driver's directory holds a link for each interface bound to it; ":1.0" is interface 0 of
  // configuration 1.
  return !dev.empty() && FileExists("/sys/bus/usb/drivers/usbhid/" + dev + ":1.0");
}

bool CDaemon::Start(const std::string& binary, const std::string& config, const std::string& dir)
{
  std::string configpath = dir + "/corvane.conf";
  m_log                  = dir + "/daemon.log";
  {
    // The block closes the stream, so the configuration is on file before the child is forked.
    std::ofstream out(configpath);
    out << config;
    if (!out)
      return false;
  }
  int logfd = open(m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (logfd < 0)
    return false;
  m_status = -1;
  m_pid    = fork();
  if (m_pid == 0)
  {
    // The copies made by dup2 do not inherit O_CLOEXEC, so output and error survive the exec while
    // logfd itself is closed by it.
    dup2(logfd, 1);
    dup2(logfd, 2);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    execl(binary.c_str(), "corvane", "-m", "0", "-c", configpath.c_str(), static_cast<char*>(nullptr));
    // _exit leaves the parent's stdio buffers and exit handlers alone. Start has returned true by
    // then, as it reports the fork; a failed exec shows up later as exit code 127 in ExitStatus.
    _exit(127);
  }
  close(logfd);
  return m_pid > 0;
}

bool CDaemon::Running()
{
  if (m_pid <= 0)
    return false;
  int   status = 0;
  // Without WNOHANG this would block until the daemon ends. A successful wait also reaps the
  // process, so the status is saved and m_pid cleared at once: the number may be reused and must
  // not be signalled again.
  pid_t got    = waitpid(m_pid, &status, WNOHANG);
  if (got == m_pid)
  {
    m_status = status;
    m_pid    = -1;
    return false;
  }
  return true;
}

bool CDaemon::Terminate(int timeoutms)
{
  if (!Running())
    return true;
  kill(m_pid, SIGTERM);
  if (WaitUntil([this] { return !Running(); }, timeoutms * 1000LL))
    return true;
  kill(m_pid, SIGKILL);
  // Polling Running also reaps the killed process. The result stays false even so, because SIGTERM
  // did not end it in time.
  WaitUntil([this] { return !Running(); }, 5000000);
  return false;
}

CDaemon::~CDaemon()
{
  if (Running())
  {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
}

int CDaemon::OpenDescriptors() const
{
  return static_cast<int>(DescriptorTargets().size());
}

std::vector<std::string> CDaemon::DescriptorTargets() const
{
  std::vector<std::string> targets;
  std::string              dir = "/proc/" + std::to_string(m_pid) + "/fd/";
  for (const std::string& fd : DirEntries(dir))
  {
    char    target[256];
    ssize_t n             = readlink((dir + fd).c_str(), target, sizeof(target) - 1);
    // readlink adds no terminator, hence the byte kept free above. A descriptor closed since the
    // listing gives -1 and is reported with an empty target.
    target[n > 0 ? n : 0] = 0;
    targets.push_back(fd + " -> " + target);
  }
  return targets;
}

std::vector<std::string> CDaemon::LogLines() const
{
  std::vector<std::string> lines;
  std::ifstream            in(m_log);
  std::string              line;
  while (std::getline(in, line))
    lines.push_back(line);
  return lines;
}

int CDaemon::FindLine(const std::string& text, size_t from) const
{
  std::vector<std::string> lines = LogLines();
  // Indexes stay valid between calls because lines are added at the end, so a caller can pass an
  // earlier result plus one as from. A from beyond the last line finds nothing.
  for (size_t i = from; i < lines.size(); i++)
    if (lines[i].find(text) != std::string::npos)
      return static_cast<int>(i);
  return -1;
}

bool CDaemon::WaitLine(const std::string& text, int timeoutms, size_t from) const
{
  return WaitUntil([&] { return FindLine(text, from) >= 0; }, timeoutms * 1000LL, 20000);
}

void CDaemon::PrintTail(size_t count) const
{
  std::vector<std::string> lines = LogLines();
  // With 50 lines and count 20 printing starts at index 30. With 5 lines the unsigned subtraction
  // would wrap, so it starts at 0.
  size_t                   first = lines.size() > count ? lines.size() - count : 0;
  printf("---- last %zu lines of the daemon's log\n", lines.size() - first);
  for (size_t i = first; i < lines.size(); i++)
    printf("  %s\n", lines[i].c_str());
  printf("----\n");
}

bool CLightClient::Connect(int port, int timeoutms)
{
  // The daemon may still be starting its server: try until it answers.
  bool connected = WaitUntil([&] { return m_peer.Connect(port); }, timeoutms * 1000LL, 50000);
  // An accepted connection does not yet show that the server answers, so the greeting is exchanged
  // too. The reply has its own timeoutms, on top of the time spent connecting.
  return connected && Send("hello") && m_peer.ReadLine(timeoutms) == "hello\n";
}

bool CLightClient::Send(const std::string& line)
{
  return m_peer.Send(line + "\n");
}

void CLightClient::Close()
{
  m_peer.Close();
}
