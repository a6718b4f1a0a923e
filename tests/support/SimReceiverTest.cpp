// The simulated receiver checked against the hardware formats by a decoder of
// its own, so that the grabber's tests stand on a simulator that is right.
#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Util/Misc.h"
#include "support/SimReceiver.h"
#include "support/TempDir.h"

namespace
{

// A read-write shared mapping of the memory file made here, not by the simulator.
struct OwnMapping
{
    // Maps length bytes from phys. mmap takes only page-aligned file offsets, so the mapping
    // starts at the 4 KB page below phys and grows by the distance skipped: for phys 0x04000300 it
    // starts at 0x04000000 and is 0x300 bytes longer than asked.
    OwnMapping(const std::string& file, uint32_t phys, size_t length)
    {
      fd            = open(file.c_str(), O_RDWR);
      uint32_t page = phys & ~0xfffu;
      size          = length + (phys - page);
      base          = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(page));
      // Points at phys itself, not at the page start; null marks a failed mapping, which the
      // destructor relies on to skip munmap.
      data          = base == MAP_FAILED ? nullptr : static_cast<uint8_t*>(base) + (phys - page);
    }
    ~OwnMapping()
    {
      if (data)
        munmap(base, size);
      close(fd);
    }
    // i counts 32-bit words from phys. The acquire load pairs with the store of another thread:
    // whoever reads word 5 as 0 also sees what was written before it.
    uint32_t Word(int i) const { return __atomic_load_n(reinterpret_cast<uint32_t*>(data) + i, __ATOMIC_ACQUIRE); }
    // The release store keeps earlier writes ahead of this one, so a start written last cannot
    // overtake the descriptor it refers to.
    void SetWord(int i, uint32_t v) { __atomic_store_n(reinterpret_cast<uint32_t*>(data) + i, v, __ATOMIC_RELEASE); }

    int      fd;
    void*    base;
    size_t   size;
    uint8_t* data;
};

// Joins the three register bytes that hold bits 8-31, lowest first; bits 0-7 come out as zero.
// Bytes 0x23, 0x01, 0x04 give 0x04012300.
uint32_t Address(const uint8_t* bytes)
{
  return static_cast<uint32_t>(bytes[0]) << 8 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 24;
}

// Limits before rounding, so that the value always fits the byte: 254.6 becomes 255, -3.2 becomes
// 0.
uint8_t Clamp(double v)
{
  return static_cast<uint8_t>(std::lround(v < 0 ? 0 : v > 255 ? 255 : v));
}

// Reads the register block and the tiled planes back and decodes the samples at
// (x * step, y * step), with the chroma pair a decoder shares over 2 x 2 pixels.
RgbPicture ReferenceDecode(const std::string& memory, const SimChip& chip, int height, int step)
{
  OwnMapping     block(memory, chip.registers, SimReceiver::kRegisterBytes);
  const uint8_t* r           = block.data;
  const int      c           = chip.chromaoffset;
  const int      tile        = chip.tile;
  int            stride      = r[0x14] | r[0x15] << 8;
  uint32_t       luma        = Address(&r[0x1d]);
  uint32_t       chroma      = Address(&r[c + 1]);
  int            lumalines   = r[c + 8] * 16;
  int            chromalines = r[c + 12] * 16;
  // Rows that one luma tile spans in memory, which sets the distance between tiles. For 1280 x
  // 1080 with 1088 lines it is 2 * 1088 - 1080 = 1096; using 1088 there would misplace every tile
  // after the first.
  int            lumarows    = stride == 1280 && height == 1080 ? 2 * lumalines - 1080 : lumalines;
  // Rounded up, because a partial last tile still occupies its full width: a stride of 200 with
  // tiles of 0x40 gives 4 tiles.
  size_t         tiles       = static_cast<size_t>((stride + tile - 1) / tile);

  OwnMapping y(memory, luma, tiles * tile * lumarows);
  OwnMapping uv(memory, chroma, tiles * tile * chromalines);
  // The width comes from the stride, so the result matches the picture only when the layout's
  // stride equals the picture's width, as in the test below.
  RgbPicture out(stride / step, height / step);
  for (int oy = 0; oy < out.height; oy++)
    for (int ox = 0; ox < out.width; ox++)
    {
      int            lx = ox * step, ly = oy * step;
      // The sample index is made even before scaling, so two neighbouring output pixels share a
      // pair. A pair takes two bytes for two pixels, so cx needs no halving, while cy does. At
      // step 8, ox = oy = 3 gives lx = ly = 24, but cx = 16 and cy = 8.
      int            cx = (ox & ~1) * step, cy = (oy & ~1) * step / 2;
      // Whole tiles to the left, then rows inside the tile, then bytes inside the row. With tile
      // 64 and 128 rows, lx = 70 and ly = 2 read byte 1 * 64 * 128 + 2 * 64 + 6 = 8326.
      double         l    = 1.1644 * (y.data[(lx / tile) * tile * lumarows + ly * tile + lx % tile] - 16);
      const uint8_t* pair = &uv.data[(cx / tile) * tile * chromalines + cy * tile + cx % tile];
      double         c0 = pair[0] - 128, c1 = pair[1] - 128;
      uint32_t       red   = Clamp(l + 2.0184 * c0);
      uint32_t       green = Clamp(l - 0.8132 * c0 - 0.3920 * c1);
      uint32_t       blue  = Clamp(l + 1.5966 * c1);
      out.Set(ox, oy, red << 16 | green << 8 | blue);
    }
  return out;
}

const std::vector<uint32_t> kColors = {0x000000, 0xffffff, 0xc82828, 0x28c828, 0x2828c8,
                                       0x808080, 0xe0a040, 0x40e0c0, 0x9050d0, 0x102030};

} // namespace

TEST(SimReceiver, PlanesDecodeBackToThePicture)
{
  struct Case
  {
      int      chip, width, height;
      uint32_t luma;
      int      step;
  };
  // Tiles of 0x40 and 0x80, chroma bytes at 0x20 and 0x34, partial last tiles,
  // luma planes not on a page start, the 1280 x 1080 spare rows.
  const Case cases[] = {{7401, 200, 120, 0x04000000, 1}, {7405, 200, 120, 0x04000300, 1},
                        {7358, 130, 66, 0x04100800, 1},  {7425, 200, 120, 0x04000f00, 2},
                        {7362, 720, 576, 0x04000100, 8}, {7425, 1280, 1080, kSimPictureBase, 8}};
  for (const Case& c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.chip << " " << c.width << "x" << c.height << " step " << c.step);
    TempDir     dir;
    SimReceiver sim(dir.Path(), c.chip);
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    // Blocks of even size: no 2 x 2 chroma block mixes two colours.
    RgbPicture  picture = BlocksPicture(c.width, c.height, 18, 10, kColors);
    PlaneLayout layout  = MakeLayout(sim.Chip().tile, c.width, c.height, c.luma);
    ASSERT_TRUE(sim.ShowPicture(picture, layout)) << sim.Error();

    RgbPicture        decoded  = ReferenceDecode(sim.MemoryPath(), sim.Chip(), c.height, c.step);
    // At step 1 the blocks keep chroma uniform, so the source itself is the reference. At larger
    // steps a shared pair may come from a neighbouring block of another colour, which ExpectedGrab
    // reproduces. The reference extends the life of the temporary.
    const RgbPicture& expected = c.step == 1 ? picture : ExpectedGrab(picture, c.step, decoded.width, decoded.height);
    int               x = 0, y = 0;
    // The source comparison includes the loss from rounding to plane bytes, hence 2; ExpectedGrab
    // has already applied that rounding, so 1 is enough.
    EXPECT_LE(MaxDifference(expected, decoded.rgb.data(), &x, &y), c.step == 1 ? 2 : 1) << "at " << x << "," << y;
  }
}

TEST(SimReceiver, LayoutsOfTheDecoder)
{
  PlaneLayout hd = MakeLayout(0x40, 1920, 1080);
  EXPECT_EQ(hd.lumalines, 1088);
  EXPECT_EQ(hd.chromalines, 544);
  EXPECT_EQ(hd.LumaTileLines(), 1088);
  // 1920 / 0x40 = 30 whole tiles of 1088 rows make 0x1fe000 bytes, already a page multiple, so the
  // chroma plane follows without a gap.
  EXPECT_EQ(hd.chroma, kSimPictureBase + 30u * 0x40 * 1088);
  // Fits the DMA window in one transfer.
  EXPECT_LE(hd.chroma - hd.luma + (1920u + 0x40) * 544, SimReceiver::kDmaDataSize);

  PlaneLayout odd = MakeLayout(0x80, 1280, 1080);
  // Only luma tiles carry the spare rows; the chroma tiles stay at 544.
  EXPECT_EQ(odd.LumaTileLines(), 1096);
  EXPECT_EQ(odd.ChromaTileLines(), 544);
  // Half of 720 is 360, which rounds up to 368, not to half of the luma lines.
  EXPECT_EQ(MakeLayout(0x40, 1280, 720).chromalines, 368);

  TempDir     dir;
  SimReceiver sim(dir.Path(), 7425);
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  RgbPicture  picture(64, 32);
  PlaneLayout bad = MakeLayout(0x80, 64, 32);
  // No longer a multiple of 0x100, so the address registers could not express it.
  bad.luma += 0x10;
  EXPECT_FALSE(sim.WritePlanes(picture, bad));
  bad        = MakeLayout(0x80, 64, 32);
  // One tile of 0x80 x 32 rows takes 0x1000 bytes, so a chroma plane 0x100 further on overlaps the
  // luma plane.
  bad.chroma = bad.luma + 0x100;
  EXPECT_FALSE(sim.WritePlanes(picture, bad));
  // The luma plane fills the last page exactly, which puts the chroma plane at the end of the
  // memory file and thus outside it.
  bad = MakeLayout(0x80, 64, 32, SimReceiver::kMemorySize - 0x1000);
  EXPECT_FALSE(sim.WritePlanes(picture, bad));
}

TEST(SimReceiver, ConversionRoundTripsInsideTheGamut)
{
  double y, c0, c1;
  RgbToYuv(0x000000, &y, &c0, &c1);
  EXPECT_EQ(ToByte(y) << 16 | ToByte(c0) << 8 | ToByte(c1), 0x108080);
  RgbToYuv(0xffffff, &y, &c0, &c1);
  EXPECT_EQ(ToByte(y) << 16 | ToByte(c0) << 8 | ToByte(c1), 0xeb8080);

  for (uint32_t r = 0; r < 256; r += 17)
    for (uint32_t g = 0; g < 256; g += 17)
      for (uint32_t b = 0; b < 256; b += 17)
      {
        uint32_t color = r << 16 | g << 8 | b;
        RgbToYuv(color, &y, &c0, &c1);
        // Pure blue, for instance, needs a c1 of about 264; clamping it would change the colour,
        // so no round trip can be expected.
        if (c0 < 0 || c0 > 255 || c1 < 0 || c1 > 255)
          continue; // beyond what a chroma byte holds
        RgbPicture back(1, 1, YuvToRgb(ToByte(y), ToByte(c0), ToByte(c1)));
        // Rounding moves Y and c0 by up to 0.5 each, so red can be off by 0.5 * 1.1644 + 0.5 *
        // 2.0184 = 1.59, which becomes 2 after the final rounding.
        EXPECT_LE(MaxDifference(RgbPicture(1, 1, color), back.rgb.data()), 2) << std::hex << color;
      }
}

TEST(SimReceiver, RegisterBytesLandAtTheirPhysicalAddresses)
{
  for (int chip : {7400, 7358, 7425})
  {
    SCOPED_TRACE(chip);
    TempDir     dir;
    SimReceiver sim(dir.Path(), chip);
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    PlaneLayout layout;
    layout.stride      = 1920;
    // The low byte 0x45 is set on purpose, to show that it is dropped and does not spill into byte
    // 0x1c.
    layout.luma        = 0x04012345;
    layout.chroma      = 0x05abcd00;
    layout.lumalines   = 1088;
    layout.chromalines = 544;
    ASSERT_TRUE(sim.SetRegisters(layout)) << sim.Error();
    ASSERT_TRUE(sim.SetPictureReady(true));

    // Read through a descriptor of its own, so that an error shared by the simulator's setters and
    // getters cannot hide.
    uint8_t block[100] = {};
    int     fd         = open(sim.MemoryPath().c_str(), O_RDONLY);
    ASSERT_EQ(pread(fd, block, sizeof(block), static_cast<off_t>(sim.Chip().registers)), 100);
    close(fd);
    const int c = sim.Chip().chromaoffset;
    EXPECT_EQ(block[0x14], 0x80);
    EXPECT_EQ(block[0x15], 0x07);
    EXPECT_EQ(block[0x1c], 0x00); // bits 0-7 are not held
    EXPECT_EQ(block[0x1d], 0x23);
    EXPECT_EQ(block[0x1e], 0x01);
    EXPECT_EQ(block[0x1f], 0x04);
    EXPECT_EQ(block[c + 1], 0xcd);
    EXPECT_EQ(block[c + 2], 0xab);
    EXPECT_EQ(block[c + 3], 0x05);
    // The registers hold lines / 16: 1088 / 16 = 68 and 544 / 16 = 34.
    EXPECT_EQ(block[c + 8], 68);
    EXPECT_EQ(block[c + 12], 34);
    EXPECT_EQ(block[0x30], 1);

    ASSERT_TRUE(sim.SetPictureReady(false));
    EXPECT_EQ(sim.RegisterWord(SimReceiver::kReady), 0u);
    // Four bytes from offset 97 would end at 101, past the 100 bytes of the block.
    EXPECT_FALSE(sim.SetRegisterWord(97, 0));
    // 4096 / 16 = 256 does not fit the one register byte; 4095 is the largest count accepted.
    EXPECT_FALSE(sim.SetLumaLines(4096));
  }
}

TEST(SimReceiver, StateFilesAsTheProgramReadsThem)
{
  TempDir     dir;
  SimReceiver sim(dir.Path(), 7335);
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  EXPECT_TRUE(FileExists(dir.File("proc/fb")));
  EXPECT_EQ(ReadFile(dir.File("proc/stb/info/chipset")), "bcm7335\n");

  ASSERT_TRUE(sim.WriteResolution(1920, 1080));
  EXPECT_EQ(hexFromFile(dir.File("proc/stb/vmpeg/0/xres").c_str()), 1920);
  EXPECT_EQ(hexFromFile(dir.File("proc/stb/vmpeg/0/yres").c_str()), 1080);
  ASSERT_TRUE(sim.WriteFile(SimFile::kXres, "garbage\n"));
  EXPECT_EQ(hexFromFile(sim.Path(SimFile::kXres).c_str()), -1);
  ASSERT_TRUE(sim.RemoveFile(SimFile::kYres));
  EXPECT_EQ(hexFromFile(sim.Path(SimFile::kYres).c_str()), -1);
  ASSERT_TRUE(sim.RemoveFile(SimFile::kFb));
  EXPECT_FALSE(FileExists(dir.File("proc/fb")));
  EXPECT_TRUE(sim.RemoveFile(SimFile::kFb));

  TempDir     other;
  SimReceiver none(other.Path(), 0);
  ASSERT_TRUE(none.Ok()) << none.Error();
  EXPECT_FALSE(FileExists(other.File("proc/stb/info/chipset")));
  EXPECT_FALSE(none.SetStride(720));
  EXPECT_FALSE(SimReceiver(other.Path(), 7999).Ok());
}

TEST(SimReceiver, MemoryFileIsSparse)
{
  TempDir     dir;
  SimReceiver sim(dir.Path(), 7425);
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  ASSERT_TRUE(sim.ShowPicture(SolidPicture(720, 576, 0x808080), MakeLayout(0x80, 720, 576)));
  struct stat st;
  ASSERT_EQ(stat(sim.MemoryPath().c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), SimReceiver::kMemorySize);
  // st_blocks counts units of 512 bytes. The two planes need well under 1 MiB of the 272 MiB file,
  // so a limit of 4 MiB leaves room for file system overhead yet fails if the file is filled in.
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 4u << 20);
}

TEST(SimReceiver, DmaEngineCopiesRecordsAndRearms)
{
  for (int chip : {7400, 7335})
  {
    SCOPED_TRACE(chip);
    TempDir     dir;
    SimReceiver sim(dir.Path(), chip);
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    OwnMapping regs(sim.MemoryPath(), sim.Chip().dma, 0x1000);
    OwnMapping window(sim.MemoryPath(), SimReceiver::kDmaWindow, SimReceiver::kDmaWindowSize);

    // The first round uses a source off a page start and an odd length; the second fills the data
    // part of the window to its last byte.
    const uint32_t sources[] = {0x04000300, 0x05000000};
    const uint32_t lengths[] = {0x2345, 0x3ff000};
    for (int round = 0; round < 2; round++)
    {
      std::vector<uint8_t> data(lengths[round]);
      for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 7 + static_cast<size_t>(round));
      ASSERT_TRUE(sim.Write(sources[round], data.data(), data.size()));

      EXPECT_EQ(regs.Word(5), 1u) << "armed before the start";
      const uint32_t descriptor[8] = {
        sources[round], SimReceiver::kDmaData, lengths[round] | 0x40000000u, 2, 0, 0, 0, 0};
      window.SetWord(2, descriptor[2]);
      for (int i : {0, 1, 3, 4, 5, 6, 7})
        window.SetWord(i, descriptor[i]);
      regs.SetWord(1, SimReceiver::kDmaWindow);
      regs.SetWord(3, 3);
      // Must come last: this word starts the engine, which then reads word 1 and the descriptor
      // behind it.
      regs.SetWord(2, 1);
      for (int i = 0; i < 200000 && regs.Word(5) == 1; i++)
        usleep(10);
      // Once word 5 reads 0 the data and the record are already there.
      ASSERT_EQ(regs.Word(5), 0u);
      EXPECT_EQ(memcmp(window.data + 0x1000, data.data(), data.size()), 0);
      EXPECT_EQ(sim.Transfers().size(), static_cast<size_t>(round + 1));
      // The engine re-arms only after it reads 0 here; without this the wait below would time out.
      regs.SetWord(2, 0);
      ASSERT_TRUE(sim.WaitRearmed());
      EXPECT_EQ(regs.Word(5), 1u);

      DmaTransfer seen = sim.Transfers().back();
      EXPECT_TRUE(seen.copied);
      EXPECT_EQ(std::vector<uint32_t>(seen.descriptor, seen.descriptor + 8),
                std::vector<uint32_t>(descriptor, descriptor + 8));
      EXPECT_EQ(seen.registers[1], SimReceiver::kDmaWindow);
      EXPECT_EQ(seen.registers[2], 1u);
      EXPECT_EQ(seen.registers[3], 3u);
    }
  }
}

TEST(SimReceiver, DmaEngineStoppedOrGivenBadRanges)
{
  TempDir     dir;
  SimReceiver sim(dir.Path(), 7400, SimDma::kStopped);
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  EXPECT_FALSE(sim.DmaRunning());
  EXPECT_EQ(sim.DmaRegister(5), 0u);
  // With no engine thread, the test itself puts word 5 into the armed state.
  ASSERT_TRUE(sim.SetDmaRegister(5, 1));
  // The source begins 0x100 bytes before the end of memory and the length is 0x1000, so the range
  // runs 0xf00 bytes past it.
  ASSERT_TRUE(sim.WriteWord(SimReceiver::kDmaWindow, SimReceiver::kMemorySize - 0x100));
  ASSERT_TRUE(sim.WriteWord(SimReceiver::kDmaWindow + 4, SimReceiver::kDmaData));
  ASSERT_TRUE(sim.WriteWord(SimReceiver::kDmaWindow + 8, 0x1000 | 0x40000000u));
  ASSERT_TRUE(sim.SetDmaRegister(1, SimReceiver::kDmaWindow));
  ASSERT_TRUE(sim.SetDmaRegister(2, 1));
  EXPECT_FALSE(sim.WaitTransfers(1, 50000));
  EXPECT_FALSE(sim.WaitRearmed(1000));
  EXPECT_EQ(sim.DmaRegister(5), 1u);

  // Started late, it serves the pending start; a source beyond the memory is
  // not copied, but the engine still finishes so that no grab waits forever.
  ASSERT_TRUE(sim.StartDma());
  ASSERT_TRUE(sim.WaitTransfers(1));
  EXPECT_FALSE(sim.Transfers()[0].copied);
  // The record is made before word 5 is cleared, so WaitTransfers may return while word 5 still
  // reads 1.
  for (int i = 0; i < 200000 && sim.DmaRegister(5) == 1; i++)
    usleep(10);
  EXPECT_EQ(sim.DmaRegister(5), 0u);
  ASSERT_TRUE(sim.SetDmaRegister(2, 0));
  EXPECT_TRUE(sim.WaitRearmed());
  sim.StopDma();
  EXPECT_FALSE(sim.WaitRearmed(1000));

  TempDir     other;
  SimReceiver nodma(other.Path(), 7425);
  EXPECT_FALSE(nodma.StartDma());
}
