#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Util/TcpSocket.h"
#include "client/Corvane.h"
#include "support/Capture.h"
#include "support/Loopback.h"

namespace
{
CLightOption NamedLight(const std::string& name)
{
  CLightOption light;
  light.m_name = name;
  return light;
}

// A light's index is its place in this list, not its name: with "001" and "002" added, index 0 is
// light 001 and index 1 is light 002.
void AddLights(CCorvane& engine, const std::vector<std::string>& names)
{
  for (const std::string& name : names)
    engine.m_lights.push_back(NamedLight(name));
}

// Folds both outcomes of a read into one string. An error comes back in angle brackets, so a
// comparison with a plain value fails and prints the reason.
std::string Value(CLightOption& light, const char* option)
{
  std::string value;
  std::string error = light.GetOption(option, value);
  return error.empty() ? value : "<" + error + ">";
}

// A remote engine linked to a peer that plays the light server.
class RemoteEngine : public ::testing::Test
{
  protected:
    // The connection is opened before it is accepted, which works on one thread because the
    // listening socket queues it. A fatal assertion here keeps the test body from running, so the
    // tests can use m_server without a null check.
    void SetUp() override
    {
      ASSERT_EQ(m_engine.m_socket.Open("127.0.0.1", m_listener.Port(), 2000000), SOCKET_OK);
      m_server.reset(new LoopbackPeer(m_listener.Accept(2000)));
      ASSERT_GE(m_server->Fd(), 0);
      AddLights(m_engine, {"001", "002"});
    }

    // Members are destroyed in reverse order, so the peer and the engine go before the listener.
    // The peer is held by pointer because it can only be built once a connection has been
    // accepted.
    LoopbackListener              m_listener;
    CCorvane                      m_engine;
    std::unique_ptr<LoopbackPeer> m_server;
};
} // namespace

TEST(Corvane, StartsEmptyClosedAndZeroed)
{
  CCorvane engine;
  EXPECT_EQ(engine.m_delayslot, 0);
  EXPECT_FALSE(engine.m_local);
  EXPECT_TRUE(engine.m_lights.empty());
  EXPECT_EQ(engine.m_optionvalue, "");
  EXPECT_EQ(engine.m_mainloop, nullptr);
  EXPECT_EQ(engine.m_socket.Handle(), -1);
  EXPECT_EQ(engine.m_address, "");
  EXPECT_EQ(engine.m_port, 0);
  EXPECT_EQ(engine.m_error, "");
  EXPECT_EQ(engine.m_messagequeue.MessageCount(), 0);
  EXPECT_EQ(engine.m_messagequeue.PendingSize(), 0);
  EXPECT_EQ(engine.m_usectimeout, 0);
  ASSERT_NE(engine.m_delayring, nullptr);
  // Counting the nonzero entries gives one failure with a total, where a check per entry could
  // print up to 3 * 500 * 256 = 384000 of them.
  long long nonzero = 0;
  for (int c = 0; c < 3; c++)
    for (int l = 0; l < 500; l++)
      for (int s = 0; s < 256; s++)
        nonzero += engine.m_delayring[c][l][s] != 0;
  EXPECT_EQ(nonzero, 0);
}

TEST(Corvane, DescribesItsOptionsByteForByte)
{
  // name in 14 columns, type, min and max in 8, then the default.
  const std::vector<std::string> want = {
    "name          type    min     max     default",
    "speed         float   0.0     100.0   100.0",
    "autospeed     float   0       100.0   0.0",
    "interpolation bool    false   true    false",
    "use           bool    false   true    true",
    "saturation    float   0.0     20.0    1.0",
    "saturationmin float   0.0     1.0     0.0",
    "saturationmax float   0.0     1.0     1.0",
    "value         float   0.0     20.0    1.0",
    "valuemin      float   0.0     1.0     0.0",
    "valuemax      float   0.0     1.0     1.0",
    "threshold     int     0       255     0",
    "gamma         float   0.0     10.0    1.0",
    "hscanstart    float   0.0     100.0   set by corvane",
    "hscanend      float   0.0     100.0   set by corvane",
    "vscanstart    float   0.0     100.0   set by corvane",
    "vscanend      float   0.0     100.0   set by corvane",
  };
  CCorvane engine;
  // The heading counts as a line, so 17 lines describe 16 options and the valid indices run from 0
  // to 16.
  ASSERT_EQ(engine.GetNrOptions(), 17);
  for (int i = 0; i < 17; i++)
  {
    ASSERT_NE(engine.GetOptionDescription(i), nullptr) << "line " << i;
    EXPECT_EQ(std::string(engine.GetOptionDescription(i)), want[static_cast<size_t>(i)]) << "line " << i;
  }
  // Spelling the padding as counts guards against a miscounted space in the table above: 5 + 9
  // fills the 14 columns of the name, and 5 + 3, 3 + 5 and 5 + 3 fill the three columns of 8.
  EXPECT_EQ(std::string(engine.GetOptionDescription(1)), "speed" + std::string(9, ' ') + "float" + std::string(3, ' ') +
                                                           "0.0" + std::string(5, ' ') + "100.0" + std::string(3, ' ') +
                                                           "100.0");
  EXPECT_EQ(std::string(engine.GetOptionDescription(0)),
            "name" + std::string(10, ' ') + "type    min     max     default");
  EXPECT_EQ(engine.GetOptionDescription(17), nullptr);
  EXPECT_EQ(engine.GetOptionDescription(-1), nullptr);
  EXPECT_EQ(engine.GetOptionDescription(1 << 30), nullptr);
}

// Index -1 separates the two methods. CheckLightExists accepts it, even with no lights, because
// SetOption uses -1 to mean every light; GetLightName must return one name, so it refuses -1 with
// the same text as an index past the end.
TEST(Corvane, ChecksLightIndices)
{
  struct Case
  {
      int         lights;
      int         index;
      bool        exists; // CheckLightExists
      std::string name;   // GetLightName, "" for none
      std::string error;  // the text both leave when they refuse
  };
  const std::vector<Case> cases = {
    {4, 0, true, "000", ""},
    {4, 3, true, "003", ""},
    {4, 4, false, "", "light 4 doesn't exist (have 4 lights)"},
    {4, 7, false, "", "light 7 doesn't exist (have 4 lights)"},
    {4, -1, true, "", "light -1 doesn't exist (have 4 lights)"},
    {0, -1, true, "", "light -1 doesn't exist (have 0 lights)"},
    {0, 0, false, "", "light 0 doesn't exist (have 0 lights)"},
    {1, 2147483647, false, "", "light 2147483647 doesn't exist (have 1 lights)"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE("index " + std::to_string(c.index) + " of " + std::to_string(c.lights));
    CCorvane engine;
    for (int i = 0; i < c.lights; i++)
      engine.m_lights.push_back(NamedLight("00" + std::to_string(i)));

    // The marker text shows whether m_error was written at all: a successful check neither sets
    // nor clears it.
    engine.m_error = "before";
    EXPECT_EQ(engine.CheckLightExists(c.index, false), c.exists);
    EXPECT_EQ(engine.m_error, "before") << "without seterror nothing is stored";
    EXPECT_EQ(engine.CheckLightExists(c.index, true), c.exists);
    EXPECT_EQ(engine.m_error, c.exists ? "before" : c.error);

    engine.m_error   = "before";
    const char* name = engine.GetLightName(c.index);
    EXPECT_EQ(std::string(name ? name : ""), c.name);
    EXPECT_EQ(engine.m_error, name ? "before" : c.error);
  }
}

TEST(Corvane, SetsOptionsOnOneOrEveryLocalLight)
{
  CCorvane engine;
  engine.m_local = true;
  AddLights(engine, {"001", "002", "003", "004"});

  EXPECT_TRUE(engine.SetOption(-1, "speed 50"));
  // The value is above the maximum of 255, so it is clamped and accepted rather than refused, and
  // only light 2 changes.
  EXPECT_TRUE(engine.SetOption(2, "threshold 300"));
  for (size_t i = 0; i < 4; i++)
  {
    EXPECT_EQ(Value(engine.m_lights[i], "speed"), "50") << i;
    EXPECT_EQ(Value(engine.m_lights[i], "threshold"), i == 2 ? "255" : "0") << i;
  }

  EXPECT_FALSE(engine.SetOption(7, "speed 1"));
  EXPECT_EQ(engine.m_error, "light 7 doesn't exist (have 4 lights)");
  EXPECT_FALSE(engine.SetOption(4, "speed 1"));
  EXPECT_EQ(engine.m_error, "light 4 doesn't exist (have 4 lights)");

  EXPECT_FALSE(engine.SetOption(-1, "brightness 3"));
  EXPECT_EQ(engine.m_error, "unknown option brightness");
  EXPECT_FALSE(engine.SetOption(1, "speed abc"));
  // The value still carries the space that followed the option name, hence the two spaces before
  // abc.
  EXPECT_EQ(engine.m_error, "invalid value  abc for option speed with type float");
  EXPECT_FALSE(engine.SetOption(-1, ""));
  EXPECT_EQ(engine.m_error, "emtpy option");
  EXPECT_FALSE(engine.SetOption(-1, nullptr));
  EXPECT_EQ(engine.m_error, "emtpy option");
  EXPECT_EQ(Value(engine.m_lights[1], "speed"), "50");

  // Every light at once with no lights: nothing to refuse.
  CCorvane empty;
  // Option names are checked by the lights themselves, so with an empty list even an unknown name
  // passes.
  empty.m_local = true;
  EXPECT_TRUE(empty.SetOption(-1, "bogus 1"));
}

TEST(Corvane, ReadsOneOptionOfOneLight)
{
  CCorvane engine;
  AddLights(engine, {"001", "002"});
  engine.m_lights[1].m_speed = 25;

  const char* value = nullptr;
  ASSERT_TRUE(engine.GetOption(1, "speed", &value));
  EXPECT_STREQ(value, "25");
  // The result points into m_optionvalue instead of a copy, so a caller must use or copy it before
  // that string changes again.
  EXPECT_EQ(value, engine.m_optionvalue.c_str());
  ASSERT_TRUE(engine.GetOption(0, "use", &value));
  EXPECT_STREQ(value, "1");

  // A failed read must leave the caller's pointer as it was.
  value = "untouched";
  EXPECT_FALSE(engine.GetOption(0, "bogus", &value));
  EXPECT_EQ(engine.m_error, "unknown option");
  EXPECT_STREQ(value, "untouched");
  EXPECT_FALSE(engine.GetOption(0, " ", &value));
  EXPECT_EQ(engine.m_error, "emtpy option");
  // Reading needs one definite light, so the -1 that SetOption takes for every light is refused
  // here.
  EXPECT_FALSE(engine.GetOption(-1, "speed", &value));
  EXPECT_EQ(engine.m_error, "light -1 doesn't exist (have 2 lights)");
  EXPECT_FALSE(engine.GetOption(2, "speed", &value));
  EXPECT_EQ(engine.m_error, "light 2 doesn't exist (have 2 lights)");
}

TEST_F(RemoteEngine, ForwardsSpeedInterpolationAndUseInOneWrite)
{
  // Index -1 expands to one line per light, in list order, each with its own name and newline.
  EXPECT_TRUE(m_engine.SetOption(-1, "speed 50"));
  EXPECT_EQ(m_server->ReadAll(300), "set light 001 speed 50\nset light 002 speed 50\n");

  // Booleans go out as stored, in the one spelling the server reads.
  EXPECT_TRUE(m_engine.SetOption(-1, "use on"));
  EXPECT_EQ(m_server->ReadAll(300), "set light 001 use true\nset light 002 use true\n");
  EXPECT_EQ(Value(m_engine.m_lights[0], "use"), "1");

  EXPECT_TRUE(m_engine.SetOption(1, "interpolation 1"));
  EXPECT_EQ(m_server->ReadAll(300), "set light 002 interpolation true\n");
  EXPECT_TRUE(m_engine.SetOption(0, "  interpolation  no"));
  EXPECT_EQ(m_server->ReadAll(300), "set light 001 interpolation false\n");
  // Numbers are forwarded as the text behind the option name, with extra spaces kept. Booleans are
  // written anew from the parsed value, which is why the spaces in "  interpolation  no" did not
  // reach the server.
  EXPECT_TRUE(m_engine.SetOption(-1, "speed  7.5 "));
  EXPECT_EQ(m_server->ReadAll(300), "set light 001 speed  7.5 \nset light 002 speed  7.5 \n") << "as typed";

  // Options the server does not keep change only the engine's lights.
  EXPECT_TRUE(m_engine.SetOption(-1, "gamma 2.2"));
  EXPECT_TRUE(m_engine.SetOption(0, "threshold 9"));
  EXPECT_EQ(m_server->ReadAll(300), "");
  EXPECT_EQ(Value(m_engine.m_lights[1], "gamma"), "2.2");
}

// A link lost meanwhile fails the writes, but every kept option still
// reaches the lights.
TEST_F(RemoteEngine, KeptOptionsReachTheLightsThoughTheLinkIsGone)
{
  for (const char* option : {"speed 50", "gamma 2.2", "use off", "threshold 9"})
    ASSERT_TRUE(m_engine.HoldOption(option)) << option;
  EXPECT_NE(m_server->ReadAll(300), "");
  m_engine.m_socket.Close();
  m_engine.m_lights.clear();
  AddLights(m_engine, {"001", "002"});
  EXPECT_FALSE(m_engine.ApplyHeldOptions());
  EXPECT_EQ(m_engine.m_error, "socket closed");
  for (CLightOption& light : m_engine.m_lights)
  {
    EXPECT_EQ(Value(light, "speed"), "50");
    EXPECT_EQ(Value(light, "gamma"), "2.2");
    EXPECT_EQ(Value(light, "use"), "0");
    EXPECT_EQ(Value(light, "threshold"), "9");
  }
}

TEST_F(RemoteEngine, SendsNothingWhenALightRefuses)
{
  // The value is parsed by the lights before anything is sent, so a bad one reaches neither the
  // server nor a part of the lights' lines. The single read at the end covers both refusals.
  EXPECT_FALSE(m_engine.SetOption(-1, "speed x"));
  EXPECT_EQ(m_engine.m_error, "invalid value  x for option speed with type float");
  EXPECT_FALSE(m_engine.SetOption(5, "speed 1"));
  EXPECT_EQ(m_engine.m_error, "light 5 doesn't exist (have 2 lights)");
  EXPECT_EQ(m_server->ReadAll(300), "");
}

TEST_F(RemoteEngine, FailsWithTheSocketsTextOnceTheLinkIsGone)
{
  m_engine.m_socket.Close();
  // Gamma is not forwarded, yet the call fails: a remote engine uses the socket even when it has
  // no text to send, so a lost link shows up on any accepted option.
  EXPECT_FALSE(m_engine.SetOption(-1, "gamma 2.2"));
  EXPECT_EQ(m_engine.m_error, "socket closed");
  EXPECT_EQ(Value(m_engine.m_lights[0], "gamma"), "2.2") << "the lights changed before the write";

  // This engine has no lights and m_local is false, so only the socket can make the call fail. The
  // local engine without lights succeeded in the same position.
  CCorvane unlinked;
  EXPECT_FALSE(unlinked.SetOption(-1, "speed 50"));
  EXPECT_EQ(unlinked.m_error, "socket closed");
}

TEST(Corvane, NamesAndStoresTheColorSequenceInEveryLight)
{
  struct Case
  {
      int         sequence;
      std::string logged; // "" when nothing is logged
  };
  const std::vector<Case> cases = {
    {0, "Set colorsequence to RGB"},
    {1, "Set colorsequence to BGR"},
    {2, "Set colorsequence to GBR"},
    {3, "Set colorsequence to GRB"},
    {4, "Set colorsequence to BRG"},
    {5, "Set colorsequence to RBG"},
    {6, ""},
    {9, ""},
    {-1, ""},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE("sequence " + std::to_string(c.sequence));
    CCorvane engine;
    AddLights(engine, {"001", "002"});
    CaptureFd err(2);
    engine.SetColorSequence(c.sequence);
    std::string log = err.Stop();
    if (c.logged.empty())
      EXPECT_EQ(log, "");
    else
      EXPECT_EQ(log, "[CCorvane::SetColorSequence]    " + c.logged + "\n");
    // The number is stored unchanged even when it has no name: 6, 9 and -1 reach both lights
    // although nothing was logged.
    for (const CLightOption& light : engine.m_lights)
      EXPECT_EQ(light.m_colorsequence, c.sequence);
  }
}

// A line break would make a line of its own on the server, sent again at
// every later link once kept: such a text is refused by both ways in,
// changes no light, is not kept, writes nothing, and its reason holds none.
TEST_F(RemoteEngine, RefusesATextWithALineBreakAndSendsNothing)
{
  struct Case
  {
      const char* text;
      const char* name; // in the reason
  };
  const std::vector<Case> cases = {
    {"speed 50\nset priority 1", "speed"},
    {"speed\n50", "speed"},
    {"speed \n50", "speed"},
    {"speed 5\n0", "speed"},
    {"speed 50\rset priority 1", "speed"},
    {"speed 50\r\nset priority 1", "speed"},
    {"\r\nspeed 50", "speed"},
    {"use on\nset priority 1", "use"},
    {"hscanstart 10\nvaluemax 0", "hscanstart"},
    {"bogus\n1", "bogus"},
    {"speed 50\n\nset priority 1", "speed"},
  };
  ASSERT_TRUE(m_engine.HoldOption("speed 30")) << m_engine.m_error;
  ASSERT_EQ(m_server->ReadAll(300), "set light 001 speed 30\nset light 002 speed 30\n");
  auto snapshot = [this]
  {
    std::string text;
    for (CLightOption& light : m_engine.m_lights)
      for (const char* name : {"speed", "use", "interpolation", "gamma", "hscanstart", "valuemax"})
        text += Value(light, name) + " ";
    return text;
  };
  const std::string lights = snapshot();
  for (const Case& c : cases)
  {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    const std::string reason = "line break in option " + std::string(c.name);
    EXPECT_FALSE(m_engine.HoldOption(c.text));
    EXPECT_EQ(m_engine.m_error, reason);
    EXPECT_FALSE(m_engine.SetOption(-1, c.text));
    EXPECT_EQ(m_engine.m_error, reason);
    EXPECT_FALSE(m_engine.SetOption(1, c.text));
    EXPECT_EQ(m_engine.m_error, reason);
    EXPECT_EQ(m_engine.HeldOptions(), std::vector<std::string>{"speed 30"});
    EXPECT_EQ(snapshot(), lights);
    EXPECT_EQ(m_server->ReadAll(100), "");
  }
  EXPECT_TRUE(m_engine.HoldOption("speed 40"));
  EXPECT_EQ(m_server->ReadAll(300), "set light 001 speed 40\nset light 002 speed 40\n") << "the link still carries";
}

// A message sent with echo ends in a line break: cut off, the option is
// taken, kept and forwarded without it.
TEST_F(RemoteEngine, ALastLineBreakIsCutOffTheOptionTaken)
{
  struct Case
  {
      const char* text;
      const char* kept;
      const char* sent; // to each light's line on the server, "" for none
  };
  const std::vector<Case> cases = {
    {"speed 50\n", "speed 50", "speed 50"},
    {"speed 60\r", "speed 60", "speed 60"},
    {"speed 70 \r\n\n", "speed 70 ", "speed 70 "},
    {"speed 80\n\t", nullptr, nullptr},
    {"interpolation on\r\n", "interpolation on", "interpolation true"},
    {"gamma 2.2\n", "gamma 2.2", ""},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    if (!c.kept)
    {
      EXPECT_FALSE(m_engine.HoldOption(c.text)) << "a blank after the break stays inside it";
      EXPECT_EQ(m_server->ReadAll(100), "");
      continue;
    }
    ASSERT_TRUE(m_engine.HoldOption(c.text)) << m_engine.m_error;
    const std::vector<std::string> kept = m_engine.HeldOptions();
    EXPECT_EQ(kept.empty() ? "" : kept.back(), c.kept);
    const std::string sent = c.sent;
    EXPECT_EQ(m_server->ReadAll(300), sent.empty() ? "" : "set light 001 " + sent + "\nset light 002 " + sent + "\n");
  }
}
