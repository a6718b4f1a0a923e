// The daemon in grabber mode on the simulated receiver, as a whole program:
// the picture's regions reach a serial controller on a pty and a pipe
// device, the control socket moves the grab settings, the run modes switch,
// and a machine without a receiver keeps the daemon responsive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "Util/TimeUtils.h"
#include "support/AtmoMonitor.h"
#include "support/Child.h"
#include "support/LogLines.h"
#include "support/Loopback.h"
#include "support/Pty.h"
#include "support/SimReceiver.h"
#include "support/TempDir.h"
#include "support/UnixPeer.h"
#include "support/WholeProgram.h"

namespace
{
// Both are fixed in the program.
const char kControlPath[] = "/tmp/corvane.sock";
const char kStatusPath[]  = "/tmp/corvane.info";

// ---- the picture ----

// What the grab makes of a uniform area of colour: the colour through the
// receiver's planes and back.
FrameColor Grabbed(uint32_t color)
{
  uint32_t c = ExpectedGrab(SolidPicture(16, 16, color), 2, 2, 2).At(0, 0);
  return {static_cast<int>(c >> 16), static_cast<int>(c >> 8 & 255), static_cast<int>(c & 255)};
}

const FrameColor kBlack = {0, 0, 0};

// The colours of the regions the lights look at.
struct Regions
{
    uint32_t left, right, top, bottom, middle;
};
const Regions  kRegions      = {0xc03020, 0x20b040, 0x3040c0, 0xc0b020, 0x808080};
// The same regions in other colours: every light changes.
const Regions  kOtherRegions = {0x30a0a0, 0xa03090, 0x60c030, 0x4040a0, 0xb06030};
// Where a 3D picture holds its second view.
const uint32_t kSecondView   = 0xe0e0e0;

// Bands along the edges of the rectangle x, y, w, h, wide enough for the
// lights' areas (and the black-bar search's probes), the middle elsewhere.
void DrawRegions(RgbPicture& picture, int x, int y, int w, int h, const Regions& c)
{
  FillRect(picture, x, y, w, h, c.middle);
  FillRect(picture, x + w * 15 / 100, y, w * 70 / 100, h * 30 / 100, c.top);
  FillRect(picture, x + w * 15 / 100, y + h * 70 / 100, w * 70 / 100, h - h * 70 / 100, c.bottom);
  FillRect(picture, x, y + h * 30 / 100, w * 30 / 100, h * 40 / 100, c.left);
  FillRect(picture, x + w * 70 / 100, y + h * 30 / 100, w - w * 70 / 100, h * 40 / 100, c.right);
}

RgbPicture RegionsPicture(int w, int h, const Regions& c = kRegions)
{
  RgbPicture picture(w, h);
  DrawRegions(picture, 0, 0, w, h, c);
  return picture;
}

// Black bars of 80 rows (10 grabbed rows at 720 x 576) above and below.
const int  kLetterbox = 80;
RgbPicture Letterboxed(int w, int h)
{
  RgbPicture picture(w, h);
  DrawRegions(picture, 0, kLetterbox, w, h - 2 * kLetterbox, kRegions);
  return picture;
}

// Black bars of 96 columns (12 grabbed columns) left and right.
const int  kPillarbox = 96;
RgbPicture Pillarboxed(int w, int h)
{
  RgbPicture picture(w, h);
  DrawRegions(picture, kPillarbox, 0, w - 2 * kPillarbox, h, kRegions);
  return picture;
}

// Top and bottom 3D: the regions in the upper half, the other view below.
RgbPicture TopAndBottom(int w, int h)
{
  RgbPicture picture(w, h, kSecondView);
  DrawRegions(picture, 0, 0, w, h / 2, kRegions);
  return picture;
}

// Side by side 3D: the regions in the left half.
RgbPicture SideBySide(int w, int h)
{
  RgbPicture picture(w, h, kSecondView);
  DrawRegions(picture, 0, 0, w / 2, h, kRegions);
  return picture;
}

// ---- the lights ----

// The four edge lights on the serial controller, in configuration order;
// a fifth, in the middle, on the pipe device.
struct LightSpec
{
    const char* name;
    const char* position;
    const char* hscan;
    const char* vscan;
};
const LightSpec kLights[] = {
  {"lft", "left", "0 10", "40 60"},     {"rgt", "right", "90 100", "40 60"}, {"top", "top", "30 70", "0 10"},
  {"bot", "bottom", "30 70", "90 100"}, {"mid", "left", "40 60", "40 60"},
};
const int kEdgeLights   = 4;
const int kAtmoChannels = 3 * kEdgeLights;

typedef std::vector<FrameColor> Colors; // one per edge light

Colors EdgeColors(const Regions& c)
{
  return {Grabbed(c.left), Grabbed(c.right), Grabbed(c.top), Grabbed(c.bottom)};
}

std::string Config(const std::string& pty, const std::string& pipeoutput, int port)
{
  std::string text = "[global]\ninterface 127.0.0.1\nport " + std::to_string(port) + "\n";
  text += "[device]\nname atmo\ntype atmo\noutput " + pty + "\nrate 115200\nchannels " + std::to_string(kAtmoChannels) +
          "\ninterval 20000\n";
  text += "[device]\nname pipe\ntype popen\noutput cat > " + pipeoutput + "\nchannels 3\ninterval 20000\n";
  text += "[color]\nname red\nrgb FF0000\n[color]\nname green\nrgb 00FF00\n[color]\nname blue\nrgb 0000FF\n";
  int channel = 1;
  for (const LightSpec& light : kLights)
  {
    bool        edge   = &light - kLights < kEdgeLights;
    std::string device = edge ? "atmo" : "pipe";
    int         first  = edge ? channel : 1;
    text += std::string("[light]\nname ") + light.name + "\nposition " + light.position + "\nhscan " + light.hscan +
            "\nvscan " + light.vscan + "\n";
    const char* colors[] = {"red", "green", "blue"};
    for (int k = 0; k < 3; k++)
      text += std::string("color ") + colors[k] + " " + device + " " + std::to_string(first + k) + "\n";
    if (edge)
      channel += 3;
  }
  return text;
}

// ---- the serial controller ----

// The grab's conversion truncates where the expected values round, and a
// light averages a few such pixels.
const int kTolerance = 4;

bool Shows(const AtmoFrame& frame, const Colors& colors)
{
  for (size_t i = 0; i < colors.size(); i++)
    if (!Near(frame.Light(static_cast<int>(i)), colors[i], kTolerance))
      return false;
  return true;
}

std::string Text(const AtmoFrame& frame)
{
  if (frame.time < 0)
    return "(no frame)";
  std::string text;
  for (int i = 0; i < kEdgeLights; i++)
    text += Text(frame.Light(i));
  return text;
}

// ---- the daemon ----

// The log file's times of day, in seconds, of the lines that hold text.
std::vector<double> LoggedTimes(const std::string& log, const std::string& text)
{
  std::vector<double> times;
  size_t              start = 0;
  for (size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1)
  {
    std::string line = log.substr(start, end - start);
    int         h, m, s, us;
    if (Has(line, text) && sscanf(line.c_str(), "%d:%d:%d.%d", &h, &m, &s, &us) == 4)
      times.push_back(h * 3600.0 + m * 60.0 + s + us / 1e6);
  }
  return times;
}

double StatusFps()
{
  double      fps    = -1.0;
  std::string status = ReadFile(kStatusPath);
  if (Has(status, " fps @ ") && Has(status, "@ Mode_2"))
    fps = strtod(status.c_str(), nullptr);
  return fps;
}

// The simulated daemon with the receiver under its platform root, an
// "atmo" controller on a pty and a pipe device writing to a file.
class GrabBinary : public ::testing::Test
{
  protected:
    GrabBinary() : m_atmo(m_pty.MasterFd(), kAtmoChannels), m_port(UnusedLoopbackPort()) {}
    ~GrabBinary() override { Stop(); }

    // A fresh receiver of chip (no state files left by earlier tests).
    SimReceiver& Receiver(int chip = 7241, SimDma dma = SimDma::kRunning)
    {
      m_sim.reset();
      RemoveTree(CORVANE_SIM_ROOT);
      m_sim.reset(new SimReceiver(CORVANE_SIM_ROOT, chip, dma));
      EXPECT_TRUE(m_sim->Ok()) << m_sim->Error();
      return *m_sim;
    }

    // Shows picture in the layout of the receiver's chip.
    bool Show(const RgbPicture& picture)
    {
      return m_sim->ShowPicture(picture, MakeLayout(m_sim->Chip().tile, picture.width, picture.height));
    }

    void Start(const std::vector<std::string>& args = {})
    {
      Stop();
      remove(m_home.File(".corvane/corvane.log").c_str());
      remove(Output().c_str());
      std::string config = m_dir.File("corvane.conf");
      WriteFile(config, Config(m_pty.SlavePath(), Output(), m_port));
      std::vector<std::string> argv = Command(CORVANE_SIM_BINARY, {"-c", config});
      argv.insert(argv.end(), args.begin(), args.end());
      // The program leaves its devices and clients to the end of the process
      // on purpose; a leak check of a sanitizer build would count them.
      m_daemon.reset(new BackgroundProgram(argv, {"HOME=" + m_home.Path(), "ASAN_OPTIONS=detect_leaks=0"}));
    }

    // Stopped in order, not killed: a killed daemon leaves the status file
    // and the socket file behind.
    ChildResult Stop()
    {
      ChildResult result;
      if (m_daemon && m_daemon->Signal(SIGTERM))
        result = m_daemon->Wait(20000);
      m_daemon.reset();
      return result;
    }

    // Grabber settings reach only a registered grabber: the pass has begun
    // once the status file names mode 2.
    bool WaitGrabbing()
    {
      return WaitFor([] { return StatusFps() >= 0; });
    }

    // The socket is bound a moment before it listens: a refused connection
    // is tried again. Outside idle mode the daemon logs every message; one
    // it never logs went to another program on the same fixed path (a test
    // of another build tree running at the same time).
    bool Send(const std::string& message)
    {
      size_t      blank  = message.find(' ');
      std::string logged = "Received message: Set " + message.substr(0, blank) + " to " +
                           (blank == std::string::npos ? "" : message.substr(blank + 1));
      size_t before = Count(Logged(), logged);
      if (!SendIdle(message))
        return false;
      bool seen = WaitFor([&] { return Count(Logged(), logged) > before; }, 10000000);
      EXPECT_TRUE(seen) << "the daemon never received " << message << "\n" << Err();
      return seen;
    }
    // In idle mode no message is logged.
    bool SendIdle(const std::string& message)
    {
      return WaitFor([&] { return SendControl(kControlPath, message); });
    }
    std::string Err() const { return m_daemon ? m_daemon->Err() : std::string(); }
    Texts       Logged() const { return Messages(Err()); }
    std::string LogFile() const { return ReadFile(m_home.File(".corvane/corvane.log")); }
    std::string Output() const { return m_dir.File("pipe-output"); }

    bool WaitLogged(const std::string& line, size_t count = 1)
    {
      return WaitFor([&] { return Count(Logged(), line) >= count; });
    }

    // The pipe device's last complete line.
    std::string PipeLine() const
    {
      std::string all = ReadFile(Output());
      size_t      end = all.rfind('\n');
      if (end == std::string::npos)
        return "";
      size_t start = end == 0 ? std::string::npos : all.rfind('\n', end - 1);
      return all.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
    }
    // The pipe's light, as the serial device would scale it.
    FrameColor PipeLight() const
    {
      float v[3] = {-1, -1, -1};
      if (sscanf(PipeLine().c_str(), "%f %f %f", v, v + 1, v + 2) != 3)
        return {-1, -1, -1};
      return {static_cast<int>(std::lround(v[0] * 255)), static_cast<int>(std::lround(v[1] * 255)),
              static_cast<int>(std::lround(v[2] * 255))};
    }
    bool WaitPipe(const FrameColor& color)
    {
      return WaitFor([&] { return Near(PipeLight(), color, kTolerance); });
    }

    // The first frame from now on whose edge lights show colors.
    AtmoFrame WaitColors(const Colors& colors)
    {
      return m_atmo.Wait([&](const AtmoFrame& f) { return Shows(f, colors); }, m_atmo.Count());
    }

    // The planes of picture in the layout of the picture shown, computed
    // without showing them: written to a spare place in memory and read back.
    struct Planes
    {
        PlaneLayout          layout;
        std::vector<uint8_t> luma, chroma;
    };
    Planes Prepare(const RgbPicture& picture)
    {
      Planes      planes;
      PlaneLayout spare = MakeLayout(m_sim->Chip().tile, picture.width, picture.height, kSimPictureBase + 0x2000000);
      planes.layout     = MakeLayout(m_sim->Chip().tile, picture.width, picture.height);
      planes.luma.resize(spare.LumaBytes());
      planes.chroma.resize(spare.ChromaBytes());
      EXPECT_TRUE(m_sim->WritePlanes(picture, spare) &&
                  m_sim->Read(spare.luma, planes.luma.data(), planes.luma.size()) &&
                  m_sim->Read(spare.chroma, planes.chroma.data(), planes.chroma.size()))
        << m_sim->Error();
      return planes;
    }

    // Microseconds from the moment before the memory changes to picture
    // until the first frame whose edge lights show colors; -1 when none does.
    int64_t Latency(const RgbPicture& picture, const Colors& colors)
    {
      Planes  planes = Prepare(picture);
      size_t  from   = m_atmo.Count();
      int64_t start  = GetTimeMicros();
      if (!m_sim->Write(planes.layout.luma, planes.luma.data(), planes.luma.size()) ||
          !m_sim->Write(planes.layout.chroma, planes.chroma.data(), planes.chroma.size()))
        return -1;
      AtmoFrame frame = m_atmo.Wait([&](const AtmoFrame& f) { return Shows(f, colors); }, from);
      return frame.time < 0 ? -1 : frame.time - start;
    }

    TempDir                            m_home;
    TempDir                            m_dir;
    PtyPair                            m_pty;
    AtmoMonitor                        m_atmo;
    int                                m_port;
    std::unique_ptr<SimReceiver>       m_sim;
    std::unique_ptr<BackgroundProgram> m_daemon;
};

const int kWidth  = 720;
const int kHeight = 576;
} // namespace

TEST_F(GrabBinary, RegionColoursReachTheSerialAndThePipeDevice)
{
  struct Case
  {
      int chip; // 7400: the planes come through the DMA engine
      int width, height;
  };
  const Case cases[] = {{7241, 720, 576}, {7400, 720, 576}, {7358, 1280, 720}, {7425, 1920, 1080}};
  for (const Case& c : cases)
  {
    SCOPED_TRACE("BCM" + std::to_string(c.chip) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    Receiver(c.chip);
    ASSERT_TRUE(Show(RegionsPicture(c.width, c.height))) << m_sim->Error();
    Start({"-i", "0.02"});

    AtmoFrame frame = WaitColors(EdgeColors(kRegions));
    EXPECT_GE(frame.time, 0) << "last frame " << Text(m_atmo.Last()) << "\n" << Err();
    EXPECT_TRUE(WaitPipe(Grabbed(kRegions.middle))) << PipeLine();

    // The grab interval plus the device interval, and a margin for a
    // loaded machine and the emulator.
    int64_t latency = Latency(RegionsPicture(c.width, c.height, kOtherRegions), EdgeColors(kOtherRegions));
    EXPECT_GE(latency, 0) << "last frame " << Text(m_atmo.Last());
    EXPECT_LT(latency, 1000000);
    RecordProperty("latency_us_bcm" + std::to_string(c.chip), static_cast<int>(latency));
    EXPECT_TRUE(WaitPipe(Grabbed(kOtherRegions.middle))) << PipeLine();

    Texts log = Logged();
    char  scanrange[80];
    int   step = 2;
    while (std::max(c.width, c.height) / step > 128)
      step *= 2;
    snprintf(scanrange, sizeof(scanrange), "Set Scanrange to %dx%d (Source %dx%d)", c.width / step, c.height / step,
             c.width, c.height);
    EXPECT_EQ(Count(log, scanrange), 1u) << Err();
    EXPECT_EQ(Count(log, "Detected STB-Type: BCM" + std::to_string(c.chip)), 1u);
    EXPECT_EQ(Count(log, "Mode -> Dynamic"), 1u);
    ChildResult result = Stop();
    EXPECT_EQ(result.exitcode, 0) << result.err;
  }
}

TEST_F(GrabBinary, LightsFollowTheDecodersPictureSizeAndGoOffWithoutAPicture)
{
  struct Case
  {
      const char* what;
      int         width, height; // 0: the decoder holds no picture
      Regions     regions;
      const char* scanrange; // logged once more from this step on
  };
  const Case cases[] = {
    {"a high-definition picture", 1920, 1080, kOtherRegions, "Set Scanrange to 120x67 (Source 1920x1080)"},
    {"no picture", 0, 0, kRegions, nullptr},
    {"back to standard definition", 720, 576, kRegions, "Set Scanrange to 90x72 (Source 720x576)"},
  };
  Receiver();
  ASSERT_TRUE(Show(RegionsPicture(kWidth, kHeight)));
  Start();
  ASSERT_GE(WaitColors(EdgeColors(kRegions)).time, 0) << Text(m_atmo.Last());
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    size_t before = c.scanrange ? Count(Logged(), c.scanrange) : 0;
    bool   shown  = c.width == 0 ? m_sim->ClearRegisters() : Show(RegionsPicture(c.width, c.height, c.regions));
    ASSERT_TRUE(shown) << m_sim->Error();
    Colors expected = c.width == 0 ? Colors(kEdgeLights, kBlack) : EdgeColors(c.regions);
    EXPECT_GE(WaitColors(expected).time, 0) << Text(m_atmo.Last());
    EXPECT_TRUE(WaitPipe(c.width == 0 ? kBlack : Grabbed(c.regions.middle))) << PipeLine();
    if (c.scanrange)
    {
      EXPECT_EQ(Count(Logged(), c.scanrange), before + 1) << Err();
    }
  }
  EXPECT_EQ(Count(Logged(), "Mode -> Dynamic"), 1u) << "one pass throughout";
}

TEST_F(GrabBinary, BlackBarSearchMovesTheEdgeLightsOntoThePicture)
{
  struct Case
  {
      const char*                         what;
      std::function<RgbPicture(int, int)> picture;
      const char*                         key;   // the control key that moves these lights
      std::vector<int>                    moved; // the edge lights that look at the bars
  };
  const Case cases[] = {
    {"letterbox", Letterboxed, "blackbar_h", {2, 3}},
    {"pillarbox", Pillarboxed, "blackbar_v", {0, 1}},
  };
  Receiver();
  Start();
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Show(c.picture(kWidth, kHeight)));
    Colors content = EdgeColors(kRegions);
    Colors barred  = content;
    for (int light : c.moved)
      barred[light] = kBlack;
    EXPECT_GE(WaitColors(barred).time, 0) << Text(m_atmo.Last());

    ASSERT_TRUE(Send(std::string(c.key) + " true"));
    EXPECT_GE(WaitColors(content).time, 0) << Text(m_atmo.Last());
    ASSERT_TRUE(Send(std::string(c.key) + " false"));
    EXPECT_GE(WaitColors(barred).time, 0) << Text(m_atmo.Last());
  }
  // The search in the other direction finds no bar there: nothing moves.
  ASSERT_TRUE(Send("blackbar_h true"));
  Colors barred = EdgeColors(kRegions);
  barred[0] = barred[1] = kBlack;
  for (const AtmoFrame& frame : m_atmo.Collect(500000))
    EXPECT_TRUE(Shows(frame, barred)) << Text(frame);
}

TEST_F(GrabBinary, ClusterGivesGroupsOfLightsTheirFirstLightsColour)
{
  const FrameColor left = Grabbed(kRegions.left), right = Grabbed(kRegions.right), top = Grabbed(kRegions.top),
                   bottom = Grabbed(kRegions.bottom), middle = Grabbed(kRegions.middle);
  struct Case
  {
      int        cluster;
      Colors     edges;
      FrameColor pipe; // the fifth light
  };
  const Case cases[] = {
    {2, {left, left, top, top}, middle},     {3, {left, left, left, bottom}, bottom},
    {5, {left, left, left, left}, left},     {1, {left, right, top, bottom}, middle},
    {2, {left, left, top, top}, middle},     {0, {left, right, top, bottom}, middle}, // taken as 1
    {3, {left, left, left, bottom}, bottom}, {-3, {left, right, top, bottom}, middle},
  };
  Receiver();
  ASSERT_TRUE(Show(RegionsPicture(kWidth, kHeight)));
  Start();
  ASSERT_GE(WaitColors(EdgeColors(kRegions)).time, 0) << Text(m_atmo.Last());
  for (const Case& c : cases)
  {
    SCOPED_TRACE("cluster " + std::to_string(c.cluster));
    ASSERT_TRUE(Send("cluster " + std::to_string(c.cluster)));
    EXPECT_GE(WaitColors(c.edges).time, 0) << Text(m_atmo.Last());
    EXPECT_TRUE(WaitPipe(c.pipe)) << PipeLine();
  }
}

TEST_F(GrabBinary, DelayShowsThePictureSoManyFramesLate)
{
  // At 20 frames a second a delay of 20 frames is a second; the timer
  // catches up at most two or three intervals after a stall.
  Receiver();
  ASSERT_TRUE(Show(RegionsPicture(kWidth, kHeight)));
  Start({"-i", "0.05"});
  ASSERT_GE(WaitColors(EdgeColors(kRegions)).time, 0) << Text(m_atmo.Last());

  ASSERT_TRUE(Send("delay 20"));
  USleep(1500000); // the ring fills with this picture
  int64_t late = Latency(RegionsPicture(kWidth, kHeight, kOtherRegions), EdgeColors(kOtherRegions));
  EXPECT_GE(late, 17 * 50000) << "a delay of 20 frames at 50 ms";
  RecordProperty("delay_20_latency_us", static_cast<int>(late));

  ASSERT_TRUE(Send("delay 0"));
  int64_t now = Latency(RegionsPicture(kWidth, kHeight), EdgeColors(kRegions));
  EXPECT_GE(now, 0);
  EXPECT_LT(now, 17 * 50000);
}

TEST_F(GrabBinary, ThreeDModesScanOneViewOfThePicture)
{
  struct Case
  {
      const char*                         what;
      std::function<RgbPicture(int, int)> picture;
      int                                 mode;
      Texts                               logged;
      int                                 other; // the edge light on the second view in mode 1
  };
  const Case cases[] = {
    {"top and bottom", TopAndBottom, 2, {"Set Scanrange to 90x36 (Source 720x288)", "3D Mode: TAB"}, 3},
    {"side by side", SideBySide, 3, {"Set Scanrange to 45x72 (Source 360x576)", "3D Mode: SBS"}, 1},
  };
  Receiver();
  Start();
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Show(c.picture(kWidth, kHeight)));
    Colors     flat   = EdgeColors(kRegions);
    // In mode 1 one light looks at the second view; the others' areas
    // straddle both views, so only it is asserted.
    FrameColor second = Grabbed(kSecondView);
    EXPECT_GE(
      m_atmo.Wait([&](const AtmoFrame& f) { return Near(f.Light(c.other), second, kTolerance); }, m_atmo.Count()).time,
      0)
      << Text(m_atmo.Last());

    ASSERT_TRUE(Send("3dmode " + std::to_string(c.mode)));
    EXPECT_GE(WaitColors(flat).time, 0) << Text(m_atmo.Last());
    Texts log = Logged();
    for (const std::string& line : c.logged)
      EXPECT_EQ(Count(log, line), 1u) << line << "\n" << Err();

    ASSERT_TRUE(Send("3dmode 1"));
    EXPECT_TRUE(WaitLogged("Set Scanrange to 90x72 (Source 720x576)", 2 + (&c - cases)));
    EXPECT_GE(
      m_atmo.Wait([&](const AtmoFrame& f) { return Near(f.Light(c.other), second, kTolerance); }, m_atmo.Count()).time,
      0)
      << Text(m_atmo.Last());
  }
}

TEST_F(GrabBinary, IntervalSetsTheFrameRate)
{
  struct Case
  {
      const char* message;
      double      low, high; // of the frame rate the status file then reports
  };
  // A loaded machine grabs fewer frames, never many more.
  const Case cases[] = {
    {"interval 0.25", 2.5, 4.5},
    {"interval 0.04", 15.0, 30.0},
  };
  Receiver();
  ASSERT_TRUE(Show(RegionsPicture(kWidth, kHeight)));
  Start();
  ASSERT_TRUE(WaitGrabbing()) << Err();
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.message);
    ASSERT_TRUE(Send(c.message));
    double fps = -1;
    EXPECT_TRUE(WaitFor(
      [&]
      {
        fps = StatusFps();
        return fps >= c.low && fps <= c.high;
      }))
      << ReadFile(kStatusPath);
  }
  EXPECT_TRUE(Has(ReadFile(kStatusPath), " @ 90x72(720x576) @ Mode_2")) << ReadFile(kStatusPath);
}

TEST_F(GrabBinary, PictureDumpWritesNumberedBitmaps)
{
  Receiver();
  ASSERT_TRUE(Show(RegionsPicture(kWidth, kHeight)));
  Start({"-p"});
  EXPECT_TRUE(WaitLogged("Bitmap saved to /tmp/corvane_0002.bmp (90x72)")) << Err();
  ChildResult result = Stop();
  EXPECT_EQ(result.exitcode, 0);

  // The files go with the test, whatever it finds.
  struct Dumps
  {
      ~Dumps()
      {
        for (const std::string& file : names)
          remove(file.c_str());
      }
      Texts names;
  } dumps;
  Texts& saved = dumps.names;
  for (const std::string& line : Messages(result.err))
    if (line.compare(0, 16, "Bitmap saved to ") == 0)
      saved.push_back(line.substr(16, line.find(' ', 16) - 16));
  ASSERT_GE(saved.size(), 3u);
  for (size_t i = 0; i < saved.size(); i++)
  {
    char name[64];
    snprintf(name, sizeof(name), "/tmp/corvane_%04d.bmp", static_cast<int>(i));
    EXPECT_EQ(saved[i], name);
  }
  // 24 bits, rows of 90 pixels padded to 272 bytes, bottom row first.
  std::string bmp = ReadFile(saved[0]);
  ASSERT_EQ(bmp.size(), 54u + 272u * 72u);
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  auto pixel = [&](int x, int y)
  {
    size_t at = 54 + static_cast<size_t>(71 - y) * 272 + static_cast<size_t>(x) * 3;
    return FrameColor{static_cast<uint8_t>(bmp[at + 2]), static_cast<uint8_t>(bmp[at + 1]),
                      static_cast<uint8_t>(bmp[at])};
  };
  EXPECT_TRUE(Near(pixel(2, 36), Grabbed(kRegions.left), 2)) << Text(pixel(2, 36));
  EXPECT_TRUE(Near(pixel(45, 2), Grabbed(kRegions.top), 2)) << Text(pixel(45, 2));
}

TEST_F(GrabBinary, ModeStopIdlesModeZeroServesAndModeTwoGrabsAgain)
{
  Receiver();
  ASSERT_TRUE(Show(RegionsPicture(kWidth, kHeight)));
  Start();
  ASSERT_GE(WaitColors(EdgeColors(kRegions)).time, 0) << Text(m_atmo.Last());

  ASSERT_TRUE(Send("mode stop"));
  EXPECT_TRUE(WaitLogged("Close memory /dev/mem")) << Err();
  EXPECT_GE(WaitColors(Colors(kEdgeLights, kBlack)).time, 0) << Text(m_atmo.Last());
  remove(kStatusPath);
  EXPECT_TRUE(WaitFor([] { return ReadFile(kStatusPath) == "0 fps @ 0x0 @ Mode_100"; })) << ReadFile(kStatusPath);

  ASSERT_TRUE(SendIdle("mode 0"));
  LoopbackPeer client;
  ASSERT_TRUE(WaitFor([&] { return client.Connect(m_port); })) << Err();
  ASSERT_TRUE(client.Send("set light top rgb 0.5 0.25 0.125\nget version\n"));
  EXPECT_EQ(client.ReadLine(20000), "version 5\n");
  EXPECT_GE(WaitColors({kBlack, kBlack, {128, 64, 32}, kBlack}).time, 0) << Text(m_atmo.Last());

  ASSERT_TRUE(Send("mode 2"));
  EXPECT_TRUE(client.WaitClosed(20000)) << "the light server's clients are dropped";
  EXPECT_GE(WaitColors(EdgeColors(kRegions)).time, 0) << Text(m_atmo.Last());
  Texts log = Logged();
  EXPECT_EQ(Count(log, "Mode -> Dynamic"), 2u) << Err();
  EXPECT_EQ(Count(log, "Starting grabber.."), 2u);
  EXPECT_EQ(Count(log, "Start Corvane Server"), 1u);
}

TEST_F(GrabBinary, StopSignalDuringTheGrabEndsInOrder)
{
  Receiver();
  ASSERT_TRUE(Show(RegionsPicture(kWidth, kHeight)));
  Start();
  ASSERT_GE(WaitColors(EdgeColors(kRegions)).time, 0) << Text(m_atmo.Last());
  ASSERT_TRUE(WaitFor([] { return StatusFps() > 0; })) << ReadFile(kStatusPath);

  int64_t     start  = GetTimeMicros();
  ChildResult result = Stop();
  int64_t     took   = GetTimeMicros() - start;
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitcode, 0);
  EXPECT_LT(took, 1000000) << "the grab and the devices stop at their next turn";
  RecordProperty("sigterm_to_exit_us", static_cast<int>(took));
  EXPECT_FALSE(FileExists(kStatusPath));
  EXPECT_FALSE(FileExists(kControlPath));
  Texts       log     = Messages(result.err);
  const char* order[] = {"Close memory /dev/mem", "[Bitmap] Destroy bitmaps..", "caught SIGTERM",
                         "Signaling devices to stop", "Exiting Corvane..."};
  auto        at      = log.begin();
  for (const char* line : order)
  {
    at = std::find(at, log.end(), line);
    EXPECT_NE(at, log.end()) << "missing or out of order: " << line << "\n" << result.err;
  }
  // The controller's last frame turns the lights off.
  EXPECT_TRUE(WaitFor([&] { return Shows(m_atmo.Last(), Colors(kEdgeLights, kBlack)); }, 1000000))
    << Text(m_atmo.Last());
}

// A DMA engine that never reports the end of its copy (word 5 stays 1) must
// neither keep the program from stopping nor hold a mode change.
TEST_F(GrabBinary, DmaEngineThatNeverFinishesHoldsNoStop)
{
  struct Case
  {
      const char* what;
      bool        modestop; // "mode stop" first, then the stop signal
  };
  const Case cases[] = {{"stop signal during the copy", false}, {"mode stop during the copy", true}};
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Receiver(7400, SimDma::kStopped).SetDmaRegister(5, 1));
    ASSERT_TRUE(Show(RegionsPicture(kWidth, kHeight)));
    Start();
    ASSERT_TRUE(WaitFor([&] { return m_sim->DmaRegister(2) == 1; })) << "the copy never started\n" << Err();
    if (c.modestop)
    {
      ASSERT_TRUE(Send("mode stop"));
      EXPECT_TRUE(WaitLogged("Close memory /dev/mem")) << Err();
      EXPECT_TRUE(WaitFor([] { return ReadFile(kStatusPath) == "0 fps @ 0x0 @ Mode_100"; })) << ReadFile(kStatusPath);
    }
    int64_t     start  = GetTimeMicros();
    ChildResult result = Stop();
    EXPECT_FALSE(result.timedout);
    EXPECT_EQ(result.exitcode, 0) << result.err;
    EXPECT_LT(GetTimeMicros() - start, 1000000);
    EXPECT_EQ(m_sim->DmaRegister(2), 0u) << "the engine is left stopped";
    EXPECT_FALSE(Has(result.err, "Memmapping failed")) << result.err;
  }
}

// The lines between one "Starting grabber.." and the next.
Texts Attempt(const Texts& log, int attempt)
{
  Texts lines;
  int   seen = 0;
  for (const std::string& line : log)
  {
    if (line == "Starting grabber..")
      seen++;
    if (seen == attempt)
      lines.push_back(line);
  }
  return lines;
}

class GrabBinarySlow : public GrabBinary
{
};

TEST_F(GrabBinarySlow, NoReceiverRetriesAboutOnceASecondAndStaysResponsive)
{
  ASSERT_TRUE(Receiver().RemoveFile(SimFile::kFb));
  Start();
  ASSERT_TRUE(WaitLogged("ERROR: STB Detection failed!", 4)) << Err();
  const Texts attempt = {"Starting grabber..",
                         "Lights: 5, Cluster leds: 1 as one led",
                         "Channels: 15",
                         "Interval: 0.10",
                         "Mode -> Dynamic",
                         "Detect STB-Type...",
                         "No framebuffer, unknown STB .. quit.",
                         "ERROR: STB Detection failed!",
                         "Close memory /dev/mem",
                         "[Bitmap] Destroy bitmaps.."};
  Texts       log     = Logged();
  for (int n = 2; n <= 3; n++)
    EXPECT_EQ(Attempt(log, n), attempt) << n;
  std::vector<double> times = LoggedTimes(LogFile(), "Starting grabber..");
  ASSERT_GE(times.size(), 4u);
  for (size_t i = 1; i < times.size(); i++)
  {
    double gap = std::fmod(times[i] - times[i - 1] + 86400.0, 86400.0);
    EXPECT_GE(gap, 0.95) << "a pause of ten slices of 100 ms between attempts";
    EXPECT_LT(gap, 5.0);
  }

  // The control socket is served meanwhile, and a mode change cuts the pause short.
  int64_t sent = GetTimeMicros();
  ASSERT_TRUE(Send("mode 0"));
  LoopbackPeer client;
  ASSERT_TRUE(WaitFor([&] { return client.Connect(m_port); })) << Err();
  int64_t serving = GetTimeMicros() - sent;
  ASSERT_TRUE(client.Send("get version\n"));
  EXPECT_EQ(client.ReadLine(20000), "version 5\n");
  RecordProperty("mode_0_to_listening_us", static_cast<int>(serving));

  // Back to the failing set-up; once the control thread is past the second
  // it sleeps after "mode 2", a stop ends the program at once.
  ASSERT_TRUE(Send("mode 2"));
  size_t failed = Count(Logged(), "ERROR: STB Detection failed!");
  ASSERT_TRUE(WaitLogged("ERROR: STB Detection failed!", failed + 2)) << Err();
  int64_t     start  = GetTimeMicros();
  ChildResult result = Stop();
  int64_t     took   = GetTimeMicros() - start;
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitcode, 0);
  EXPECT_LT(took, 1000000);
  RecordProperty("sigterm_to_exit_us", static_cast<int>(took));
  EXPECT_FALSE(FileExists(kStatusPath));
  EXPECT_FALSE(FileExists(kControlPath));
}

// 3D pictures whose two views each have bars of 48 rows (6 grabbed) at both
// stacked edges, or of 48 columns at both sides: the regions in the first
// view, the second view plain.
RgbPicture BarredTopAndBottom(int w, int h)
{
  RgbPicture picture(w, h);
  DrawRegions(picture, 0, 48, w, h / 2 - 96, kRegions);
  FillRect(picture, 0, h / 2 + 48, w, h / 2 - 96, kSecondView);
  return picture;
}

RgbPicture BarredSideBySide(int w, int h)
{
  RgbPicture picture(w, h);
  DrawRegions(picture, 48, 0, w / 2 - 96, h, kRegions);
  FillRect(picture, w / 2 + 48, 0, w / 2 - 96, h, kSecondView);
  return picture;
}

TEST_F(GrabBinary, BlackBarsIn3DModesKeepTheEdgeLightsOnTheFirstView)
{
  // The bars are searched in the whole picture, the lights scan one view:
  // moved by the bars and moved back, the lights must not reach into the
  // second view. A search switched on before the 3D mode has moved the
  // lights in the whole picture, and the mode's new scan range must not
  // drop the bars it still finds.
  const FrameColor left = Grabbed(kRegions.left), right = Grabbed(kRegions.right), top = Grabbed(kRegions.top),
                   bottom = Grabbed(kRegions.bottom);
  struct Case
  {
      const char*                         what;
      std::function<RgbPicture(int, int)> picture;
      int                                 mode;
      const char*                         key;
      int                                 moved[2]; // the edge lights on the bars
      FrameColor                          content[2];
      bool                                searchfirst;
  };
  const Case cases[] = {
    {"top and bottom", BarredTopAndBottom, 2, "blackbar_h", {2, 3}, {top, bottom}, false},
    {"side by side", BarredSideBySide, 3, "blackbar_v", {0, 1}, {left, right}, false},
    {"side by side, the search first", BarredSideBySide, 3, "blackbar_v", {0, 1}, {left, right}, true},
  };
  Receiver();
  Start();
  ASSERT_TRUE(WaitGrabbing()) << Err();
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    auto shows = [&](const FrameColor& first, const FrameColor* second)
    {
      return m_atmo
        .Wait(
          [&](const AtmoFrame& f) {
            return Near(f.Light(c.moved[0]), first, kTolerance) &&
                   (!second || Near(f.Light(c.moved[1]), *second, kTolerance));
          },
          m_atmo.Count())
        .time;
    };
    ASSERT_TRUE(Show(c.picture(kWidth, kHeight)));
    if (c.searchfirst)
    {
      ASSERT_TRUE(Send("3dmode 1"));
      ASSERT_TRUE(Send(std::string(c.key) + " true"));
      // The first light's bar lies in the first view also in the whole picture.
      EXPECT_GE(shows(c.content[0], nullptr), 0) << "moved in the whole picture\n" << Text(m_atmo.Last());
      ASSERT_TRUE(Send("3dmode " + std::to_string(c.mode)));
    }
    else
    {
      ASSERT_TRUE(Send("3dmode " + std::to_string(c.mode)));
      EXPECT_GE(shows(kBlack, &kBlack), 0) << "on the bars\n" << Text(m_atmo.Last());
      ASSERT_TRUE(Send(std::string(c.key) + " true"));
    }
    EXPECT_GE(shows(c.content[0], &c.content[1]), 0) << "moved onto the first view\n" << Text(m_atmo.Last());
    ASSERT_TRUE(Send(std::string(c.key) + " false"));
    EXPECT_GE(shows(kBlack, &kBlack), 0) << "moved back onto the bars\n" << Text(m_atmo.Last());
  }
}
