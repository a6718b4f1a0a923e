// Grabbed pictures: the conversion from the planes, the buffer's bounds, pixel
// access and the bitmap dumps, read back byte by byte and by ImageMagick.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "grabber/Bitmap.h"
#include "support/Capture.h"
#include "support/Child.h"
#include "support/ImageMagick.h"
#include "support/LogLines.h"
#include "support/TempDir.h"

namespace
{
// Channels are plain ints, so the three ints filled by GetPixel and raw buffer bytes both widen
// into the same type before they are compared.
struct Rgb
{
    int  r, g, b;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

// Sits in the same namespace as Rgb so that argument-dependent lookup finds it when an assertion
// fails; without it googletest would print the struct as raw bytes.
std::ostream& operator<<(std::ostream& out, const Rgb& c)
{
  return out << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

// Luma and chroma pair with the colour worked out by hand from the BT.601
// limited-range factors.
struct Known
{
    // c0 is the byte at the even position of a chroma pair and c1 the one after it. With luma 16,
    // the pair 240, 90 gives a red of 226, and 90, 240 gives a blue of 178.
    int Y, c0, c1;
    Rgb rgb;
};
// The order matters: each chroma pair has its four rows together, with lumas 16, 60, 150 and 235,
// because the block test below picks a row as pair * 4 + luma index.
const Known kKnown[] = {
  {16, 128, 128, {0, 0, 0}},        {60, 128, 128, {51, 51, 51}},     {150, 128, 128, {156, 156, 156}},
  {235, 128, 128, {255, 255, 255}}, {16, 90, 240, {0, 0, 178}},       {60, 90, 240, {0, 38, 230}},
  {150, 90, 240, {79, 143, 255}},   {235, 90, 240, {178, 242, 255}},  {16, 240, 90, {226, 0, 0}},
  {60, 240, 90, {255, 0, 0}},       {150, 240, 90, {255, 79, 95}},    {235, 240, 90, {255, 178, 194}},
  {16, 54, 34, {0, 97, 0}},         {60, 54, 34, {0, 148, 0}},        {150, 54, 34, {6, 253, 5}},
  {235, 54, 34, {105, 255, 104}},   {16, 200, 160, {145, 0, 51}},     {60, 200, 160, {196, 0, 102}},
  {150, 200, 160, {255, 84, 207}},  {235, 200, 160, {255, 183, 255}},
};
// Kept by hand: 20 rows divided by 4. Adding a chroma pair means adding four rows and raising
// this.
const int kPairs = 5; // kKnown holds four lumas for each chroma pair

// Grey levels for neutral chroma.
struct Grey
{
    int Y, level;
};
// The levels are (Y - 16) * 255 / 219, cut to a whole number and held within 0 to 255: luma 100
// gives 97.8, so 97. The first two entries are both black, and the odd-size test skips them
// because black looks the same as an unwritten byte.
const Grey kGrey[] = {{0, 0}, {16, 0}, {17, 1}, {30, 16}, {100, 97}, {128, 130}, {200, 214}, {234, 253}, {255, 255}};
const int  kGreys  = sizeof(kGrey) / sizeof(kGrey[0]);

// Must differ from 0, because the tests tell cleared bytes from untouched ones by this value.
const unsigned char kCanary      = 0x5a;
const size_t        kCanaryBytes = 64;

// A bitmap whose buffer has canary bytes behind its width * height * 4.
struct Picture
{
    // The cast comes first so that the whole product is computed as size_t. A negative height
    // would wrap to a huge size, so sizes must not be negative here.
    Picture(int width, int height) : size(static_cast<size_t>(width) * height * 4)
    {
      unsigned char* rgb = new unsigned char[size + kCanaryBytes];
      // The whole array gets the canary, not just its tail, so that zeros found later in the first
      // size bytes can only come from CBitmap.
      memset(rgb, kCanary, size + kCanaryBytes);
      bitmap.reset(new CBitmap(rgb, width, height));
    }
    // Reads kCanaryBytes past size, so it works only on an array allocated with that much extra.
    // After SetData the caller has to update size first.
    bool CanaryIntact() const
    {
      for (size_t i = size; i < size + kCanaryBytes; i++)
        if (bitmap->m_rgb[i] != kCanary)
          return false;
      return true;
    }
    // Goes through GetPixel, so a test using it checks the accessor along with the stored bytes.
    // The coordinates are passed on unchecked.
    Rgb At(int x, int y) const
    {
      int rgb[3];
      bitmap->GetPixel(x, y, rgb);
      return {rgb[0], rgb[1], rgb[2]};
    }

    // Bytes, at four per pixel, although pixels are stored packed at three. A 5 x 3 picture has 60
    // bytes, of which its pixels take 45 and the last 15 are spare room.
    size_t                   size;
    std::unique_ptr<CBitmap> bitmap;
};

// Little-endian, put together byte by byte so the host's byte order and alignment don't matter.
// The casts stop bytes above 127 from being sign-extended. "BM" is 0x42, 0x4D and reads as 0x4D42.
uint32_t U16(const std::string& data, size_t at)
{
  return static_cast<unsigned char>(data[at]) | static_cast<unsigned char>(data[at + 1]) << 8;
}

// The low half comes first. U16 returns an unsigned 32-bit value, so shifting the high half by 16
// cannot overflow a signed int.
uint32_t U32(const std::string& data, size_t at)
{
  return U16(data, at) | U16(data, at + 2) << 16;
}

// A dump pattern for one scope.
class ScopedDumpPattern
{
  public:
    // The pattern is shared by the whole process. The initialiser saves the old one before the
    // body replaces it.
    explicit ScopedDumpPattern(const std::string& pattern) : m_old(BitmapDumpPattern())
    {
      SetBitmapDumpPattern(pattern);
    }
    // Runs also when an ASSERT leaves the test early, so a failing test does not pass its pattern
    // on to the next one.
    ~ScopedDumpPattern() { SetBitmapDumpPattern(m_old); }

  private:
    std::string m_old;
};

// Has to format the number just as the patterns given to ScopedDumpPattern do: number 3 becomes
// corvane_0003.bmp in dir.
std::string DumpName(const TempDir& dir, int number)
{
  char name[32];
  snprintf(name, sizeof(name), "corvane_%04d.bmp", number);
  return dir.File(name);
}

// Deterministic bytes for filling planes.
struct Noise
{
    // Must never be zero, since shifts and exclusive ors would then keep it at zero. The fixed
    // start makes each run fill the planes with the same bytes.
    uint32_t      state = 2463534242u;
    unsigned char Next()
    {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      // Takes bits 11 to 18 of the state.
      return static_cast<unsigned char>(state >> 11);
    }
};
} // namespace

TEST(BitmapBuffer, IsZeroedWhenTakenAndNothingBeyondIt)
{
  // 5 x 3 gives bytes 0 to 59 for the picture and 60 to 123 for the canary.
  Picture picture(5, 3);
  for (size_t i = 0; i < picture.size; i++)
    ASSERT_EQ(picture.bitmap->m_rgb[i], 0) << "byte " << i;
  EXPECT_TRUE(picture.CanaryIntact());
  EXPECT_EQ(picture.bitmap->m_savecount, 0);
  EXPECT_EQ(picture.bitmap->m_recwidth, 0);
  EXPECT_EQ(picture.bitmap->m_recheight, 0);
  EXPECT_EQ(picture.bitmap->m_srcwidth, 0);
  EXPECT_EQ(picture.bitmap->m_srcheight, 0);

  unsigned char* replacement = new unsigned char[2 * 2 * 4 + kCanaryBytes];
  memset(replacement, kCanary, 2 * 2 * 4 + kCanaryBytes);
  picture.bitmap->SetData(replacement, 2, 2);
  // Has to follow SetData by hand: with the old size of 60, CanaryIntact would read up to byte 123
  // of an array that is only 80 long.
  picture.size = 2 * 2 * 4;
  EXPECT_EQ(picture.bitmap->m_rgb, replacement);
  EXPECT_EQ(picture.bitmap->m_width, 2);
  EXPECT_EQ(picture.bitmap->m_height, 2);
  for (size_t i = 0; i < picture.size; i++)
    ASSERT_EQ(replacement[i], 0) << "byte " << i;
  EXPECT_TRUE(picture.CanaryIntact());
}

TEST(BitmapBuffer, DestructionIsLogged)
{
  CaptureFd err(2);
  {
    // The inner scope ends the bitmap's life before Stop is called, so the destructor's message
    // falls inside the capture.
    CBitmap bitmap(new unsigned char[16], 0, 0);
  }
  EXPECT_EQ(Messages(err.Stop()), Texts{"[Bitmap] Destroy bitmaps.."});
}

TEST(BitmapConversion, KnownColoursFillTheirBlock)
{
  for (const Known& k : kKnown)
  {
    // 2 x 2 is exactly one block: four lumas sharing one chroma pair.
    Picture  picture(2, 2);
    CBitmap& b = *picture.bitmap;
    memset(b.m_luma, k.Y, 4);
    b.m_chroma[0] = static_cast<unsigned char>(k.c0);
    b.m_chroma[1] = static_cast<unsigned char>(k.c1);
    EXPECT_TRUE(b.YUV2RGB());
    // p runs row by row: 0 and 1 are the top pixels, 2 is (0, 1) and 3 is (1, 1).
    for (int p = 0; p < 4; p++)
      EXPECT_EQ(picture.At(p % 2, p / 2), k.rgb) << "Y " << k.Y << " c0 " << k.c0 << " c1 " << k.c1 << " pixel " << p;
    EXPECT_TRUE(picture.CanaryIntact());
  }
}

TEST(BitmapConversion, NeutralChromaGivesGreyAndClampsAtBothEnds)
{
  for (const Grey& g : kGrey)
  {
    Picture picture(2, 2);
    memset(picture.bitmap->m_luma, g.Y, 4);
    memset(picture.bitmap->m_chroma, 128, 2);
    picture.bitmap->YUV2RGB();
    EXPECT_EQ(picture.At(1, 1), (Rgb{g.level, g.level, g.level})) << "Y " << g.Y;
  }
}

// Each 2 x 2 block shares the chroma pair at its column in the chroma row of
// its two picture rows; every pixel has its own luma.
TEST(BitmapConversion, BlocksShareTheirChromaPairAndRowsStayPacked)
{
  const int        w = 6, h = 4;
  Picture          picture(w, h);
  CBitmap&         b = *picture.bitmap;
  std::vector<Rgb> expected(w * h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
    {
      // Pixel (3, 2) lies in block 1 * 3 + 1 = 4, so pair 4; its luma index is 15 % 4 = 3, which
      // picks kKnown[19]. Block 5 wraps round to pair 0.
      int          block                     = (y / 2) * (w / 2) + x / 2;
      int          pair                      = block % kPairs;
      const Known& k                         = kKnown[pair * 4 + (y * w + x) % 4];
      b.m_luma[y * w + x]                    = static_cast<unsigned char>(k.Y);
      // x & ~1 rounds down to the even column where the pair starts. For pixel (3, 2) the pair
      // goes to bytes 8 and 9. The four pixels of a block write the same two values, so the
      // repeats do no harm.
      b.m_chroma[(y / 2) * w + (x & ~1)]     = static_cast<unsigned char>(k.c0);
      b.m_chroma[(y / 2) * w + (x & ~1) + 1] = static_cast<unsigned char>(k.c1);
      expected[y * w + x]                    = k.rgb;
    }
  b.YUV2RGB();
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      EXPECT_EQ(picture.At(x, y), expected[y * w + x]) << "pixel " << x << "," << y;
  EXPECT_TRUE(picture.CanaryIntact());
}

// Odd heights write the row below the picture into the spare room when all of
// it fits; odd widths keep every pixel at (row * width + column) * 3 and drop
// the block's column past the row. Nothing is written past the buffer.
TEST(BitmapConversion, OddSizesStayInsideTheBuffer)
{
  struct Case
  {
      int width, height;
      // 4 x 3 has 48 bytes, and four rows of 12 just fit, so 4. 4 x 1 has 16 bytes, too few for
      // two rows of 12, so 1.
      int rows; // picture rows written, spare room included
  };
  const Case cases[] = {
    {4, 1, 1}, {2, 1, 1}, {1, 1, 1}, {4, 2, 2}, {4, 3, 4}, {2, 5, 6},     {120, 67, 68},
    {3, 2, 2}, {3, 3, 4}, {5, 1, 1}, {1, 3, 4}, {7, 4, 4}, {121, 67, 68},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    Picture  picture(c.width, c.height);
    CBitmap& b = *picture.bitmap;
    // Lumas in the rows below the picture too, so that a stray write shows.
    for (int i = 0; i < c.width * (c.height + 2); i++)
      b.m_luma[i] = static_cast<unsigned char>(kGrey[(i % (kGreys - 2)) + 2].Y);
    // Neutral chroma makes each pixel depend on its own luma alone, so the expected level follows
    // from the pixel's index without regard to blocks.
    memset(b.m_chroma, 128, c.width * (c.height + 2));
    EXPECT_TRUE(b.YUV2RGB());
    const size_t written = static_cast<size_t>(c.rows) * c.width * 3;
    for (size_t i = 0; i < picture.size; i++)
    {
      // i / 3 is the pixel index, which equals the luma index because rows are packed. Byte 22 is
      // pixel 7, which wraps to kGrey[2] and expects level 1. Past the written rows the buffer
      // must still be zero.
      int want = i < written ? kGrey[((i / 3) % (kGreys - 2)) + 2].level : 0;
      ASSERT_EQ(b.m_rgb[i], want) << "byte " << i;
    }
    EXPECT_TRUE(picture.CanaryIntact());

    // The same in a buffer of exactly its size, for the address sanitizer.
    CBitmap exact(new unsigned char[picture.size], c.width, c.height);
    // Both planes are copied with their two extra rows, so the second conversion sees the same
    // input as the first.
    memcpy(exact.m_luma, b.m_luma, c.width * (c.height + 2));
    memcpy(exact.m_chroma, b.m_chroma, c.width * (c.height + 2));
    exact.YUV2RGB();
    EXPECT_EQ(memcmp(exact.m_rgb, b.m_rgb, picture.size), 0);
  }
}

TEST(BitmapConversion, EmptyPictureConvertsNothing)
{
  // Picture is not used here, as its size would wrap for the height of -2.
  const int sizes[][2] = {{0, 0}, {4, 0}, {0, 4}, {4, -2}};
  for (const auto& size : sizes)
  {
    unsigned char* rgb = new unsigned char[16];
    memset(rgb, kCanary, 16);
    CBitmap bitmap(rgb, size[0], size[1]);
    memset(bitmap.m_luma, 200, 64);
    EXPECT_TRUE(bitmap.YUV2RGB());
    // All 16 bytes must keep the canary, so neither the constructor nor the conversion may touch
    // the buffer of an empty picture.
    for (int i = 0; i < 16; i++)
      ASSERT_EQ(rgb[i], kCanary) << size[0] << "x" << size[1] << " byte " << i;
  }
}

TEST(BitmapPixels, SetPixelSplitsAndClampsTheColour)
{
  struct Case
  {
      int color;
      Rgb rgb;
  };
  // Bits above the lowest 24 belong to red: 0x1000000 is a red of 256 and clamps to 255. A
  // negative colour is black in all three channels, whatever its low bits are.
  const Case cases[] = {
    {0xffcc00, {255, 204, 0}}, {0xff0000, {255, 0, 0}},  {0x123456, {0x12, 0x34, 0x56}}, {0x01ff80, {1, 255, 128}},
    {0x000000, {0, 0, 0}},     {0x1000000, {255, 0, 0}}, {0x7fffffff, {255, 255, 255}},  {-1, {0, 0, 0}},
    {-0x10000, {0, 0, 0}},     {-0x123, {0, 0, 0}},
  };
  for (const Case& c : cases)
  {
    Picture picture(3, 2);
    picture.bitmap->SetPixel(1, 1, c.color);
    EXPECT_EQ(picture.At(1, 1), c.rgb) << std::hex << c.color;
    // Looks at the bytes directly as well, because At alone would miss a mistake that SetPixel and
    // GetPixel share. The offset is 12.
    const unsigned char* pixel = picture.bitmap->m_rgb + (1 * 3 + 1) * 3;
    EXPECT_EQ((Rgb{pixel[0], pixel[1], pixel[2]}), c.rgb);
    for (int i = 0; i < 3 * 2 * 4; i++)
      EXPECT_EQ(picture.bitmap->m_rgb[i], i >= 12 && i < 15 ? pixel[i - 12] : 0) << "byte " << i;
  }
}

TEST(BitmapFile, EmptyPictureIsTheHeaderAlone)
{
  TempDir           dir;
  ScopedDumpPattern pattern(dir.File("corvane_%04d.bmp"));
  CBitmap           bitmap(new unsigned char[16], 0, 0);
  bitmap.YUV2RGB();
  bitmap.SaveImage();
  std::string file = ReadFile(DumpName(dir, 0));
  // An ASSERT, because the reads below index as far as byte 37.
  ASSERT_EQ(file.size(), 54u);
  EXPECT_EQ(file.substr(0, 2), "BM");
  EXPECT_EQ(U32(file, 2), 54u);
  EXPECT_EQ(U32(file, 18), 0u);
  EXPECT_EQ(U32(file, 22), 0u);
  EXPECT_EQ(U32(file, 34), 0u);
}

TEST(BitmapFile, HeaderAndRowsBottomUpInBlueGreenRedWithPadding)
{
  struct Case
  {
      int      width, height;
      int      padding;
      uint32_t imagesize, filesize;
  };
  // Rows are filled up to a multiple of four bytes. 5 x 3 has 15 bytes per row plus 1 of padding,
  // so 3 * 16 = 48 for the image and 102 with the 54-byte header.
  const Case cases[] = {
    {3, 2, 3, 24, 78}, {2, 1, 2, 8, 62},   {2, 3, 2, 24, 78}, {4, 2, 0, 24, 78},
    {1, 1, 1, 4, 58},  {5, 3, 1, 48, 102}, {7, 1, 3, 24, 78},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    TempDir           dir;
    ScopedDumpPattern pattern(dir.File("corvane_%04d.bmp"));
    Picture           picture(c.width, c.height);
    // Each colour encodes its position, so swapped axes, flipped rows or exchanged channels all
    // show up as a wrong pixel.
    for (int y = 0; y < c.height; y++)
      for (int x = 0; x < c.width; x++)
        picture.bitmap->SetPixel(x, y, (10 + x) << 16 | (50 + y) << 8 | (100 + x + 10 * y));
    picture.bitmap->SaveImage();

    std::string file = ReadFile(DumpName(dir, 0));
    ASSERT_EQ(file.size(), c.filesize);
    const uint32_t header[][3] = {
      // offset, size, value
      {0, 2, 0x4D42},
      {2, 4, c.filesize},
      {6, 2, 0},
      {8, 2, 0},
      {10, 4, 54},
      {14, 4, 40},
      {18, 4, static_cast<uint32_t>(c.width)},
      {22, 4, static_cast<uint32_t>(c.height)},
      {26, 2, 1},
      {28, 2, 24},
      {30, 4, 0},
      {34, 4, c.imagesize},
      {38, 4, 0},
      {42, 4, 0},
      {46, 4, 0},
      {50, 4, 0},
    };
    for (const auto& field : header)
      EXPECT_EQ(field[1] == 2 ? U16(file, field[0]) : U32(file, field[0]), field[2]) << "offset " << field[0];

    size_t at = 54;
    // The file's first row is the picture's last, so y counts down while at moves forward.
    for (int y = c.height - 1; y >= 0; y--)
    {
      for (int x = 0; x < c.width; x++, at += 3)
      {
        // The file stores blue, green, red; at + 2 is therefore the red byte.
        Rgb got{static_cast<unsigned char>(file[at + 2]), static_cast<unsigned char>(file[at + 1]),
                static_cast<unsigned char>(file[at])};
        EXPECT_EQ(got, (Rgb{10 + x, 50 + y, 100 + x + 10 * y})) << "pixel " << x << "," << y;
      }
      for (int p = 0; p < c.padding; p++, at++)
        EXPECT_EQ(file[at], 0) << "padding of row " << y;
    }
    // Nothing may follow the padding of the last row.
    EXPECT_EQ(at, file.size());
  }
}

TEST(BitmapFile, DumpsAreNumberedFromZeroForEachBitmapAndLoggedFirst)
{
  TempDir           dir;
  ScopedDumpPattern pattern(dir.File("corvane_%04d.bmp"));
  {
    Picture   picture(3, 2);
    CaptureFd err(2);
    for (int i = 0; i < 3; i++)
      picture.bitmap->SaveImage();
    Texts expected;
    for (int i = 0; i < 3; i++)
      expected.push_back("Bitmap saved to " + DumpName(dir, i) + " (3x2)");
    // Stop is called while the picture still lives, so its destruction message is not among those
    // compared.
    EXPECT_EQ(Messages(err.Stop()), expected);
    EXPECT_EQ(picture.bitmap->m_savecount, 3);
    for (int i = 0; i < 3; i++)
      EXPECT_EQ(ReadFile(DumpName(dir, i)).size(), 78u) << i;
    EXPECT_FALSE(FileExists(DumpName(dir, 3)));
  }
  // The next pass starts again at 0000 and replaces the dump there.
  Picture picture(2, 2);
  picture.bitmap->SaveImage();
  // 70 bytes is 54 + 2 * 8 for the 2 x 2 picture. Number 1 still has the 78 bytes of the 3 x 2
  // one, which shows that only number 0 was replaced.
  EXPECT_EQ(ReadFile(DumpName(dir, 0)).size(), 70u);
  EXPECT_EQ(ReadFile(DumpName(dir, 1)).size(), 78u);
}

TEST(BitmapFile, AFileThatCannotBeOpenedIsReportedOnStandardOutput)
{
  TempDir           dir;
  // The directory "missing" is not created, so opening the file fails.
  const std::string missing = dir.File("missing/corvane_%04d.bmp");
  ScopedDumpPattern pattern(missing);
  Picture           picture(2, 2);
  CaptureFd         out(1);
  CaptureFd         err(2);
  picture.bitmap->SaveImage();
  // Both captures stop before the first assertion, so that failure messages reach the real output.
  std::string       log  = err.Stop();
  std::string       text = out.Stop();
  const std::string name = dir.File("missing/corvane_0000.bmp");
  EXPECT_EQ(text, "bitmap_image::save_image(): Error - Could not open file " + name + " for writing!\n");
  EXPECT_EQ(Messages(log), Texts{"Bitmap saved to " + name + " (2x2)"});
  // The number advances even though no file was written.
  EXPECT_EQ(picture.bitmap->m_savecount, 1);
}

// What an independent decoder makes of dumps of converted pictures of every
// padding, odd heights and widths included.
TEST(BitmapFile, ImageMagickReadsEveryPixelOfADump)
{
  // The widths leave remainders 0, 2, 3, 1 and 0 when divided by four, which covers each padding
  // length.
  const int sizes[][2] = {{16, 9}, {18, 11}, {7, 5}, {9, 4}, {120, 67}};
  // One generator serves all sizes, so each picture gets different bytes.
  Noise     noise;
  for (const auto& size : sizes)
  {
    const int w = size[0], h = size[1];
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    TempDir           dir;
    ScopedDumpPattern pattern(dir.File("corvane_%04d.bmp"));
    Picture           picture(w, h);
    CBitmap&          b = *picture.bitmap;
    // One luma row more than the picture has, since an odd height makes the last block reach below
    // it.
    for (int i = 0; i < w * (h + 1); i++)
      b.m_luma[i] = noise.Next();
    // Chroma rows are w bytes wide and serve two picture rows each. 7 x 5 needs three of them, 21
    // bytes, and 24 are filled.
    for (int i = 0; i < w * (h + 2) / 2; i++)
      b.m_chroma[i] = noise.Next();
    b.YUV2RGB();
    b.SaveImage();

    DecodedImage image;
    std::string  error;
    ASSERT_TRUE(ReadWithImageMagick(DumpName(dir, 0), image, error)) << error;
    ASSERT_EQ(image.width, w);
    ASSERT_EQ(image.height, h);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++)
      {
        // The reference is the converted buffer itself, so this checks the file's layout and not
        // the colours of the conversion.
        const unsigned char* want = b.m_rgb + (y * w + x) * 3;
        const unsigned char* got  = image.rgb.data() + (y * w + x) * 3;
        ASSERT_EQ((Rgb{got[0], got[1], got[2]}), (Rgb{want[0], want[1], want[2]})) << "pixel " << x << "," << y;
      }
  }
}
