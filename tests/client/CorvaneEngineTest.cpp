// The engine's picture road: pixels of each light's area, the frame-delay
// ring, the black-bar shifts, and the delivery of the colours to a client of
// this process or to a remote server.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "FlagManager.h"
#include "Util/TcpSocket.h"
#include "Util/TimeUtils.h"
#include "client/Corvane.h"
#include "device/DevicePopen.h"
#include "grabber/GuiSocket.h"
#include "server/MainLoop.h"
#include "support/Lights.h"
#include "support/Loopback.h"
#include "support/TempDir.h"

namespace
{
// The scan bounds are percentages of the picture, columns first and then rows. They have no effect
// on pixels until SetScanRange turns them into a rectangle. The position decides which black-bar
// depth moves the light.
CLightOption AreaLight(const std::string& name, float h0, float h1, float v0, float v1, const char* position = "")
{
  CLightOption light;
  light.m_name     = name;
  light.m_position = position;
  light.m_hscan[0] = h0;
  light.m_hscan[1] = h1;
  light.m_vscan[0] = v0;
  light.m_vscan[1] = v1;
  return light;
}

// Places the rectangle directly in pixels, without SetScanRange. Both ends belong to the area, so
// 2 to 3 is two columns.
void SetRect(CLightOption& light, int x0, int x1, int y0, int y1)
{
  light.m_hscanpixel[0] = x0;
  light.m_hscanpixel[1] = x1;
  light.m_vscanpixel[0] = y0;
  light.m_vscanpixel[1] = y1;
}

// A packed RGB24 picture.
struct Picture
{
    // Rows follow each other without padding, so pixel (x, y) starts at byte (y * w + x) * 3.
    Picture(int w, int h, uint8_t fill = 0) : width(w), height(h), bytes(static_cast<size_t>(w * h * 3), fill) {}
    // The coordinates are not checked; they must lie inside the picture.
    void Set(int x, int y, uint8_t r, uint8_t g, uint8_t b)
    {
      uint8_t* p = &bytes[static_cast<size_t>((y * width + x) * 3)];
      p[0]       = r;
      p[1]       = g;
      p[2]       = b;
    }
    int                  width, height;
    std::vector<uint8_t> bytes;
};

// Reading the colour also ends the light's collection. The delay tests rely on this: they read
// after a picture and expect no trace of it in the next reading.
void Colour(CLightOption& light, float* rgb)
{
  light.GetRGB(rgb);
}
} // namespace

TEST(CorvaneEngine, AddPixelToOneLightOrToAll)
{
  CCorvane none;
  int      px[3] = {255, 0, 0};
  // Index -1 means every light, so it succeeds even with no lights at all.
  EXPECT_TRUE(none.AddPixel(-1, px));

  CCorvane engine;
  for (int i = 0; i < 5; i++)
    engine.m_lights.push_back(AreaLight("00" + std::to_string(i), 0, 100, 0, 100));
  // Index 5 is one past the last of five lights, the smallest index that must be refused.
  EXPECT_FALSE(engine.AddPixel(5, px));
  EXPECT_EQ(engine.m_error, "light 5 doesn't exist (have 5 lights)");
  ASSERT_TRUE(engine.AddPixel(2, px));
  EXPECT_EQ(engine.m_lights[2].m_rgbcount, 1);
  EXPECT_EQ(engine.m_lights[1].m_rgbcount, 0);
  ASSERT_TRUE(engine.AddPixel(-1, px));
  // The light named 002 got the red pixel twice, once alone and once with all the others, hence
  // 255 + 255 = 510.
  for (const CLightOption& light : engine.m_lights)
    EXPECT_EQ(light.m_rgbsum[0], light.m_name == "002" ? 510.0f : 255.0f) << light.m_name;
}

TEST(CorvaneEngine, AddPixelAtAPlaceReachesTheLightsWhoseRectangleHoldsIt)
{
  CCorvane engine;
  engine.m_lights.push_back(AreaLight("001", 0, 0, 0, 0));
  engine.m_lights.push_back(AreaLight("002", 0, 0, 0, 0));
  SetRect(engine.m_lights[0], 2, 3, 5, 6);
  SetRect(engine.m_lights[1], 3, 9, 0, 5);
  int px[3] = {10, 20, 30};
  // Point (3, 5) lies on the last column and first row of one rectangle and on the first column
  // and last row of the other. Both must count it, which proves that all four bounds are
  // inclusive.
  struct Case
  {
      int x, y, want0, want1;
  } cases[] = {{2, 5, 1, 0}, {3, 5, 1, 1}, {3, 6, 1, 0}, {1, 5, 0, 0},
               {2, 4, 0, 0}, {4, 7, 0, 0}, {9, 0, 0, 1}, {10, 0, 0, 0}};
  for (const Case& c : cases)
  {
    // The lights live through all cases, so the counts are cleared to make each expected value 0
    // or 1.
    engine.m_lights[0].m_rgbcount = engine.m_lights[1].m_rgbcount = 0;
    engine.AddPixel(px, c.x, c.y);
    EXPECT_EQ(engine.m_lights[0].m_rgbcount, c.want0) << c.x << "," << c.y;
    EXPECT_EQ(engine.m_lights[1].m_rgbcount, c.want1) << c.x << "," << c.y;
  }
}

TEST(CorvaneEngine, ScanRangeAndBlackBarDepthsMoveTheEdgeLights)
{
  CCorvane engine;
  engine.m_lights.push_back(AreaLight("top", 0, 25, 0, 10, "top"));
  engine.m_lights.push_back(AreaLight("bot", 0, 25, 90, 100, "bottom"));
  engine.m_lights.push_back(AreaLight("lef", 0, 10, 0, 10, "left"));
  engine.m_lights.push_back(AreaLight("rig", 90, 100, 0, 10, "right"));
  // Percentages are scaled by the last pixel index and rounded: 25 % of 319 is 79.75, giving
  // column 80, and 90 % of 179 is 161.1, giving row 161. So 100 % ends on the last pixel, 319 or
  // 179, and not one past it.
  engine.SetScanRange(320, 180);

  struct Expect
  {
      const char* step;
      int         rect[4][4]; // columns and rows of top, bottom, left, right
  };
  auto check = [&](const Expect& e)
  {
    for (int i = 0; i < 4; i++)
    {
      const CLightOption& l      = engine.m_lights[static_cast<size_t>(i)];
      int                 got[4] = {l.m_hscanpixel[0], l.m_hscanpixel[1], l.m_vscanpixel[0], l.m_vscanpixel[1]};
      for (int k = 0; k < 4; k++)
        EXPECT_EQ(got[k], e.rect[i][k]) << e.step << " light " << l.m_name << " value " << k;
    }
  };
  check({"scan range", {{0, 80, 0, 18}, {0, 80, 161, 179}, {0, 32, 0, 18}, {287, 319, 0, 18}}});
  // A vertical depth moves the top light down and the bottom light up by 10 rows, keeping their
  // height: 0-18 becomes 10-28 and 161-179 becomes 151-169. The left and right lights stay where
  // they are.
  engine.SetVscanDepth(10, 320, 180);
  check({"vertical depth 10", {{0, 80, 10, 28}, {0, 80, 151, 169}, {0, 32, 0, 18}, {287, 319, 0, 18}}});
  engine.SetHscanDepth(8, 320, 180);
  check({"horizontal depth 8", {{0, 80, 10, 28}, {0, 80, 151, 169}, {8, 40, 0, 18}, {279, 311, 0, 18}}});
  // A depth is measured from the unshifted place and does not add to the one before, so 0 has to
  // restore the first rectangles exactly.
  engine.SetVscanDepth(0, 320, 180);
  engine.SetHscanDepth(0, 320, 180);
  check({"both back", {{0, 80, 0, 18}, {0, 80, 161, 179}, {0, 32, 0, 18}, {287, 319, 0, 18}}});
  EXPECT_EQ(engine.m_lights[0].m_width, 320);
}

TEST(CorvaneEngine, WalksEachAreaColumnByColumnTopToBottom)
{
  // With gamma the sums are not exact, so the order of additions shows in
  // the last bits of the colour.
  Picture      picture(40, 40);
  // A fixed seed gives the same bytes on every run, so the check that the two orders differ does
  // not depend on luck.
  std::mt19937 random(7);
  for (uint8_t& byte : picture.bytes)
    byte = static_cast<uint8_t>(random());
  CCorvane engine;
  engine.m_lights.push_back(AreaLight("001", 0, 100, 0, 100));
  bool send = false;
  ASSERT_EQ(engine.m_lights[0].SetOption("gamma 2.2", send), "");
  SetRect(engine.m_lights[0], 3, 37, 1, 38);
  const float* table = engine.m_lights[0].m_gammatable;

  float bycolumn = 0.0f, byrow = 0.0f;
  for (int x = 3; x <= 37; x++)
    for (int y = 1; y <= 38; y++)
      bycolumn += table[picture.bytes[static_cast<size_t>((y * 40 + x) * 3)]];
  for (int y = 1; y <= 38; y++)
    for (int x = 3; x <= 37; x++)
      byrow += table[picture.bytes[static_cast<size_t>((y * 40 + x) * 3)]];
  // Were both sums equal, the exact comparison further down would pass for either order and prove
  // nothing.
  ASSERT_NE(bycolumn, byrow) << "picture does not tell the orders apart";

  engine.ProcessImage(picture.bytes.data(), 40, 40, 0);
  EXPECT_EQ(engine.m_lights[0].m_rgbsum[0], bycolumn);
  // Columns 3 to 37 and rows 1 to 38, both ends included, make 35 * 38 = 1330 pixels.
  EXPECT_EQ(engine.m_lights[0].m_rgbcount, 35 * 38);
}

TEST(CorvaneEngine, ReadsOnlyPixelsInsideThePicture)
{
  // A 20 x 10 picture whose every pixel is (1, 0, 0), (x = 0) up to (20, 0, 0):
  // the red sum tells which columns were read, the count how many pixels.
  Picture picture(20, 10);
  for (int y = 0; y < 10; y++)
    for (int x = 0; x < 20; x++)
      picture.Set(x, y, static_cast<uint8_t>(x + 1), static_cast<uint8_t>(y + 1), 0);
  // The rectangle is given as first and last column, then first and last row. "inside" reads
  // columns 2 and 3, red 3 and 4, over two rows: 2 * 7 = 14. "past every edge" reads the whole
  // picture, 1 + 2 + ... + 20 = 210 in each of ten rows. In "huge" the distance between the bounds
  // does not fit in an int, so the bounds must be clipped before any width is taken from them.
  struct Case
  {
      const char* what;
      int         rect[4];
      int         count;
      float       redsum;
  } cases[] = {
    {"inside", {2, 3, 5, 6}, 4, 2 * (3 + 4)},
    {"past the right edge", {18, 40, 0, 0}, 2, 19 + 20},
    {"past the left edge", {-5, 1, 0, 0}, 2, 1 + 2},
    {"past the bottom", {0, 0, 8, 30}, 2, 2},
    {"past the top", {0, 0, -3, 0}, 1, 1},
    {"past every edge", {-9, 99, -9, 99}, 200, 10 * 210},
    {"wholly right of it", {20, 25, 0, 9}, 0, 0},
    {"wholly below it", {0, 19, 10, 12}, 0, 0},
    {"never set", {-1, -1, -1, -1}, 0, 0},
    {"inverted", {5, 4, 0, 9}, 0, 0},
    {"huge", {-2000000000, 2000000000, -2000000000, 2000000000}, 200, 10 * 210},
  };
  for (const Case& c : cases)
  {
    CCorvane engine;
    engine.m_lights.push_back(AreaLight("001", 0, 0, 0, 0));
    SetRect(engine.m_lights[0], c.rect[0], c.rect[1], c.rect[2], c.rect[3]);
    engine.ProcessImage(picture.bytes.data(), 20, 10, 0);
    EXPECT_EQ(engine.m_lights[0].m_rgbcount, c.count) << c.what;
    EXPECT_EQ(engine.m_lights[0].m_rgbsum[0], c.redsum) << c.what;
  }
}

TEST(CorvaneEngine, TheSlotAdvancesWithEveryPictureWhateverTheDelay)
{
  CCorvane engine;
  Picture  picture(4, 4);
  engine.ProcessImage(picture.bytes.data(), 4, 4, 0);
  EXPECT_EQ(engine.m_delayslot, 1);
  // Without lights the picture is not read, so a null pointer is accepted, and the slot still has
  // to move on.
  engine.ProcessImage(nullptr, 0, 0, 3); // no picture, no lights
  EXPECT_EQ(engine.m_delayslot, 2);
  engine.m_lights.push_back(AreaLight("001", 0, 100, 0, 100));
  engine.SetScanRange(4, 4);
  // Two pictures came before, so these 254 make 256 in all, and the slot is back at 0. The delay
  // differs on each call to show that it has no influence on the slot.
  for (int i = 0; i < 254; i++)
    engine.ProcessImage(picture.bytes.data(), 4, 4, static_cast<uint8_t>(i));
  EXPECT_EQ(engine.m_delayslot, 0);
}

TEST(CorvaneEngine, ADelayedLightShowsItsWholeAreaOfDPicturesBefore)
{
  // Picture n is a 6 x 4 picture whose left half has the grey level n and
  // whose right half is black; a light over the whole picture shows n / 2.
  struct Case
  {
      int delay;
  } cases[] = {{0}, {1}, {10}, {255}};
  for (const Case& c : cases)
  {
    CCorvane engine;
    engine.m_lights.push_back(AreaLight("001", 0, 100, 0, 100));
    engine.SetScanRange(6, 4);
    // 300 pictures go once round the 256 slots and beyond. With delay 255, picture 299 shows
    // picture 44, whose slot is the next to be overwritten.
    for (int n = 0; n < 300; n++)
    {
      Picture picture(6, 4);
      for (int y = 0; y < 4; y++)
        for (int x = 0; x < 3; x++)
          picture.Set(x, y, static_cast<uint8_t>(n % 256), 0, static_cast<uint8_t>(255 - n % 256));
      engine.ProcessImage(picture.bytes.data(), 6, 4, static_cast<uint8_t>(c.delay));
      float rgb[3];
      Colour(engine.m_lights[0], rgb);
      int   shown = n - c.delay;
      // Half the area is lit, so the mean is half the level: with delay 10, picture 15 shows
      // picture 5 and red is 5 / 2 / 255. Blue runs the other way so that an unwritten slot can be
      // told from picture 0: both have red 0, but picture 0 has blue 0.5.
      float red   = shown < 0 ? 0.0f : static_cast<float>(shown % 256) / 2.0f / 255.0f;
      float blue  = shown < 0 ? 0.0f : static_cast<float>(255 - shown % 256) / 2.0f / 255.0f;
      ASSERT_NEAR(rgb[0], red, 1e-5f) << "delay " << c.delay << " picture " << n;
      ASSERT_NEAR(rgb[2], blue, 1e-5f) << "delay " << c.delay << " picture " << n;
    }
  }
}

TEST(CorvaneEngine, ADelayKeepsThresholdAndGammaOfThePictureItShows)
{
  // Half the area (100, 0, 0) and half (20, 0, 0) under threshold 30 and
  // gamma 2: the dark half counts as black, the bright one through the curve.
  CCorvane engine;
  engine.m_lights.push_back(AreaLight("001", 0, 100, 0, 100));
  bool send = false;
  engine.m_lights[0].SetOption("threshold 30", send);
  engine.m_lights[0].SetOption("gamma 2", send);
  engine.SetScanRange(2, 2);
  Picture picture(2, 2);
  picture.Set(0, 0, 100, 0, 0);
  picture.Set(0, 1, 100, 0, 0);
  picture.Set(1, 0, 20, 0, 0);
  picture.Set(1, 1, 20, 0, 0);
  // With delay 2 this picture becomes visible on the second call after this one. The first two
  // calls therefore collect only black from slots not yet written.
  engine.ProcessImage(picture.bytes.data(), 2, 2, 2);
  Picture black(2, 2);
  engine.ProcessImage(black.bytes.data(), 2, 2, 2);
  float rgb[3];
  Colour(engine.m_lights[0], rgb);
  EXPECT_EQ(rgb[0], 0.0f); // the two pictures before start were never written
  engine.ProcessImage(black.bytes.data(), 2, 2, 2);
  Colour(engine.m_lights[0], rgb);
  // Two of four pixels pass the threshold, so the mean is half the table's entry for 100.
  // Averaging before the curve would show: the mean of 100 and 20 is 60, above the threshold, and
  // 60 squared is 3600 where half of 100 squared is 5000.
  float bright = engine.m_lights[0].m_gammatable[100];
  EXPECT_NEAR(rgb[0], bright / 2.0f / 255.0f, 1e-5f);
}

TEST(CorvaneEngine, LightsPastTheRingShowTheCurrentPicture)
{
  CCorvane engine;
  // Two lights more than the ring has room for, so the last light with a place and the first two
  // without one can be compared.
  for (int i = 0; i < CCorvane::kDelayLights + 2; i++)
    engine.m_lights.push_back(AreaLight(std::to_string(i), 0, 100, 0, 100));
  engine.SetScanRange(2, 2);
  Picture first(2, 2, 200);
  Picture second(2, 2, 100);
  engine.ProcessImage(first.bytes.data(), 2, 2, 1);
  // Empties what the first picture left in every light. Otherwise the lights without a place in
  // the ring would show a mean of 200 and 100 instead of 100.
  float drained[3];
  for (CLightOption& light : engine.m_lights)
    light.GetRGB(drained);
  engine.ProcessImage(second.bytes.data(), 2, 2, 1);
  float rgb[3];
  Colour(engine.m_lights[CCorvane::kDelayLights - 1], rgb);
  EXPECT_NEAR(rgb[0], 200.0f / 255.0f, 1e-5f);
  Colour(engine.m_lights[CCorvane::kDelayLights], rgb);
  EXPECT_NEAR(rgb[0], 100.0f / 255.0f, 1e-5f);
  Colour(engine.m_lights[CCorvane::kDelayLights + 1], rgb);
  EXPECT_NEAR(rgb[0], 100.0f / 255.0f, 1e-5f);
}

TEST(CorvaneEngine, FillBufferClearsTheRing)
{
  CCorvane engine;
  engine.m_lights.push_back(AreaLight("001", 0, 100, 0, 100));
  engine.SetScanRange(2, 2);
  Picture white(2, 2, 255);
  engine.ProcessImage(white.bytes.data(), 2, 2, 0);
  engine.FillBuffer();
  float drained[3];
  for (CLightOption& light : engine.m_lights)
    light.GetRGB(drained);
  // A ring that still held the first white picture would show it now, with delay 1, as 1.0.
  engine.ProcessImage(white.bytes.data(), 2, 2, 1);
  float rgb[3];
  Colour(engine.m_lights[0], rgb);
  EXPECT_EQ(rgb[0], 0.0f);
}

namespace
{
// An engine whose lights are linked to a peer that plays the light server.
class RemoteLink : public ::testing::Test
{
  protected:
    void SetUp() override
    {
      // By default, writing to a connection the peer has closed raises SIGPIPE and ends the
      // process. Ignored, it comes back as an error from the write, which the test can see.
      signal(SIGPIPE, SIG_IGN);
      // The listener already has its port, so the connection completes in its queue, and one
      // thread can open first and accept afterwards.
      ASSERT_EQ(m_engine.m_socket.Open("127.0.0.1", m_listener.Port(), 2000000), SOCKET_OK);
      // The address and port are set by hand because the socket is opened directly; the engine
      // puts them into its error texts.
      m_engine.m_address     = "127.0.0.1";
      m_engine.m_port        = m_listener.Port();
      m_engine.m_usectimeout = 2000000;
      m_server.reset(new LoopbackPeer(m_listener.Accept(2000)));
      ASSERT_GE(m_server->Fd(), 0);
    }

    // Adds to the lights already there, with names starting again at 001, so a test that needs a
    // new set clears the list first.
    void Lights(int count)
    {
      for (int i = 0; i < count; i++)
        m_engine.m_lights.push_back(AreaLight("00" + std::to_string(i + 1), 0, 100, 0, 100));
    }

    // Offers light i one pixel.
    void Offer(size_t i, int r, int g, int b)
    {
      int px[3] = {r, g, b};
      m_engine.m_lights[i].AddPixel(px);
    }

    LoopbackListener              m_listener;
    CCorvane                      m_engine;
    std::unique_ptr<LoopbackPeer> m_server;
};
} // namespace

TEST_F(RemoteLink, SendsEveryLightSyncAndPingAsProtocolLines)
{
  Lights(2);
  struct Case
  {
      const char* what;
      float       singlechange;
      bool        used;
      const char* want;
  } cases[] = {
    {"plain", 0.0f, false,
     "set light 001 rgb 1.000000 0.500000 0.000000\nset light 002 rgb 0.000000 0.000000 0.250000\nsync\n"},
    {"single change", 0.25f, false,
     "set light 001 rgb 1.000000 0.500000 0.000000\nset light 001 singlechange 0.250000\n"
     "set light 002 rgb 0.000000 0.000000 0.250000\nsync\n"},
    {"used state", 0.0f, true,
     "set light 001 rgb 1.000000 0.500000 0.000000\nset light 002 rgb 0.000000 0.000000 0.250000\nsync\nping\n"},
  };
  for (const Case& c : cases)
  {
    // From black to (1, 0.5, 0): d = 0.5, and autospeed 5 makes it 0.25.
    m_engine.m_lights[0].m_autospeed = c.singlechange > 0 ? 5.0f : 0.0f;
    for (float& prev : m_engine.m_lights[0].m_prevrgb)
      prev = 0.0f;
    // Two pixels give light 001 red 1 and green 255 / 2 / 255 = 0.5. Light 002 gets one blue pixel
    // and three black ones, so its blue is 1 / 4.
    Offer(0, 255, 0, 0);
    Offer(0, 255, 255, 0);
    Offer(1, 0, 0, 255);
    for (int k = 0; k < 3; k++)
      Offer(1, 0, 0, 0);
    int used = -1;
    if (c.used)
    {
      // The answer is queued before the request, since SendRGB waits for it on this same thread
      // and nobody else could send it.
      ASSERT_TRUE(m_server->Send("ping 1\n"));
    }
    ASSERT_TRUE(m_engine.SendRGB(1, c.used ? &used : nullptr, nullptr, 1)) << c.what << ": " << m_engine.m_error;
    EXPECT_EQ(m_server->ReadAll(200), c.want) << c.what;
    if (c.used)
    {
      EXPECT_EQ(used, 1);
    }
  }
}

TEST_F(RemoteLink, GroupsTakeTheirLeadersColour)
{
  // The first light of each group gives its colour to the rest. Five lights in groups of 2 have
  // leaders 0, 2 and 4, and the last group is left with one light. A group size larger than the
  // list makes a single group, and 0 or less counts as 1.
  struct Case
  {
      int         lights;
      int         cluster;
      const char* want; // the red of each light, in tenths
  } cases[] = {
    {5, 2, "0 0 2 2 4"}, {3, 10, "0 0 0"}, {4, 1, "0 1 2 3"}, {4, 0, "0 1 2 3"}, {4, -3, "0 1 2 3"}, {4, 3, "0 0 0 3"},
  };
  for (const Case& c : cases)
  {
    m_engine.m_lights.clear();
    Lights(c.lights);
    // 26 / 255 is just over 0.1, so the first decimal of the red is the light's index: light 4 has
    // 104 / 255 = 0.407.
    for (int i = 0; i < c.lights; i++)
      Offer(static_cast<size_t>(i), 26 * i, 0, 0); // red i / 10 and a bit
    ASSERT_TRUE(m_engine.SendRGB(0, nullptr, nullptr, c.cluster)) << m_engine.m_error;
    std::string text = m_server->ReadAll(200);
    std::string reds;
    // " rgb " is five characters and "0." two more, so the first decimal of the red stands seven
    // past the match.
    for (size_t pos = 0; (pos = text.find(" rgb ", pos)) != std::string::npos; pos += 5)
      reds += (reds.empty() ? "" : " ") + std::to_string(std::stoi(text.substr(pos + 7, 1)));
    EXPECT_EQ(reds, c.want) << c.lights << " lights, cluster " << c.cluster << ":\n" << text;
    // Followers are checked too: their own pixels are not sent, yet must be dropped with the
    // picture.
    for (const CLightOption& light : m_engine.m_lights)
      EXPECT_EQ(light.m_rgbcount, 0) << "every collection starts anew";
  }
}

namespace
{
// Two lights; the earlier picture, if any, turns both from black to white
// with autospeed 5, a single change of 0.5 for every light that leads.
struct GroupChangeCase
{
    const char* what;
    int         earlier; // group size of an earlier picture, 0 for none
    int         cluster;
    float       autospeed[2];
    int         pixel[2][3];
    float       want[2]; // single change delivered with each light's colour, 0 for none
};
// A single change is autospeed * mean component change / 10, so yellow from black gives 5 * (2 /
// 3) / 10 = 10 / 30. The change is measured against the colour a light last had as a leader. In
// the last case light 1 only followed during the earlier white picture, so its white still counts
// as a step from black and gives 0.5, while light 0, which led, gives 0.
const GroupChangeCase kGroupChangeCases[] = {
  // From black, autospeed 5: white changes by 1 (0.5), red by 1/3, yellow by 2/3.
  {"a follower fades with its leader", 0, 2, {5, 0}, {{255, 255, 255}, {0, 0, 0}}, {0.5f, 0.5f}},
  {"each light leads itself", 0, 1, {5, 5}, {{255, 255, 255}, {255, 0, 0}}, {0.5f, 5.0f / 30.0f}},
  {"a group of one whose leader is still", 0, 1, {5, 5}, {{0, 0, 0}, {255, 255, 0}}, {0, 10.0f / 30.0f}},
  {"a leader without autospeed gives none", 0, 2, {0, 5}, {{255, 255, 255}, {255, 255, 255}}, {0, 0}},
  {"nor does its change left from before", 1, 2, {0, 5}, {{0, 0, 0}, {0, 0, 0}}, {0, 0}},
  {"a former leader's change is stale", 1, 2, {5, 5}, {{255, 255, 255}, {0, 0, 0}}, {0, 0}},
  {"a former leader takes the new one", 1, 2, {5, 5}, {{255, 255, 0}, {0, 0, 0}}, {5.0f / 30.0f, 5.0f / 30.0f}},
  {"a former follower leads again", 2, 1, {5, 5}, {{255, 255, 255}, {255, 255, 255}}, {0, 0.5f}},
};

// Plays a case on an engine with two fresh lights; deliver sends one
// picture with the group size and returns each light's single change.
void PlayGroupChange(CCorvane& engine, const GroupChangeCase& c,
                     const std::function<std::vector<float>(int cluster)>& deliver)
{
  int white[3] = {255, 255, 255};
  if (c.earlier > 0)
  {
    for (CLightOption& light : engine.m_lights)
    {
      light.m_autospeed = 5.0f;
      light.AddPixel(white);
    }
    // The result is dropped; this picture is played only for the previous colours and single
    // changes it leaves in the lights.
    deliver(c.earlier);
  }
  for (size_t i = 0; i < 2; i++)
  {
    int pixel[3]                   = {c.pixel[i][0], c.pixel[i][1], c.pixel[i][2]};
    // Set after the earlier picture, so a leader can now have autospeed 0 while its change from
    // before is still stored.
    engine.m_lights[i].m_autospeed = c.autospeed[i];
    engine.m_lights[i].AddPixel(pixel);
  }
  std::vector<float> got = deliver(c.cluster);
  // Ends the helper before the loop below reads a missing element.
  ASSERT_EQ(got.size(), 2u) << c.what;
  // The remote path prints six decimals, so 1 / 6 arrives as 0.166667; the tolerance covers that
  // rounding.
  for (size_t i = 0; i < 2; i++)
    EXPECT_NEAR(got[i], c.want[i], 2e-6f) << c.what << ", light " << i;
}
} // namespace

TEST_F(RemoteLink, EveryLightOfAGroupGetsItsLeadersSingleChange)
{
  for (const GroupChangeCase& c : kGroupChangeCases)
  {
    // Fresh lights for each case: the previous colours and stored changes of the last one would
    // alter the result.
    m_engine.m_lights.clear();
    Lights(2);
    PlayGroupChange(m_engine, c,
                    [&](int cluster)
                    {
                      std::vector<float> got;
                      EXPECT_TRUE(m_engine.SendRGB(0, nullptr, nullptr, cluster)) << m_engine.m_error;
                      std::string text = m_server->ReadAll(200);
                      for (const char* name : {"001", "002"})
                      {
                        // Right after the light's own rgb line, or none.
                        size_t      rgb    = text.find(std::string("set light ") + name + " rgb ");
                        // The start of the line after the light's own rgb line, the one place
                        // where its single change may stand.
                        size_t      next   = text.find('\n', rgb) + 1;
                        std::string change = std::string("set light ") + name + " singlechange ";
                        got.push_back(text.compare(next, change.size(), change) == 0
                                        ? std::stof(text.substr(next + change.size()))
                                        : 0.0f);
                        // A second single change for the same light further on would be a mistake
                        // even if the first one is right.
                        EXPECT_EQ(text.find(change, next + 1), std::string::npos) << c.what << ":\n" << text;
                      }
                      return got;
                    });
  }
}

TEST_F(RemoteLink, AFollowerThatBecomesALeaderReportsOnlyItsLatestPicture)
{
  Lights(2);
  Offer(1, 255, 255, 255);
  ASSERT_TRUE(m_engine.SendRGB(0, nullptr, nullptr, 2));
  // The white pixel belonged to the earlier picture. If the follower had kept it, the mean with
  // this black one would be 0.5 instead of 0.
  Offer(1, 0, 0, 0);
  ASSERT_TRUE(m_engine.SendRGB(0, nullptr, nullptr, 1));
  std::string text = m_server->ReadAll(200);
  EXPECT_NE(text.find("set light 002 rgb 0.000000 0.000000 0.000000\n", text.find("set light 002")), std::string::npos)
    << text;
  // The line is 45 characters long with its newline. No sync was asked for, so it must be the very
  // end of the text.
  EXPECT_EQ(text.rfind("set light 002 rgb 0.000000 0.000000 0.000000\n"), text.size() - 45) << text;
}

TEST_F(RemoteLink, PriorityAdjustAndPingLines)
{
  Lights(1);
  ASSERT_TRUE(m_engine.SetPriority(122));
  int adjust[3] = {255, 128, 0};
  ASSERT_TRUE(m_engine.SetAdjust(true, adjust));
  EXPECT_EQ(m_server->ReadAll(200), "set priority 122\nset adjust 255 128 0\n");

  // Without a place for the used state, a bare "ping" is answer enough; with one, a number has to
  // follow. The word must be in lower case either way.
  struct Case
  {
      const char* reply;
      bool        withused;
      bool        ok;
      int         used;
  } cases[] = {
    {"ping 0\n", true, true, 0},    {"ping 1\n", true, true, 1},   {"ping\n", false, true, -1},
    {"ping\n", true, false, -1},    {"pong 1\n", true, false, -1}, {"ping x\n", true, false, -1},
    {"PING 1\n", false, false, -1},
  };
  for (const Case& c : cases)
  {
    // Sent first because Ping blocks until an answer comes, and this thread plays both sides.
    ASSERT_TRUE(m_server->Send(c.reply));
    int  used = -1;
    bool ok   = m_engine.Ping(c.withused ? &used : nullptr, true);
    EXPECT_EQ(ok, c.ok) << c.reply;
    // The request goes out even when the answer is bad. Reading it here clears the line for the
    // next case, which uses the same connection.
    EXPECT_EQ(m_server->ReadLine(2000), "ping\n");
    if (ok)
    {
      EXPECT_EQ(used, c.used) << c.reply;
    }
    else
    {
      EXPECT_EQ(m_engine.m_error, "127.0.0.1:" + std::to_string(m_listener.Port()) + " sent gibberish") << c.reply;
    }
  }
}

TEST_F(RemoteLink, AFailedWriteLeavesTheSocketsText)
{
  Lights(1);
  m_server->Reset();
  m_engine.m_socket.Close();
  EXPECT_FALSE(m_engine.SendRGB(1, nullptr, nullptr, 1));
  // A failed write keeps the socket's own text, without the address and port that stand before a
  // complaint about a bad answer.
  EXPECT_EQ(m_engine.m_error, "socket closed");
  EXPECT_FALSE(m_engine.SetPriority(1));
  EXPECT_EQ(m_engine.m_error, "socket closed");
}

namespace
{
// A device that merges the local client's light and, when woken, notes
// whether another thread could take the main-loop lock meanwhile.
class SyncProbe : public CDevice
{
  public:
    explicit SyncProbe(CMainLoop& mainloop) : CDevice(mainloop), m_mainloop(mainloop) {}
    void Sync() override
    {
      // The lock has to be tried from another thread. On the calling thread, a lock held by the
      // engine would either block or, if the mutex is recursive, be granted and prove nothing.
      auto taken = std::async(std::launch::async,
                              [this]
                              {
                                CLock lock(m_mainloop.m_mutex);
                                return true;
                              });
      m_lockfree = taken.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
      m_syncs++;
    }
    CMainLoop& m_mainloop;
    bool       m_lockfree = false;
    int        m_syncs    = 0;
};

// A main loop with two RGB lights, the engine linked to it, and a local
// client in its list, as a grabber run has them.
class LocalLink : public ::testing::Test
{
  protected:
    LocalLink() : m_gui(&m_corvane), m_mainloop(m_lights, m_flags, &m_corvane, m_gui)
    {
      signal(SIGPIPE, SIG_IGN);
      for (const char* name : {"001", "002"})
      {
        m_lights.push_back(MakeRgbLight(name));
        m_lights.back().m_hscan[0] = 0;
        m_lights.back().m_hscan[1] = 100;
        m_lights.back().m_vscan[0] = 0;
        m_lights.back().m_vscan[1] = 100;
      }
      // The engine must be marked local and the lights complete before InitLocal hands them to it.
      m_corvane.m_local = true;
      EXPECT_TRUE(m_corvane.InitLocal(m_lights, m_mainloop));
      m_client = new CClient;
      m_mainloop.AddClient(m_client);
    }
    // The client has to leave the list while the main loop still exists; a destructor's body runs
    // before the members are destroyed.
    ~LocalLink() override { m_mainloop.RemoveClient(m_client); }

    // The order of these members matters. The main loop is built from the lights, the flags, the
    // engine and the GUI socket, and the GUI socket from the engine, so each is declared after
    // what it needs and destroyed before it.
    std::vector<CLight> m_lights;
    CFlagManager        m_flags;
    CCorvane            m_corvane;
    CGuiSocket          m_gui;
    CMainLoop           m_mainloop;
    CClient*            m_client;
};
} // namespace

TEST_F(LocalLink, ColoursAndSingleChangesReachTheLocalClient)
{
  m_corvane.m_lights[0].m_autospeed = 5.0f;
  int orange[3]                     = {255, 128, 0};
  int blue[3]                       = {0, 0, 255};
  ASSERT_TRUE(m_corvane.AddPixel(0, orange));
  ASSERT_TRUE(m_corvane.AddPixel(1, blue));
  int64_t before = GetTimeMicros();
  ASSERT_TRUE(m_corvane.SendRGB(1, nullptr, m_client, 1));

  // The client's lights are shared with the main loop's other users, so they are read under its
  // mutex.
  CLock         lock(m_mainloop.m_mutex);
  const CLight& first  = m_client->m_lights[0];
  const CLight& second = m_client->m_lights[1];
  EXPECT_EQ(first.m_rgb[0], 1.0f);
  EXPECT_NEAR(first.m_rgb[1], 128.0f / 255.0f, 1e-6f);
  EXPECT_EQ(second.m_rgb[2], 1.0f);
  EXPECT_GE(first.m_time, before);
  // No device outputs the lights yet, so the change waits with no user.
  EXPECT_EQ(m_corvane.m_lights[0].m_singlechange, 5.0f * ((1.0f + 128.0f / 255.0f) / 3.0f) / 10.0f);
}

TEST_F(LocalLink, EveryLightOfAGroupGetsItsLeadersSingleChange)
{
  SyncProbe             probe(m_mainloop);
  std::vector<CChannel> channels = RgbChannels(2);
  m_mainloop.FillChannels(channels, GetTimeMicros(), &probe); // a user, to hold the changes
  for (const GroupChangeCase& c : kGroupChangeCases)
  {
    // Called again for each case to give the engine new lights with no previous colour and no
    // stored change.
    ASSERT_TRUE(m_corvane.InitLocal(m_lights, m_mainloop));
    PlayGroupChange(m_corvane, c,
                    [&](int cluster)
                    {
                      EXPECT_TRUE(m_corvane.SendRGB(1, nullptr, m_client, cluster));
                      // Taken after SendRGB has returned and held until the lambda ends, so the
                      // changes are read and reset in one go.
                      CLock              lock(m_mainloop.m_mutex);
                      std::vector<float> got;
                      for (CLight& light : m_client->m_lights)
                      {
                        got.push_back(light.GetSingleChange(&probe));
                        // A change stays with its user until reset; left in place, it would show
                        // up in the next case's result.
                        light.ResetSingleChange(&probe);
                      }
                      return got;
                    });
  }
}

TEST_F(LocalLink, TheDevicesAreWokenWithTheMainLoopLockReleased)
{
  SyncProbe probe(m_mainloop);
  probe.m_allowsync              = true;
  std::vector<CChannel> channels = RgbChannels(2);
  // Filling the channels makes the probe a user of the lights; the engine wakes the devices that
  // use them.
  m_mainloop.FillChannels(channels, GetTimeMicros(), &probe); // the probe becomes a user

  ASSERT_TRUE(m_corvane.SendRGB(1, nullptr, m_client, 1));
  // One delivery wakes the device once, not once for each light.
  EXPECT_EQ(probe.m_syncs, 1);
  EXPECT_TRUE(probe.m_lockfree);
}

TEST_F(LocalLink, AnEmptyEngineOnlyWakesTheDevices)
{
  SyncProbe             probe(m_mainloop);
  std::vector<CChannel> channels = RgbChannels(2);
  m_mainloop.FillChannels(channels, GetTimeMicros(), &probe);
  m_corvane.m_lights.clear();
  // The first argument is 0, and there is no colour to deliver, yet the device must still be
  // woken.
  ASSERT_TRUE(m_corvane.SendRGB(0, nullptr, m_client, 1));
  EXPECT_EQ(probe.m_syncs, 1);
}

TEST_F(LocalLink, APictureReachesAPipeDevicesOutput)
{
  // Declared before the device, so the directory is removed only after the device is gone.
  TempDir      dir;
  std::string  out = dir.File("out");
  CDevicePopen device(m_mainloop);
  device.m_name      = "pipe";
  device.m_output    = "cat > " + out;
  device.m_interval  = 1000000; // only the engine's sync wakes it in time
  device.m_allowsync = true;
  device.m_channels  = RgbChannels(2);
  // The settings above are in place before the thread that uses them starts.
  device.StartThread();

  m_corvane.SetScanRange(4, 2);
  Picture picture(4, 2);
  for (int x = 0; x < 4; x++)
    for (int y = 0; y < 2; y++)
      picture.Set(x, y, 255, 51, 0);
  // Three channels for each of two lights. Both lights cover the whole picture of one colour, and
  // 51 / 255 = 0.2.
  std::string want = "1.000000 0.200000 0.000000 1.000000 0.200000 0.000000";
  int64_t     end  = GetTimeMicros() + 10000000;
  std::string text;
  // The device thread starts in its own time and may miss the first pictures, so the same one is
  // delivered again every 20 ms until the output shows it or ten seconds have passed.
  while (GetTimeMicros() < end && text.find(want) == std::string::npos)
  {
    m_corvane.ProcessImage(picture.bytes.data(), 4, 2, 0);
    ASSERT_TRUE(m_corvane.SendRGB(1, nullptr, m_client, 1));
    USleep(20000);
    text = ReadFile(out);
  }
  // Stopped before the final check, so the thread has ended whether or not the text was found.
  device.StopThread();
  EXPECT_NE(text.find(want), std::string::npos) << text;
}
