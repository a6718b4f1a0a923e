// Gadget side of the USB VM test: one USB function on FunctionFS that
// stands in for a light controller and records what the host sends it.
//
//   usbvm-gadget ibelight MOUNTDIR RECORD
//     a vendor-specific interface with a bulk OUT endpoint at 0x01; every
//     bulk transfer becomes one record
//   usbvm-gadget lightpack MOUNTDIR RECORD
//     a HID interface (bound by usbhid) that answers the report and HID
//     descriptor requests and SET_IDLE, records the data of every SET_REPORT
//     and stalls everything else
//
// A record is one line "MICROSECONDS HEX" (GetTimeMicros, the clock the
// checks use). The host's transfer completes only after it is read here, so
// nothing is lost or merged. ep0 stays open for the life of the process: the
// gadget can be unbound from its UDC and bound again (unplug and replug)
// while it runs. Events on ep0 go to standard output.
//
// To unplug a controller in the middle of a transfer, the checks create the
// file RECORD.hold: the gadget then leaves the next transfer unanswered (for
// the iBeLight the one after a colour packet, the show command that follows
// at once), creates RECORD.held, and goes on only when the hold file is gone.
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Util/TimeUtils.h"

namespace
{
using Bytes = std::vector<unsigned char>;

// Vendor page 0xff00, one 64-byte output report without report id.
const unsigned char kReportDescriptor[] = {0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x15, 0x00, 0x26, 0xff,
                                           0x00, 0x75, 0x08, 0x95, 0x40, 0x09, 0x01, 0x91, 0x02, 0xc0};

// dummy_udc hands out its bulk OUT endpoints as ep2, ep7, ep12, ep1 in
// descriptor order and FunctionFS cannot keep the written address: three
// unused endpoints in front make the fourth one 0x01.
const int kBulkFillers = 3;

void Put16(Bytes& out, unsigned value)
{
  out.push_back(static_cast<unsigned char>(value));
  out.push_back(static_cast<unsigned char>(value >> 8));
}

void Put32(Bytes& out, uint32_t value)
{
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<unsigned char>(value >> shift));
}

void Patch32(Bytes& out, size_t at, uint32_t value)
{
  for (int k = 0; k < 4; k++)
    out[at + static_cast<size_t>(k)] = static_cast<unsigned char>(value >> (8 * k));
}

void PutInterface(Bytes& out, unsigned endpoints, unsigned char interfaceclass)
{
  const unsigned char d[] = {
    USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, static_cast<unsigned char>(endpoints), interfaceclass, 0, 0, 1};
  out.insert(out.end(), d, d + sizeof(d));
}

void PutEndpoint(Bytes& out, unsigned char address, unsigned char attributes, unsigned maxpacket,
                 unsigned char interval)
{
  out.push_back(USB_DT_ENDPOINT_SIZE);
  out.push_back(USB_DT_ENDPOINT);
  out.push_back(address);
  out.push_back(attributes);
  Put16(out, maxpacket);
  out.push_back(interval);
}

Bytes HidDescriptor()
{
  Bytes d = {9, 0x21, 0x11, 0x01, 0, 1, 0x22};
  Put16(d, sizeof(kReportDescriptor));
  return d;
}

// FunctionFS descriptors, v2 layout: head, counts, full-speed then
// high-speed descriptors (dummy_hcd connects at high speed).
Bytes Descriptors(bool hid)
{
  Bytes out;
  Put32(out, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
  Put32(out, 0); // length, patched below
  Put32(out, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
  uint32_t count = hid ? 3 : 1 + kBulkFillers + 1;
  Put32(out, count);
  Put32(out, count);
  for (int highspeed = 0; highspeed < 2; highspeed++)
  {
    if (hid)
    {
      PutInterface(out, 1, USB_CLASS_HID);
      Bytes h = HidDescriptor();
      out.insert(out.end(), h.begin(), h.end());
      PutEndpoint(out, 1 | USB_DIR_IN, USB_ENDPOINT_XFER_INT, 64, highspeed ? 4 : 1); // 1 ms
    }
    else
    {
      PutInterface(out, kBulkFillers + 1, USB_CLASS_VENDOR_SPEC);
      for (int e = 0; e <= kBulkFillers; e++)
        PutEndpoint(out, static_cast<unsigned char>((e + 1) | USB_DIR_OUT), USB_ENDPOINT_XFER_BULK,
                    highspeed ? 512 : 64, 0);
    }
  }
  Patch32(out, 4, static_cast<uint32_t>(out.size()));
  return out;
}

Bytes Strings(const char* name)
{
  Bytes out;
  Put32(out, FUNCTIONFS_STRINGS_MAGIC);
  Put32(out, 0);
  Put32(out, 1); // strings
  Put32(out, 1); // languages
  Put16(out, 0x0409);
  out.insert(out.end(), name, name + strlen(name) + 1);
  Patch32(out, 4, static_cast<uint32_t>(out.size()));
  return out;
}

// Appends one record with a single write, so a reader never sees half a line.
class CRecord
{
  public:
    explicit CRecord(const char* path) : m_fd(open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {}
    bool IsOpen() const { return m_fd >= 0; }
    void Add(const unsigned char* data, size_t size)
    {
      std::string line = std::to_string(GetTimeMicros()) + " ";
      char        hex[3];
      for (size_t i = 0; i < size; i++)
      {
        snprintf(hex, sizeof(hex), "%02x", data[i]);
        line += hex;
      }
      line += "\n";
      if (write(m_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        perror("usbvm-gadget: record");
    }

  private:
    int m_fd;
};

bool Exists(const std::string& path)
{
  return access(path.c_str(), F_OK) == 0;
}

// Keeps the host's transfer pending until the checks remove the hold file.
void Hold(const std::string& record)
{
  int fd = open((record + ".held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0)
    close(fd);
  while (Exists(record + ".hold"))
    usleep(2000);
}

const char* EventName(unsigned type)
{
  static const char* const names[] = {"BIND", "UNBIND", "ENABLE", "DISABLE", "SETUP", "SUSPEND", "RESUME"};
  return type < sizeof(names) / sizeof(names[0]) ? names[type] : "?";
}

// An ep0 transfer against the request's direction stalls it.
void Stall(int ep0, const usb_ctrlrequest& r)
{
  if (r.bRequestType & USB_DIR_IN)
    (void)!read(ep0, nullptr, 0);
  else
    (void)!write(ep0, nullptr, 0);
}

void Reply(int ep0, const unsigned char* data, size_t size, unsigned length)
{
  if (write(ep0, data, size < length ? size : length) < 0)
    perror("usbvm-gadget: reply");
}

void HandleHidSetup(int ep0, const usb_ctrlrequest& r, CRecord& record, const std::string& path)
{
  unsigned      length = __le16_to_cpu(r.wLength);
  unsigned      value  = __le16_to_cpu(r.wValue);
  unsigned char buffer[4096];
  if (r.bRequestType == 0x81 && r.bRequest == USB_REQ_GET_DESCRIPTOR && (value >> 8) == 0x22)
  {
    Reply(ep0, kReportDescriptor, sizeof(kReportDescriptor), length);
  }
  else if (r.bRequestType == 0x81 && r.bRequest == USB_REQ_GET_DESCRIPTOR && (value >> 8) == 0x21)
  {
    Bytes h = HidDescriptor();
    Reply(ep0, h.data(), h.size(), length);
  }
  else if (r.bRequestType == 0x21 && r.bRequest == 0x0a && length == 0) // SET_IDLE
  {
    (void)!read(ep0, nullptr, 0);
  }
  else if (r.bRequestType == 0x21 && r.bRequest == 0x09 && length <= sizeof(buffer)) // SET_REPORT
  {
    if (Exists(path + ".hold"))
      Hold(path);
    ssize_t got = read(ep0, buffer, length);
    if (got < 0)
      perror("usbvm-gadget: SET_REPORT data");
    else
      record.Add(buffer, static_cast<size_t>(got));
  }
  else
  {
    printf("usbvm-gadget: stalling %02x %02x %04x %u\n", r.bRequestType, r.bRequest, value, length);
    fflush(stdout);
    Stall(ep0, r);
  }
}

// Reads ep0 events until the file fails; SETUP requests go to the HID part.
void ServeEp0(int ep0, CRecord* hidrecord, std::string path)
{
  for (;;)
  {
    usb_functionfs_event events[4];
    ssize_t              got = read(ep0, events, hidrecord ? sizeof(events[0]) : sizeof(events));
    if (got < 0)
    {
      if (errno == EINTR || errno == EAGAIN || errno == EL2HLT || errno == EIDRM || errno == ESHUTDOWN)
        continue;
      perror("usbvm-gadget: read ep0");
      return;
    }
    for (size_t i = 0; i < static_cast<size_t>(got) / sizeof(events[0]); i++)
    {
      const usb_functionfs_event& e = events[i];
      if (e.type == FUNCTIONFS_SETUP && hidrecord)
      {
        HandleHidSetup(ep0, e.u.setup, *hidrecord, path);
        continue;
      }
      printf("usbvm-gadget: %s\n", EventName(e.type));
      fflush(stdout);
      if (e.type == FUNCTIONFS_SETUP)
        Stall(ep0, e.u.setup);
    }
  }
}

// Every read returns one transfer (they end in a short packet). Reads
// outstanding when the gadget is unbound fail; the next one waits for the
// endpoint to be enabled again.
void ServeBulk(const std::string& path, CRecord& record, const std::string& recordpath)
{
  int ep = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (ep < 0)
  {
    perror("usbvm-gadget: open bulk endpoint");
    return;
  }
  unsigned char buffer[4096];
  for (;;)
  {
    ssize_t got = read(ep, buffer, sizeof(buffer));
    if (got < 0)
    {
      if (errno == EINTR || errno == ESHUTDOWN || errno == ECONNRESET || errno == ENODEV)
        continue;
      perror("usbvm-gadget: read bulk endpoint");
      usleep(10000);
      continue;
    }
    record.Add(buffer, static_cast<size_t>(got));
    if (buffer[0] == 0x90 && Exists(recordpath + ".hold"))
      Hold(recordpath);
  }
}

bool WriteAll(int fd, const Bytes& data)
{
  return write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}
} // namespace

int main(int argc, char** argv)
{
  if (argc != 4 || (strcmp(argv[1], "ibelight") != 0 && strcmp(argv[1], "lightpack") != 0))
  {
    fprintf(stderr, "usage: usbvm-gadget ibelight|lightpack MOUNTDIR RECORD\n");
    return 2;
  }
  bool        hid = strcmp(argv[1], "lightpack") == 0;
  std::string dir = argv[2];
  CRecord     record(argv[3]);
  if (!record.IsOpen())
  {
    perror("usbvm-gadget: open record");
    return 1;
  }

  int ep0 = open((dir + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
  if (ep0 < 0)
  {
    perror("usbvm-gadget: open ep0");
    return 1;
  }
  if (!WriteAll(ep0, Descriptors(hid)) || !WriteAll(ep0, Strings(hid ? "light hid" : "light bulk")))
  {
    perror("usbvm-gadget: write descriptors");
    return 1;
  }
  printf("usbvm-gadget: %s ready\n", argv[1]);
  fflush(stdout);

  if (hid)
  {
    ServeEp0(ep0, &record, argv[3]);
    return 1;
  }
  std::thread events(ServeEp0, ep0, nullptr, std::string());
  ServeBulk(dir + "/ep" + std::to_string(kBulkFillers + 1), record, argv[3]);
  events.join();
  return 1;
}
