#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "client/CorvaneOptions.h"

namespace
{
// Every field as text, to see that a refusal changed nothing at all.
std::string Snapshot(const CLightOption& l)
{
  char text[1024];
  // Nine significant digits tell any two different float values apart, so even the smallest change
  // shows in the text. The gamma table is appended separately below, as its 256 entries would not
  // fit into the buffer.
  snprintf(text, sizeof(text),
           "name=%s pos=%s speed=%.9g auto=%.9g single=%.9g interp=%d use=%d value=%.9g/%.9g/%.9g "
           "sat=%.9g/%.9g/%.9g thr=%d gamma=%.9g seq=%d sum=%.9g/%.9g/%.9g count=%d prev=%.9g/%.9g/%.9g "
           "hscan=%.9g/%.9g vscan=%.9g/%.9g size=%dx%d hpix=%d/%d vpix=%d/%d",
           l.m_name.c_str(), l.m_position.c_str(), l.m_speed, l.m_autospeed, l.m_singlechange, l.m_interpolation,
           l.m_use, l.m_value, l.m_valuemin, l.m_valuemax, l.m_saturation, l.m_saturationmin, l.m_saturationmax,
           l.m_threshold, l.m_gamma, l.m_colorsequence, l.m_rgbsum[0], l.m_rgbsum[1], l.m_rgbsum[2], l.m_rgbcount,
           l.m_prevrgb[0], l.m_prevrgb[1], l.m_prevrgb[2], l.m_hscan[0], l.m_hscan[1], l.m_vscan[0], l.m_vscan[1],
           l.m_width, l.m_height, l.m_hscanpixel[0], l.m_hscanpixel[1], l.m_vscanpixel[0], l.m_vscanpixel[1]);
  std::string snapshot = text;
  for (float entry : l.m_gammatable)
  {
    snprintf(text, sizeof(text), " %.9g", entry);
    snapshot += text;
  }
  return snapshot;
}

// The stored value of an option, read from its field.
float Stored(const CLightOption& l, const std::string& name)
{
  // The numbers are brought to one type so that a table row can hold any of them: booleans become
  // 1 or 0, and the integer threshold converts exactly. For the scan ranges, index 0 is the start
  // and 1 the end.
  const std::map<std::string, float> fields = {
    {"speed", l.m_speed},
    {"autospeed", l.m_autospeed},
    {"interpolation", l.m_interpolation ? 1.0f : 0.0f},
    {"use", l.m_use ? 1.0f : 0.0f},
    {"saturation", l.m_saturation},
    {"saturationmin", l.m_saturationmin},
    {"saturationmax", l.m_saturationmax},
    {"value", l.m_value},
    {"valuemin", l.m_valuemin},
    {"valuemax", l.m_valuemax},
    {"threshold", static_cast<float>(l.m_threshold)},
    {"gamma", l.m_gamma},
    {"hscanstart", l.m_hscan[0]},
    {"hscanend", l.m_hscan[1]},
    {"vscanstart", l.m_vscan[0]},
    {"vscanend", l.m_vscan[1]},
  };
  // A name missing from the map throws and fails the test, where operator[] would quietly give 0.
  return fields.at(name);
}
} // namespace

TEST(LightOption, StartsWithTheDocumentedDefaults)
{
  CLightOption light;
  EXPECT_EQ(light.m_name, "");
  EXPECT_EQ(light.m_position, "");
  EXPECT_EQ(light.m_speed, 100.0f);
  EXPECT_EQ(light.m_autospeed, 0.0f);
  EXPECT_EQ(light.m_singlechange, 0.0f);
  EXPECT_FALSE(light.m_interpolation);
  EXPECT_TRUE(light.m_use);
  EXPECT_EQ(light.m_value, 1.0f);
  EXPECT_EQ(light.m_valuemin, 0.0f);
  EXPECT_EQ(light.m_valuemax, 1.0f);
  EXPECT_EQ(light.m_saturation, 1.0f);
  EXPECT_EQ(light.m_saturationmin, 0.0f);
  EXPECT_EQ(light.m_saturationmax, 1.0f);
  EXPECT_EQ(light.m_threshold, 0);
  EXPECT_EQ(light.m_gamma, 1.0f);
  // With gamma 1 the table maps each component to itself, on a scale of 0 to 255 and not 0 to 1.
  for (int i = 0; i < 256; i++)
    EXPECT_EQ(light.m_gammatable[i], static_cast<float>(i)) << "entry " << i;
  EXPECT_EQ(light.m_colorsequence, 0);
  for (int c = 0; c < 3; c++)
  {
    EXPECT_EQ(light.m_rgbsum[c], 0.0f);
    EXPECT_EQ(light.m_prevrgb[c], 0.0f);
  }
  EXPECT_EQ(light.m_rgbcount, 0);
  // An edge of -1 percent marks a range not given yet. It matters for the limits: a start cannot
  // be raised above an end that is still -1.
  for (int e = 0; e < 2; e++)
  {
    EXPECT_EQ(light.m_hscan[e], -1.0f);
    EXPECT_EQ(light.m_vscan[e], -1.0f);
    EXPECT_EQ(light.m_hscanpixel[e], 0);
    EXPECT_EQ(light.m_vscanpixel[e], 0);
  }
  EXPECT_EQ(light.m_width, -1);
  EXPECT_EQ(light.m_height, -1);
}

TEST(LightOption, StoresClampedValuesAndTellsWhichToForward)
{
  struct Case
  {
      std::vector<const char*> before; // applied first, each must be accepted
      const char*              text;
      std::string              error; // "" when accepted
      bool                     send;
      const char*              option; // the option whose stored value is checked
      float                    stored;
  };
  const std::vector<Case> cases = {
    {{}, "speed 150", "", true, "speed", 100},
    {{}, "speed -3", "", true, "speed", 0},
    {{}, "speed 50abc", "", true, "speed", 50},
    {{}, "speed 99.5", "", true, "speed", 99.5f},
    {{}, "speed 100", "", true, "speed", 100},
    {{}, "speed 0", "", true, "speed", 0},
    {{}, "  speed\t7", "", true, "speed", 7},
    // A line break would be a line of its own on the server; the last ones
    // end the text.
    {{}, "  speed\t7\n", "", true, "speed", 7},
    {{}, "gamma 2\r\n", "", false, "gamma", 2},
    {{}, "gamma 2\r\n1", "line break in option gamma", false, "gamma", 1},
    {{}, "speed 7\n\n", "", true, "speed", 7},
    {{}, "speed 7\n \nx", "line break in option speed", false, "speed", 100},
    {{}, "speed 30 and more", "", true, "speed", 30},
    {{}, "speed abc", "invalid value  abc for option speed with type float", false, "speed", 100},
    {{}, "speed", "invalid value  for option speed with type float", false, "speed", 100},
    {{}, "speed    ", "invalid value  for option speed with type float", false, "speed", 100},
    {{}, "speed 1e39", "invalid value  1e39 for option speed with type float", false, "speed", 100},
    {{}, "speed nan", "invalid value  nan for option speed with type float", false, "speed", 100},
    {{}, "autospeed 50", "", false, "autospeed", 50},
    {{}, "autospeed 500", "", false, "autospeed", 500},
    {{}, "autospeed -1", "", false, "autospeed", 0},
    {{}, "interpolation on", "", true, "interpolation", 1},
    {{"interpolation 1"}, "interpolation 0", "", true, "interpolation", 0},
    {{}, "interpolation 0x10", "", true, "interpolation", 1},
    {{}, "use off", "", true, "use", 0},
    {{"use no"}, "use yes", "", true, "use", 1},
    {{}, "use maybe", "invalid value  maybe for option use with type bool", false, "use", 1},
    {{}, "use", "invalid value  for option use with type bool", false, "use", 1},
    {{}, "use OFF", "invalid value  OFF for option use with type bool", false, "use", 1},
    {{}, "saturation 25", "", false, "saturation", 25},
    {{}, "saturation -2", "", false, "saturation", 0},
    {{}, "saturationmin 0.3", "", false, "saturationmin", 0.3f},
    {{}, "saturationmin 2", "", false, "saturationmin", 1},
    {{}, "saturationmin -1", "", false, "saturationmin", 0},
    {{"saturationmax 0.5"}, "saturationmin 0.9", "", false, "saturationmin", 0.5f},
    {{"saturationmin 0.7"}, "saturationmax 0.5", "", false, "saturationmax", 0.7f},
    {{}, "saturationmax 2", "", false, "saturationmax", 1},
    {{}, "saturationmax 0.6", "", false, "saturationmax", 0.6f},
    {{}, "saturationmax -1", "", false, "saturationmax", 0},
    {{}, "value 3", "", false, "value", 3},
    {{}, "value -3", "", false, "value", 0},
    {{}, "valuemin 0.2", "", false, "valuemin", 0.2f},
    {{}, "valuemin 1.5", "", false, "valuemin", 1},
    {{}, "valuemin -1", "", false, "valuemin", 0},
    {{"valuemax 0.4"}, "valuemin 0.6", "", false, "valuemin", 0.4f},
    {{"valuemin 0.8"}, "valuemax 0.1", "", false, "valuemax", 0.8f},
    {{}, "valuemax 7", "", false, "valuemax", 1},
    {{}, "valuemax 0.25", "", false, "valuemax", 0.25f},
    {{}, "threshold 300", "", false, "threshold", 255},
    {{}, "threshold 255", "", false, "threshold", 255},
    {{}, "threshold 12.9", "", false, "threshold", 12},
    {{}, "threshold -4", "", false, "threshold", 0},
    {{}, "threshold x", "invalid value  x for option threshold with type int", false, "threshold", 0},
    {{},
     "threshold 99999999999",
     "invalid value  99999999999 for option threshold with type int",
     false,
     "threshold",
     0},
    {{}, "gamma 2.2", "", false, "gamma", 2.2f},
    {{}, "gamma 20", "", false, "gamma", 20},
    {{}, "gamma 0", "", false, "gamma", 0},
    {{}, "gamma -1", "", false, "gamma", 0},
    {{}, "hscanstart 10", "", false, "hscanstart", -1}, // not below the unset end
    // An end below 0 holds the start at it: never 0, above the end.
    {{}, "hscanstart -5", "", false, "hscanstart", -1},
    {{}, "hscanstart -1", "", false, "hscanstart", -1},
    {{}, "hscanstart 0", "", false, "hscanstart", -1},
    {{"hscanend -0.5"}, "hscanstart -0.7", "", false, "hscanstart", -0.5f},
    {{"hscanend -0.5"}, "hscanstart -0.2", "", false, "hscanstart", -0.5f},
    {{"hscanend 0"}, "hscanstart -5", "", false, "hscanstart", 0},
    {{}, "vscanstart -5", "", false, "vscanstart", -1},
    {{}, "hscanend 50", "", false, "hscanend", 50},
    {{}, "hscanend 150", "", false, "hscanend", 100},
    {{"hscanend 50"}, "hscanstart 10", "", false, "hscanstart", 10},
    {{"hscanend 50"}, "hscanstart -5", "", false, "hscanstart", 0},
    {{"hscanend 50"}, "hscanstart 60", "", false, "hscanstart", 50},
    {{"hscanend 80", "hscanstart 40"}, "hscanend 20", "", false, "hscanend", 40},
    {{}, "vscanstart 10", "", false, "vscanstart", -1},
    {{"vscanend 90"}, "vscanstart 10", "", false, "vscanstart", 10},
    {{"vscanend 80", "vscanstart 40"}, "vscanend 20", "", false, "vscanend", 40},
    {{}, "vscanend 100", "", false, "vscanend", 100},
    {{}, "", "emtpy option", false, "speed", 100},
    {{}, " \t\n", "emtpy option", false, "speed", 100},
    {{}, "brightness 3", "unknown option brightness", false, "speed", 100},
    {{}, "SPEED 3", "unknown option SPEED", false, "speed", 100},
    {{}, "speed=3", "unknown option speed=3", false, "speed", 100},
  };
  for (const Case& c : cases)
  {
    CLightOption light;
    for (const char* text : c.before)
    {
      bool send = false;
      ASSERT_EQ(light.SetOption(text, send), "") << text;
    }
    std::string before = Snapshot(light);
    bool        send   = !c.send;
    std::string error  = light.SetOption(c.text, send);
    EXPECT_TRUE(error == c.error && send == c.send && Stored(light, c.option) == c.stored)
      << "\"" << c.text << "\": returned \"" << error << "\" send " << send << " " << c.option << " "
      << Stored(light, c.option) << "; expected \"" << c.error << "\" send " << c.send << " " << c.stored;
    if (!c.error.empty())
    {
      EXPECT_EQ(Snapshot(light), before) << "\"" << c.text << "\" was refused but changed the light";
    }
  }
}

TEST(LightOption, RefusesANullText)
{
  CLightOption light;
  // Starts true to show that a refusal clears it; the value text of GetOption, in contrast, is
  // left alone.
  bool         send = true;
  EXPECT_EQ(light.SetOption(nullptr, send), "emtpy option");
  EXPECT_FALSE(send);
  std::string value = "kept";
  EXPECT_EQ(light.GetOption(nullptr, value), "emtpy option");
  EXPECT_EQ(value, "kept");
}

TEST(LightOption, RebuildsTheGammaTableWithTheGamma)
{
  CLightOption light;
  bool         send = false;
  ASSERT_EQ(light.SetOption("gamma 2.2", send), "");
  // An entry is (i / 255) to the power gamma, times 255: 128 / 255 = 0.502, to the power 2.2 is
  // 0.2195, times 255 is 55.98.
  EXPECT_NEAR(light.m_gammatable[128], 55.98f, 0.01f);
  EXPECT_EQ(light.m_gammatable[0], 0.0f);
  EXPECT_NEAR(light.m_gammatable[255], 255.0f, 1e-4f);
  // Brighter input must give brighter output at every step, so no two entries may be equal.
  for (int i = 1; i < 256; i++)
    EXPECT_GT(light.m_gammatable[i], light.m_gammatable[i - 1]) << "entry " << i;

  // 0 to the power 0 is 1, so every entry is full scale.
  ASSERT_EQ(light.SetOption("gamma 0", send), "");
  for (int i = 0; i < 256; i++)
    EXPECT_EQ(light.m_gammatable[i], 255.0f) << "entry " << i;

  // A gamma below 1 brightens: the square root of 64 / 255 is 0.501, times 255 is 127.75.
  ASSERT_EQ(light.SetOption("gamma 0.5", send), "");
  EXPECT_NEAR(light.m_gammatable[64], 127.75f, 0.01f);

  // A refused gamma leaves the table as it was.
  ASSERT_NE(light.SetOption("gamma x", send), "");
  EXPECT_NEAR(light.m_gammatable[64], 127.75f, 0.01f);
}

TEST(LightOption, ReadsEveryOptionBackAsText)
{
  struct Case
  {
      std::vector<const char*> before;
      const char*              text;
      std::string              error;
      std::string              value; // "kept" when the value text must stay as it was
  };
  // Numbers come back with six significant digits, so 33.3333333 reads as 33.3333 and very small
  // ones in exponent form; booleans read as 1 or 0. Only the first word of the text is used. The
  // error for an unknown name does not repeat the name, unlike that of SetOption. Where both edges
  // are set, the end comes first, as a start is held at its end.
  const std::vector<Case> cases = {
    {{}, "speed", "", "100"},
    {{}, "autospeed", "", "0"},
    {{}, "interpolation", "", "0"},
    {{}, "use", "", "1"},
    {{}, "saturation", "", "1"},
    {{}, "saturationmin", "", "0"},
    {{}, "saturationmax", "", "1"},
    {{}, "value", "", "1"},
    {{}, "valuemin", "", "0"},
    {{}, "valuemax", "", "1"},
    {{}, "threshold", "", "0"},
    {{}, "gamma", "", "1"},
    {{}, "hscanstart", "", "-1"},
    {{}, "hscanend", "", "-1"},
    {{}, "vscanstart", "", "-1"},
    {{}, "vscanend", "", "-1"},
    {{"speed 33.3333333"}, "speed", "", "33.3333"},
    {{"interpolation yes", "use off"}, " interpolation extra", "", "1"},
    {{"use off"}, "use", "", "0"},
    {{"threshold 200"}, "threshold", "", "200"},
    {{"gamma 0.000001234"}, "gamma", "", "1.234e-06"},
    {{"hscanend 75", "hscanstart 12.5", "vscanend 10"}, "hscanstart", "", "12.5"},
    {{"hscanend 75", "vscanend 10"}, "vscanend", "", "10"},
    {{"valuemin 0.25", "saturationmax 0.75", "value 2"}, "valuemin", "", "0.25"},
    {{}, "bogus", "unknown option", "kept"},
    {{}, "speed=1", "unknown option", "kept"},
    {{}, "", "emtpy option", "kept"},
    {{}, "   ", "emtpy option", "kept"},
  };
  for (const Case& c : cases)
  {
    CLightOption light;
    for (const char* text : c.before)
    {
      bool send = false;
      ASSERT_EQ(light.SetOption(text, send), "") << text;
    }
    std::string value = "kept";
    std::string error = light.GetOption(c.text, value);
    EXPECT_TRUE(error == c.error && value == c.value)
      << "\"" << c.text << "\": returned \"" << error << "\" value \"" << value << "\"; expected \"" << c.error
      << "\" value \"" << c.value << "\"";
  }
}

TEST(LightOption, IsCopiedByValue)
{
  CLightOption light;
  light.m_name = "001";
  bool send    = false;
  ASSERT_EQ(light.SetOption("gamma 2", send), "");
  // The copy must own its gamma table: a table shared by both would change under the original when
  // the copy gets gamma 3.
  CLightOption copy = light;
  EXPECT_EQ(Snapshot(copy), Snapshot(light));
  ASSERT_EQ(copy.SetOption("gamma 3", send), "");
  copy.m_name = "002";
  EXPECT_EQ(light.m_name, "001");
  EXPECT_EQ(light.m_gamma, 2.0f);
  EXPECT_NE(light.m_gammatable[100], copy.m_gammatable[100]);
}

namespace
{
// Plain integers, so that tests can also pass components below 0 or above 255.
struct Pixel
{
    int r, g, b;
};

// The colour of one collection of pixels with the given options.
void ColourOf(CLightOption& light, const std::vector<Pixel>& pixels, float* rgb)
{
  // The light is neither reset before nor after, so a second call on it measures the change
  // against the first colour.
  for (Pixel p : pixels)
  {
    int px[3] = {p.r, p.g, p.b};
    light.AddPixel(px);
  }
  light.GetRGB(rgb);
}

void Set(CLightOption& light, const char* option)
{
  bool send = false;
  // A failed ASSERT leaves only this helper, not the test that called it, so the test carries on
  // with the option unset.
  ASSERT_EQ(light.SetOption(option, send), "") << option;
}
} // namespace

TEST(LightOptionColour, AveragesThresholdGammaSequenceAndLimits)
{
  // The expected table entry for 128 on the scale of 0 to 255; the cases divide it by 255 to get
  // the colour.
  const float g128 = static_cast<float>(pow(static_cast<double>(128.0f / 255.0f), 2.2) * 255.0);
  // A pixel is black only if all its components are below the threshold, and it still counts in
  // the average: {200, 100, 50} with one black pixel gives {100, 50, 25}. Limits act on saturation
  // and value: red at saturation 0.9 has 1 - 0.9 = 0.1 in the other two, and {204, 255, 204} goes
  // from saturation 0.2 up to 0.5, which lowers them from 0.8 to 0.5.
  struct Case
  {
      const char*              what;
      std::vector<const char*> options;
      std::vector<Pixel>       pixels;
      float                    want[3];
      // Rows that leave this out get 0, the order as given.
      int                      sequence = 0;
  } cases[] = {
    {"dark pixel counts as black",
     {"threshold 30"},
     {{0, 0, 0}, {200, 100, 50}},
     {100.0f / 255, 50.0f / 255, 25.0f / 255}},
    {"one component at the threshold is enough", {"threshold 30"}, {{30, 0, 0}}, {30.0f / 255, 0, 0}},
    {"just below the threshold", {"threshold 30"}, {{29, 29, 29}}, {0, 0, 0}},
    {"blue alone at the threshold", {"threshold 30"}, {{0, 0, 30}}, {0, 0, 30.0f / 255}},
    {"gamma 1 adds the component", {"gamma 1"}, {{128, 128, 128}}, {128.0f / 255, 128.0f / 255, 128.0f / 255}},
    {"gamma 2.2 adds the curve", {"gamma 2.2"}, {{128, 0, 255}}, {g128 / 255, 0, 1}},
    {"components past 255 count as 255", {}, {{300, 0, 0}}, {1, 0, 0}},
    {"past 255 with gamma", {"gamma 2.2"}, {{1000, 0, 0}}, {1, 0, 0}},
    {"below 0 counts as 0", {"gamma 2.2"}, {{-5, 255, 0}}, {0, 1, 0}},
    {"sequence 1", {}, {{255, 0, 0}}, {0, 0, 1}, 1},
    {"sequence 9 is ignored", {}, {{255, 0, 0}}, {1, 0, 0}, 9},
    {"value 0.5", {"value 0.5"}, {{255, 0, 0}}, {0.5f, 0, 0}},
    {"saturationmax 0.9 on red", {"saturationmax 0.9"}, {{255, 0, 0}}, {1, 0.1f, 0.1f}},
    {"valuemin on no light", {"valuemin 0.2"}, {{0, 0, 0}}, {0.2f, 0.2f, 0.2f}},
    {"valuemax alone", {"valuemax 0.5"}, {{255, 255, 255}}, {0.5f, 0.5f, 0.5f}},
    {"saturation alone", {"saturation 0"}, {{255, 128, 0}}, {1, 1, 1}},
    {"saturationmin alone", {"saturationmin 0.5"}, {{204, 255, 204}}, {0.5f, 1, 0.5f}},
  };
  for (const Case& c : cases)
  {
    CLightOption light;
    for (const char* option : c.options)
      Set(light, option);
    // Set in the field itself, so that GetRGB meets the unknown sequence 9 and has to keep the
    // order.
    light.m_colorsequence = c.sequence;
    float rgb[3];
    ColourOf(light, c.pixels, rgb);
    for (int k = 0; k < 3; k++)
      EXPECT_NEAR(rgb[k], c.want[k], 1e-6f) << c.what << " component " << k;
    // GetRGB has to clear the count, or these pixels would weigh on the next average.
    EXPECT_EQ(light.m_rgbcount, 0) << c.what;
  }
}

TEST(LightOptionColour, GammaTwoPointTwoOfHalfGreyIsTheTabledValue)
{
  CLightOption light;
  Set(light, "gamma 2.2");
  int px[3] = {128, 128, 128};
  light.AddPixel(px);
  EXPECT_NEAR(light.m_rgbsum[0], 55.98f, 0.005f);
  // Exact equality, since AddPixel adds the table entry itself to a sum of 0; the check before it
  // only settles that the entry is right.
  EXPECT_EQ(light.m_rgbsum[0], light.m_gammatable[128]);
}

TEST(LightOptionColour, NoPixelGivesBlackAndKeepsThePreviousColourAndChange)
{
  CLightOption light;
  Set(light, "autospeed 50");
  float rgb[3];
  // White after the initial black is a change of 1, which at autospeed 50 gives 50 x 1 / 10 = 5,
  // limited to 1.
  ColourOf(light, {{255, 255, 255}}, rgb);
  ASSERT_EQ(light.m_singlechange, 1.0f);
  light.m_rgbsum[0] = 7.0f; // stray sums without a count are dropped
  // With no pixels there is nothing to divide by, so the colour is black. The remembered white and
  // the measured change stay, and the next real colour is compared with the white.
  ColourOf(light, {}, rgb);
  EXPECT_EQ(rgb[0], 0.0f);
  EXPECT_EQ(rgb[1], 0.0f);
  EXPECT_EQ(rgb[2], 0.0f);
  EXPECT_EQ(light.m_rgbsum[0], 0.0f);
  EXPECT_EQ(light.m_prevrgb[0], 1.0f);
  EXPECT_EQ(light.m_singlechange, 1.0f);
}

TEST(LightOptionColour, AutospeedMeasuresTheChangeAgainstThePreviousColour)
{
  // The change d is the mean of the absolute differences of the three components on a scale of 0
  // to 1. The result is autospeed x d / 10, at most 1, and 0 unless d is above 0.001.
  struct Case
  {
      float autospeed;
      float start[3]; // the first colour, as pixel values
      float next[3];
      float want;
  } cases[] = {
    {50, {0, 0, 0}, {76.5f, 76.5f, 76.5f}, 1.0f}, // d = 0.3: 1.5, limited
    {5, {0, 0, 0}, {76.5f, 76.5f, 76.5f}, 0.15f}, // 5 x 0.3 / 10
    {50, {100, 100, 100}, {100, 100, 100}, 0.0f}, // no change
    {100, {0, 0, 0}, {0.2f, 0.2f, 0.2f}, 0.0f},   // d = 0.00078 is not above 0.001
    {10, {255, 255, 255}, {0, 0, 0}, 1.0f},       // a fall counts like a rise
    {5, {0, 76.5f, 0}, {76.5f, 0, 0}, 0.1f},      // d = (0.3 + 0.3 + 0) / 3: each component counts
  };
  for (const Case& c : cases)
  {
    CLightOption light;
    light.m_autospeed = c.autospeed;
    float rgb[3];
    // The first pass makes the start colour the previous one, and only the second is measured. In
    // the case with equal colours the first pass already sets 1, so the second has to write the 0.
    // The sums are filled directly because AddPixel takes whole numbers and 76.5 is needed for
    // exactly 0.3.
    for (const float* sums : {c.start, c.next})
    {
      std::copy(sums, sums + 3, light.m_rgbsum);
      light.m_rgbcount = 1;
      light.GetRGB(rgb);
    }
    EXPECT_NEAR(light.m_singlechange, c.want, 1e-6f)
      << c.autospeed << " " << c.start[0] << "," << c.start[1] << "," << c.start[2] << " -> " << c.next[0] << ","
      << c.next[1] << "," << c.next[2];
  }
}

TEST(LightOptionColour, WithoutAutospeedTheChangeStaysButThePreviousColourMoves)
{
  CLightOption light;
  light.m_singlechange = 0.25f;
  float rgb[3];
  // Autospeed is 0 by default, so the 0.25 is not recalculated. The previous colour still follows,
  // 51 / 255 = 0.2 in blue, so autospeed switched on later measures from the latest colour.
  ColourOf(light, {{255, 0, 51}}, rgb);
  EXPECT_EQ(light.m_singlechange, 0.25f);
  EXPECT_EQ(light.m_prevrgb[0], 1.0f);
  EXPECT_NEAR(light.m_prevrgb[2], 0.2f, 1e-6f);
}

TEST(LightOptionColour, ThePreviousColourIsTakenBeforeTheHsvStep)
{
  CLightOption light;
  Set(light, "value 0.5");
  light.m_colorsequence = 1;
  float rgb[3];
  // Sequence 1 moves red to the third component, that colour is remembered as 1, and only then
  // does value 0.5 halve the output. Changes are therefore measured without the effect of the
  // value setting.
  ColourOf(light, {{255, 0, 0}}, rgb);
  EXPECT_EQ(light.m_prevrgb[2], 1.0f); // reordered, not halved
  EXPECT_EQ(rgb[2], 0.5f);
}

TEST(LightOptionScan, PercentagesBecomeInclusivePixelRectangles)
{
  // An edge is its percentage of size - 1, rounded to the nearest pixel: 25% of 319 is 79.75, so
  // 80, and 90% of 179 is 161.1, so 161. The end belongs to the range, so 100% of 320 columns is
  // 319. A size of 0 gives 0 to -1, which contains no pixel, and an unset range ends up at -1.
  struct Case
  {
      float hscan[2], vscan[2];
      int   width, height;
      int   columns[2], rows[2];
  } cases[] = {
    {{0, 25}, {0, 10}, 320, 180, {0, 80}, {0, 18}},
    {{50, 50}, {0, 100}, 320, 180, {160, 160}, {0, 179}},
    {{0, 100}, {90, 100}, 320, 180, {0, 319}, {161, 179}},
    {{0, 100}, {0, 100}, 120, 67, {0, 119}, {0, 66}},
    {{-1, -1}, {-1, -1}, 120, 67, {-1, -1}, {-1, -1}}, // never given a range
    {{0, 100}, {0, 100}, 1, 1, {0, 0}, {0, 0}},
    {{0, 100}, {0, 100}, 0, 0, {0, -1}, {0, -1}},
  };
  for (const Case& c : cases)
  {
    CLightOption light;
    // The edges go in directly because SetOption would not give every pair here, such as a start
    // of -1 with a limit of 0 below it.
    light.m_hscan[0] = c.hscan[0];
    light.m_hscan[1] = c.hscan[1];
    light.m_vscan[0] = c.vscan[0];
    light.m_vscan[1] = c.vscan[1];
    light.SetScanRange(c.width, c.height);
    EXPECT_EQ(light.m_width, c.width);
    EXPECT_EQ(light.m_height, c.height);
    EXPECT_EQ(light.m_hscanpixel[0], c.columns[0]) << c.hscan[0] << "-" << c.hscan[1] << " of " << c.width;
    EXPECT_EQ(light.m_hscanpixel[1], c.columns[1]) << c.hscan[0] << "-" << c.hscan[1] << " of " << c.width;
    EXPECT_EQ(light.m_vscanpixel[0], c.rows[0]) << c.vscan[0] << "-" << c.vscan[1] << " of " << c.height;
    EXPECT_EQ(light.m_vscanpixel[1], c.rows[1]) << c.vscan[0] << "-" << c.vscan[1] << " of " << c.height;
  }
}

TEST(LightOptionScan, ScanOptionsRecomputeTheRectangleForTheStoredSize)
{
  CLightOption light;
  light.m_hscan[0] = 0;
  light.m_hscan[1] = 100;
  light.m_vscan[0] = 0;
  light.m_vscan[1] = 100;
  // Stores the size as well, which is what lets the options below recompute the pixels without
  // being given it again.
  light.SetScanRange(320, 180);
  Set(light, "hscanend 25");
  EXPECT_EQ(light.m_hscanpixel[1], 80);
  Set(light, "vscanstart 90");
  EXPECT_EQ(light.m_vscanpixel[0], 161);
  Set(light, "hscanstart 50");
  EXPECT_EQ(light.m_hscanpixel[0], 80); // the start is held at the end, 25
  EXPECT_EQ(light.m_width, 320);
  Set(light, "gamma 2"); // other options leave the rectangle
  EXPECT_EQ(light.m_vscanpixel[0], 161);
}

TEST(LightOptionScan, HugeAndNotANumberEdgesLieFarOutside)
{
  CLightOption light;
  // SetOption limits such edges and refuses nan, so only a direct write gets them to SetScanRange.
  // In C++ the conversion of a float that does not fit an int is undefined, so the results have to
  // be bounded; a nan has to land far below zero like a huge negative edge.
  light.m_hscan[0] = -1e30f;
  light.m_hscan[1] = 1e30f;
  light.m_vscan[0] = std::nanf("");
  light.m_vscan[1] = 50;
  light.SetScanRange(100, 100);
  EXPECT_LT(light.m_hscanpixel[0], -1000000);
  EXPECT_GT(light.m_hscanpixel[1], 1000000);
  EXPECT_LT(light.m_vscanpixel[0], -1000000);
  // The nan start must not disturb its partner: 50% of 99 is 49.5, rounded up to 50.
  EXPECT_EQ(light.m_vscanpixel[1], 50);
}
