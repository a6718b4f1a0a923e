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
// the lights took from all of them, in any order and from any start; and
// however long the user goes on, a pair keeps only a few.
TEST(HeldOptions, PairsGiveWhatEveryOptionGaveAndStayFew)
{
  struct Pair
  {
      const char*        lower;
      const char*        upper;
      std::vector<float> values; // the edges of each limit and one inside
      float CLightOption::*lowfield;
      float CLightOption::*highfield;
  };
  const Pair pairs[] = {
    {"valuemin",
     "valuemax",
     {-0.5f, 0.0f, 0.2f, 0.5f, 0.8f, 1.0f, 1.5f},
     &CLightOption::m_valuemin,
     &CLightOption::m_valuemax},
    {"saturationmin",
     "saturationmax",
     {-1.0f, 0.0f, 0.25f, 0.3f, 0.75f, 1.0f, 2.0f},
     &CLightOption::m_saturationmin,
     &CLightOption::m_saturationmax},
  };
  // Each light's start: the defaults, and limits of a command line.
  auto start = [](const Pair& pair)
  {
    std::vector<CLightOption> lights(3);
    lights[1].*pair.lowfield  = 0.3f;
    lights[1].*pair.highfield = 0.6f;
    lights[2].*pair.lowfield  = 0.9f;
    lights[2].*pair.highfield = 0.9f;
    lights[2].m_hscan[0]      = 50.0f;
    lights[2].m_hscan[1]      = 75.0f;
    return lights;
  };
  // Chains that first shorten with an upper limit above the lower (the
  // last kept lower limit then is the upper), and with a value that only
  // its full precision gives again; then chains of chance.
  const std::vector<std::vector<std::string>> fixed = {
    {"max 1", "min 0.2", "max 0.5", "min 0.8", "max 0"},
    {"min 0.5", "max 0.3", "min 0.2", "max 0.987654", "min 0.01"},
    {"max 0.4", "min 0.6", "max 0.7", "min 0.1", "max 0.2", "min 0.9", "max 0.3"},
  };
  std::mt19937 random(24);
  for (const Pair& pair : pairs)
  {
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
          bool        scan  = random() % 4 == 0;
          bool        lower = random() % 2 == 0;
          const char* name  = scan ? (lower ? "hscanstart" : "hscanend") : (lower ? pair.lower : pair.upper);
          float       value =
            scan ? static_cast<float>(random() % 13) * 10.0f - 10.0f : pair.values[random() % pair.values.size()];
          char option[64];
          snprintf(option, sizeof(option), "%s %g", name, static_cast<double>(value));
          options.push_back(option);
        }
      }
      std::vector<CLightOption> live = start(pair);
      CHeldOptions              held;
      for (const std::string& option : options)
      {
        bool send = false;
        for (CLightOption& light : live)
          ASSERT_EQ(light.SetOption(option.c_str(), send), "") << option;
        held.Keep(option);
      }
      const std::string said = Joined(options);
      EXPECT_LE(held.Options().size(), 8u) << said;

      std::vector<CLightOption> again = start(pair);
      for (CLightOption& light : again)
        ASSERT_TRUE(held.Replay(
          [&light](const char* option)
          {
            bool send = false;
            return light.SetOption(option, send).empty();
          }));
      for (size_t l = 0; l < live.size(); l++)
      {
        const CLightOption& was = live[l];
        const CLightOption& now = again[l];
        ASSERT_EQ(now.*pair.lowfield, was.*pair.lowfield) << "light " << l << " after " << said;
        ASSERT_EQ(now.*pair.highfield, was.*pair.highfield) << "light " << l << " after " << said;
        ASSERT_EQ(now.m_hscan[0], was.m_hscan[0]) << "light " << l << " after " << said;
        ASSERT_EQ(now.m_hscan[1], was.m_hscan[1]) << "light " << l << " after " << said;
      }
    }
  }
}
