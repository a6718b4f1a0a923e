/*
 * Identifies the receiver's chip by searching kernel text files for known names, then copies the
 * matching row of a layout table into the CStb fields. The framebuffer file must open first; the
 * chipset file is searched next, and the model file only if that yields no chip. The layout fields
 * change only once a chip is found.
 */
#include "grabber/StbDetection.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "Util/Log.h"
#include "grabber/Platform.h"

CStb m_stb;

namespace
{
struct ChipLayout
{
    int      chip;
    uint32_t registeroffset;
    int      chr_luma_stride;
    int      chr_luma_register_offset;
    uint32_t mem2memdma_register;
};

// Each chip number that the two name tables below can yield needs a row here. Without one,
// DetectSTB would still succeed but leave the layout fields as they were.
const ChipLayout kLayouts[] = {
  {7400, 0x10100000, 0x40, 0x20, 0x10c02000}, {7401, 0x10100000, 0x40, 0x20, 0},
  {7335, 0x10100000, 0x40, 0x20, 0x10c01000}, {7325, 0x10100000, 0x80, 0x20, 0},
  {7405, 0x10100000, 0x80, 0x20, 0},          {7358, 0x10600000, 0x40, 0x34, 0},
  {7362, 0x10600000, 0x40, 0x34, 0},          {7241, 0x10600000, 0x80, 0x34, 0},
  {7346, 0x10600000, 0x80, 0x34, 0},          {7356, 0x10600000, 0x80, 0x34, 0},
  {7424, 0x10600000, 0x80, 0x34, 0},          {7425, 0x10600000, 0x80, 0x34, 0},
  {7435, 0x10600000, 0x80, 0x34, 0},
};

struct Name
{
    const char* text;
    int         chip;
};

// Tested in this order on every line; the first hit wins.
const Name kChipsets[] = {
  {"7400", 7400}, {"7401", 7401}, {"7403", 7401}, {"7405", 7405}, {"7413", 7405},
  {"7335", 7335}, {"7325", 7325}, {"7358", 7358}, {"7241", 7241}, {"7346", 7346},
  {"7356", 7356}, {"7362", 7362}, {"7424", 7424}, {"7425", 7425}, {"7435", 7435},
};

// "DM800" is a part of "DM800SE" and "DM8000", so it comes after both.
const Name kModels[] = {
  {"DM500HD", 7405}, {"DM800SE", 7405}, {"DM7020HD", 7405}, {"DM8000", 7400},
  {"DM7080", 7435},  {"DM800", 7401},   {"Gigablue", 7335},
};

// Tries the word at each position of text. An empty text never matches, not even an empty word.
bool ContainsNoCase(const char* text, const char* word)
{
  size_t length = strlen(word);
  for (; *text; text++)
  {
    size_t i = 0;
    // The test of text[i] stops at the end of the text. The casts matter because tolower is
    // undefined for negative char values other than EOF.
    while (i < length && text[i] &&
           tolower(static_cast<unsigned char>(text[i])) == tolower(static_cast<unsigned char>(word[i])))
      i++;
    if (i == length)
      return true;
  }
  return false;
}

// The chip named by the first matching piece of the file (read in pieces of
// at most 31 characters); 0 when none matches or the file is missing.
template <size_t N>
int MatchFile(const char* path, const Name (&names)[N], bool nocase)
{
  FILE* file = fopen(PlatformPath(path).c_str(), "r");
  if (!file)
    return 0;
  int  chip = 0;
  char piece[32];
  // chip is tested before fgets, so nothing more is read after a hit; the break below leaves only
  // the loop over the names.
  while (chip == 0 && fgets(piece, sizeof(piece), file))
    for (const Name& name : names)
      if (nocase ? ContainsNoCase(piece, name.text) : strstr(piece, name.text) != nullptr)
      {
        chip = name.chip;
        break;
      }
  fclose(file);
  return chip;
}
} // namespace

CStb::CStb() : chip(0), chr_luma_stride(64), chr_luma_register_offset(0), registeroffset(0), mem2memdma_register(0)
{
}

bool CStb::DetectSTB()
{
  LogInfo("Detect STB-Type...");
  FILE* fb = fopen(PlatformPath("/proc/fb").c_str(), "r");
  if (!fb)
  {
    LogInfo("No framebuffer, unknown STB .. quit.");
    return false;
  }
  fclose(fb);

  // Names can share a chip: "7403" yields 7401 and so takes that row of the layout table, since
  // 7403 has none of its own.
  chip = MatchFile("/proc/stb/info/chipset", kChipsets, false);
  if (chip == 0)
    chip = MatchFile("/proc/stb/info/model", kModels, true);
  if (chip == 0)
    return false;

  // No break is needed, as each chip has a single row.
  for (const ChipLayout& layout : kLayouts)
    if (layout.chip == chip)
    {
      registeroffset           = layout.registeroffset;
      chr_luma_stride          = layout.chr_luma_stride;
      chr_luma_register_offset = layout.chr_luma_register_offset;
      mem2memdma_register      = layout.mem2memdma_register;
    }
  LogInfo("Detected STB-Type: BCM%d", chip);
  return true;
}
