/*
 * Lays out the lights once and derives both the picture and the configuration text from the same
 * tables. MakeLights gives each light a scan rectangle and the colour of the block it lies in;
 * SoakPicture paints those blocks at the same percentages, so a change to the bands or colours
 * must suit both. SoakConfiguration writes the rectangles out and assigns channels through
 * SoakDeviceOf and SoakChannelOf, which count lights from 0 although their names start at 001.
 */
#include "soak/SoakLights.h"

#include <cmath>
#include <cstdio>

const std::vector<uint8_t> kSoakPrefix  = {0xC0, 0xDE};
const std::vector<uint8_t> kSoakPostfix = {0x5A};

namespace
{
// The index is the side number used throughout: it also selects the row of kBlockColors, and the
// even ones are the vertical bands.
const char* const kSides[] = {"left", "top", "right", "bottom"};

// Five block colours per side, all different, none grey, each component far
// enough from the others that a few counts of conversion error cannot turn
// one into another.
const uint32_t kBlockColors[4][5] = {
  {0xE03030, 0x30E030, 0x3030E0, 0xE0E030, 0x30E0E0},
  {0xE030E0, 0x9030E0, 0xE09030, 0x30E090, 0x9090E0},
  {0xE09090, 0x90E090, 0x303090, 0x903030, 0x309030},
  {0xE0E090, 0x90E0E0, 0xE090E0, 0x309090, 0x903090},
};
const uint32_t kCentre = 0x707070;

// The picture's bands, in percent: the side bands run the full height, the
// top and bottom bands between them.
const float kSideBand   = 10.0f;
// The top and bottom lights reach 10 percent deep, which leaves 2 percent of this band as margin;
// the side lights keep the same distance with 8 of 10.
const float kTopBand    = 12.0f;
const float kBlockStart = 10.0f; // of the top and bottom bands
// Five blocks of 16 starting at 10 end at 90, exactly where the right side band begins.
const float kBlockWidth = 16.0f;

std::vector<SoakLight> MakeLights()
{
  std::vector<SoakLight> lights;
  for (int i = 0; i < kSoakLights; i++)
  {
    // Index 36, named "037", gives side 1 (top), block 11 / 5 = 2 and k = 1, the second of the
    // five lights in that block.
    int       side = i / 25, block = i % 25 / 5, k = i % 5;
    SoakLight light;
    char      name[8];
    snprintf(name, sizeof(name), "%03d", i + 1);
    light.name     = name;
    light.position = kSides[side];
    light.color    = kBlockColors[side][block];
    if (side == 0 || side == 2)
    {
      // Inside rows [20 block + 2, 20 block + 18] of the side band.
      float start    = 20.0f * static_cast<float>(block) + 2.0f + 3.2f * static_cast<float>(k);
      // Five lights of 3.2 fill the 16 percent between the margins. For index 7, block 1 and k 2
      // give 28.4 to 31.6, inside the block from 20 to 40.
      light.vscan[0] = start;
      light.vscan[1] = start + 3.2f;
      light.hscan[0] = side == 0 ? 0.0f : 92.0f;
      light.hscan[1] = side == 0 ? 8.0f : 100.0f;
    }
    else
    {
      // Here five lights of 2.4 fill 12 of a block's 16 percent. Index 36 gets 10 + 32 + 2 + 2.4 =
      // 46.4 to 48.8, inside the block from 42 to 58.
      float start    = kBlockStart + kBlockWidth * static_cast<float>(block) + 2.0f + 2.4f * static_cast<float>(k);
      light.hscan[0] = start;
      light.hscan[1] = start + 2.4f;
      light.vscan[0] = side == 1 ? 0.0f : 90.0f;
      light.vscan[1] = side == 1 ? 10.0f : 100.0f;
    }
    lights.push_back(light);
  }
  return lights;
}

int Block(float percent, float start, float width)
{
  int block = static_cast<int>(std::floor((percent - start) / width));
  // Clamping keeps the result a valid column of kBlockColors even if rounding pushes a value at
  // the edge past the last block.
  return block < 0 ? 0 : (block > 4 ? 4 : block);
}
} // namespace

const std::vector<SoakLight>& SoakLights()
{
  // Built on the first call and shared afterwards, so the returned reference stays valid until the
  // program's static objects are destroyed.
  static const std::vector<SoakLight> lights = MakeLights();
  return lights;
}

RgbPicture SoakPicture()
{
  RgbPicture picture(kSoakPictureWidth, kSoakPictureHeight);
  for (int y = 0; y < picture.height; y++)
    for (int x = 0; x < picture.width; x++)
    {
      float    px    = 100.0f * static_cast<float>(x) / static_cast<float>(picture.width);
      float    py    = 100.0f * static_cast<float>(y) / static_cast<float>(picture.height);
      uint32_t color = kCentre;
      // The side bands are tested first and so own the corners: a pixel at 5, 5 percent takes the
      // left colour. By the time the top and bottom are tested, px lies from 10 to below 90.
      if (px < kSideBand)
        color = kBlockColors[0][Block(py, 0.0f, 20.0f)];
      else if (px >= 100.0f - kSideBand)
        color = kBlockColors[2][Block(py, 0.0f, 20.0f)];
      else if (py < kTopBand)
        color = kBlockColors[1][Block(px, kBlockStart, kBlockWidth)];
      else if (py >= 100.0f - kTopBand)
        color = kBlockColors[3][Block(px, kBlockStart, kBlockWidth)];
      picture.Set(x, y, color);
    }
  return picture;
}

int SoakDeviceOf(int light)
{
  return light % 2;
}

int SoakChannelOf(int light)
{
  // Two neighbouring lights share a number on different devices: 36 and 37 both give 54. The last
  // pair gives 147, so its three channels end exactly at kSoakDeviceChannels, 150.
  return 3 * (light / 2);
}

std::string SoakConfiguration(int port, const std::string& serialpath, const std::string& fifopath)
{
  std::string text = "[global]\ninterface 127.0.0.1\nport " + std::to_string(port) + "\n";
  char        bytes[64];
  std::string prefix, postfix;
  for (uint8_t b : kSoakPrefix)
  {
    // The blank before each byte also separates the first one from the keyword, giving "prefix C0
    // DE".
    snprintf(bytes, sizeof(bytes), " %02X", b);
    prefix += bytes;
  }
  for (uint8_t b : kSoakPostfix)
  {
    snprintf(bytes, sizeof(bytes), " %02X", b);
    postfix += bytes;
  }
  text += "[device]\nname ser\ntype momo\noutput " + serialpath + "\nrate 115200\nchannels " +
          std::to_string(kSoakDeviceChannels) + "\ninterval " + std::to_string(kSoakSerialInterval) + "\nprefix" +
          prefix + "\npostfix" + postfix + "\nbits 8\n";
  text += "[device]\nname pipe\ntype popen\noutput cat > " + fifopath + "\nchannels " +
          std::to_string(kSoakDeviceChannels) + "\ninterval " + std::to_string(kSoakPipeInterval) + "\n";
  text += "[color]\nname red\nrgb FF0000\n[color]\nname green\nrgb 00FF00\n[color]\nname blue\nrgb 0000FF\n";

  // The order must match the numbers SoakDeviceOf returns, and the names must match the device
  // sections above.
  const char*                   devices[] = {"ser", "pipe"};
  const char*                   colors[]  = {"red", "green", "blue"};
  const std::vector<SoakLight>& lights    = SoakLights();
  for (size_t i = 0; i < lights.size(); i++)
  {
    const SoakLight& light = lights[i];
    char             scan[96];
    // One decimal is enough, as the scan limits are built from steps of 3.2 and 2.4.
    snprintf(scan, sizeof(scan), "hscan %.1f %.1f\nvscan %.1f %.1f\n", static_cast<double>(light.hscan[0]),
             static_cast<double>(light.hscan[1]), static_cast<double>(light.vscan[0]),
             static_cast<double>(light.vscan[1]));
    text += "[light]\nname " + light.name + "\nposition " + light.position + "\n" + scan;
    int device = SoakDeviceOf(static_cast<int>(i));
    for (int c = 0; c < 3; c++)
      text += std::string("color ") + colors[c] + " " + devices[device] + " " +
              std::to_string(SoakChannelOf(static_cast<int>(i)) + c + 1) + "\n";
  }
  return text;
}
