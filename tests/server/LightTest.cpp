/*
 * Checks how a light takes a colour in, splits it into one value for each of its lamp colours, and
 * keeps a list of the devices using it. Setting a colour moves the old one, with its time, into
 * the previous slot; interpolation depends on that slot being filled. Values are read one by one
 * or all at once, and both ways must agree after every change. Single changes are stored per user,
 * so a device has to be added before it can receive one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server/Light.h"
#include "support/Lights.h"

namespace
{
CLight RgbLight()
{
  return MakeRgbLight("001");
}

// The array is local, so the clamping that SetRgb does in the caller's array stays out of sight
// here.
void SetColor(CLight& light, float r, float g, float b, int64_t time = 1)
{
  float rgb[3] = {r, g, b};
  light.SetRgb(rgb, time);
}

// Makes distinct non-null pointers to serve as keys in the user list. No object stands behind
// them, so they must not be dereferenced.
CDevice* FakeDevice(int n)
{
  return reinterpret_cast<CDevice*>(static_cast<uintptr_t>(0x1000 * n));
}
} // namespace

TEST(Light, SetRgbClampsInPlaceAndKeepsThePreviousColour)
{
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case
  {
      float in;
      float want;
  };
  // A NaN becomes 1, the same result as for positive infinity. Negative zero compares equal to 0,
  // so its row does not check the sign.
  const Case cases[] = {{1.5f, 1},
                        {-0.2f, 0},
                        {nan, 1},
                        {0, 0},
                        {1, 1},
                        {0.25f, 0.25f},
                        {-0.0f, 0},
                        {std::numeric_limits<float>::infinity(), 1},
                        {-std::numeric_limits<float>::infinity(), 0}};
  for (const Case& c : cases)
  {
    CLight light;
    // This colour and its time 10 are what the second SetRgb has to move into the previous slot.
    SetColor(light, 0.1f, 0.2f, 0.3f, 10);
    float rgb[3] = {c.in, c.in, c.in};
    light.SetRgb(rgb, 20);
    for (int k = 0; k < 3; k++)
    {
      EXPECT_EQ(light.m_rgb[k], c.want) << "in " << c.in;
      EXPECT_EQ(rgb[k], c.want) << "the caller's array must be clamped too, in " << c.in;
    }
    EXPECT_EQ(light.m_prevrgb[0], 0.1f);
    EXPECT_EQ(light.m_prevrgb[2], 0.3f);
    EXPECT_EQ(light.m_prevtime, 10);
    EXPECT_EQ(light.m_time, 20);
  }
}

TEST(Light, ColorValueDecomposesTheColour)
{
  struct Case
  {
      const char*         what;
      std::vector<CColor> colors;
      float               rgb[3];
      std::vector<float>  want;
  };
  // The order of the colours matters. White, standing first, uses up all the blue there is, so the
  // blue lamp gets 0 although the input has 0.25. A white lamp alone can show only what the three
  // components share: 0.6, 0.3, 0.3 gives 0.3.
  const std::vector<Case> cases = {
    {"rgb", RgbLight().m_colors, {0.5f, 0.25f, 0}, {0.5f, 0.25f, 0}},
    {"rgb full", RgbLight().m_colors, {1, 1, 1}, {1, 1, 1}},
    {"black", RgbLight().m_colors, {0, 0, 0}, {0, 0, 0}},
    {"white first",
     {MakeColor("white", 1, 1, 1), MakeColor("red", 1, 0, 0), MakeColor("green", 0, 1, 0), MakeColor("blue", 0, 0, 1)},
     {1, 0.5f, 0.25f},
     {0.5f, 1, 0.5f, 0}},
    {"colour without shares takes the largest component",
     {MakeColor("red", 1, 0, 0), MakeColor("none", 0, 0, 0)},
     {0.8f, 0.4f, 0},
     {0, 0.8f}},
    {"single white lamp", {MakeColor("white", 1, 1, 1)}, {0.6f, 0.3f, 0.3f}, {0.3f}},
    // The first colour leaves the second a rounding's worth below nothing.
    {"what is left below 0 gives 0",
     {MakeColor("6e6095", 110 / 255.0f, 96 / 255.0f, 149 / 255.0f),
      MakeColor("709601", 112 / 255.0f, 150 / 255.0f, 1 / 255.0f)},
     {1, 0.8f, 0.5f},
     {0.744966447f, 0}},
  };
  for (const Case& c : cases)
  {
    CLight light;
    light.m_colors = c.colors;
    SetColor(light, c.rgb[0], c.rgb[1], c.rgb[2]);
    for (size_t i = 0; i < c.want.size(); i++)
      EXPECT_NEAR(light.GetColorValue(static_cast<int>(i), 0), c.want[i], 1e-6) << c.what << ", colour " << i;
  }
}

// A colour so faint that 1 over it overflows: the normalising factor stays
// the largest finite float, and the value stays a number.
TEST(Light, FaintColourGivesAFiniteValue)
{
  CLight light = RgbLight();
  // 1 / 1e-40 is 1e40, beyond the largest float of about 3.4e38. With the factor held at that
  // maximum, dividing by it gives about 2.9e-39, more than went in but finite.
  SetColor(light, 1e-40f, 0, 0);
  EXPECT_EQ(light.GetColorValue(0, 0), 1.0f / std::numeric_limits<float>::max());
  EXPECT_EQ(light.GetColorValue(1, 0), 0.0f);
  float values[3];
  light.GetColorValues(values);
  EXPECT_EQ(values[0], 1.0f / std::numeric_limits<float>::max());
}

TEST(Light, InterpolationGivesZeroUntilTheSecondColour)
{
  CLight light          = RgbLight();
  light.m_interpolation = true;
  // The first colour has no predecessor to interpolate from, so even full white reads as 0.
  SetColor(light, 1, 1, 1);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(light.GetColorValue(i, 0), 0.0f);
  SetColor(light, 0.5f, 0.25f, 1);
  EXPECT_FLOAT_EQ(light.GetColorValue(0, 0), 0.5f);
  EXPECT_FLOAT_EQ(light.GetColorValue(2, 0), 1.0f);
}

// The merge takes all values at once, and the light keeps them between
// merges: they must follow every change that GetColorValue sees.
TEST(Light, ColourValuesOfAllColoursFollowEveryChange)
{
  CLight light           = RgbLight();
  light.m_interpolation  = true;
  // The second step repeats the first colour and still changes the result, so kept values cannot
  // be judged current by the colour alone.
  const float steps[][3] = {
    {1, 1, 1},        // no values before the second colour
    {1, 1, 1},        // the same colour again, now with values
    {1, 0.5f, 0.25f}, // green and blue change
    {1, 0.5f, 1},     // only blue
    {0, 0.5f, 1},     // only red
    {0, 0, 1},        // only green
  };
  for (const auto& step : steps)
  {
    SetColor(light, step[0], step[1], step[2]);
    // No colour value is negative, so -1 reveals an entry that GetColorValues did not write.
    float values[3] = {-1, -1, -1};
    light.GetColorValues(values);
    for (int i = 0; i < 3; i++)
      EXPECT_EQ(values[i], light.GetColorValue(i, 0))
        << "colour " << i << " after " << step[0] << " " << step[1] << " " << step[2];
  }
}

TEST(Light, ColourIndexOutsideTheListGivesZero)
{
  CLight light = RgbLight();
  SetColor(light, 1, 1, 1);
  // 3 is one past the last of the three colours.
  EXPECT_EQ(light.GetColorValue(3, 0), 0.0f);
  EXPECT_EQ(light.GetColorValue(-1, 0), 0.0f);
}

TEST(Light, UsersAreUniqueAndKeepTheirOrder)
{
  CLight light;
  light.AddUser(FakeDevice(1));
  light.AddUser(FakeDevice(2));
  // Adding a device again leaves it at its first place in the list.
  light.AddUser(FakeDevice(1));
  light.AddUser(FakeDevice(3));
  ASSERT_EQ(light.m_users.size(), 3u);
  // Clearing a device that is not in the list changes nothing.
  light.ClearUser(FakeDevice(9));
  light.ClearUser(FakeDevice(2));
  ASSERT_EQ(light.m_users.size(), 2u);
  EXPECT_EQ(light.m_users[0].first, FakeDevice(1));
  EXPECT_EQ(light.m_users[1].first, FakeDevice(3));
}

TEST(Light, SingleChangeReachesOnlyCurrentUsers)
{
  CLight light;
  light.SetSingleChange(0.5f);
  EXPECT_TRUE(light.m_users.empty()) << "no users: nothing is stored";
  EXPECT_EQ(light.GetSingleChange(FakeDevice(1)), 0.0f);

  light.AddUser(FakeDevice(1));
  light.AddUser(FakeDevice(2));
  light.SetSingleChange(1.7f);
  EXPECT_EQ(light.GetSingleChange(FakeDevice(1)), 1.0f);
  EXPECT_EQ(light.GetSingleChange(FakeDevice(2)), 1.0f);
  EXPECT_EQ(light.GetSingleChange(FakeDevice(3)), 0.0f);

  light.ResetSingleChange(FakeDevice(1));
  light.ResetSingleChange(FakeDevice(3));
  EXPECT_EQ(light.GetSingleChange(FakeDevice(1)), 0.0f);
  EXPECT_EQ(light.GetSingleChange(FakeDevice(2)), 1.0f);

  // Clamped to 0, this replaces the 1.0 still pending: unlike a channel, a light does not keep the
  // larger change.
  light.SetSingleChange(-3.0f);
  EXPECT_EQ(light.GetSingleChange(FakeDevice(2)), 0.0f);
}

TEST(Light, CopiesShareDeviceReferencesNotUsersLists)
{
  CLight light = RgbLight();
  light.AddUser(FakeDevice(1));
  // The copy has its own user list and colours; only the device pointers inside the entries are
  // the same.
  CLight copy = light;
  copy.ClearUser(FakeDevice(1));
  copy.m_colors[0].m_name = "changed";
  EXPECT_EQ(light.m_users.size(), 1u);
  EXPECT_EQ(light.m_colors[0].m_name, "red");
}

TEST(Light, UnusedHelpersKeepTheirResults)
{
  CLight light     = RgbLight();
  float  rgb[3]    = {0.5f, 0.25f, 0};
  float  values[3] = {0.2f, 0.2f, 9};
  // The smallest ratio wins and zero components are skipped: 1 / 0.5 = 2 beats 1 / 0.25 = 4, and
  // below 0.2 / 0.5 = 0.4 beats 0.2 / 0.25 = 0.8.
  EXPECT_FLOAT_EQ(light.FindMultiplier(rgb, 1.0f), 2.0f);
  EXPECT_FLOAT_EQ(light.FindMultiplier(rgb, values), 0.4f);
  float none[3] = {0, 0, 0};
  // With every component skipped, the largest float is left as the result.
  EXPECT_EQ(light.FindMultiplier(none, 1.0f), std::numeric_limits<float>::max());
  light.SetAdjust(rgb);
  for (const CColor& color : light.m_colors)
    EXPECT_FLOAT_EQ(color.m_adjust, 0.96f);
}
