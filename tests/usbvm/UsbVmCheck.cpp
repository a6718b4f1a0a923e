// The checks of the USB light drivers against a real Linux USB stack, run
// inside the test VM after init has built the gadgets (tests/usbvm/init).
// It plugs gadgets in by binding them to their UDCs, runs the real daemon
// with iBeLight and Lightpack devices, sets colours as a light-server
// client, and compares what the gadgets recorded with what the drivers must
// send. Prints one PASS or FAIL line per check, "figure:" lines with the
// measured figures, and last "N passed, M failed".
//
//   usbvm-check DAEMON
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "GuestRig.h"
#include "support/Wait.h"

namespace
{
const int         kPort     = 19333;
const int         kInterval = 40000; // microseconds between updates
const char* const kWorkDir  = "/run";

bool g_verbose = false; // "verbose" on the kernel command line: every daemon log in full
int  g_passed  = 0;
int  g_failed  = 0;

bool Check(bool ok, const std::string& name, const std::string& detail = "")
{
  // What was seen instead only when it matters: some of it is long.
  bool show = !ok && !detail.empty();
  printf("%s %s%s%s\n", ok ? "PASS" : "FAIL", name.c_str(), show ? ": " : "", show ? detail.c_str() : "");
  fflush(stdout);
  (ok ? g_passed : g_failed)++;
  return ok;
}

void Figure(const std::string& text)
{
  printf("figure: %s\n", text.c_str());
  fflush(stdout);
}

// The four gadgets init builds; each sits on a UDC of its own, so on a bus
// of its own.
const SGadget kIbelightA  = {"ibla", "dummy_udc.0", "IBL-A-0001", 0x1506, 0x0020, false};
const SGadget kIbelightB  = {"iblb", "dummy_udc.1", "IBL-B-0002", 0x1506, 0x0020, false};
const SGadget kLightpackA = {"lpa", "dummy_udc.2", "LP-A-0003", 0x1d50, 0x6022, true};
const SGadget kLightpackB = {"lpb", "dummy_udc.3", "LP-B-0004", 0x03eb, 0x204f, true};

// One "[device]" of the daemon's configuration and the colours the client
// gives its lights.
struct SDevice
{
    std::string    name;
    bool           lightpack;
    size_t         channels;
    int            bus     = -1;
    int            address = -1;
    std::string    serial;
    const SGadget* gadget     = nullptr; // the controller it must take, if any
    size_t         firstlight = 0;       // set by Configuration()

    // Wanted output per channel: the byte of an iBeLight, the 12-bit value of
    // a Lightpack. Never 0, so that a zero in a transfer is never a colour.
    unsigned Target(size_t channel) const
    {
      size_t seed = name.size() * 7 + channels;
      if (lightpack)
        return 1 + static_cast<unsigned>((523 * channel + 97 * seed + 101) % 4094);
      return 1 + static_cast<unsigned>((37 * channel + 17 * seed + 11) % 254);
    }
    double Value(size_t channel) const { return Target(channel) / (lightpack ? 4095.0 : 255.0); }

    Bytes Colours() const // what an iBeLight colour store carries
    {
      Bytes colours;
      for (size_t c = 0; c < channels; c++)
        colours.push_back(static_cast<unsigned char>(Target(c)));
      return colours;
    }
    Bytes Report() const // the Lightpack colour report
    {
      Bytes report(61, 0);
      report[0] = 0x01;
      for (size_t c = 0; c < channels; c++)
      {
        size_t at      = 1 + 6 * (c / 3) + c % 3;
        report[at]     = static_cast<unsigned char>(Target(c) >> 4);
        report[at + 3] = static_cast<unsigned char>(Target(c) & 0x0F);
      }
      return report;
    }
};

std::string LightName(size_t index)
{
  char name[8];
  snprintf(name, sizeof(name), "%03zu", index);
  return name;
}

std::string Configuration(std::vector<SDevice>& devices)
{
  std::string text = "[global]\ninterface 127.0.0.1\nport " + std::to_string(kPort) + "\n\n";
  for (const SDevice& d : devices)
  {
    text += "[device]\nname " + d.name + "\ntype " + (d.lightpack ? "lightpack" : "ibelight") + "\nchannels " +
            std::to_string(d.channels) + "\ninterval " + std::to_string(kInterval) + "\n";
    if (d.bus != -1)
      text += "bus " + std::to_string(d.bus) + "\n";
    if (d.address != -1)
      text += "address " + std::to_string(d.address) + "\n";
    if (!d.serial.empty())
      text += "serial " + d.serial + "\n";
    text += "\n";
  }
  text += "[color]\nname red\nrgb FF0000\n\n[color]\nname green\nrgb 00FF00\n\n[color]\nname blue\nrgb 0000FF\n\n";
  size_t light = 0;
  for (SDevice& d : devices)
  {
    d.firstlight          = light;
    const char* colours[] = {"red", "green", "blue"};
    for (size_t c = 0; c < d.channels; c += 3, light++)
    {
      text += "[light]\nname " + LightName(light) + "\nposition left\nhscan 0 100\nvscan 0 100\n";
      for (size_t k = 0; k < 3 && c + k < d.channels; k++)
        text += std::string("color ") + colours[k] + " " + d.name + " " + std::to_string(c + k + 1) + "\n";
      text += "\n";
    }
  }
  return text;
}

bool SendColours(CLightClient& client, const std::vector<SDevice>& devices)
{
  for (const SDevice& d : devices)
  {
    for (size_t c = 0; c < d.channels; c += 3)
    {
      char line[128];
      snprintf(line, sizeof(line), "set light %s rgb %.7f %.7f %.7f", LightName(d.firstlight + c / 3).c_str(),
               d.Value(c), c + 1 < d.channels ? d.Value(c + 1) : 0.0, c + 2 < d.channels ? d.Value(c + 2) : 0.0);
      if (!client.Send(line))
        return false;
    }
  }
  return true;
}

std::vector<SRecord> Since(const std::vector<SRecord>& records, int64_t from, int64_t to = INT64_MAX)
{
  std::vector<SRecord> picked;
  for (const SRecord& r : records)
    if (r.time >= from && r.time < to)
      picked.push_back(r);
  return picked;
}

// The typical time between updates: the set-up's first waits are shorter.
double MedianGapMs(const std::vector<int64_t>& times)
{
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < times.size(); i++)
    gaps.push_back(times[i] - times[i - 1]);
  if (gaps.empty())
    return 0.0;
  std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
  return static_cast<double>(gaps[gaps.size() / 2]) / 1000.0;
}

// ---- the iBeLight's transfers, taken apart into set-ups and colour stores

struct SStore
{
    int64_t time;    // of the show command
    Bytes   colours; // the colour bytes of all packets
    size_t  transfers;
    size_t  bytes;
};

struct SIbelightStream
{
    std::vector<Bytes>  pixelcounts;
    std::vector<SStore> stores;
    std::vector<size_t> storesbefore; // stores already complete at each pixel count
    std::string         problem;      // first transfer that fits no command
};

SIbelightStream ParseIbelight(const std::vector<SRecord>& records, size_t channels)
{
  SIbelightStream s;
  size_t          packets = (channels + 59) / 60;
  SStore          store   = {0, {}, 0, 0};
  size_t          next    = 0; // packet number expected
  for (const SRecord& r : records)
  {
    const Bytes& d = r.data;
    if (d.size() == 9 && d[0] == 0x80)
    {
      // A store that a failure cut short ends at the next set-up.
      s.pixelcounts.push_back(d);
      s.storesbefore.push_back(s.stores.size());
      store = {0, {}, 0, 0};
      next  = 0;
      continue;
    }
    store.transfers++;
    store.bytes += d.size();
    if (d.size() >= 2 && d[0] == 0x90 && next < packets && d[1] == static_cast<unsigned char>(next) &&
        d.size() == 2 + std::min<size_t>(60, channels - 60 * next))
    {
      store.colours.insert(store.colours.end(), d.begin() + 2, d.end());
      next++;
    }
    else if (d.size() == 1 && d[0] == 0xA0 && next == packets)
    {
      store.time = r.time;
      s.stores.push_back(store);
      store = {0, {}, 0, 0};
      next  = 0;
    }
    else if (s.problem.empty())
    {
      s.problem = "unexpected transfer " + Hex(d) + " (packet " + std::to_string(next) + " of " +
                  std::to_string(packets) + " expected)";
    }
  }
  return s;
}

Bytes PixelCount(size_t channels)
{
  uint32_t p = static_cast<uint32_t>((channels + 2) / 3);
  return {0x80,
          0xA0,
          0x00,
          0x70,
          0x00,
          static_cast<unsigned char>(p >> 24),
          static_cast<unsigned char>(p >> 16),
          static_cast<unsigned char>(p >> 8),
          static_cast<unsigned char>(p)};
}

// Time of the first record at or after from that is a complete update with
// the client's colours; -1 none.
int64_t FirstGoodUpdate(const SDevice& d, int64_t from)
{
  std::vector<SRecord> records = Since(d.gadget->Records(), from);
  if (d.lightpack)
  {
    Bytes report = d.Report();
    for (const SRecord& r : records)
      if (r.data == report)
        return r.time;
    return -1;
  }
  SIbelightStream s       = ParseIbelight(records, d.channels);
  Bytes           colours = d.Colours();
  for (const SStore& store : s.stores)
    if (store.colours == colours)
      return store.time;
  return -1;
}

bool WaitGoodUpdates(const std::vector<SDevice>& devices, int64_t from, int timeoutms)
{
  return WaitUntil(
    [&]
    {
      for (const SDevice& d : devices)
        if (d.gadget && FirstGoodUpdate(d, from) < 0)
          return false;
      return true;
    },
    timeoutms * 1000LL, 50000);
}

std::string Where(const SGadget& g)
{
  return "bus " + std::to_string(g.Bus()) + " address " + std::to_string(g.Address());
}

// The set-up and updates of one iBeLight since from: pixel count, the zero
// store, well-formed stores only, and the client's colours byte for byte.
void CheckIbelightTransfers(const SDevice& d, int64_t from)
{
  std::string     what = "ibelight " + std::to_string(d.channels) + " channels: ";
  SIbelightStream s    = ParseIbelight(Since(d.gadget->Records(), from), d.channels);
  Check(s.pixelcounts.size() == 1 && s.pixelcounts[0] == PixelCount(d.channels) && s.storesbefore[0] == 0,
        what + "set-up begins with the pixel count " + Hex(PixelCount(d.channels)),
        s.pixelcounts.empty() ? "none"
                              : Hex(s.pixelcounts[0]) + ", " + std::to_string(s.pixelcounts.size()) + " set-ups");
  Check(!s.stores.empty() && s.stores[0].colours == Bytes(d.channels, 0), what + "then a store of zero colours");
  Check(s.problem.empty(), what + "every transfer is a colour packet with the right number and size, or show",
        s.problem);
  Bytes colours = d.Colours();
  bool  arrived = false;
  for (const SStore& store : s.stores)
    arrived = arrived || store.colours == colours;
  Check(arrived,
        what + "the client's colours arrive byte for byte (" + std::to_string((d.channels + 59) / 60) +
          " packets and show)",
        s.stores.empty() ? "no store" : "last store " + Hex(s.stores.back().colours));

  // Per update: what one complete store costs on the wire.
  if (s.stores.size() >= 3)
  {
    std::vector<int64_t> times;
    for (const SStore& store : s.stores)
      times.push_back(store.time);
    const SStore& last = s.stores.back();
    char          text[200];
    snprintf(text, sizeof(text), "%s %zu channels: %zu transfers and %zu bytes per update, %.1f ms between updates",
             d.name.c_str(), d.channels, last.transfers, last.bytes, MedianGapMs(times));
    Figure(text);
  }
}

void CheckLightpackTransfers(const SDevice& d, int64_t from)
{
  std::string          what    = "lightpack " + std::to_string(d.channels) + " channels: ";
  std::vector<SRecord> records = Since(d.gadget->Records(), from);
  Check(!records.empty() && records[0].data == Bytes{0x05, 0x00},
        what + "smoothing off (05 00) is the first report of the set-up",
        records.empty() ? "nothing received" : Hex(records[0].data));
  std::string other;
  size_t      reports = 0;
  for (size_t i = 1; i < records.size(); i++)
  {
    if (records[i].data.size() == 61 && records[i].data[0] == 0x01)
      reports++;
    else if (other.empty())
      other = Hex(records[i].data);
  }
  Check(other.empty() && reports > 0, what + "then only 61-byte colour reports", other);
  Check(FirstGoodUpdate(d, from) >= 0, what + "a report carries the client's colours",
        records.empty() ? "" : "last " + Hex(records.back().data));
  if (reports >= 3)
  {
    std::vector<int64_t> times;
    for (size_t i = 1; i < records.size(); i++)
      times.push_back(records[i].time);
    char text[160];
    snprintf(text, sizeof(text), "%s %zu channels: 1 transfer and 61 bytes per update, %.1f ms between updates",
             d.name.c_str(), d.channels, MedianGapMs(times));
    Figure(text);
  }
}

// The driver found and took the controller it was meant to.
void CheckTaken(const CDaemon& daemon, const SDevice& d, const std::string& how)
{
  const SGadget& g = *d.gadget;
  if (d.lightpack)
  {
    std::string line = d.name + ": Lightpack is initialized, bus " + std::to_string(g.Bus()) + " device address " +
                       std::to_string(g.Address());
    Check(daemon.FindLine(line) >= 0, "lightpack found " + how + ": \"" + line + "\"");
  }
  else
  {
    std::string line = d.name + " found iBeLight on " + Where(g) + ", using";
    Check(daemon.FindLine(line) >= 0, "ibelight found " + how + ": \"" + line + "\"");
  }
}

bool CheckUsbhid(const SGadget& g, bool bound, const std::string& when)
{
  return Check(g.UsbhidBound() == bound,
               "lightpack " + g.serial + ": usbhid " + (bound ? "bound " : "not bound ") + when);
}

bool Enumerated(const std::vector<const SGadget*>& gadgets)
{
  for (const SGadget* g : gadgets)
    if (g->SysfsName().empty() || (g->hid && !g->UsbhidBound()))
      return false;
  return true;
}

// Binds those not yet plugged in and waits until the kernel has them all.
bool PlugIn(const std::vector<const SGadget*>& gadgets)
{
  bool ok = true;
  for (const SGadget* g : gadgets)
    if (!g->Plugged())
      ok = g->Plug() && ok;
  return ok && WaitUntil([&] { return Enumerated(gadgets); }, 10000000, 20000);
}

// SIGTERM: exit code 0; an iBeLight ends with a store of zeros, a Lightpack
// gets nothing but colour reports until the end and is handed back to usbhid.
void CheckTerminate(CDaemon& daemon, const std::vector<SDevice>& devices)
{
  int64_t term   = GetTimeMicros();
  bool    done   = daemon.Terminate(15000);
  int64_t exit   = GetTimeMicros();
  int     status = daemon.ExitStatus();
  Check(done && WIFEXITED(status) && WEXITSTATUS(status) == 0, "sigterm: the daemon exits with code 0",
        done ? "status " + std::to_string(status) : "still running after 15 s");
  Figure("SIGTERM to exit " + std::to_string((exit - term) / 1000) + " ms");
  USleep(300000); // anything still on its way would arrive now

  for (const SDevice& d : devices)
  {
    if (!d.gadget)
      continue;
    std::vector<SRecord> after = Since(d.gadget->Records(), term);
    bool                 late  = !Since(after, exit).empty();
    if (d.lightpack)
    {
      Bytes       report = d.Report();
      std::string other;
      for (const SRecord& r : after)
        if (r.data != report && other.empty())
          other = Hex(r.data);
      Check(other.empty() && !late, "sigterm: " + d.name + " sends nothing but its colours until it is closed",
            late ? "a report after the exit" : other);
      CheckUsbhid(*d.gadget, true, "again after the daemon closed it");
    }
    else
    {
      SIbelightStream s = ParseIbelight(Since(d.gadget->Records(), term - 2000000), d.channels);
      bool zeros = !s.stores.empty() && s.stores.back().colours == Bytes(d.channels, 0) && s.stores.back().time >= term;
      std::vector<SRecord> all      = d.gadget->Records();
      bool                 showlast = !all.empty() && all.back().data == Bytes{0xA0};
      Check(zeros && showlast && !late, "sigterm: " + d.name + " is closed with a store of zero colours, then nothing",
            s.stores.empty() ? "no store" : "last store " + Hex(s.stores.back().colours));
    }
    Check(daemon.FindLine(d.name + ": closed") >= 0 && daemon.FindLine(d.name + ": stopped") >= 0,
          "sigterm: " + d.name + " logs closed and stopped");
  }
}

std::string Join(const std::vector<std::string>& items)
{
  std::string text;
  for (const std::string& item : items)
    text += (text.empty() ? "" : ", ") + item;
  return text;
}

// Unplug both controllers while the daemon drives them, plug them in again
// once the set-up has failed, and see them driven again.
void CheckUnplugReplug(CDaemon& daemon, const std::vector<SDevice>& devices)
{
  std::vector<std::string> fdsbefore = daemon.DescriptorTargets();
  size_t                   mark      = daemon.LogLines().size();
  // Each one goes while the gadget keeps a transfer of the driver pending.
  for (const SDevice& d : devices)
  {
    d.gadget->Hold();
    bool held = WaitUntil([&] { return d.gadget->Held(); }, 5000000, 2000);
    d.gadget->Unplug();
    d.gadget->Release();
    Check(held, "unplug: " + d.name + " is unplugged with a transfer in flight");
  }

  for (const SDevice& d : devices)
  {
    std::string failed = d.name + ": io operation failed, retry to setup";
    bool        logged = daemon.WaitLine(failed, 5000, mark);
    std::string error;
    if (!d.lightpack)
    {
      int line = daemon.FindLine(d.name + ": error ", mark);
      error    = line < 0 ? "" : daemon.LogLines()[static_cast<size_t>(line)];
      error    = error.substr(error.find(d.name + ": error "));
      logged   = logged && line >= 0;
    }
    Check(logged, "unplug: " + d.name + " logs the failed write" + (error.empty() ? "" : " (\"" + error + "\")"),
          "\"" + failed + "\"");
  }
  std::vector<int64_t> failedat;
  for (const SDevice& d : devices)
  {
    std::string retry = d.name + ": setting up failed, retrying in 10 seconds";
    bool        seen  = daemon.WaitLine(retry, 5000, mark);
    failedat.push_back(GetTimeMicros());
    std::string none = d.lightpack ? d.name + ": no Lightpack device found"
                                   : d.name + ": no iBeLight device with vid 1506 and pid 0020 found";
    Check(seen && daemon.FindLine(none, mark) >= 0, "unplug: " + d.name + " set-up without the controller fails",
          "\"" + none + "\", \"" + retry + "\"");
  }

  size_t                      replugmark = daemon.LogLines().size();
  int64_t                     replug     = GetTimeMicros();
  std::vector<const SGadget*> gadgets;
  for (const SDevice& d : devices)
    gadgets.push_back(d.gadget);
  bool plugged = PlugIn(gadgets);
  Check(plugged, "replug: the controllers enumerate again, usbhid bound to the Lightpack");

  bool driven = WaitGoodUpdates(devices, replug, 20000);
  for (size_t i = 0; i < devices.size(); i++)
  {
    const SDevice& d     = devices[i];
    int64_t        good  = FirstGoodUpdate(d, replug);
    int            setup = daemon.FindLine(d.name + ": setup succeeded", replugmark);
    double         wait  = static_cast<double>(good - failedat[i]) / 1e6;
    char           detail[120];
    snprintf(detail, sizeof(detail), "first good update %.2f s after the failed set-up was logged", wait);
    Check(good > 0 && setup >= 0 && wait > 8.5,
          "replug: " + d.name +
            " is set up again after the retry time and "
            "driven with the client's colours",
          detail);
    if (good > 0)
    {
      char text[120];
      snprintf(text, sizeof(text), "%s: replug to first good update %.2f s", d.name.c_str(),
               static_cast<double>(good - replug) / 1e6);
      Figure(text);
    }
    std::vector<SRecord> records = Since(d.gadget->Records(), replug);
    if (d.lightpack)
    {
      Check(!records.empty() && records[0].data == Bytes{0x05, 0x00},
            "replug: " + d.name + " sends smoothing off again at the new set-up");
      CheckUsbhid(*d.gadget, false, "while the daemon drives the replugged controller");
    }
    else
    {
      SIbelightStream s = ParseIbelight(records, d.channels);
      Check(s.pixelcounts.size() == 1 && s.pixelcounts[0] == PixelCount(d.channels) && s.storesbefore[0] == 0 &&
              s.problem.empty(),
            "replug: " + d.name + " sends the pixel count again, then well-formed stores");
    }
  }
  if (driven)
    USleep(500000); // a few updates more: nothing of the set-up in flight
  std::vector<std::string> fdsafter = daemon.DescriptorTargets();
  Check(fdsafter.size() == fdsbefore.size(),
        "replug: no descriptor left behind (" + std::to_string(fdsbefore.size()) + " open before the unplug, " +
          std::to_string(fdsafter.size()) + " after the replug)",
        fdsafter.size() == fdsbefore.size() ? "" : "before: " + Join(fdsbefore) + "; after: " + Join(fdsafter));
}

// SIGTERM and its checks; the daemon's log when the phase had failures.
void EndPhase(CDaemon& daemon, const std::vector<SDevice>& devices, int failedbefore)
{
  CheckTerminate(daemon, devices);
  if (g_failed > failedbefore || g_verbose)
    daemon.PrintTail(g_verbose ? 100000 : 40);
}

// Starts the daemon, sets the client's colours and waits until every
// controller shows them. Returns the time of the start.
int64_t StartDriven(CDaemon& daemon, CLightClient& client, const std::string& binary, std::vector<SDevice>& devices)
{
  int64_t start   = GetTimeMicros();
  bool    started = daemon.Start(binary, Configuration(devices), kWorkDir);
  bool    answers = started && client.Connect(kPort, 10000);
  Check(answers, "daemon: light server answers hello on 127.0.0.1:" + std::to_string(kPort));
  if (answers && SendColours(client, devices))
    WaitGoodUpdates(devices, start, 15000);
  return start;
}

// Phase 1: one controller of each kind, found by vid/pid alone; unplug and
// replug; SIGTERM.
void PhaseVidPid(const std::string& binary)
{
  int failed = g_failed;
  printf("== found by vid/pid, unplug and replug, SIGTERM\n");
  bool plugged = PlugIn({&kIbelightA, &kLightpackA});
  Check(plugged, "gadgets: iBeLight and Lightpack enumerate");
  CheckUsbhid(kLightpackA, true, "before the daemon starts");

  std::vector<SDevice> devices(2);
  devices[0].name = "ibl", devices[0].lightpack = false, devices[0].channels = 3, devices[0].gadget = &kIbelightA;
  devices[1].name = "lp", devices[1].lightpack = true, devices[1].channels = 30, devices[1].gadget = &kLightpackA;

  CDaemon      daemon;
  CLightClient client;
  int64_t      start = StartDriven(daemon, client, binary, devices);
  CheckTaken(daemon, devices[0], "by vid/pid");
  CheckTaken(daemon, devices[1], "by vid/pid");
  Check(daemon.FindLine("lp: probing Lightpack at " + Where(kLightpackA) + ", serial is " + kLightpackA.serial) >= 0,
        "lightpack: serial number read while probing");
  CheckUsbhid(kLightpackA, false, "while the daemon drives it (detached)");
  CheckIbelightTransfers(devices[0], start);
  CheckLightpackTransfers(devices[1], start);

  CheckUnplugReplug(daemon, devices);
  EndPhase(daemon, devices, failed);
}

// Phase 2: two controllers of each kind, each driver picks its own by
// filter; 300 channels.
void PhaseFilters(const std::string& binary)
{
  int failed = g_failed;
  printf("== found by bus, bus and address, serial number; 300 channels\n");
  bool plugged = PlugIn({&kIbelightA, &kIbelightB, &kLightpackA, &kLightpackB});
  Check(plugged, "gadgets: two iBeLights and two Lightpacks enumerate");

  std::vector<SDevice> devices(4);
  devices[0].name = "iblbus", devices[0].lightpack = false, devices[0].channels = 3;
  devices[0].bus = kIbelightA.Bus(), devices[0].gadget = &kIbelightA;
  devices[1].name = "ibladdr", devices[1].lightpack = false, devices[1].channels = 300;
  devices[1].bus = kIbelightB.Bus(), devices[1].address = kIbelightB.Address(), devices[1].gadget = &kIbelightB;
  devices[2].name = "lpaddr", devices[2].lightpack = true, devices[2].channels = 30;
  devices[2].bus = kLightpackA.Bus(), devices[2].address = kLightpackA.Address(), devices[2].gadget = &kLightpackA;
  devices[3].name = "lpserial", devices[3].lightpack = true, devices[3].channels = 6;
  devices[3].serial = kLightpackB.serial, devices[3].gadget = &kLightpackB;

  CDaemon      daemon;
  CLightClient client;
  int64_t      start = StartDriven(daemon, client, binary, devices);
  CheckTaken(daemon, devices[0], "by bus filter");
  CheckTaken(daemon, devices[1], "by bus and address filter");
  CheckTaken(daemon, devices[2], "by bus and address filter");
  CheckTaken(daemon, devices[3], "by serial filter");
  // Every matching controller is logged; only the chosen one is used.
  std::vector<std::string> lines = daemon.LogLines();
  std::string              other = "ibladdr found iBeLight on " + Where(kIbelightA);
  bool                     plain = false;
  for (const std::string& line : lines)
    plain =
      plain || (line.size() >= other.size() && line.compare(line.size() - other.size(), other.size(), other) == 0);
  Check(plain, "ibelight: the controller the filter rules out is logged without \", using\"", other);
  Check(daemon.FindLine("lpserial: probing Lightpack at " + Where(kLightpackA) + ", serial is " + kLightpackA.serial) >=
          0,
        "lightpack: the serial filter probes the other controller too");
  for (const SDevice& d : devices)
  {
    if (d.lightpack)
    {
      CheckUsbhid(*d.gadget, false, "while the daemon drives it (detached)");
      CheckLightpackTransfers(d, start);
    }
    else
    {
      CheckIbelightTransfers(d, start);
    }
  }
  EndPhase(daemon, devices, failed);
}

// Phase 3: filters that match nothing.
void PhaseNoMatch(const std::string& binary)
{
  int failed = g_failed;
  printf("== filters that match nothing\n");
  std::vector<SDevice> devices(3);
  devices[0].name = "iblnone", devices[0].lightpack = false, devices[0].channels = 3;
  devices[0].bus = kIbelightB.Bus(), devices[0].address = 99;
  devices[1].name = "lpserialnone", devices[1].lightpack = true, devices[1].channels = 3;
  devices[1].serial = "NO-SUCH-SERIAL";
  devices[2].name = "lpaddrnone", devices[2].lightpack = true, devices[2].channels = 3;
  devices[2].bus = kLightpackA.Bus(), devices[2].address = 99;

  const std::string expected[] = {"iblnone: no iBeLight device with vid 1506 and pid 0020 found on bus " +
                                    std::to_string(devices[0].bus) + " address 99",
                                  "lpserialnone: no Lightpack device with serial number NO-SUCH-SERIAL found",
                                  "lpaddrnone: no Lightpack device found at bus " + std::to_string(devices[2].bus) +
                                    ", address 99"};

  CDaemon      daemon;
  CLightClient client;
  int64_t      start = StartDriven(daemon, client, binary, devices);
  for (const std::string& line : expected)
    Check(daemon.WaitLine(line, 10000), "no match: \"" + line + "\"");
  size_t sent = 0;
  for (const SGadget* g : {&kIbelightA, &kIbelightB, &kLightpackA, &kLightpackB})
    sent += Since(g->Records(), start).size();
  Check(sent == 0, "no match: nothing is sent to any controller", std::to_string(sent) + " transfers");
  CheckUsbhid(kLightpackA, true, "still (no driver took it)");
  CheckUsbhid(kLightpackB, true, "still (no driver took it)");
  EndPhase(daemon, devices, failed);
}
} // namespace

int main(int argc, char** argv)
{
  if (argc != 2)
  {
    fprintf(stderr, "usage: usbvm-check DAEMON\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::ifstream cmdline("/proc/cmdline");
  std::string   arguments;
  std::getline(cmdline, arguments);
  g_verbose = (" " + arguments + " ").find(" verbose ") != std::string::npos;
  PhaseVidPid(argv[1]);
  PhaseFilters(argv[1]);
  PhaseNoMatch(argv[1]);
  printf("%d passed, %d failed\n", g_passed, g_failed);
  return g_failed == 0 && g_passed > 0 ? 0 : 1;
}
