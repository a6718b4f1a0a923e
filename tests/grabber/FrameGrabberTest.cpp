// The frame grabber on a simulated receiver: pictures out of the tiled
// planes (directly and through the DMA engine), the frame check with its
// scan ranges and 3D modes, every failure with its streak, the black
// picture, the resolution cache and the frame-rate report.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "Util/Misc.h"
#include "Util/TimeUtils.h"
#include "client/Corvane.h"
#include "grabber/Bitmap.h"
#include "grabber/BlackbarDetection.h"
#include "grabber/FrameGrabber.h"
#include "grabber/Grabber.h"
#include "grabber/Platform.h"
#include "grabber/StbDetection.h"
#include "support/Capture.h"
#include "support/ImageMagick.h"
#include "support/Lights.h"
#include "support/LocalEngine.h"
#include "support/LogLines.h"
#include "support/SimReceiver.h"
#include "support/TempDir.h"

namespace
{
// Seven colours: neighbouring blocks and tile columns all differ.
const std::vector<uint32_t> kColors = {0xc02020, 0x20c020, 0x2020c0, 0xe0e0e0, 0x808080, 0x402010, 0x10a0a0};

// The line the grabber logs in debug mode when it sends a black picture. Tests count it in a
// captured log to see that a streak of unusable frames sends just one.
const char* const kNothingToGrab = "Nothing to grab, Lights off";

// Blocks of 32 x 32 pixels: uniform over every 2 x step square the grab
// samples at steps up to 16, so the grab is the subsampled source.
RgbPicture Blocks(int width, int height)
{
  return BlocksPicture(width, height, 32, 32, kColors);
}

enum class Outcome
{
  kRetry,   // failed without the no-picture flag: the grab loop tries again after the pause
  kSkipped, // CheckRes paused and asked for the next frame
  kUsed
};

// Outcomes are compared through these words, so a failed expectation prints "retry" or "used" and
// not the raw value of the enumerator.
const char* Name(Outcome outcome)
{
  return outcome == Outcome::kRetry ? "retry" : outcome == Outcome::kSkipped ? "skipped" : "used";
}

// A receiver with one chip, an engine with a left and a top light (unless
// given others) feeding a local client, the grabber settings and one grab
// pass's frame grabber and bitmap.
struct Rig
{
    // The platform root is set in the body, after the members are built, so Setup() has to be
    // called on the finished rig to find the simulated device and state files. The bitmap starts
    // at 0 x 0, which makes the first grab of a rig differ in size from what is stored.
    explicit Rig(int chip, SimDma dma = SimDma::kRunning,
                 const std::vector<CLight>& lights = {ScanLight("lft", "left", 0, 25, 0, 100),
                                                      ScanLight("top", "top", 0, 100, 0, 10)})
      : sim(dir.Path(), chip, dma), engine(lights), corvane(engine.corvane), grabber(engine.grabber),
        local(engine.local), frames(&grabber), bitmap(new unsigned char[16], 0, 0)
    {
      EXPECT_TRUE(sim.Ok()) << sim.Error();
      SetPlatformRoot(dir.Path());
    }
    // This body runs before the members are destroyed, so the root is reset while the simulated
    // receiver and its directory still exist.
    ~Rig() { SetPlatformRoot(""); }

    bool Setup() { return frames.Setup(); }

    // One turn of the grab loop as far as the frame grabber takes part.
    Outcome Turn()
    {
      // On a chip with a running DMA engine the simulator must be armed again before the next grab
      // starts, or a transfer could be started that it does not see. The short circuit leaves the
      // wait out on the other chips.
      EXPECT_TRUE(!sim.DmaRunning() || sim.WaitRearmed());
      // A failed grab ends the turn only when m_nopicture is clear. With the flag set the turn
      // goes on to CheckRes, which pauses, sends the black picture if the streak has not had one,
      // and asks for the next frame.
      if (!frames.grabFrame(&bitmap, 2) && !frames.m_nopicture)
        return Outcome::kRetry;
      return frames.CheckRes(&bitmap) ? Outcome::kSkipped : Outcome::kUsed;
    }

    // Shows the picture and turns until a frame is used (at most three turns).
    bool Use(const RgbPicture& picture, const PlaneLayout& layout)
    {
      // A picture of a new size needs two turns, one that CheckRes skips to set the scan range and
      // one that is used; the third is a spare. If none is used the function returns false, so
      // callers assert on the result.
      EXPECT_TRUE(sim.ShowPicture(picture, layout)) << sim.Error();
      for (int turn = 0; turn < 3; turn++)
        if (Turn() == Outcome::kUsed)
          return true;
      return false;
    }

    // The converted picture against what the decoder holds, sampled at step.
    int Difference(const RgbPicture& source, int step)
    {
      // The expected picture is made at the size the bitmap itself reports, so this compares
      // pixels only. A wrong size has to be caught by separate checks of m_width and m_height.
      RgbPicture expected = Subsample(source, step, bitmap.m_width, bitmap.m_height);
      return MaxDifference(expected, bitmap.m_rgb);
    }

    // The order of the members matters. This one comes first, so it is built before and destroyed
    // after the others and also catches the line logged when frames closes the memory. The
    // directory precedes the simulator that uses it, and the engine precedes the references taken
    // from it. A test that wants to read lines itself opens a second CaptureFd on top of this one.
    CaptureFd     quiet{2}; // the pass's own lines, up to the last destructor's
    TempDir       dir;
    SimReceiver   sim;
    LocalEngine   engine;
    CCorvane&     corvane;
    CGrabber&     grabber;
    CClient&      local;
    CFrameGrabber frames;
    CBitmap       bitmap;
};

// Counts matches that do not overlap, because the search resumes behind the text just found: "aa"
// is found twice in "aaaa". The text must not be empty, since the position would then never move
// on.
size_t Count(const std::string& log, const std::string& text)
{
  size_t found = 0;
  for (size_t pos = 0; (pos = log.find(text, pos)) != std::string::npos; pos += text.size())
    found++;
  return found;
}

// Lets the process map only a little more than it has mapped now.
class AddressSpaceLimit
{
  public:
    // The limit is the present size of the address space plus extra bytes. VmSize is given in kB,
    // so with 200000 kB mapped and 512 MiB extra it becomes 204800000 + 536870912 = 741670912
    // bytes. The 7 skips the length of "VmSize:", and strtoull passes over the blanks that follow.
    explicit AddressSpaceLimit(unsigned long long extra)
    {
      getrlimit(RLIMIT_AS, &m_old);
      unsigned long long kb     = 0;
      std::string        status = ReadFile("/proc/self/status");
      size_t             at     = status.find("VmSize:");
      if (at != std::string::npos)
        kb = strtoull(status.c_str() + at + 7, nullptr, 10);
      // Only the soft limit is lowered. The hard limit is copied from the old values, so the
      // destructor may raise the soft one again without special rights.
      rlimit limit   = m_old;
      limit.rlim_cur = static_cast<rlim_t>(kb * 1024 + extra);
      EXPECT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
    }
    ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &m_old); }

  private:
    rlimit m_old;
};
} // namespace

TEST(FrameGrabber, SetupDetectsTheChipAndOpensTheMemory)
{
  struct Case
  {
      const char* name;
      int         chip; // 0: no chipset file
      bool        framebuffer;
      bool        memory;
      bool        debug;
      int         mode;
      bool        ok;
      Texts       logged;
  };
  const Case cases[] = {
    {"plain",
     7241,
     true,
     true,
     false,
     1,
     true,
     {"Detect STB-Type...", "Detected STB-Type: BCM7241", "Open memory /dev/mem"}},
    {"debug and 3D",
     7400,
     true,
     true,
     true,
     3,
     true,
     {"Detect STB-Type...", "Detected STB-Type: BCM7400", "DBG -> settings: chr_luma_stride 40",
      "DBG -> settings: chr_luma_register_offset 20", "DBG -> settings: registeroffset 10100000",
      "DBG -> settings: mem2memdma_register 10c02000", "Open memory /dev/mem", "3D mode: 3", "Debug mode: enabled"}},
    {"3D mode 0 is no normal picture",
     7241,
     true,
     true,
     false,
     0,
     true,
     {"Detect STB-Type...", "Detected STB-Type: BCM7241", "Open memory /dev/mem", "3D mode: 0"}},
    {"no framebuffer",
     7241,
     false,
     true,
     false,
     1,
     false,
     {"Detect STB-Type...", "No framebuffer, unknown STB .. quit.", "ERROR: STB Detection failed!"}},
    {"no chip", 0, true, true, false, 1, false, {"Detect STB-Type...", "ERROR: STB Detection failed!"}},
    {"no memory",
     7358,
     true,
     false,
     false,
     1,
     false,
     {"Detect STB-Type...", "Detected STB-Type: BCM7358", "Open memory /dev/mem", "ERROR: Can't open memory...."}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    Rig rig(c.chip);
    // The files are taken away after the rig has made them and before Setup looks for them.
    // Because of the short circuit the removal runs only in the rows that want the file gone.
    ASSERT_TRUE(c.framebuffer || rig.sim.RemoveFile(SimFile::kFb));
    ASSERT_TRUE(c.memory || unlink(rig.sim.MemoryPath().c_str()) == 0);
    rig.grabber.m_debug  = c.debug;
    rig.grabber.m_3dmode = c.mode;
    CaptureFd err(2);
    EXPECT_EQ(rig.frames.Setup(), c.ok);
    // The whole list is compared, so an additional line fails the test just as an absent one does.
    // This also pins the order: the chip is detected before the memory is opened, and a failed
    // detection never gets as far as opening it.
    EXPECT_EQ(Messages(err.Stop()), c.logged);
    EXPECT_EQ(rig.frames.m_fd != -1, c.ok);
  }
}

TEST(FrameGrabber, TheMemoryIsNotHandedToChildProcesses)
{
  Rig rig(7241);
  ASSERT_TRUE(rig.Setup());
  // F_GETFD gives the flags of the descriptor, where close-on-exec lives, while F_GETFL below
  // gives those of the open file. On Linux O_SYNC contains the O_DSYNC bit, so the last check
  // holds for a file opened with either of them.
  EXPECT_NE(fcntl(rig.frames.m_fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(fcntl(rig.frames.m_fd, F_GETFL) & O_ACCMODE, O_RDWR);
  EXPECT_NE(fcntl(rig.frames.m_fd, F_GETFL) & O_DSYNC, 0);
}

TEST(FrameGrabber, ClosesTheMemoryWhenDestroyed)
{
  Rig rig(7241);
  ASSERT_TRUE(rig.Setup());
  CaptureFd err(2);
  {
    // A second frame grabber on the same settings opens the memory for itself, and the end of the
    // block destroys it while err is still capturing. Its set-up logs lines as well, which is why
    // only the last line is compared.
    CFrameGrabber other(&rig.grabber);
    ASSERT_TRUE(other.Setup());
  }
  Texts logged = Messages(err.Stop());
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back(), "Close memory /dev/mem");
}

TEST(FrameGrabber, GrabsThePictureOutOfTheTiledPlanes)
{
  struct Case
  {
      const char* name;
      int         chip; // tile 0x40: 7401 7358; 0x80: 7241 7405 7425 7356; chroma registers 0x20: 7401 7405
      int         width;
      int         height;
      uint32_t    pageoffset; // of the luma plane
      int         step;
      int         w, h;
  };
  // The sizes follow from the step, with fractions cut off: 1080 / 16 = 67.5 gives 67 rows. In the
  // row with 1032 lines, step 8 would give 129 rows, so the grab goes on to step 16 and ends at
  // 736 / 16 = 46 columns and 64 rows.
  const Case cases[] = {
    {"1920x1080 tile 0x80, chroma registers 0x34", 7241, 1920, 1080, 0, 16, 120, 67},
    {"1920x1080 tile 0x40, chroma registers 0x20", 7401, 1920, 1080, 0, 16, 120, 67},
    {"720x576 tile 0x80, chroma registers 0x20", 7405, 720, 576, 0, 8, 90, 72},
    {"720x576 tile 0x40, chroma registers 0x34", 7358, 720, 576, 0, 8, 90, 72},
    {"1280x720", 7425, 1280, 720, 0, 16, 80, 45},
    {"1280x1080 with spare luma rows, tile 0x80", 7356, 1280, 1080, 0, 16, 80, 67},
    {"1280x1080 with spare luma rows, tile 0x40", 7362, 1280, 1080, 0, 16, 80, 67},
    {"stride 722 copies 720 columns", 7241, 722, 576, 0, 8, 90, 72},
    {"129 rows at step 8 are one too many", 7241, 736, 1032, 0, 16, 46, 64},
    {"page offset 0x300", 7241, 1920, 1080, 0x300, 16, 120, 67},
    {"page offset 0xf00", 7401, 720, 576, 0xf00, 8, 90, 72},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    Rig rig(c.chip);
    ASSERT_TRUE(rig.Setup());
    RgbPicture  picture = Blocks(c.width, c.height);
    // The page offset moves the luma plane off the start of a page, and the chroma plane is laid
    // out from there. The grabber has to map from the page below and add the offset again, or the
    // picture comes out shifted.
    PlaneLayout layout  = MakeLayout(rig.sim.Chip().tile, c.width, c.height, kSimPictureBase + c.pageoffset);
    ASSERT_TRUE(rig.sim.ShowPicture(picture, layout)) << rig.sim.Error();

    CaptureFd err(2);
    EXPECT_EQ(Name(rig.Turn()), std::string("skipped")) << "the first frame sets the scan range up";
    EXPECT_EQ(Name(rig.Turn()), std::string("used"));
    char scanrange[80];
    snprintf(scanrange, sizeof(scanrange), "Set Scanrange to %dx%d (Source %dx%d)", c.w, c.h, c.width, c.height & ~1);
    // Both turns are captured together, so a single line also shows that the second frame, having
    // the same size, does not set the scan range again.
    EXPECT_EQ(Messages(err.Stop()), Texts({scanrange}));

    EXPECT_EQ(rig.bitmap.m_width, c.w);
    EXPECT_EQ(rig.bitmap.m_height, c.h);
    EXPECT_EQ(rig.bitmap.m_srcwidth, c.width);
    EXPECT_EQ(rig.bitmap.m_srcheight, c.height);
    int x = 0, y = 0;
    // A difference of 2 leaves room for rounding on the way from RGB to luma and chroma and back.
    // A wrong block or tile column shows up far above that, since neighbouring blocks have clearly
    // different colours. x and y receive the place of the worst sample for the message.
    int worst = MaxDifference(Subsample(picture, c.step, c.w, c.h), rig.bitmap.m_rgb, &x, &y);
    EXPECT_LE(worst, 2) << "at " << x << "," << y;
  }
}

TEST(FrameGrabber, FollowsTheColoursInsideEachBlock)
{
  // Gradients change at every sample: each chroma pair must come from the
  // block of its own 2 x 2 output pixels.
  struct Case
  {
      int  chip;
      int  width, height, step;
      bool vertical;
  };
  const Case cases[] = {
    {7241, 1920, 1080, 16, false}, {7241, 1920, 1080, 16, true}, {7401, 720, 576, 8, false},
    {7358, 720, 576, 8, true},     {7356, 1280, 1080, 16, true},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + (c.vertical ? " vertical" : ""));
    Rig rig(c.chip);
    ASSERT_TRUE(rig.Setup());
    RgbPicture picture = GradientPicture(c.width, c.height, 0x1040f0, 0xf0a010, c.vertical);
    CaptureFd  err(2);
    ASSERT_TRUE(rig.Use(picture, MakeLayout(rig.sim.Chip().tile, c.width, c.height)));
    // Plain subsampling would be wrong here. Four output pixels share one chroma pair, which in a
    // gradient is not exactly the colour of each of them, so the expected picture has to share the
    // chroma in the same way.
    RgbPicture expected = ExpectedGrab(picture, c.step, rig.bitmap.m_width, rig.bitmap.m_height);
    int        x = 0, y = 0;
    EXPECT_LE(MaxDifference(expected, rig.bitmap.m_rgb, &x, &y), 2) << "at " << x << "," << y;
  }
}

TEST(FrameGrabber, StepTwoPicturesAreConvertedButNeverUsed)
{
  // At step 2 the picture is half the source, never below it; the frames
  // are skipped with a pause and one black picture. A stride with bit 1 set
  // stores the packed width, so the rows stay aligned.
  struct Case
  {
      int width, height;
      int w, h;
  };
  // 250 has bit 1 set, so two columns are dropped before halving: 248 / 2 = 124 and not 125. 256
  // has the bit clear and gives the plain half, 128.
  const Case cases[] = {{256, 200, 128, 100}, {250, 200, 124, 100}};
  for (const Case& c : cases)
  {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    Rig rig(7241);
    rig.grabber.m_debug = true;
    ASSERT_TRUE(rig.Setup());
    // Blocks of 4 x 4 source pixels cover 2 x 2 output pixels at step 2, so the pixels that share
    // a chroma pair have one colour and plain subsampling gives the expected picture.
    RgbPicture picture = BlocksPicture(c.width, c.height, 4, 4, kColors);
    ASSERT_TRUE(rig.sim.ShowPicture(picture, MakeLayout(rig.sim.Chip().tile, c.width, c.height)));

    CaptureFd err(2);
    uint8_t   slot = rig.corvane.m_delayslot;
    for (int turn = 0; turn < 3; turn++)
    {
      // The grab and the check are called one by one, not through Turn(), because the pixels must
      // be looked at before CheckRes can overwrite them with the black picture.
      ASSERT_TRUE(rig.frames.grabFrame(&rig.bitmap, 2));
      EXPECT_EQ(rig.bitmap.m_width, c.w);
      EXPECT_EQ(rig.bitmap.m_height, c.h);
      // A grab converts at the size stored by the grab before it. The first one starts from a
      // bitmap of 0 x 0, so there are pixels to compare only from the second turn on.
      if (turn > 0)
      {
        EXPECT_LE(rig.Difference(picture, 2), 2) << "turn " << turn;
      }
      int64_t start = GetTimeMicros();
      EXPECT_TRUE(rig.frames.CheckRes(&rig.bitmap)) << "turn " << turn;
      // Only a lower bound is checked, so a busy machine that sleeps longer does not fail the
      // test.
      EXPECT_GE(GetTimeMicros() - start, 95000) << "turn " << turn;
    }
    std::string log = err.Stop();
    EXPECT_EQ(Count(log, kNothingToGrab), 1u);
    // The slot number moves on by one for each picture given to the engine. The cast brings the
    // difference back to eight bits, so running over from 255 to 0 still counts as one: 0 - 255 =
    // -255, which is 1 in eight bits.
    EXPECT_EQ(static_cast<uint8_t>(rig.corvane.m_delayslot - slot), 1) << "one black picture to the engine";
  }
}

TEST(FrameGrabber, WaitsForTheDecoderOnlySoLong)
{
  Rig rig(7241);
  ASSERT_TRUE(rig.Setup());
  RgbPicture picture = Blocks(720, 576);
  // A frame is used first, so size and scan range are settled. The late picture below then has
  // nothing new for CheckRes, which lets it pass at once.
  ASSERT_TRUE(rig.Use(picture, MakeLayout(0x80, 720, 576)));
  ASSERT_TRUE(rig.sim.SetPictureReady(false));
  int64_t start = GetTimeMicros();
  EXPECT_TRUE(rig.frames.grabFrame(&rig.bitmap, 2)) << "a picture not signalled ready is grabbed all the same";
  // 51 reads have 50 pauses of 1 ms between them, hence the bound of 50000 microseconds.
  EXPECT_GE(GetTimeMicros() - start, 50000) << "51 reads 1 ms apart";
  EXPECT_FALSE(rig.frames.CheckRes(&rig.bitmap));
  EXPECT_LE(rig.Difference(picture, 8), 2);
}

TEST(FrameGrabber, DmaEngineCopiesEachPictureInOneTransfer)
{
  struct Case
  {
      int      chip;
      int      width, height;
      uint32_t pageoffset;
      int      step;
  };
  const Case cases[] = {
    {7400, 720, 576, 0, 8},
    {7335, 1920, 1080, 0, 16},
    {7400, 1920, 1080, 0x500, 16},
    {7335, 1280, 1080, 0, 16},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(std::to_string(c.chip) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    Rig rig(c.chip);
    ASSERT_TRUE(rig.sim.DmaRunning());
    rig.grabber.m_grabinfo = true;
    ASSERT_TRUE(rig.Setup());
    RgbPicture  picture = Blocks(c.width, c.height);
    PlaneLayout layout  = MakeLayout(0x40, c.width, c.height, kSimPictureBase + c.pageoffset);
    ASSERT_TRUE(rig.sim.ShowPicture(picture, layout)) << rig.sim.Error();

    CaptureFd err(2);
    CaptureFd out(1);
    EXPECT_EQ(Name(rig.Turn()), std::string("skipped"));
    EXPECT_EQ(Name(rig.Turn()), std::string("used"));
    std::string printed = out.Stop();
    std::string logged  = err.Stop();
    EXPECT_LE(rig.Difference(picture, c.step), 2);

    // Both plane addresses are expected with the page offset of the luma plane taken off, also the
    // chroma address, whatever its own place in a page. For the row with 0x500 the luma address
    // becomes kSimPictureBase again.
    uint32_t                 adr       = layout.luma - c.pageoffset;
    uint32_t                 adr2      = layout.chroma - c.pageoffset;
    // One transfer has to span both planes: the distance from luma to chroma, then the chroma
    // lines at the stride plus one tile of 0x40. The descriptor carries this number combined with
    // 0x40000000, while the log line shows it plain.
    uint32_t                 size      = (layout.chroma - layout.luma) + (layout.stride + 0x40) * layout.chromalines;
    std::vector<DmaTransfer> transfers = rig.sim.Transfers();
    ASSERT_EQ(transfers.size(), 2u) << "one transfer per grab";
    for (const DmaTransfer& t : transfers)
    {
      EXPECT_TRUE(t.copied);
      EXPECT_EQ(t.registers[1], 0x0fc00000u);
      EXPECT_EQ(t.registers[2], 1u);
      EXPECT_EQ(t.registers[3], 3u);
      const uint32_t descriptor[8] = {adr, 0x0fc01000, size | 0x40000000, 2, 0, 0, 0, 0};
      for (int i = 0; i < 8; i++)
        EXPECT_EQ(t.descriptor[i], descriptor[i]) << "descriptor word " << i;
    }
    EXPECT_EQ(rig.sim.DmaRegister(2), 0u) << "the start word is cleared before the grab returns";

    char copy[80];
    snprintf(copy, sizeof(copy), "GrabInfo -> DMACopy: %x (0) size: %d", adr, static_cast<int>(size));
    EXPECT_EQ(Count(logged, copy), 2u) << logged;
    char info[200];
    snprintf(info, sizeof(info),
             "\nGrabInfo -> X-ResOrig: %i Y-ResOrig: %i FPS:0.0 Adr: %X Adr2: %X OFS,OFS2: %d %d = %d C-offset:%d\n",
             c.width, c.height, adr, adr2, layout.lumalines, layout.chromalines, layout.lumalines + layout.chromalines,
             static_cast<int>(layout.chroma - layout.luma));
    // The line is printed by the skipped grab as well as the used one, so the two turns print it
    // twice, and nothing else may reach standard output.
    EXPECT_EQ(printed, std::string(info) + info);
  }
}

TEST(FrameGrabber, EveryFailureIsReportedOncePerStreak)
{
  // The registers of a good 1920x1080 (720x576 on the DMA chips) picture;
  // a row breaks them (or the memory) and mends them again.
  struct Case
  {
      const char*               name;
      int                       chip;
      std::function<void(Rig&)> breakit;
      std::function<void(Rig&)> mend;
      std::string               message;
      bool                      nopicture;
  };
  constexpr uint32_t luma     = kSimPictureBase;
  const uint32_t     chroma   = MakeLayout(0x80, 1920, 1080).chroma;
  const uint32_t     chroma40 = MakeLayout(0x40, 1920, 1080).chroma;
  // Writes a complete good set of registers, so it mends a row whichever of them was broken.
  auto mendregisters = [](Rig& rig) { EXPECT_TRUE(rig.sim.SetRegisters(MakeLayout(rig.sim.Chip().tile, 1920, 1080))); };
  // The state files are read again ten seconds on; here at once.
  auto reread        = [](Rig& rig) { rig.frames.m_resreadtime = 0; };
  auto mendsmall     = [](Rig& rig) { EXPECT_TRUE(rig.sim.SetRegisters(MakeLayout(0x40, 720, 576))); };
  // No reread is needed on this side. The black picture of the streak has put the stored size back
  // to 0, so the next frame reads the state files whatever the time.
  auto mendfiles     = [](Rig& rig) { EXPECT_TRUE(rig.sim.WriteResolution(1920, 1080)); };
  static int savedfd = -1;
  // Puts another file under the descriptor number the frame grabber holds, without touching m_fd,
  // and keeps the real one in savedfd. /dev/null cannot be mapped, so already the register block
  // fails. A read-only descriptor still allows a mapping for reading but refuses a shared one for
  // writing, so the register block maps and the DMA window fails.
  auto       swapfd  = [](Rig& rig, int fd)
  {
    savedfd = dup(rig.frames.m_fd);
    dup2(fd, rig.frames.m_fd);
    close(fd);
  };
  auto restorefd = [](Rig& rig)
  {
    dup2(savedfd, rig.frames.m_fd);
    close(savedfd);
  };
  // The limit has to last over several turns, from the break to the mend, so it is kept outside
  // the two functions. As a static it can be used by the lambda that captures nothing.
  static AddressSpaceLimit* limit = nullptr;
  char                      text[120];
  // The buffer is shared and written anew by every call, so the text is returned as a string of
  // its own. Otherwise the rows of the table would all end up with the last message.
  auto                      offsets = [&text](uint32_t adr, uint32_t adr2)
  {
    snprintf(text, sizeof(text), "ERROR: Got invalid memory offsets, retry... (adr=0x%x,adr2=0x%x)", adr, adr2);
    return std::string(text);
  };

  // Addresses in the messages have the page offset of the luma plane taken off. A stride of 720
  // fails because half of the source width of 1920 is 960.
  const Case cases[] = {
    {"register block cannot be mapped", 7241, [&](Rig& rig) { swapfd(rig, open("/dev/null", O_RDWR)); }, restorefd,
     "ERROR: Mainmemory data: <Memmapping failed>", false},
    {"luma address 0", 7241, [](Rig& rig) { EXPECT_TRUE(rig.sim.SetLumaAddress(0)); }, mendregisters,
     offsets(0, chroma), true},
    {"chroma address at the page offset", 7241,
     [](Rig& rig)
     {
       // The luma address has page offset 0x300, and taking it from a chroma address of 0x300
       // leaves the 0 in the message.
       EXPECT_TRUE(rig.sim.SetLumaAddress(luma + 0x300));
       EXPECT_TRUE(rig.sim.SetChromaAddress(0x300));
     },
     mendregisters, offsets(luma, 0), true},
    {"chroma plane at the luma plane", 7241, [](Rig& rig) { EXPECT_TRUE(rig.sim.SetChromaAddress(luma)); },
     mendregisters, offsets(luma, luma), true},
    {"chroma plane below the page offset", 7241,
     [](Rig& rig)
     {
       // Here the subtraction runs below zero: 0x200 - 0x300 is 0xffffff00 in 32 bits. A check for
       // 0 alone would let it pass.
       EXPECT_TRUE(rig.sim.SetLumaAddress(luma + 0x300));
       EXPECT_TRUE(rig.sim.SetChromaAddress(0x200));
     },
     mendregisters, offsets(luma, 0xffffff00u), true},
    {"no source width", 7241,
     [&](Rig& rig)
     {
       EXPECT_TRUE(rig.sim.RemoveFile(SimFile::kXres));
       reread(rig);
     },
     mendfiles, offsets(luma, chroma), true},
    {"source width 0", 7241,
     [&](Rig& rig)
     {
       EXPECT_TRUE(rig.sim.WriteFile(SimFile::kXres, "0\n"));
       reread(rig);
     },
     mendfiles, offsets(luma, chroma), true},
    {"no source height", 7241,
     [&](Rig& rig)
     {
       EXPECT_TRUE(rig.sim.WriteFile(SimFile::kYres, "0\n"));
       reread(rig);
     },
     mendfiles, offsets(luma, chroma), true},
    {"luma lines beyond the mapping", 7241, [](Rig& rig) { EXPECT_TRUE(rig.sim.SetLumaLines(4080)); }, mendregisters,
     offsets(luma, chroma), true},
    {"chroma rows beyond the mapping", 7401,
     [](Rig& rig)
     {
       // The chroma register keeps the address of the good layout, so the message shows that
       // address less the new page offset 0xf00.
       EXPECT_TRUE(rig.sim.SetLumaAddress(luma + 0xf00));
       EXPECT_TRUE(rig.sim.SetChromaLines(16));
     },
     mendregisters, offsets(luma, chroma40 - 0xf00), true},
    {"stride below half the source width", 7241, [](Rig& rig) { EXPECT_TRUE(rig.sim.SetStride(720)); }, mendregisters,
     "ERROR: X-Resolution != stride: 720", true},
    {"picture memory cannot be mapped", 7241,
     [](Rig& rig)
     {
       // Planes 4 GiB apart: more than the process may map.
       EXPECT_EQ(truncate(rig.sim.MemoryPath().c_str(), 0x100100000LL), 0);
       // The file was just grown to 0x200000 bytes past this address, so the distance between the
       // planes is what makes the mapping fail and not the end of the file. The limit is set last
       // and allows 512 MiB more than is mapped now.
       EXPECT_TRUE(rig.sim.SetChromaAddress(0xfff00000u));
       limit = new AddressSpaceLimit(512ull << 20);
     },
     [&](Rig& rig)
     {
       // The limit goes before the next grab, which has to map the picture again. The following
       // streak makes a new one.
       delete limit;
       mendregisters(rig);
     },
     "ERROR: Mainmemory: <Memmapping failed>", true},
    {"DMA window cannot be mapped", 7400, [&](Rig& rig) { swapfd(rig, open(rig.sim.MemoryPath().c_str(), O_RDONLY)); },
     restorefd, "ERROR: Mainmemory: <Memmapping failed>", true},
    {"DMA picture larger than the window", 7335,
     [](Rig& rig) { EXPECT_TRUE(rig.sim.SetRegisters(MakeLayout(0x40, 2048, 1440))); }, mendsmall,
     "ERROR: Got invalid stride value from the decoder: 2048", true},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    Rig rig(c.chip);
    rig.grabber.m_debug = true;
    ASSERT_TRUE(rig.Setup());
    bool dma = rig.sim.Chip().dma != 0;
    // The failures start from a frame that was used, so the scan range fits and no error is
    // pending. The DMA chips get the small picture because the larger row for them must exceed the
    // window.
    ASSERT_TRUE(dma ? rig.Use(Blocks(720, 576), MakeLayout(0x40, 720, 576))
                    : rig.Use(Blocks(1920, 1080), MakeLayout(rig.sim.Chip().tile, 1920, 1080)));

    CaptureFd err(2);
    uint8_t   slot     = rig.corvane.m_delayslot;
    Outcome   expected = c.nopicture ? Outcome::kSkipped : Outcome::kRetry;
    // The first streak fails three times and must log its message once. The second fails once
    // after a good frame and must log again. That makes two messages and, where there is no
    // picture, two black pictures; logging at every failure would give four.
    for (int streak = 0; streak < 2; streak++)
    {
      c.breakit(rig);
      for (int turn = 0; turn < (streak == 0 ? 3 : 1); turn++)
      {
        int64_t start = GetTimeMicros();
        EXPECT_EQ(Name(rig.Turn()), std::string(Name(expected))) << "streak " << streak << " turn " << turn;
        EXPECT_GE(GetTimeMicros() - start, 95000) << "every failure pauses; streak " << streak << " turn " << turn;
        EXPECT_EQ(rig.frames.m_nopicture, c.nopicture);
        EXPECT_TRUE(rig.frames.m_errorgiven);
        // A retry never reaches CheckRes, so no black picture goes out for it, however long the
        // streak is.
        EXPECT_EQ(rig.frames.m_blanksent, c.nopicture);
      }
      c.mend(rig);
      // The size and the 3D mode have not changed over the streak, so the first good frame is used
      // at once and no turn is lost to setting the scan range.
      EXPECT_EQ(Name(rig.Turn()), std::string("used")) << "a good frame ends the streak";
      EXPECT_FALSE(rig.frames.m_errorgiven);
      EXPECT_FALSE(rig.frames.m_blanksent);
    }
    std::string log = err.Stop();
    EXPECT_EQ(Count(log, c.message), 2u) << log;
    size_t blacks = c.nopicture ? 2 : 0;
    EXPECT_EQ(Count(log, kNothingToGrab), blacks) << log;
    EXPECT_EQ(static_cast<uint8_t>(rig.corvane.m_delayslot - slot), blacks) << "black pictures to the engine";
  }
}

TEST(FrameGrabber, OffsetAndStrideErrorsAreLoggedInDebugModeOnly)
{
  struct Case
  {
      const char*               name;
      std::function<void(Rig&)> breakit;
  };
  const Case cases[] = {
    {"offsets", [](Rig& rig) { EXPECT_TRUE(rig.sim.SetLumaAddress(0)); }},
    {"stride", [](Rig& rig) { EXPECT_TRUE(rig.sim.SetStride(720)); }},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    Rig rig(7425);
    ASSERT_TRUE(rig.Setup());
    ASSERT_TRUE(rig.Use(Blocks(1920, 1080), MakeLayout(0x80, 1920, 1080)));
    c.breakit(rig);
    CaptureFd err(2);
    EXPECT_EQ(Name(rig.Turn()), std::string("skipped"));
    // Without debug mode even the line for the black picture stays away, though the frame is
    // skipped and m_errorgiven is set just as with it.
    EXPECT_EQ(Messages(err.Stop()), Texts());
    EXPECT_TRUE(rig.frames.m_errorgiven);
  }
}

TEST(FrameGrabber, SizeAnd3DModeChangesSetTheScanRangeAndSkipOneFrame)
{
  struct Rect
  {
      int columns[2];
      int rows[2];
  };
  struct Case
  {
      int   width, height; // of the picture shown
      int   mode;
      Texts logged;
      Rect  left, top;
  };
  // The rows run in order on one rig, and each starts from the ranges the row before left. A
  // light's edge is its percentage of the last column or row, rounded: 25 % of 119 is 29.75, so
  // the left light ends at column 30. Modes 2 and 3 halve the height or the width of the range
  // first, 67 rows to 33 and 120 columns to 60.
  const Case cases[] = {
    {720, 576, 1, {"Set Scanrange to 90x72 (Source 720x576)"}, {{0, 22}, {0, 71}}, {{0, 89}, {0, 7}}},
    {1920, 1080, 1, {"Set Scanrange to 120x67 (Source 1920x1080)"}, {{0, 30}, {0, 66}}, {{0, 119}, {0, 7}}},
    {1920,
     1080,
     2,
     {"Set Scanrange to 120x33 (Source 1920x540)", "3D Mode: TAB"},
     {{0, 30}, {0, 32}},
     {{0, 119}, {0, 3}}},
    {1920,
     1080,
     3,
     {"Set Scanrange to 60x67 (Source 960x1080)", "3D Mode: SBS"},
     {{0, 15}, {0, 66}},
     {{0, 59}, {0, 7}}},
    {1920, 1080, 4, {}, {{0, 15}, {0, 66}}, {{0, 59}, {0, 7}}}, // no such mode: the ranges stay
    {1920, 1080, 1, {"Set Scanrange to 120x67 (Source 1920x1080)"}, {{0, 30}, {0, 66}}, {{0, 119}, {0, 7}}},
  };
  Rig rig(7241);
  ASSERT_TRUE(rig.Setup());
  for (const Case& c : cases)
  {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " mode " + std::to_string(c.mode));
    RgbPicture picture = Blocks(c.width, c.height);
    ASSERT_TRUE(rig.sim.ShowPicture(picture, MakeLayout(0x80, c.width, c.height)));
    rig.grabber.m_3dmode = c.mode;

    CaptureFd err(2);
    int64_t   start = GetTimeMicros();
    EXPECT_EQ(Name(rig.Turn()), std::string("skipped"));
    EXPECT_GE(GetTimeMicros() - start, 95000);
    EXPECT_EQ(Messages(err.Stop()), c.logged);
    EXPECT_EQ(rig.frames.m_scan3dmode, c.mode);
    // The bitmap keeps the size of the whole picture in the 3D modes too; only the scan range of
    // the lights shrinks to one view.
    EXPECT_EQ(rig.bitmap.m_recwidth, rig.bitmap.m_width);
    EXPECT_EQ(rig.bitmap.m_recheight, rig.bitmap.m_height);
    const Rect* want[2] = {&c.left, &c.top};
    for (int i = 0; i < 2; i++)
    {
      const CLightOption& light = rig.corvane.m_lights[static_cast<size_t>(i)];
      EXPECT_EQ(light.m_hscanpixel[0], want[i]->columns[0]) << light.m_name;
      EXPECT_EQ(light.m_hscanpixel[1], want[i]->columns[1]) << light.m_name;
      EXPECT_EQ(light.m_vscanpixel[0], want[i]->rows[0]) << light.m_name;
      EXPECT_EQ(light.m_vscanpixel[1], want[i]->rows[1]) << light.m_name;
    }
    EXPECT_EQ(Name(rig.Turn()), std::string("used"));
    EXPECT_LE(rig.Difference(picture, c.width == 720 ? 8 : 16), 2);
  }
}

TEST(FrameGrabber, BlackPictureGoesToTheEngineAndTheLights)
{
  Rig rig(7241);
  ASSERT_TRUE(rig.Setup());
  ASSERT_TRUE(rig.Use(SolidPicture(1920, 1080, 0xffffff), MakeLayout(0x80, 1920, 1080)));
  rig.grabber.m_debug = true;
  // The white picture is taken right through to the client's lights first. Otherwise the zeros at
  // the end could simply be the values the lights started with.
  rig.corvane.ProcessImage(rig.bitmap.m_rgb, rig.bitmap.m_width, rig.bitmap.m_height, 0);
  ASSERT_TRUE(rig.corvane.SendRGB(1, nullptr, &rig.local, 1));
  EXPECT_GT(rig.local.m_lights[0].m_rgb[0], 0.5f) << "white before";

  CaptureFd err(2);
  uint8_t   slot = rig.corvane.m_delayslot;
  rig.frames.sendBlank(&rig.bitmap);
  EXPECT_EQ(Messages(err.Stop()), Texts({kNothingToGrab}));
  EXPECT_TRUE(rig.frames.m_blanksent);
  EXPECT_EQ(rig.frames.m_xres, 0) << "the state files are read again";
  EXPECT_EQ(rig.frames.m_yres, 0);
  EXPECT_EQ(static_cast<uint8_t>(rig.corvane.m_delayslot - slot), 1);
  EXPECT_EQ(rig.bitmap.m_width, 120);
  EXPECT_EQ(rig.bitmap.m_height, 67);
  // The buffer holds four bytes for each pixel although the colours take three. The comparison
  // covers the full 120 * 67 * 4 = 32160 bytes, so no part keeps the old picture.
  std::vector<unsigned char> black(120 * 67 * 4, 0);
  EXPECT_EQ(std::vector<unsigned char>(rig.bitmap.m_rgb, rig.bitmap.m_rgb + black.size()), black);
  for (const CLight& light : rig.local.m_lights)
    for (float value : light.m_rgb)
      EXPECT_EQ(value, 0.0f) << light.m_name;
}

TEST(FrameGrabber, ConvertsNoLargerPictureThanItsBufferHolds)
{
  // The conversion runs at the size stored by the grab before. A picture of
  // 2 columns is skipped without a buffer of its size once the streak's
  // black picture has gone: its conversion must wait for one.
  Rig rig(7241);
  ASSERT_TRUE(rig.Setup());
  ASSERT_TRUE(rig.sim.ShowPicture(Blocks(16, 16), MakeLayout(0x80, 16, 16)));
  EXPECT_EQ(Name(rig.Turn()), std::string("skipped"));
  // 16 x 16 at step 2 gives 8 x 8 pixels, so the buffer is made for 64 of them. This picture is
  // too small to be used and takes up the one black picture of the streak.
  ASSERT_EQ(rig.bitmap.m_width * rig.bitmap.m_height, 64);
  ASSERT_TRUE(rig.frames.m_blanksent);

  ASSERT_TRUE(rig.sim.ShowPicture(SolidPicture(4, 256, 0xffffff), MakeLayout(0x80, 4, 256)));
  EXPECT_EQ(Name(rig.Turn()), std::string("skipped"));
  ASSERT_EQ(rig.bitmap.m_width, 2);
  ASSERT_EQ(rig.bitmap.m_height, 128);
  unsigned char*             buffer = rig.bitmap.m_rgb;
  // 64 * 4 = 256 bytes are what the 8 x 8 picture needed. The stored size is now 2 x 128, which
  // would take 2 * 128 * 4 = 1024 bytes, so a conversion at that size would write far beyond the
  // buffer.
  std::vector<unsigned char> before(buffer, buffer + 64 * 4);
  ASSERT_TRUE(rig.sim.ShowPicture(SolidPicture(4, 256, 0), MakeLayout(0x80, 4, 256)));
  ASSERT_TRUE(rig.frames.grabFrame(&rig.bitmap, 2));
  // The same pointer shows that no larger buffer has been made in the meantime, so the unchanged
  // bytes below are really those of the small one.
  ASSERT_EQ(rig.bitmap.m_rgb, buffer);
  EXPECT_EQ(std::vector<unsigned char>(buffer, buffer + before.size()), before) << "nothing converted";
}

TEST(FrameGrabber, ReadsTheSourceSizeAtMostEveryTenSeconds)
{
  struct Step
  {
      const char* name;
      int         stride;
      long double now;
      int         xres, yres; // in the files before the call
      int         width, height;
  };
  // The rows run in order and share the cache. 109.9 is 9.9 seconds after the read at 100.0 and
  // still gives the old size, while 110.0 reads again. A new stride reads at once and restarts the
  // ten seconds. A failed read gives -1 and is not kept, so 112.5 reads again although the stride
  // is the same.
  const Step steps[] = {
    {"first read", 1920, 100.0L, 1920, 1080, 1920, 1080},
    {"cached", 1920, 109.9L, 1280, 720, 1920, 1080},
    {"ten seconds on", 1920, 110.0L, 1920, 720, 1920, 720},
    {"other stride", 1280, 110.5L, 1280, 720, 1280, 720},
    {"cached again", 1280, 111.0L, 720, 576, 1280, 720},
    {"unreadable", 720, 112.0L, -1, -1, -1, -1},
    {"not cached while unreadable", 720, 112.5L, 720, 576, 720, 576},
    {"cached with the stride", 720, 113.0L, 1920, 1080, 720, 576},
  };
  Rig rig(7241);
  for (const Step& s : steps)
  {
    SCOPED_TRACE(s.name);
    if (s.xres < 0)
    {
      ASSERT_TRUE(rig.sim.RemoveFile(SimFile::kXres));
      ASSERT_TRUE(rig.sim.RemoveFile(SimFile::kYres));
    }
    else
    {
      ASSERT_TRUE(rig.sim.WriteResolution(s.xres, s.yres));
    }
    // The time is passed in, so the test steps through the ten seconds without waiting, and the
    // rig needs neither Setup nor a picture.
    rig.frames.getResolution(&rig.bitmap, s.stride, s.now);
    EXPECT_EQ(rig.bitmap.m_srcwidth, s.width);
    EXPECT_EQ(rig.bitmap.m_srcheight, s.height);
  }
}

TEST(FrameGrabber, DumpedPictureReadsBackWithTheGrabbedPixels)
{
  Rig rig(7241);
  ASSERT_TRUE(rig.Setup());
  RgbPicture picture = Blocks(1920, 1080);
  ASSERT_TRUE(rig.Use(picture, MakeLayout(0x80, 1920, 1080)));
  CaptureFd err(2);
  rig.bitmap.SaveImage();
  err.Stop();

  char path[512];
  snprintf(path, sizeof(path), BitmapDumpPattern(), 0);
  DecodedImage image;
  std::string  error;
  ASSERT_TRUE(ReadWithImageMagick(path, image, error)) << error;
  ASSERT_EQ(image.width, 120);
  ASSERT_EQ(image.height, 67);
  // The dump must give back exactly the bytes of the bitmap, three for each pixel. The comparison
  // with the source below allows 2, because the conversion lies between them.
  EXPECT_EQ(image.rgb, std::vector<unsigned char>(rig.bitmap.m_rgb, rig.bitmap.m_rgb + 120 * 67 * 3));
  EXPECT_LE(MaxDifference(Subsample(picture, 16, 120, 67), image.rgb.data()), 2);
  remove(path);
}

TEST(FrameGrabber, BlackBarsOfGrabbedPicturesAreThoseOfTheSource)
{
  // The search on the grab finds what it finds on the picture an exact
  // decoder makes of the planes (the chroma of a bar's edge row comes from
  // the block it shares with content), and that is a bar.
  struct Case
  {
      const char* name;
      RgbPicture  picture; // bars of 140 rows (8.75 samples) or 240 columns (15 samples)
      bool        letterbox;
  };
  const Case cases[] = {
    {"letterbox", LetterboxPicture(1920, 1080, 140, 0x8090a0), true},
    {"pillarbox", PillarboxPicture(1920, 1080, 240, 0xa09080), false},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    Rig rig(7241);
    ASSERT_TRUE(rig.Setup());
    ASSERT_TRUE(rig.Use(c.picture, MakeLayout(0x80, 1920, 1080)));
    Bounds grabbed = CBlackbarDetection(&rig.bitmap).FindBounds(false, false);

    RgbPicture ideal = ExpectedGrab(c.picture, 16, 120, 67);
    CBitmap    reference(new unsigned char[120 * 67 * 4], 120, 67);
    // The picture has three bytes for each pixel and the buffer room for four, so the copy always
    // fits.
    std::copy(ideal.rgb.begin(), ideal.rgb.end(), reference.m_rgb);
    Bounds want = CBlackbarDetection(&reference).FindBounds(false, false);

    EXPECT_EQ(grabbed.top, want.top);
    EXPECT_EQ(grabbed.left, want.left);
    EXPECT_EQ(grabbed.height, want.height);
    EXPECT_EQ(grabbed.width, want.width);
    // At step 16 the bars measure 140 / 16 = 8.75 rows or 240 / 16 = 15 columns. The bounds may
    // fall short of that by the sample at the edge, whose chroma is mixed with content. The
    // direction without bars may give 1 at most.
    EXPECT_GE(c.letterbox ? grabbed.top : grabbed.left, c.letterbox ? 8 : 14);
    EXPECT_LE(c.letterbox ? grabbed.left : grabbed.top, 1);
  }
}

namespace
{
// Two views of a 3D picture, stacked (top and bottom) or side by side, each
// with bars of bar source pixels at both of its stacked (or side) edges.
RgbPicture TwoViews(bool stacked, int bar)
{
  // With a bar of 48 the stacked views have content in rows 48 to 239 and 336 to 527. Each view is
  // thus narrowed at both of its own edges, and 96 black rows lie in the middle of the picture.
  const uint32_t content[2] = {0xc03020, 0x20b040};
  RgbPicture     picture(720, 576);
  for (int view = 0; view < 2; view++)
    if (stacked)
      FillRect(picture, 0, view * 288 + bar, 720, 288 - 2 * bar, content[view]);
    else
      FillRect(picture, view * 360 + bar, 0, 360 - 2 * bar, 576, content[view]);
  return picture;
}
} // namespace

TEST(FrameGrabber, BlackBarDepthsIn3DModesKeepTheLightsOnOneView)
{
  // The scan range covers one view (90 x 36 top and bottom, 45 x 72 side by
  // side) while the bars are searched in the whole picture: every shifted
  // rectangle must stay inside the first view, the reset to 0 included.
  struct Step
  {
      const char* what;
      int         mode;
      int         bar;           // source pixels; 48 are 6 grabbed rows or columns, 80 are 10
      int         rows[2][2];    // of the top and the bottom light
      int         columns[2][2]; // of the left and the right light
  } steps[] = {
    {"top and bottom without bars", 2, 0, {{0, 7}, {28, 35}}, {{0, 18}, {71, 89}}},
    {"top and bottom, bars of 6", 2, 48, {{6, 13}, {22, 29}}, {{0, 18}, {71, 89}}},
    {"top and bottom, bars grown to 10", 2, 80, {{10, 17}, {18, 25}}, {{0, 18}, {71, 89}}},
    {"top and bottom, bars gone", 2, 0, {{0, 7}, {28, 35}}, {{0, 18}, {71, 89}}},
    {"side by side without bars", 3, 0, {{0, 14}, {57, 71}}, {{0, 9}, {35, 44}}},
    {"side by side, bars of 6", 3, 48, {{0, 14}, {57, 71}}, {{6, 15}, {29, 38}}},
    {"side by side, bars grown to 10", 3, 80, {{0, 14}, {57, 71}}, {{10, 19}, {25, 34}}},
    {"side by side, bars gone", 3, 0, {{0, 14}, {57, 71}}, {{0, 9}, {35, 44}}},
  };
  // The order of the lights is used below: the first two are checked for their rows and the two
  // after them for their columns.
  Rig rig(7241, SimDma::kRunning,
          {ScanLight("top", "top", 0, 100, 0, 20), ScanLight("bot", "bottom", 0, 100, 80, 100),
           ScanLight("lef", "left", 0, 20, 0, 100), ScanLight("rig", "right", 80, 100, 0, 100)});
  ASSERT_TRUE(rig.Setup());
  CBlackbarDetection detection(&rig.bitmap);
  rig.grabber.m_blackbarh = true;
  rig.grabber.m_blackbarv = true;
  for (const Step& s : steps)
  {
    SCOPED_TRACE(s.what);
    rig.grabber.m_3dmode = s.mode;
    // The frame has to be used before the bars are processed. The skipped frame at a change of
    // mode sets the scan range of one view, and the shift starts from that range.
    ASSERT_TRUE(rig.Use(TwoViews(s.mode == 2, s.bar), MakeLayout(0x80, 720, 576)));
    rig.grabber.ProcessBlackbars(&rig.bitmap, &detection, Bounds());
    const std::vector<CLightOption>& lights = rig.corvane.m_lights;
    for (size_t i = 0; i < 2; i++)
    {
      EXPECT_EQ(lights[i].m_vscanpixel[0], s.rows[i][0]) << lights[i].m_name;
      EXPECT_EQ(lights[i].m_vscanpixel[1], s.rows[i][1]) << lights[i].m_name;
      EXPECT_EQ(lights[i + 2].m_hscanpixel[0], s.columns[i][0]) << lights[i + 2].m_name;
      EXPECT_EQ(lights[i + 2].m_hscanpixel[1], s.columns[i][1]) << lights[i + 2].m_name;
    }
  }
}

namespace
{
// Bars of 80 rows (10 grabbed) above and below and of 96 columns (12)
// beside the content, or none.
RgbPicture Windowbox(bool bars)
{
  RgbPicture picture(720, 576);
  FillRect(picture, bars ? 96 : 0, bars ? 80 : 0, bars ? 528 : 720, bars ? 416 : 576, 0x8090a0);
  return picture;
}

// A rectangle as text, so that a failure shows all of it: first and last
// column, first and last row.
std::string Rect(const int* edges)
{
  return "columns " + std::to_string(edges[0]) + "-" + std::to_string(edges[1]) + ", rows " + std::to_string(edges[2]) +
         "-" + std::to_string(edges[3]);
}

std::string Rect(const CLightOption& light)
{
  const int edges[4] = {light.m_hscanpixel[0], light.m_hscanpixel[1], light.m_vscanpixel[0], light.m_vscanpixel[1]};
  return Rect(edges);
}
} // namespace

TEST(FrameGrabber, BarsStillFoundAreAppliedAgainAfterEveryNewScanRange)
{
  // A new scan range puts every edge back where the percentages place it,
  // whether a 3D mode or a scan option sets it; the bars that are still there
  // must move the lights again, and go when the bars go.
  struct Step
  {
      int         mode;
      bool        search; // blackbar_h and blackbar_v
      bool        bars;
      const char* option; // for all lights, before the picture
      int         top[4]; // first and last column, first and last row
      int         left[4];
  };
  struct Order
  {
      const char*       what;
      std::vector<Step> steps;
  };
  const Step  barred   = {1, true, true, nullptr, {22, 67, 10, 24}, {12, 30, 18, 53}};
  const Order orders[] = {
    {"bars, then side by side, then normal",
     {barred, {3, true, true, nullptr, {11, 33, 10, 24}, {12, 21, 18, 53}}, barred}},
    {"bars, then top and bottom", {barred, {2, true, true, nullptr, {22, 67, 10, 17}, {12, 30, 9, 26}}}},
    {"bars, then a scan option", {barred, {1, true, true, "hscanstart 10", {9, 67, 10, 24}, {21, 30, 18, 53}}}},
    {"bars applied again, then gone",
     {barred,
      {3, true, true, nullptr, {11, 33, 10, 24}, {12, 21, 18, 53}},
      {3, true, false, nullptr, {11, 33, 0, 14}, {0, 9, 18, 53}}}},
    {"bars applied again, then the search off",
     {barred,
      {2, true, true, nullptr, {22, 67, 10, 17}, {12, 30, 9, 26}},
      {2, false, true, nullptr, {22, 67, 0, 7}, {0, 18, 9, 26}}}},
  };
  for (const Order& order : orders)
  {
    SCOPED_TRACE(order.what);
    Rig rig(7241, SimDma::kRunning, {ScanLight("top", "top", 25, 75, 0, 20), ScanLight("lef", "left", 0, 20, 25, 75)});
    ASSERT_TRUE(rig.Setup());
    CBlackbarDetection detection(&rig.bitmap);
    for (size_t i = 0; i < order.steps.size(); i++)
    {
      const Step& s = order.steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1));
      rig.grabber.m_3dmode    = s.mode;
      rig.grabber.m_blackbarh = s.search;
      rig.grabber.m_blackbarv = s.search;
      if (s.option)
      {
        ASSERT_TRUE(rig.corvane.SetOption(-1, s.option)) << rig.corvane.m_error;
      }
      ASSERT_TRUE(rig.Use(Windowbox(s.bars), MakeLayout(0x80, 720, 576)));
      rig.grabber.ProcessBlackbars(&rig.bitmap, &detection, Bounds());
      const CLightOption& top  = rig.corvane.m_lights[0];
      const CLightOption& left = rig.corvane.m_lights[1];
      EXPECT_EQ(Rect(top), Rect(s.top)) << "top light";
      EXPECT_EQ(Rect(left), Rect(s.left)) << "left light";
    }
  }
}

TEST(FrameGrabberSlow, ReportsTheFrameRateOnceASecond)
{
  Rig rig(7241);
  rig.grabber.m_debug = true;
  ASSERT_TRUE(rig.Setup());
  ASSERT_TRUE(rig.Use(Blocks(1920, 1080), MakeLayout(0x80, 1920, 1080)));
  // Without this the first second would have begun before the turns above, whose pause would be
  // counted into the frame rate.
  ASSERT_TRUE(rig.Setup()); // the second starts the frame timing afresh
  int64_t start = GetTimeMicros();
  WriteFile(InfoPath(), "");

  // 25 frames, each on its own 40 ms tick, the last one second after the set-up.
  CaptureFd err(2);
  for (int frame = 1; frame <= 25; frame++)
  {
    // The sleep runs to a fixed point in time and not for a fixed length, so the time spent in
    // updateInfo does not add up. If a frame takes 3 ms, the next sleep is 37 ms.
    USleep(start + frame * 40000 - GetTimeMicros());
    rig.frames.updateInfo(&rig.bitmap);
    // The last frames before the full second are not checked, because on a busy machine one of
    // them may already come late enough to trigger the report.
    if (frame <= 20)
    {
      EXPECT_EQ(ReadFile(InfoPath()), "") << "frame " << frame;
    }
  }
  std::string text = ReadFile(InfoPath());
  float       fps  = 0;
  int         w = 0, h = 0, sw = 0, sh = 0;
  ASSERT_EQ(sscanf(text.c_str(), "%f fps @ %dx%d(%dx%d) @ Mode_2", &fps, &w, &h, &sw, &sh), 5) << text;
  EXPECT_GT(fps, 20.0f) << text;
  EXPECT_LT(fps, 25.1f) << text;
  char want[100];
  snprintf(want, sizeof(want), "%2.1f fps @ 120x67(1920x1080) @ Mode_2", rig.frames.m_fps);
  // The expected text is formatted from m_fps itself, so it has the same rounding. The rate was
  // checked against its bounds above.
  EXPECT_EQ(text, want);
  EXPECT_LE(rig.frames.m_framecount, 1);
  char line[100];
  snprintf(line, sizeof(line), "DBG -> gFPS:%2.1f | Res:120x67 (1920x1080)", rig.frames.m_fps);
  EXPECT_EQ(Messages(err.Stop()), Texts({line}));

  // A second later, after a frame without a picture.
  ASSERT_TRUE(rig.sim.SetLumaAddress(0));
  CaptureFd again(2);
  EXPECT_FALSE(rig.frames.grabFrame(&rig.bitmap, 2));
  // At 2.1 seconds more than a second has passed since the first report, so this one call must
  // report again. Hardly any frames fall into that time, which keeps the rate at about one or
  // below.
  USleep(start + 2100000 - GetTimeMicros());
  rig.frames.updateInfo(&rig.bitmap);
  Texts logged = Messages(again.Stop());
  // In debug mode the failed grab may log its own error first, so only the last line is compared
  // with the report.
  ASSERT_FALSE(logged.empty());
  snprintf(line, sizeof(line), "DBG -> gFPS:%2.1f | No video input...", rig.frames.m_fps);
  EXPECT_EQ(logged.back(), line);
  EXPECT_LT(rig.frames.m_fps, 1.01);
}
