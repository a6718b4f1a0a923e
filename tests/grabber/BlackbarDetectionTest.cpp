// Black bars: the probed lines, the content test, the searches from each edge
// with their sanity check, and the debug lines and drawings.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "grabber/Bitmap.h"
#include "grabber/BlackbarDetection.h"
#include "support/Capture.h"
#include "support/LogLines.h"

// Beside Bounds, where the assertions look for them.
static bool operator==(const Bounds& a, const Bounds& b)
{
  // Compares in the order top, left, height, width, which is also the order of the braces in the
  // expected values.
  return a.top == b.top && a.left == b.left && a.height == b.height && a.width == b.width;
}

// Prints in brace order, so a reported value can be compared with a table row as it stands.
static std::ostream& operator<<(std::ostream& out, const Bounds& b)
{
  return out << "{" << b.top << ", " << b.left << ", " << b.height << ", " << b.width << "}";
}

namespace
{
const int kGrey  = 0x808080;
const int kRed   = 0xff0000;
const int kAmber = 0xffcc00;

// A rectangle of colour, corners inclusive.
struct Area
{
    // Setting x0 equal to x1 gives a single column. Coordinates are not clipped, so an area has to
    // lie inside its picture.
    int x0, y0, x1, y1;
    int color;
};

// The background covers every pixel first, then the areas are painted in list order, so a later
// area wins where two overlap. Tests rely on this to lay red probe lines over grey content.
std::unique_ptr<CBitmap> MakePicture(int width, int height, const std::vector<Area>& areas, int background = 0)
{
  size_t                   size = static_cast<size_t>(width) * height * 4;
  // A picture without pixels still gets a 16-byte array.
  std::unique_ptr<CBitmap> bitmap(new CBitmap(new unsigned char[size > 0 ? size : 16], width, height));
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++)
      bitmap->SetPixel(x, y, background);
  for (const Area& a : areas)
    for (int y = a.y0; y <= a.y1; y++)
      for (int x = a.x0; x <= a.x1; x++)
        bitmap->SetPixel(x, y, a.color);
  return bitmap;
}

// Copies the three packed bytes per pixel and leaves out the spare room behind them. Being a copy,
// it can be kept as a snapshot from before a search.
std::vector<unsigned char> Pixels(const CBitmap& bitmap)
{
  return std::vector<unsigned char>(bitmap.m_rgb, bitmap.m_rgb + bitmap.m_width * bitmap.m_height * 3);
}

// Quiet searches: the log would only be noise here.
Bounds Find(CBitmap& bitmap, bool debug = false, bool dump = false)
{
  // A new detection for each call, so no state carries over between searches. It works on the
  // caller's bitmap, which is where any drawing appears.
  CBlackbarDetection detection(&bitmap);
  return detection.FindBounds(debug, dump);
}

// The 120 x 67 picture of a 1920 x 1080 letterbox: content in rows 8 to 58.
const std::vector<Area> kLetterbox = {{0, 8, 119, 58, kGrey}};
} // namespace

TEST(BlackbarBounds, PicturesGiveTheirContentRectangle)
{
  struct Case
  {
      const char*       name;
      int               width, height;
      std::vector<Area> areas;
      int               background;
      Bounds            expected;
  };
  // Height and width are differences between found lines. The letterbox has its top at 8 and its
  // bottom at 58, which gives 50. Searches start one line in from the top and left, so full
  // content at 120 x 67 gives top 1, bottom 66 and height 65. When the search fails, the result is
  // the whole frame from 0, 0.
  const Case cases[] = {
    {"content everywhere 120x67", 120, 67, {}, kGrey, {1, 1, 65, 118}},
    {"content everywhere 128x128", 128, 128, {}, kGrey, {1, 1, 126, 126}},
    {"content everywhere 90x72", 90, 72, {}, 0xffffff, {1, 1, 70, 88}},
    {"content everywhere 4x4", 4, 4, {}, kGrey, {1, 1, 2, 2}},
    {"all black", 120, 67, {}, 0, {0, 0, 67, 120}},
    {"all (4,4,4)", 120, 67, {}, 0x040404, {0, 0, 67, 120}},
    {"all (10,10,10)", 120, 67, {}, 0x0a0a0a, {1, 1, 65, 118}},
    {"letterbox", 120, 67, kLetterbox, 0, {8, 1, 50, 118}},
    // Each search reaches a quarter of the picture in from its edge: rows 16
    // and 50 (16.75 and 50.25 truncated), columns 30 and 90.
    {"a top bar of 16 rows, the deepest searched", 120, 67, {{0, 16, 119, 58, kGrey}}, 0, {16, 1, 42, 118}},
    {"content down to row 50, the highest bottom searched", 120, 67, {{0, 8, 119, 50, kGrey}}, 0, {8, 1, 42, 118}},
    {"a left bar of 30 columns, the deepest searched", 120, 67, {{30, 0, 104, 66, kGrey}}, 0, {1, 30, 65, 74}},
    {"content out to column 90, the nearest right searched", 120, 67, {{15, 0, 90, 66, kGrey}}, 0, {1, 15, 65, 75}},
    {"letterbox (10,10,10) on (4,4,4)", 120, 67, {{0, 8, 119, 58, 0x0a0a0a}}, 0x040404, {8, 1, 50, 118}},
    {"pillarbox", 120, 67, {{15, 0, 104, 66, kGrey}}, 0, {1, 15, 65, 89}},
    {"window box", 120, 67, {{15, 8, 104, 58, kGrey}}, 0, {8, 15, 50, 89}},
    {"white letterbox", 128, 128, {{0, 20, 127, 107, 0xffffff}}, 0, {20, 1, 87, 126}},
    // No top row and no left column: the frame as it is.
    {"content only at the right", 120, 67, {{95, 0, 119, 66, kGrey}}, 0, {0, 0, 67, 120}},
    // A top row but neither a left nor a right column.
    {"content only in the middle columns", 120, 67, {{32, 8, 88, 58, kGrey}}, 0, {0, 0, 67, 120}},
    // No bottom row: the sanity check fails.
    {"content only near the top", 120, 67, {{0, 8, 119, 20, kGrey}}, 0, {0, 0, 67, 120}},
    // Too low for a top search, too narrow for a left one: top and left
    // stay 1, and at a height or width of 1 bottom or right lies before them.
    {"height 3", 120, 3, {}, kGrey, {1, 1, 1, 118}},
    {"width 3", 3, 67, {}, kGrey, {1, 1, 65, 1}},
    {"height 1", 120, 1, {}, kGrey, {0, 0, 1, 120}},
    {"width 1", 1, 67, {}, kGrey, {0, 0, 67, 1}},
    {"3x3", 3, 3, {}, kGrey, {0, 0, 3, 3}},
    {"1x1", 1, 1, {}, kGrey, {0, 0, 1, 1}},
    {"0x0", 0, 0, {}, 0, {0, 0, 0, 0}},
    {"120x0", 120, 0, {}, 0, {0, 0, 0, 120}},
    {"0x67", 0, 67, {}, 0, {0, 0, 67, 0}},
  };
  for (const Case& c : cases)
  {
    // The name ends up in the failure message, since the cases share one assertion.
    std::unique_ptr<CBitmap> picture = MakePicture(c.width, c.height, c.areas, c.background);
    EXPECT_EQ(Find(*picture), c.expected) << c.name;
  }
}

TEST(BlackbarBounds, ProbeRangesFollowThePictureSize)
{
  struct Case
  {
      int width, height;
      int top[2], bottom[2], left[2], right[2];
  };
  // Top and bottom hold the columns probed in a row, left and right the rows probed in a column.
  // For 120 x 67 the row probes use column 36, three tenths of the width, and the column probes
  // use rows 20 to 46, from 20.1 and 46.9 cut down. With no pixels the end is -1, before the
  // start, so the range is empty.
  const Case cases[] = {
    {120, 67, {36, 36}, {36, 36}, {20, 46}, {20, 46}},
    {128, 128, {38, 38}, {38, 38}, {38, 89}, {38, 89}},
    {10, 3, {3, 3}, {3, 3}, {0, 2}, {0, 2}},
    {0, 0, {0, -1}, {0, -1}, {0, -1}, {0, -1}},
  };
  for (const Case& c : cases)
  {
    std::unique_ptr<CBitmap> picture = MakePicture(c.width, c.height, {});
    CBlackbarDetection       detection(picture.get());
    EXPECT_EQ(detection.m_topfrom, 0);
    EXPECT_EQ(detection.m_rightto, 0);
    // The ranges are worked out here and not in the constructor, as the zeros checked above show.
    detection.FindBounds(false, false);
    // Same order as want, so the index in a failure names the field: value 3 is the end of the
    // bottom range.
    const int got[]  = {detection.m_topfrom,  detection.m_topto,  detection.m_bottomfrom, detection.m_bottomto,
                        detection.m_leftfrom, detection.m_leftto, detection.m_rightfrom,  detection.m_rightto};
    const int want[] = {c.top[0], c.top[1], c.bottom[0], c.bottom[1], c.left[0], c.left[1], c.right[0], c.right[1]};
    for (int i = 0; i < 8; i++)
      EXPECT_EQ(got[i], want[i]) << c.width << "x" << c.height << " value " << i;
    EXPECT_EQ(detection.m_width, c.width);
    EXPECT_EQ(detection.m_height, c.height);
  }
}

TEST(BlackbarLines, ContentIsABrightValueOrMoreThanAQuarterOfFaintOnes)
{
  struct Case
  {
      const char*      name;
      std::vector<int> pixels; // the probed segment, left to right
      bool             content;
  };
  // 4 is the highest value that still counts as black; a 5 in one channel is already faint.
  const std::vector<int> nine4(9, 0x040404);
  // Takes the pixels by value, so nine4 stays unchanged for the next case. Colours go to positions
  // 0, 2, 4 and so on, which limits count to five for nine pixels.
  auto                   with = [](std::vector<int> pixels, int count, int color)
  {
    for (int i = 0; i < count; i++)
      pixels[i * 2] = color;
    return pixels;
  };
  // One value of 16 or more in a channel is enough; 15 is not. Otherwise the faint values must
  // outnumber a quarter of to - from: nine pixels give 8 / 4 = 2, so two are too few and three
  // suffice. A single pixel gives 0, so one faint value makes it content.
  const Case cases[] = {
    {"single (5,0,0)", {0x050000}, true},
    {"single (0,5,0)", {0x000500}, true},
    {"single (0,0,5)", {0x000005}, true},
    {"single (4,4,4)", {0x040404}, false},
    {"single black", {0x000000}, false},
    {"single white", {0xffffff}, true},
    {"single (16,0,0)", {0x100000}, true},
    {"all (10,10,10)", std::vector<int>(27, 0x0a0a0a), true},
    {"all (4,4,4)", std::vector<int>(27, 0x040404), false},
    {"all (15,15,15)", std::vector<int>(27, 0x0f0f0f), true},
    {"all white", std::vector<int>(27, 0xffffff), true},
    {"one bright pixel", with(nine4, 1, 0x000010), true},
    {"one pixel at the threshold", with(nine4, 1, 0x0f0000), false},
    {"two of nine faint", with(nine4, 2, 0x0a0a0a), false},
    {"three of nine faint", with(nine4, 3, 0x0a0a0a), true},
    // A quarter of to - from, one less than the pixels: 7 / 4 is 1.
    {"two of eight faint", with(std::vector<int>(8, 0x040404), 2, 0x0a0a0a), true},
    {"three of nine faint in blue only", with(nine4, 3, 0x00000f), true},
  };
  for (const Case& c : cases)
  {
    const int                width   = static_cast<int>(c.pixels.size());
    // The probed row is 1 and row 0 stays black, so scanning the wrong row would turn the content
    // cases false.
    std::unique_ptr<CBitmap> picture = MakePicture(width, 2, {});
    for (int x = 0; x < width; x++)
      picture->SetPixel(x, 1, c.pixels[x]);
    CBlackbarDetection detection(picture.get());
    // Fills the histograms that IsContent then judges, so it has to come first and with the same
    // range: the quarter is taken from the range passed to IsContent. The true selects a row,
    // false a column.
    detection.ScanLine(1, 0, width - 1, true);
    EXPECT_EQ(detection.IsContent(0, width - 1), c.content) << c.name;
  }
}

TEST(BlackbarLines, ScanLineCountsOneRowOrColumnAfresh)
{
  // Column 2 red 20, row 1 green 30; they cross at (2, 1).
  std::unique_ptr<CBitmap> picture = MakePicture(5, 4, {{2, 0, 2, 3, 0x140000}, {0, 1, 4, 1, 0x001e00}});
  // Row 1 is painted after column 2, so the crossing pixel is green 30 with red 0.
  CBlackbarDetection       detection(picture.get());

  // All five pixels of row 1 are green 30, the crossing included, so red 20 does not occur.
  detection.ScanLine(1, 0, 4, true);
  EXPECT_EQ(detection.m_redhistogram[0], 5);
  EXPECT_EQ(detection.m_greenhistogram[30], 5);
  EXPECT_EQ(detection.m_bluehistogram[0], 5);

  // Column 2 has red 20 in rows 0, 2 and 3 and green 30 in row 1. Without a fresh start the counts
  // of the first scan would remain, and red 0 would stand at 6 instead of 1.
  detection.ScanLine(2, 0, 3, false);
  EXPECT_EQ(detection.m_redhistogram[20], 3);
  EXPECT_EQ(detection.m_redhistogram[0], 1);
  EXPECT_EQ(detection.m_greenhistogram[30], 1);
  EXPECT_EQ(detection.m_greenhistogram[0], 3);
  EXPECT_EQ(detection.m_bluehistogram[0], 4);

  // Columns 1 to 3 of row 0, both ends included: one red pixel between two black ones.
  detection.ScanLine(0, 1, 3, true); // part of a row
  EXPECT_EQ(detection.m_redhistogram[20], 1);
  EXPECT_EQ(detection.m_redhistogram[0], 2);

  detection.ResetHistograms();
  for (int v = 0; v < 256; v++)
    ASSERT_TRUE(detection.m_redhistogram[v] == 0 && detection.m_greenhistogram[v] == 0 &&
                detection.m_bluehistogram[v] == 0)
      << v;
}

TEST(BlackbarDebug, LogsEachProbeAndWhatItFound)
{
  const std::string max    = "DBG ->  IsContent: Max : R{0}, G{1}, B{2}";
  const std::string faint  = "DBG ->  IsContent: Number of pixel above treshold : R{0}, G{1}, B{2}";
  // Three and seven tenths of 8 are 2.4 and 5.6, cut down to 2 and 5.
  const std::string ranges = "DBG ->  FindBounds: Scanning top: 2 - 2, bottom: 2 - 2, left: 2 - 5, right: 2 - 5";
  struct Case
  {
      const char*       name;
      std::vector<Area> areas;
      Texts             logged;
  };
  const Case cases[] = {
    {"content everywhere",
     {{0, 0, 7, 7, kGrey}},
     {"DBG -> FindBounds", ranges, "DBG ->  Scanning line 1", max, "DBG ->  FindBounds: Found top line: 1",
      "DBG ->  Scanning line 1", max, "DBG ->  FindBounds: Found left line: 1", "DBG ->  Scanning line 7", max,
      "DBG ->  FindBounds: Found right line: 7", "DBG ->  Scanning line 7", max,
      "DBG ->  FindBounds: Found bottom line: 7"}},
    {"all black",
     {},
     {"DBG -> FindBounds", ranges, "DBG ->  Scanning line 1", max, faint, "DBG ->  Scanning line 2", max, faint,
      "DBG ->  Scanning line 1", max, faint, "DBG ->  Scanning line 2", max, faint}},
    {"no bottom row",
     {{0, 2, 7, 4, kGrey}},
     {"DBG -> FindBounds",
      ranges,
      "DBG ->  Scanning line 1",
      max,
      faint,
      "DBG ->  Scanning line 2",
      max,
      "DBG ->  FindBounds: Found top line: 2",
      "DBG ->  Scanning line 1",
      max,
      "DBG ->  FindBounds: Found left line: 1",
      "DBG ->  Scanning line 7",
      max,
      "DBG ->  FindBounds: Found right line: 7",
      "DBG ->  Scanning line 7",
      max,
      faint,
      "DBG ->  Scanning line 6",
      max,
      faint,
      "DBG ->  FindBounds: Sanity check failed, analysis failed, returning null to skip frame"}},
  };
  for (const Case& c : cases)
  {
    std::unique_ptr<CBitmap> picture = MakePicture(8, 8, c.areas);
    // Starts before the detection is built, so anything its constructor logged would also count as
    // a difference.
    CaptureFd                err(2);
    CBlackbarDetection       detection(picture.get());
    detection.FindBounds(true, false);
    EXPECT_EQ(Messages(err.Stop()), c.logged) << c.name;
    // The flag passed to FindBounds stays set on the object after the call.
    EXPECT_TRUE(detection.m_debug);
  }
}

TEST(BlackbarDebug, QuietWithoutDebugEvenWithThePictureDump)
{
  std::unique_ptr<CBitmap> picture = MakePicture(120, 67, kLetterbox);
  CaptureFd                err(2);
  CBlackbarDetection       detection(picture.get());
  // Dump without debug: the letterbox is searched, but not even the probes are logged.
  detection.FindBounds(false, true);
  EXPECT_EQ(err.Stop(), "");
  EXPECT_FALSE(detection.m_debug);
}

// Only debug and dump together draw: every probed segment that showed content
// in red, and after a failed sanity check the middle row in amber.
TEST(BlackbarDebug, DrawsOnlyWithDebugAndDumpTogether)
{
  struct Case
  {
      bool debug, dump;
  };
  const Case flags[] = {{false, false}, {true, false}, {false, true}, {true, true}};

  // Starts from the plain letterbox and adds a red mark for each probe that showed content. Rows 8
  // and 58 are the edges found; 9 and 57 are probed on the way to them. A change in the order of
  // probing would therefore change this picture, even with the same bounds.
  std::vector<Area> found = kLetterbox;
  for (int row : {9, 8, 57, 58})
    found.push_back({36, row, 36, row, kRed});
  // The first column probed from the left already shows content, so there is one line, over the
  // probe range of rows 20 to 46. The right edge does the same at column 119.
  found.push_back({1, 20, 1, 46, kRed});
  found.push_back({119, 20, 119, 46, kRed});
  // The temporary picture lives until the end of this statement, and Pixels has copied its bytes
  // by then.
  const std::vector<unsigned char> letterboxdrawn = Pixels(*MakePicture(120, 67, found));

  // Content ends at row 20, far above row 50 where the bottom search stops. Row 20 is also the
  // first row of the column probes, so left and right are still found and the failure comes from
  // the bottom alone.
  const std::vector<Area> nobottom = {{0, 8, 119, 20, kGrey}};
  for (const Case& c : flags)
  {
    SCOPED_TRACE(std::string("debug ") + (c.debug ? "on" : "off") + ", dump " + (c.dump ? "on" : "off"));
    const bool draws = c.debug && c.dump;
    // Takes in the log lines of the debug passes, which are not checked here.
    CaptureFd  err(2);

    std::unique_ptr<CBitmap>         letterbox = MakePicture(120, 67, kLetterbox);
    // Taken before the search, because drawing changes the bitmap in place.
    const std::vector<unsigned char> before    = Pixels(*letterbox);
    EXPECT_EQ(Find(*letterbox, c.debug, c.dump), (Bounds{8, 1, 50, 118}));
    // Compared inside EXPECT_TRUE so that a failure does not print two vectors of 24120 bytes.
    EXPECT_TRUE(Pixels(*letterbox) == (draws ? letterboxdrawn : before));

    std::unique_ptr<CBitmap> failed = MakePicture(120, 67, nobottom);
    EXPECT_EQ(Find(*failed, c.debug, c.dump), (Bounds{0, 0, 67, 120}));
    int rgb[3];
    for (int x = 0; x < 120; x++)
    {
      // Row 33 is 67 / 2 and black in the source picture. Columns 1 and 119 have red probe lines
      // crossing it, so amber in every column also shows that the middle row is drawn after them.
      failed->GetPixel(x, 33, rgb);
      const int color = rgb[0] << 16 | rgb[1] << 8 | rgb[2];
      ASSERT_EQ(color, draws ? kAmber : 0) << "column " << x;
    }
    // The pixel just above the middle row, in the column the row probes use, stays black whatever
    // the flags are.
    failed->GetPixel(36, 32, rgb);
    EXPECT_EQ(rgb[0] << 16 | rgb[1] << 8 | rgb[2], 0);
  }
}

TEST(BlackbarDebug, DrawLineSetsOneRowOrColumnSegment)
{
  std::unique_ptr<CBitmap> picture = MakePicture(6, 5, {});
  CBlackbarDetection       detection(picture.get());
  // Row 1 from column 2 to 4, both ends drawn; the call after it draws column 5 in rows 0 and 1.
  detection.DrawLine(1, 2, 4, kAmber, true);
  detection.DrawLine(5, 0, 1, kRed, false);
  // The whole picture is compared, so a pixel drawn outside the two segments would fail as well.
  const std::vector<unsigned char> want = Pixels(*MakePicture(6, 5, {{2, 1, 4, 1, kAmber}, {5, 0, 5, 1, kRed}}));
  EXPECT_TRUE(Pixels(*picture) == want);
}
