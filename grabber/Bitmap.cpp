/*
 * Turns a luma plane and an interleaved chroma plane into packed RGB24 and writes that picture out
 * as a numbered BMP file. The conversion is table-driven: tables built at compile time give each
 * byte's product, the chroma shares are computed once per block, and a clamp table bounds each
 * channel. CBitmap owns all three buffers, and its current width and height decide how each of
 * them is indexed. SetData therefore has to install a buffer of matching size before YUV2RGB fills
 * it, and SaveImage writes whatever the RGB buffer then holds.
 */
#include "grabber/Bitmap.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Util/Log.h"

namespace
{
// The function-local static is created on first use, so no initialisation order matters. Setting a
// new pattern may invalidate a pointer that BitmapDumpPattern returned earlier.
std::string& DumpPatternText()
{
  static std::string pattern = "/tmp/corvane_%04d.bmp";
  return pattern;
}

// BT.601 limited-range coefficients in 16.16 fixed point, one product per
// byte value, so that a pixel costs look-ups, additions and shifts only.
struct Table
{
    int32_t v[256];
};

// The zero argument is the byte value that stands for no contribution. For luma, entry 16 is 0 and
// entry 235 is 76310 * 219 = 16711890, which shifted right by 16 gives 255.
constexpr Table MakeTable(int32_t factor, int32_t zero)
{
  Table table{};
  for (int i = 0; i < 256; i++)
    table.v[i] = factor * (i - zero);
  return table;
}

constexpr Table yuv2rgbtable_y  = MakeTable(76310, 16);
constexpr Table yuv2rgbtable_ru = MakeTable(132278, 128);
constexpr Table yuv2rgbtable_gv = MakeTable(53294, 128);
constexpr Table yuv2rgbtable_gu = MakeTable(25690, 128);
constexpr Table yuv2rgbtable_bv = MakeTable(104635, 128);

// Clamping to 0..255 by look-up. The chroma shares carry a bias of
// kClampZero << 16, so that every shifted sum is a non-negative index into
// the table: (y + share + bias) >> 16 is ((y + share) >> 16) + kClampZero.
const int     kClampZero = 384;
const int     kClampSize = 1024;
const int32_t kClampBias = kClampZero * 65536;

struct ClampTable
{
    unsigned char v[kClampSize];
};

// Index 384 stands for 0 and index 639 for 255; entries below and above that span saturate, so the
// table answers for sums from -384 to 639.
constexpr ClampTable MakeClampTable()
{
  ClampTable table{};
  for (int i = 0; i < kClampSize; i++)
  {
    int value  = i - kClampZero;
    table.v[i] = static_cast<unsigned char>(value < 0 ? 0 : value > 255 ? 255 : value);
  }
  return table;
}

constexpr ClampTable kClamp = MakeClampTable();

// The lowest (or highest) shifted sum of any channel.
constexpr int32_t ShiftedExtreme(bool lowest)
{
  const int32_t y = lowest ? yuv2rgbtable_y.v[0] : yuv2rgbtable_y.v[255];
  const int32_t r = (y + (lowest ? yuv2rgbtable_ru.v[0] : yuv2rgbtable_ru.v[255])) >> 16;
  const int32_t g =
    (y - (lowest ? yuv2rgbtable_gv.v[255] + yuv2rgbtable_gu.v[255] : yuv2rgbtable_gv.v[0] + yuv2rgbtable_gu.v[0])) >>
    16;
  const int32_t b  = (y + (lowest ? yuv2rgbtable_bv.v[0] : yuv2rgbtable_bv.v[255])) >> 16;
  const int32_t lo = r < g ? (r < b ? r : b) : (g < b ? g : b);
  const int32_t hi = r > g ? (r > b ? r : b) : (g > b ? g : b);
  return lowest ? lo : hi;
}
static_assert(ShiftedExtreme(true) >= -kClampZero && ShiftedExtreme(false) < kClampSize - kClampZero,
              "the clamp table must cover every converted value");

// The biased chroma shares of one 2 x 2 block.
struct Chroma
{
    int32_t red;
    int32_t green;
    int32_t blue;
};

// The first byte of a pair feeds red and green, the second green and blue. The bias is included
// here once, which leaves PutPixel a single addition per channel.
inline Chroma BlockChroma(const unsigned char* pair)
{
  return {kClampBias + yuv2rgbtable_ru.v[pair[0]], kClampBias - yuv2rgbtable_gv.v[pair[0]] - yuv2rgbtable_gu.v[pair[1]],
          kClampBias + yuv2rgbtable_bv.v[pair[1]]};
}

inline void PutPixel(unsigned char* out, unsigned char luma, const Chroma& chroma)
{
  // A luma below 16 has a negative product that wraps as unsigned; adding the biased share wraps
  // it back to the true non-negative sum. Luma 0 with neutral chroma 128 gives index 365, which
  // clamps to 0.
  const uint32_t y = static_cast<uint32_t>(yuv2rgbtable_y.v[luma]);
  out[0]           = kClamp.v[(y + static_cast<uint32_t>(chroma.red)) >> 16];
  out[1]           = kClamp.v[(y + static_cast<uint32_t>(chroma.green)) >> 16];
  out[2]           = kClamp.v[(y + static_cast<uint32_t>(chroma.blue)) >> 16];
}

// One block row: the upper picture row, and with Lower the one below it. An
// odd width ends in a block of one column.
template <bool Lower>
void ConvertBlockRow(const unsigned char* luma0, const unsigned char* luma1, const unsigned char* chroma,
                     unsigned char* out0, unsigned char* out1, int64_t width)
{
  // j serves as both the column and the chroma offset, because two columns share two chroma bytes.
  // With Lower false, luma1 and out1 are not dereferenced and may point past their buffers.
  int64_t j = 0;
  for (; j + 1 < width; j += 2)
  {
    Chroma c = BlockChroma(chroma + j);
    PutPixel(out0 + j * 3, luma0[j], c);
    PutPixel(out0 + j * 3 + 3, luma0[j + 1], c);
    if (Lower)
    {
      PutPixel(out1 + j * 3, luma1[j], c);
      PutPixel(out1 + j * 3 + 3, luma1[j + 1], c);
    }
  }
  // For width 5 this handles column 4 with chroma bytes 4 and 5, without writing a sixth pixel
  // into the next row.
  if (j < width)
  {
    Chroma c = BlockChroma(chroma + j);
    PutPixel(out0 + j * 3, luma0[j], c);
    if (Lower)
      PutPixel(out1 + j * 3, luma1[j], c);
  }
}

// Bytes are stored low first by shifting, so the file layout doesn't depend on the host's byte
// order or on alignment.
void Put16(unsigned char* at, uint32_t value)
{
  at[0] = static_cast<unsigned char>(value);
  at[1] = static_cast<unsigned char>(value >> 8);
}

void Put32(unsigned char* at, uint32_t value)
{
  Put16(at, value);
  Put16(at + 2, value >> 16);
}

std::string DumpName(int number)
{
  const char* pattern = BitmapDumpPattern();
  // The first call only measures, so a pattern of any length fits; the extra byte holds the
  // terminator. If formatting fails, the pattern itself becomes the name.
  int         length  = snprintf(nullptr, 0, pattern, number);
  if (length < 0)
    return pattern;
  std::vector<char> name(static_cast<size_t>(length) + 1);
  snprintf(name.data(), name.size(), pattern, number);
  return name.data();
}

const int kBmpHeaderSize = 54;
} // namespace

const char* BitmapDumpPattern()
{
  return DumpPatternText().c_str();
}

void SetBitmapDumpPattern(const std::string& pattern)
{
  DumpPatternText() = pattern;
}

// Four bytes per pixel are cleared although the picture uses three, so the buffer must really have
// that size. Widening before multiplying avoids int overflow.
static void ZeroPicture(unsigned char* rgb, int width, int height)
{
  if (rgb && width > 0 && height > 0)
    memset(rgb, 0, static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
}

CBitmap::CBitmap(unsigned char* rgb, int width, int height)
  : m_rgb(rgb), m_luma(new unsigned char[kLumaSize]()), m_chroma(new unsigned char[kChromaSize]()), m_savecount(0),
    m_width(width), m_height(height), m_recwidth(0), m_recheight(0), m_srcwidth(0), m_srcheight(0)
{
  ZeroPicture(m_rgb, width, height);
}

CBitmap::~CBitmap()
{
  LogInfo("[Bitmap] Destroy bitmaps..");
  delete[] m_rgb;
  delete[] m_luma;
  delete[] m_chroma;
}

// The old buffer is freed first, so earlier copies of m_rgb dangle and the buffer already held
// must not be passed in again. The planes and the m_rec and m_src sizes stay as they were.
void CBitmap::SetData(unsigned char* rgb, int width, int height)
{
  delete[] m_rgb;
  m_rgb    = rgb;
  m_width  = width;
  m_height = height;
  ZeroPicture(m_rgb, width, height);
}

bool CBitmap::YUV2RGB()
{
  if (m_height <= 0 || m_width <= 0)
    return true;
  const int64_t width     = m_width;
  const int64_t rowbytes  = width * 3;
  const int64_t capacity  = width * m_height * 4;
  // An odd width's last block reads the chroma byte after its row.
  const int64_t chromarow = width + (width & 1);
  for (int64_t i = 0; i < m_height; i += 2)
  {
    const int64_t chroma = i / 2 * width;
    // Conversion stops at the first block row that the planes can't supply, leaving later rows
    // unchanged. At width 1920 both planes end after 900 picture rows, so a height of 1080 is
    // converted only that far.
    if (chroma + chromarow > kChromaSize || (i + 1) * width > kLumaSize)
      break;
    // The lower row past an odd height goes to the spare room, whole or not at all.
    const unsigned char* luma0 = m_luma + i * width;
    const unsigned char* luma1 = luma0 + width;
    unsigned char*       out0  = m_rgb + i * rowbytes;
    unsigned char*       out1  = out0 + rowbytes;
    // With width 4 and height 3, the row pair at i = 2 needs 4 * 12 = 48 bytes and the buffer has
    // 48, so the lower row is written. With height 1 it would need 24 of 16 bytes and is left out.
    if ((i + 2) * rowbytes <= capacity && (i + 2) * width <= kLumaSize)
      ConvertBlockRow<true>(luma0, luma1, m_chroma + chroma, out0, out1, width);
    else
      ConvertBlockRow<false>(luma0, luma1, m_chroma + chroma, out0, out1, width);
  }
  return true;
}

void CBitmap::SaveImage()
{
  const uint32_t width     = m_width > 0 ? static_cast<uint32_t>(m_width) : 0;
  const uint32_t height    = m_height > 0 ? static_cast<uint32_t>(m_height) : 0;
  // Rounds a row up to a multiple of four: width 5 gives (15 + 3) & ~3 = 16 bytes. An empty
  // picture yields a file of the header alone.
  const uint32_t rowsize   = (3 * width + 3) & ~3u;
  const uint32_t imagesize = rowsize * height;

  std::vector<unsigned char> file(kBmpHeaderSize + static_cast<size_t>(imagesize));
  unsigned char*             header = file.data();
  header[0]                         = 'B';
  header[1]                         = 'M';
  Put32(header + 2, kBmpHeaderSize + imagesize);
  Put32(header + 10, kBmpHeaderSize);
  Put32(header + 14, 40);
  Put32(header + 18, static_cast<uint32_t>(m_width));
  Put32(header + 22, static_cast<uint32_t>(m_height));
  Put16(header + 26, 1);
  Put16(header + 28, 24);
  Put32(header + 34, imagesize);
  // Bottom row first, blue green red, padded to four bytes (zeroed above).
  for (uint32_t row = 0; row < height; row++)
  {
    const unsigned char* in  = m_rgb + static_cast<size_t>(height - 1 - row) * width * 3;
    unsigned char*       out = header + kBmpHeaderSize + static_cast<size_t>(row) * rowsize;
    for (uint32_t x = 0; x < width; x++, in += 3, out += 3)
    {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
    }
  }

  std::string name = DumpName(m_savecount);
  // The number advances before the file is opened, so a failed open still uses it up.
  m_savecount++;
  LogInfo("Bitmap saved to %s (%dx%d)", name.c_str(), m_width, m_height);

  FILE* out = fopen(name.c_str(), "wb");
  if (!out)
  {
    printf("bitmap_image::save_image(): Error - Could not open file %s for writing!\n", name.c_str());
    return;
  }
  fwrite(file.data(), 1, file.size(), out);
  fclose(out);
}

static unsigned char ClampByte(int value)
{
  return static_cast<unsigned char>(value < 0 ? 0 : value > 255 ? 255 : value);
}

// The coordinates are not checked here. 0xffcc00 splits into 255, 204 and 0; a negative colour
// gives parts of zero or less, which clamp to 0.
void CBitmap::SetPixel(int x, int y, int color)
{
  unsigned char* pixel = m_rgb + (static_cast<ptrdiff_t>(y) * m_width + x) * 3;
  pixel[0]             = ClampByte(color / 65536);
  pixel[1]             = ClampByte(color / 256 % 256);
  pixel[2]             = ClampByte(color % 256);
}
