// Which decoder chip the receiver's state files name, and the layout that
// each chip brings.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "grabber/Platform.h"
#include "grabber/StbDetection.h"
#include "support/Capture.h"
#include "support/LogLines.h"
#include "support/SimReceiver.h"
#include "support/TempDir.h"

namespace
{
// A receiver's state files: "/proc/fb" and, when given, the chipset and model.
class StbFiles
{
  public:
    StbFiles(const char* chipset, const char* model, bool framebuffer = true) : m_sim(m_dir.Path(), 0)
    {
      EXPECT_TRUE(m_sim.Ok()) << m_sim.Error();
      EXPECT_TRUE(framebuffer || m_sim.RemoveFile(SimFile::kFb));
      EXPECT_TRUE(!chipset || m_sim.WriteFile(SimFile::kChipset, chipset));
      EXPECT_TRUE(!model || m_sim.WriteFile(SimFile::kModel, model));
      SetPlatformRoot(m_dir.Path());
    }
    ~StbFiles() { SetPlatformRoot(""); }

  private:
    TempDir     m_dir;
    SimReceiver m_sim;
};

struct Detected
{
    bool        found;
    int         chip;
    std::string log;
};

Detected Detect(const char* chipset, const char* model, bool framebuffer = true)
{
  StbFiles  files(chipset, model, framebuffer);
  CStb      stb;
  CaptureFd err(2);
  bool      found = stb.DetectSTB();
  return {found, stb.chip, err.Stop()};
}
} // namespace

TEST(StbDetection, ChipsetNamesTheChip)
{
  struct Case
  {
      const char* chipset;
      int         chip;
  };
  const Case cases[] = {
    {"bcm7400\n", 7400},
    {"bcm7401\n", 7401},
    {"BCM7403\n", 7401},
    {"bcm7405\n", 7405},
    {"7413\n", 7405},
    {"bcm7335\n", 7335},
    {"bcm7325\n", 7325},
    {"bcm7358\n", 7358},
    {"bcm7241\n", 7241},
    {"bcm7346\n", 7346},
    {"bcm7356\n", 7356},
    {"bcm7362\n", 7362},
    {"bcm7424\n", 7424},
    {"bcm7425\n", 7425},
    {"bcm7435\n", 7435},
    // The first line that names a chip wins, and within a line the earlier
    // entry of the list.
    {"unknown\nbcm7425\nbcm7400\n", 7425},
    {"7435 7401\n", 7401},
    {"bcm7413 bcm7400", 7400},
    // Lines are read in pieces of 31 characters: a name that ends the first
    // piece is found, one cut by its end is not (and the model decides).
    {"chipset of a set-top box:  7425\n", 7425},
    {"chipset of a set-top box:   7425\n", 7400},
  };
  for (const Case& c : cases)
  {
    Detected d = Detect(c.chipset, "dm8000\n");
    EXPECT_TRUE(d.found) << c.chipset;
    EXPECT_EQ(d.chip, c.chip) << c.chipset;
    EXPECT_EQ(Messages(d.log), Texts({"Detect STB-Type...", "Detected STB-Type: BCM" + std::to_string(c.chip)}))
      << c.chipset;
  }
}

TEST(StbDetection, ModelNamesTheChipInAnyCaseWhenTheChipsetDoesNot)
{
  struct Case
  {
      const char* chipset; // null: no file
      const char* model;
      int         chip;
  };
  // Of the names a line holds, the one earliest in the model list wins.
  const Case cases[] = {
    {nullptr, "dm500hd\n", 7405},          {nullptr, "DM800SE\n", 7405},        {nullptr, "dm800se\n", 7405},
    {nullptr, "Dm800sE\n", 7405},          {nullptr, "dm7020hd\n", 7405},       {nullptr, "DM8000\n", 7400},
    {nullptr, "dm7080\n", 7435},           {nullptr, "dm800\n", 7401},          {nullptr, "GigaBlue HD 800\n", 7335},
    {nullptr, "gigablue\n", 7335},         {"bcm7111\n", "dm800\n", 7401},      {"", "dm8000\n", 7400},
    {nullptr, "receiver\ndm7080\n", 7435}, {nullptr, "dm8000 dm500hd\n", 7405},
  };
  for (const Case& c : cases)
  {
    Detected d = Detect(c.chipset, c.model);
    EXPECT_TRUE(d.found) << c.model;
    EXPECT_EQ(d.chip, c.chip) << c.model;
  }
}

TEST(StbDetection, UnknownOrMissingReceiverIsRefused)
{
  struct Case
  {
      const char* name;
      const char* chipset;
      const char* model;
      bool        framebuffer;
      Texts       logged;
  };
  const Case cases[] = {
    {"no framebuffer", "bcm7405\n", "dm800se\n", false, {"Detect STB-Type...", "No framebuffer, unknown STB .. quit."}},
    {"no files", nullptr, nullptr, true, {"Detect STB-Type..."}},
    {"unknown chip", "bcm7111\n", nullptr, true, {"Detect STB-Type..."}},
    {"unknown chip and model", "bcm7111\n", "vu+ solo\n", true, {"Detect STB-Type..."}},
    {"empty files", "", "", true, {"Detect STB-Type..."}},
  };
  for (const Case& c : cases)
  {
    Detected d = Detect(c.chipset, c.model, c.framebuffer);
    EXPECT_FALSE(d.found) << c.name;
    EXPECT_EQ(d.chip, 0) << c.name;
    EXPECT_EQ(Messages(d.log), c.logged) << c.name;
  }
}

TEST(StbDetection, EveryChipBringsItsLayout)
{
  // The simulated receivers' table: the layouts as the hardware has them.
  for (const SimChip& c : SimChips())
  {
    StbFiles  files(("bcm" + std::to_string(c.chip) + "\n").c_str(), nullptr);
    CStb      stb;
    CaptureFd err(2);
    ASSERT_TRUE(stb.DetectSTB()) << c.chip;
    err.Stop();
    EXPECT_EQ(stb.chip, c.chip);
    EXPECT_EQ(stb.registeroffset, c.registers) << c.chip;
    EXPECT_EQ(stb.chr_luma_stride, c.tile) << c.chip;
    EXPECT_EQ(stb.chr_luma_register_offset, c.chromaoffset) << c.chip;
    EXPECT_EQ(stb.mem2memdma_register, c.dma) << c.chip;
  }
}

TEST(StbDetection, StartsWithTheDefaultLayoutAndKeepsItWhenNothingIsFound)
{
  CStb stb;
  EXPECT_EQ(stb.chip, 0);
  EXPECT_EQ(stb.chr_luma_stride, 64);
  EXPECT_EQ(stb.chr_luma_register_offset, 0);
  EXPECT_EQ(stb.registeroffset, 0u);
  EXPECT_EQ(stb.mem2memdma_register, 0u);

  {
    StbFiles  files("bcm7241\n", nullptr);
    CaptureFd err(2);
    ASSERT_TRUE(stb.DetectSTB());
  }
  StbFiles  files("bcm7111\n", nullptr);
  CaptureFd err(2);
  EXPECT_FALSE(stb.DetectSTB());
  EXPECT_EQ(stb.chip, 0);
  EXPECT_EQ(stb.registeroffset, 0x10600000u) << "the layout of the last chip found stays";
  EXPECT_EQ(stb.chr_luma_stride, 0x80);
}
