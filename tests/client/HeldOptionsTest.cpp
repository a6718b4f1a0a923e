#include <gtest/gtest.h>

#include <cstdio>

#include <random>
#include <string>
#include <vector>

#include "client/CorvaneOptions.h"
#include "client/HeldOptions.h"

namespace
{
std::string Joined(const std::vector<std::string>& options)
{
  std::string text;
  for (const std::string& option : options)
    text += option + "; ";
  return text;
}
} // namespace

// A later value takes the place of the kept one, unless the other option of
// its pair came between them. Options of other names commute, so a pair's
// options may move past them.
TEST(HeldOptions, ALaterValueReplacesTheKeptOneUnlessItsPairCameBetween)
{
  struct Case
  {
      std::vector<std::string> given;
      std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
    {{}, {}},
    {{"speed 10"}, {"speed 10"}},
    {{"speed 10", "speed 50"}, {"speed 50"}},
    {{"speed 10", "gamma 2", "speed 50"}, {"gamma 2", "speed 50"}},
    {{"use off", "interpolation on", "use on"}, {"interpolation on", "use on"}},
    {{"valuemin 0.2", "valuemin 0.4"}, {"valuemin 0.4"}},
    {{"valuemin 0.2", "valuemax 0.5", "valuemin 0.4"}, {"valuemin 0.2", "valuemax 0.5", "valuemin 0.4"}},
    {{"valuemin 0.2", "saturationmax 0.5", "valuemin 0.4"}, {"saturationmax 0.5", "valuemin 0.4"}},
    {{"hscanstart 10", "vscanend 50", "hscanend 60", "speed 1"},
     {"vscanend 50", "hscanstart 10", "hscanend 60", "speed 1"}},
    {{"hscanend 60", "valuemax 0.5", "hscanend 70"}, {"valuemax 0.5", "hscanend 70"}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(Joined(c.given));
    CHeldOptions held;
    for (const std::string& option : c.given)
      held.Keep(option);
    EXPECT_EQ(held.Options(), c.kept);
  }
}

TEST(HeldOptions, ReplayGivesEveryOptionInOrderThoughOneFails)
{
  CHeldOptions held;
  for (const char* option : {"speed 10", "gamma 2", "use off"})
    held.Keep(option);
  for (size_t failing = 0; failing <= 3; failing++)
  {
    SCOPED_TRACE("failing " + std::to_string(failing));
    std::vector<std::string> given;
    bool                     all = held.Replay(
      [&](const char* option)
      {
        given.push_back(option);
        return given.size() != failing + 1;
      });
    EXPECT_EQ(given, (std::vector<std::string>{"speed 10", "gamma 2", "use off"}));
    EXPECT_EQ(all, failing == 3);
  }
  CHeldOptions none;
  EXPECT_TRUE(none.Replay([](const char*) { return false; }));
}

// Options of a pair limit each other, so the kept ones must give the values
// the lights took from all of them, after every option, in any order and
// from any start; and however long the user goes on, a pair keeps only a few.
TEST(HeldOptions, PairsGiveWhatEveryOptionGaveAndStayFew)
{
  struct Pair
  {
      const char*        lower;
      const char*        upper;
      float              top;
      std::vector<float> values; // the edges of each limit and one inside
  };
  const Pair pairs[] = {
    {"hscanstart", "hscanend", 100.0f, {-10.0f, -1.0f, 0.0f, 12.5f, 50.0f, 99.0f, 100.0f, 110.0f}},
    {"vscanstart", "vscanend", 100.0f, {-10.0f, -1.0f, 0.0f, 25.0f, 75.0f, 100.0f, 150.0f}},
    {"valuemin", "valuemax", 1.0f, {-0.5f, 0.0f, 0.2f, 0.5f, 0.8f, 1.0f, 1.5f}},
    {"saturationmin", "saturationmax", 1.0f, {-1.0f, 0.0f, 0.25f, 0.3f, 0.75f, 1.0f, 2.0f}},
  };
  const size_t kPairs = sizeof(pairs) / sizeof(pairs[0]);
  auto         set    = [](CLightOption& light, const char* name, float value)
  {
    bool send = false;
    ASSERT_EQ(light.SetOption((std::string(name) + " " + std::to_string(value)).c_str(), send), "");
  };
  // Each light's start: the defaults (an unset scan range is -1 -1), and
  // limits of a command line or of a server's light list.
  auto start = [&](const Pair& pair)
  {
    std::vector<CLightOption> lights(3);
    set(lights[1], pair.upper, 0.6f * pair.top);
    set(lights[1], pair.lower, 0.3f * pair.top);
    set(lights[2], pair.upper, 0.9f * pair.top);
    set(lights[2], pair.lower, 0.9f * pair.top);
    set(lights[2], "hscanend", 75.0f);
    set(lights[2], "hscanstart", 50.0f);
    return lights;
  };
  auto limits = [](const CLightOption& light)
  {
    return std::vector<float>{light.m_valuemin, light.m_valuemax, light.m_saturationmin, light.m_saturationmax,
                              light.m_hscan[0], light.m_hscan[1], light.m_vscan[0],      light.m_vscan[1]};
  };
  // Chains that first shorten from an upper limit below 0 (on a scan range
  // at first unset every option gives -1 100), with an upper limit above the
  // lower (the last kept lower limit then is the upper), and with a value
  // that only its full precision gives again; then chains of chance.
  const std::vector<std::vector<std::string>> fixed = {
    {"max -10", "min -10", "max -10", "min -10", "max 100"},
    {"max 1", "min 0.2", "max 0.5", "min 0.8", "max 0"},
    {"min 0.5", "max 0.3", "min 0.2", "max 0.987654", "min 0.01"},
    {"max 0.4", "min 0.6", "max 0.7", "min 0.1", "max 0.2", "min 0.9", "max 0.3"},
  };
  std::mt19937 random(24);
  for (size_t p = 0; p < kPairs; p++)
  {
    const Pair& pair  = pairs[p];
    const Pair& other = pairs[(p + 1) % kPairs];
    for (size_t round = 0; round < fixed.size() + 300; round++)
    {
      std::vector<std::string> options;
      if (round < fixed.size())
      {
        for (const std::string& option : fixed[round])
          options.push_back((option[1] == 'i' ? pair.lower : pair.upper) + option.substr(3));
      }
      else
      {
        for (int i = 0, count = 1 + static_cast<int>(random() % 40); i < count; i++)
        {
          const Pair& of    = random() % 4 == 0 ? other : pair;
          bool        lower = random() % 2 == 0;
          char        option[64];
          snprintf(option, sizeof(option), "%s %g", lower ? of.lower : of.upper,
                   static_cast<double>(of.values[random() % of.values.size()]));
          options.push_back(option);
        }
      }
      std::vector<CLightOption> live = start(pair);
      CHeldOptions              held;
      std::string               said;
      for (const std::string& option : options)
      {
        said += option + "; ";
        bool send = false;
        for (CLightOption& light : live)
          ASSERT_EQ(light.SetOption(option.c_str(), send), "") << option;
        held.Keep(option);
        ASSERT_LE(held.Options().size(), 8u) << said;

        std::vector<CLightOption> again = start(pair);
        for (CLightOption& light : again)
          ASSERT_TRUE(held.Replay(
            [&light](const char* kept)
            {
              bool taken = false;
              return light.SetOption(kept, taken).empty();
            }));
        for (size_t l = 0; l < live.size(); l++)
          ASSERT_EQ(limits(again[l]), limits(live[l]))
            << "light " << l << " after " << said << " kept " << Joined(held.Options());
      }
    }
  }
}
