#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "FlagManager.h"
#include "Util/Log.h"
#include "Util/TcpSocket.h"
#include "Util/TimeUtils.h"
#include "client/Corvane.h"
#include "support/Capture.h"
#include "support/Child.h"
#include "support/Loopback.h"
#include "support/Preemption.h"
#include "support/TempDir.h"

namespace
{
// An argument vector that lives as long as the object, as main's does.
class Argv
{
  public:
    // Copies the words first and then points into the copies, so the caller's vector may change or
    // go away. A copied Argv would still point into the strings of the original, so pass it by
    // reference or leave it in place.
    explicit Argv(const std::vector<std::string>& words) : m_words(words)
    {
      // The loop variable has to be a reference, as the address of a by-value copy would dangle
      // after each turn. &word[0] is valid for an empty word too, where it points at the
      // terminating zero.
      for (std::string& word : m_words)
        m_pointers.push_back(&word[0]);
      // C promises main a null pointer at argv[argc], so the vector holds one entry more than
      // Count reports: "corvane" and "-f" give a count of 2 and three pointers.
      m_pointers.push_back(nullptr);
    }

    int    Count() const { return static_cast<int>(m_words.size()); }
    char** Get() { return m_pointers.data(); }

  private:
    std::vector<std::string> m_words;
    std::vector<char*>       m_pointers;
};

// Puts a program name in front, because getopt starts reading at index 1 and would otherwise skip
// the first word under test.
std::vector<std::string> Prog(std::vector<std::string> args)
{
  args.insert(args.begin(), "corvane");
  return args;
}

// Every field as text, so that a case sees what it did not mean to change too.
std::map<std::string, std::string> Fields(const CFlagManager& f)
{
  // Seventeen significant digits tell any two doubles apart, so 0.1 appears as 0.10000000000000001
  // and the expected texts have to be written that way. std::to_string would stop at six decimals.
  char interval[64];
  snprintf(interval, sizeof(interval), "%.17g", f.m_interval);
  std::string options;
  // The brackets keep boundaries and empty texts visible: speed=30, 001:gamma=2 and an empty text
  // give [speed=30][001:gamma=2][].
  for (const std::string& option : f.m_options)
    options += "[" + option + "]";
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  return {
    {"printhelp", b(f.m_printhelp)},
    {"printoptions", b(f.m_printoptions)},
    {"remoteaddress", f.m_remoteaddress},
    {"remoteport", std::to_string(f.m_remoteport)},
    {"fork", b(f.m_fork)},
    {"sync", b(f.m_sync)},
    {"interval", interval},
    {"debug", b(f.m_debug)},
    {"picturedump", b(f.m_picturedump)},
    {"grabinfo", b(f.m_grabinfo)},
    {"mode", std::to_string(f.m_mode)},
    {"brightness", std::to_string(f.m_brightness)},
    {"cluster", std::to_string(f.m_cluster)},
    {"staticcolor", std::to_string(f.m_staticcolor)},
    {"3dmode", std::to_string(f.m_3dmode)},
    {"delay", std::to_string(f.m_delay)},
    {"adjust",
     std::to_string(f.m_adjust[0]) + "/" + std::to_string(f.m_adjust[1]) + "/" + std::to_string(f.m_adjust[2])},
    {"colorsequence", std::to_string(f.m_colorsequence)},
    {"nocleanup", b(f.m_nocleanup)},
    {"remote", b(f.m_remote)},
    {"liveadjust", b(f.m_liveadjust)},
    {"speed", std::to_string(f.m_speed)},
    {"configfile", f.m_configfile},
    {"options", options},
    {"getoptstring", f.m_getoptstring},
  };
}

// Returns "" for a match and otherwise one line per differing field. Only the expected fields are
// walked, so a field that exists in got alone goes unreported.
std::string Differences(const std::map<std::string, std::string>& got, const std::map<std::string, std::string>& want)
{
  std::string text;
  for (const auto& field : want)
  {
    auto        it    = got.find(field.first);
    std::string value = it == got.end() ? "<missing>" : it->second;
    if (value != field.second)
      text += "  " + field.first + ": got \"" + value + "\", expected \"" + field.second + "\"\n";
  }
  return text;
}

// Parses a command line into a fresh manager; the thrown text, or "".
std::string Parse(CFlagManager& flags, const std::vector<std::string>& words)
{
  // The vector lives only until this function returns, so flags must not keep pointers into it.
  // Only a std::string is caught; an exception of another type escapes to the test framework.
  // Fields set before a throw stay readable in flags, which the case tables rely on.
  Argv argv(words);
  try
  {
    flags.ParseFlags(argv.Count(), argv.Get());
  }
  catch (const std::string& error)
  {
    return error;
  }
  return "";
}

// Quotes each word so that empty and blank ones show in a failure message: -y with an empty
// argument becomes '-y' ''.
std::string Join(const std::vector<std::string>& words)
{
  std::string text;
  for (const std::string& word : words)
    text += (text.empty() ? "" : " ") + ("'" + word + "'");
  return text;
}

// Records what the parser hands on once the letters are used up.
class RecordingFlags : public CFlagManager
{
  public:
    // firstarg is the index of the first word that is no option, after getopt has moved the
    // options to the front. The words are copied because argv belongs to the parser and is gone
    // after ParseFlags. m_argv0 keeps the bare address for a comparison and must not be
    // dereferenced later; with argc 0 it stays null.
    void PostGetopt(int firstarg, int argc, char** argv) override
    {
      m_called = true;
      m_argv0  = argc > 0 ? argv : nullptr;
      for (int i = firstarg; i < argc; i++)
        m_rest.push_back(argv[i]);
    }

    bool                     m_called = false;
    char**                   m_argv0  = nullptr;
    std::vector<std::string> m_rest;
};

CLightOption NamedLight(const char* name)
{
  CLightOption light;
  light.m_name = name;
  return light;
}

// Reads one option back as text. A refusal by GetOption comes back in angle brackets, so a
// mistyped option name in a table cannot pass for a value.
std::string Value(CLightOption& light, const char* option)
{
  std::string value;
  std::string error = light.GetOption(option, value);
  return error.empty() ? value : "<" + error + ">";
}

// Applies the light options to engine; the thrown text, or "".
std::string Apply(CFlagManager& flags, CCorvane& engine)
{
  try
  {
    flags.ParseCorvaneOptions(&engine);
  }
  catch (const std::string& error)
  {
    return error;
  }
  return "";
}
} // namespace

// The other tables list only departures from these values, so a changed default shows up here
// first. In the getopt letters one colon marks a required argument and two mark an optional one,
// which counts only when it is attached to its letter.
TEST(FlagManager, StartsWithTheDocumentedDefaults)
{
  CFlagManager                       flags;
  std::map<std::string, std::string> want = {
    {"printhelp", "false"},
    {"printoptions", "false"},
    {"remoteaddress", ""},
    {"remoteport", "-1"},
    {"fork", "false"},
    {"sync", "true"},
    {"interval", "0.10000000000000001"},
    {"debug", "false"},
    {"picturedump", "false"},
    {"grabinfo", "false"},
    {"mode", "2"},
    {"brightness", "255"},
    {"cluster", "1"},
    {"staticcolor", "0"},
    {"3dmode", "1"},
    {"delay", "0"},
    {"adjust", "0/0/0"},
    {"colorsequence", "0"},
    {"nocleanup", "true"},
    {"remote", "false"},
    {"liveadjust", "true"},
    {"speed", "100.000000"},
    {"configfile", "/etc/corvane.conf"},
    {"options", ""},
    {"getoptstring", "lhfy:o:c:s:a:x:i:t:w:r:m:q:j:c:d::b::k::g::p::u::"},
  };
  EXPECT_EQ(Differences(Fields(flags), want), "");
  // Differences overlooks a field that want does not mention, so the equal sizes are what force a
  // field added to Fields to be listed here as well.
  EXPECT_EQ(Fields(flags).size(), want.size());
}

TEST(FlagManager, ParsesEveryOptionIntoItsFieldOrThrowsItsText)
{
  struct Case
  {
      std::vector<std::string>           args;   // after the program name
      std::string                        error;  // "" for a command line that is accepted
      std::map<std::string, std::string> fields; // what differs from the defaults
  };
  const std::vector<Case> cases = {
    {{}, "", {}},
    // switches, alone, grouped and with ignored optional arguments
    {{"-f"}, "", {{"fork", "true"}}},
    {{"-d"}, "", {{"debug", "true"}}},
    {{"-d1"}, "", {{"debug", "true"}}},
    {{"-d", "1"}, "", {{"debug", "true"}}}, // the separate word is no option and is ignored
    {{"-b"}, "", {}},
    {{"-bxyz"}, "", {}},
    {{"-k"}, "", {{"grabinfo", "true"}}},
    {{"-kfoo"}, "", {{"grabinfo", "true"}}},
    {{"-g"}, "", {{"nocleanup", "false"}}},
    {{"-p"}, "", {{"picturedump", "true"}}},
    {{"-u"}, "", {{"liveadjust", "false"}}},
    {{"-u0"}, "", {{"liveadjust", "false"}}},
    {{"-fk"}, "", {{"fork", "true"}, {"grabinfo", "true"}}},
    {{"-fgup"}, "", {{"fork", "true"}, {"nocleanup", "false"}}}, // "up" is g's optional argument
    {{"-fg", "-u", "-p"},
     "",
     {{"fork", "true"}, {"nocleanup", "false"}, {"liveadjust", "false"}, {"picturedump", "true"}}},
    {{"-fd1"}, "", {{"fork", "true"}, {"debug", "true"}}},
    {{"-dk"}, "", {{"debug", "true"}}}, // k is d's optional argument here
    {{"-fm2"}, "", {{"fork", "true"}, {"mode", "2"}}},
    {{"-fm", "0"}, "", {{"fork", "true"}, {"mode", "0"}}},
    // -y
    {{"-y", "0"}, "", {{"sync", "false"}}},
    {{"-y", "false"}, "", {{"sync", "false"}}},
    {{"-y", "off"}, "", {{"sync", "false"}}},
    {{"-yno"}, "", {{"sync", "false"}}},
    {{"-y", "no yes"}, "", {{"sync", "false"}}}, // only the first word counts
    {{"-y", " yes "}, "", {{"sync", "true"}}},
    {{"-y", "on"}, "", {{"sync", "true"}}},
    {{"-y", "2"}, "", {{"sync", "true"}}},
    {{"-y", "0x0"}, "", {{"sync", "false"}}},
    {{"-y", "1", "-y", "0"}, "", {{"sync", "false"}}},
    {{"-y", "maybe"}, "Wrong value maybe for sync mode", {}},
    {{"-y", "OFF"}, "Wrong value OFF for sync mode", {}},
    {{"-y", ""}, "Wrong value  for sync mode", {}},
    {{"-y", "   "}, "Wrong value     for sync mode", {}},
    // -o collects every text in order, -c keeps the last
    {{"-o", "speed=30", "-o001:gamma=2", "-o", ""}, "", {{"options", "[speed=30][001:gamma=2][]"}}},
    {{"-o", "-m 3"}, "", {{"options", "[-m 3]"}}},
    {{"-c", "/tmp/a.conf"}, "", {{"configfile", "/tmp/a.conf"}}},
    {{"-c/x", "-c", "/y"}, "", {{"configfile", "/y"}}},
    {{"-c", "-f"}, "", {{"configfile", "-f"}}}, // a required argument may begin with a minus sign
    // -s
    {{"-s", "tv"}, "", {{"remoteaddress", "tv"}, {"remote", "true"}}},
    {{"-s", "192.168.1.9:19444"}, "", {{"remoteaddress", "192.168.1.9"}, {"remoteport", "19444"}, {"remote", "true"}}},
    {{"-s", "tv:0"}, "", {{"remoteaddress", "tv"}, {"remoteport", "0"}, {"remote", "true"}}},
    {{"-s", "tv:65535"}, "", {{"remoteaddress", "tv"}, {"remoteport", "65535"}, {"remote", "true"}}},
    {{"-s", "tv:0x50"}, "", {{"remoteaddress", "tv"}, {"remoteport", "80"}, {"remote", "true"}}},
    {{"-s", "tv:80abc"}, "", {{"remoteaddress", "tv"}, {"remoteport", "80"}, {"remote", "true"}}},
    {{"-s", ":5"}, "", {{"remoteaddress", ""}, {"remoteport", "5"}, {"remote", "true"}}},
    {{"-s", "a:1", "-s", "b"}, "", {{"remoteaddress", "b"}, {"remoteport", "1"}, {"remote", "true"}}},
    {{"-s", "tv:"}, "Wrong option tv: for argument -s", {{"remoteaddress", "tv"}}},
    {{"-s", "tv:65536"}, "Wrong option tv:65536 for argument -s", {{"remoteaddress", "tv"}, {"remoteport", "65536"}}},
    {{"-s", "tv:-1"}, "Wrong option tv:-1 for argument -s", {{"remoteaddress", "tv"}}},
    {{"-s", "tv:port"}, "Wrong option tv:port for argument -s", {{"remoteaddress", "tv"}}},
    {{"-s", "a:b:c"}, "Wrong option a:b:c for argument -s", {{"remoteaddress", "a"}}},
    {{"-s", "tv:4294967376"}, "Wrong option tv:4294967376 for argument -s", {{"remoteaddress", "tv"}}},
    // -a
    {{"-a", "255/255/30"}, "", {{"adjust", "255/255/30"}}},
    {{"-a", "255//30/7"}, "", {{"adjust", "255/30/7"}}},
    {{"-a", "300/-5/x"}, "", {{"adjust", "255/0/0"}}},
    {{"-a", "/1/2/3/"}, "", {{"adjust", "1/2/3"}}},
    {{"-a", "+7/ 8/9z"}, "", {{"adjust", "7/8/9"}}},
    {{"-a", "0x10/010/99999999999999999999"}, "", {{"adjust", "0/10/255"}}},
    {{"-a", "1/2"}, "Wrong value 1/2 for adjust", {}},
    {{"-a", "1/2/3/4"}, "Wrong value 1/2/3/4 for adjust", {}},
    {{"-a", "///"}, "Wrong value /// for adjust", {}},
    {{"-a", ""}, "Wrong value  for adjust", {}},
    // -x
    {{"-x", "1"}, "", {{"cluster", "1"}}},
    {{"-x", "10"}, "", {{"cluster", "10"}}},
    {{"-x", "0x0A"}, "", {{"cluster", "10"}}},
    {{"-x", "010"}, "", {{"cluster", "8"}}},
    {{"-x", " 5abc"}, "", {{"cluster", "5"}}},
    {{"-x", "11"}, "Wrong value 11 for cluster", {{"cluster", "11"}}},
    {{"-x", "0"}, "Wrong value 0 for cluster", {{"cluster", "0"}}},
    {{"-x", "abc"}, "Wrong value abc for cluster", {}},
    {{"-x", ""}, "Wrong value  for cluster", {}},
    {{"-x", "4294967297"}, "Wrong value 4294967297 for cluster", {}}, // refused, not wrapped to 1
    // -i
    {{"-i", "0.04"}, "", {{"interval", "0.040000000000000001"}}},
    {{"-i", "2"}, "", {{"interval", "2"}}},
    {{"-i", "1e-3"}, "", {{"interval", "0.001"}}},
    {{"-i", "0x1p-4"}, "", {{"interval", "0.0625"}}},
    {{"-i", "0.5s"}, "", {{"interval", "0.5"}}},
    {{"-i", "0"}, "Wrong value 0 for interval", {{"interval", "0"}}},
    {{"-i", "-1"}, "Wrong value -1 for interval", {{"interval", "-1"}}},
    {{"-i", "word"}, "Wrong value word for interval", {}},
    {{"-i", "nan"}, "Wrong value nan for interval", {{"interval", "nan"}}},
    {{"-i", "inf"}, "Wrong value inf for interval", {{"interval", "inf"}}},
    {{"-i", "1e300"}, "Wrong value 1e300 for interval", {{"interval", "1.0000000000000001e+300"}}},
    // from 9.2e12 s on the grab timer's 63-bit microseconds overflow
    {{"-i", "9199999999999.998"}, "", {{"interval", "9199999999999.998"}}},
    {{"-i", "9.2e12"}, "Wrong value 9.2e12 for interval", {{"interval", "9200000000000"}}},
    {{"-i", "9200000000000.002"}, "Wrong value 9200000000000.002 for interval", {{"interval", "9200000000000.002"}}},
    {{"-i", "-inf"}, "Wrong value -inf for interval", {{"interval", "-inf"}}},
    // -t
    {{"-t", "1"}, "", {{"delay", "1"}}},
    {{"-t25"}, "", {{"delay", "25"}}},
    {{"-t", "0"}, "Wrong value 0 for delay", {}},
    {{"-t", "-3"}, "Wrong value -3 for delay", {{"delay", "-3"}}},
    {{"-t", "x"}, "Wrong value x for delay", {}},
    // -w
    {{"-w", "ffffff"}, "", {{"staticcolor", "16777215"}}},
    {{"-w", "0xFF8000"}, "", {{"staticcolor", "16744448"}}},
    {{"-w", "000000"}, "", {}},
    {{"-w", "12zz"}, "", {{"staticcolor", "18"}}},
    {{"-w", "1000000"}, "wrong value 1000000 for color", {{"staticcolor", "16777216"}}},
    {{"-w", "zz"}, "wrong value zz for color", {}},
    {{"-w", "-1"}, "wrong value -1 for color", {}},
    {{"-w", "100000000"}, "wrong value 100000000 for color", {}},
    // -r
    {{"-r", "1"}, "", {}},
    {{"-r", "3"}, "", {{"3dmode", "3"}}},
    {{"-r", "99"}, "", {{"3dmode", "99"}}},
    {{"-r", "0"}, "Wrong value 0 for 3dmode", {{"3dmode", "0"}}},
    {{"-r", "two"}, "Wrong value two for 3dmode", {}},
    // -m
    {{"-m", "0"}, "", {{"mode", "0"}}},
    {{"-m", "7"}, "", {{"mode", "7"}}},
    {{"-m100"}, "", {{"mode", "100"}}},
    {{"-m", "1", "-m", "3"}, "", {{"mode", "3"}}},
    {{"-m", "-1"}, "Wrong value -1 for mode", {{"mode", "-1"}}},
    {{"-m", "grab"}, "Wrong value grab for mode", {}},
    // -q
    {{"-q", "0"}, "", {}},
    {{"-q", "5"}, "", {{"colorsequence", "5"}}},
    {{"-q", "6"}, "Wrong value 6 for colorsequence", {{"colorsequence", "6"}}},
    {{"-q", "-1"}, "Wrong value -1 for colorsequence", {{"colorsequence", "-1"}}},
    {{"-q", "RGB"}, "Wrong value RGB for colorsequence", {}},
    // -j
    {{"-j", "1"}, "", {{"brightness", "1"}}},
    {{"-j", "254"}, "", {{"brightness", "254"}}},
    {{"-j", "255"}, "Wrong value 255 for brightness", {}},
    {{"-j", "0"}, "Wrong value 0 for brightness", {{"brightness", "0"}}},
    {{"-j", "bright"}, "Wrong value bright for brightness", {}},
    // getopt's own refusals
    {{"-z"}, "-- Unkown option z\n", {}},
    {{"-fz"}, "-- Unkown option z\n", {{"fork", "true"}}},
    {{"-c"}, "-- Option c requires an argument\n", {}},
    {{"-f", "-m"}, "-- Option m requires an argument\n", {{"fork", "true"}}},
    {{"-y"}, "-- Option y requires an argument\n", {}},
    {{"-o"}, "-- Option o requires an argument\n", {}},
    {{"--mode"}, "-- Unkown option -\n", {}},
    // the first bad option ends the parsing; earlier ones keep their effect
    {{"-m", "7", "-x", "11", "-q", "9"}, "Wrong value 11 for cluster", {{"mode", "7"}, {"cluster", "11"}}},
    // arguments that are no options are skipped; "--" ends the options
    {{"extra", "-m", "3", "more"}, "", {{"mode", "3"}}},
    {{"-", "-f"}, "", {{"fork", "true"}}},
    {{"-f", "--", "-m", "3", "-z"}, "", {{"fork", "true"}}},
    {{"--"}, "", {}},
    // -h and -l end the parsing at once, so later letters are never looked at
    {{"-h"}, "", {{"printhelp", "true"}}},
    {{"-l"}, "", {{"printoptions", "true"}}},
    {{"-h", "-z"}, "", {{"printhelp", "true"}}},
    {{"-h", "-m", "-1"}, "", {{"printhelp", "true"}}},
    {{"-hz"}, "", {{"printhelp", "true"}}},
    {{"-fh", "-m", "3"}, "", {{"fork", "true"}, {"printhelp", "true"}}},
    {{"-z", "-h"}, "-- Unkown option z\n", {}},
    {{"-l", "-h"}, "", {{"printoptions", "true"}}},
    {{"-h", "-l"}, "", {{"printhelp", "true"}}},
    {{"-m", "3", "-l", "-m", "5"}, "", {{"mode", "3"}, {"printoptions", "true"}}},
  };

  // Options after other arguments are found only while getopt may permute.
  ScopedEnv                                posix("POSIXLY_CORRECT", nullptr);
  const std::map<std::string, std::string> defaults = Fields(CFlagManager());
  for (const Case& c : cases)
  {
    CFlagManager                       flags;
    std::string                        error = Parse(flags, Prog(c.args));
    std::map<std::string, std::string> want  = defaults;
    for (const auto& field : c.fields)
      want[field.first] = field.second;
    EXPECT_TRUE(error == c.error && Differences(Fields(flags), want).empty())
      << "corvane " << Join(c.args) << "\n  threw \"" << error << "\", expected \"" << c.error << "\"\n"
      << Differences(Fields(flags), want);
  }
}

TEST(FlagManager, ParsesAgainInTheSameProcessWhateverGetoptWasLeftWith)
{
  // -h stops in the middle of a group, with getopt still pointing into the
  // parser's copy, which is gone afterwards.
  CFlagManager first;
  EXPECT_EQ(Parse(first, Prog({"-hfk"})), "");
  EXPECT_TRUE(first.m_printhelp);
  EXPECT_FALSE(first.m_fork);

  CFlagManager second;
  // A parse that did not reset getopt would carry on with the leftover fk of the first command
  // line instead of starting at -m.
  EXPECT_EQ(Parse(second, Prog({"-m", "3", "-fk"})), "");
  EXPECT_EQ(second.m_mode, 3);
  EXPECT_TRUE(second.m_fork);
  EXPECT_TRUE(second.m_grabinfo);
  EXPECT_FALSE(second.m_printhelp);

  // Half-way through a group after an error too.
  CFlagManager third;
  EXPECT_EQ(Parse(third, Prog({"-zfk"})), "-- Unkown option z\n");
  // Puts getopt's index beyond the two words of the next command line. A parse that trusted it
  // would find nothing to read and leave debug false, so ParseFlags has to set the starting
  // position itself.
  optind = 5;
  CFlagManager fourth;
  EXPECT_EQ(Parse(fourth, Prog({"-d"})), "");
  EXPECT_TRUE(fourth.m_debug);
  EXPECT_FALSE(fourth.m_fork);
}

// -h and -l return without calling PostGetopt, so an override cannot count on being run. The first
// "--" is consumed and what follows is handed on untouched: -f -- -m 3 gives -m and 3, and a -- b
// gives a and b.
TEST(FlagManager, HandsTheArgumentsThatAreNoOptionsOnAndLeavesTheCallersVectorAlone)
{
  struct Case
  {
      std::vector<std::string> args;
      bool                     called;
      std::vector<std::string> rest;
  };
  const std::vector<Case> cases = {
    {{}, true, {}},
    {{"-f"}, true, {}},
    {{"file1", "-f", "file2"}, true, {"file1", "file2"}},
    {{"-d", "1"}, true, {"1"}},
    {{"-f", "--", "-m", "3"}, true, {"-m", "3"}},
    {{"a", "--", "b"}, true, {"a", "b"}},
    {{"-h", "x"}, false, {}},
    {{"x", "-l"}, false, {}},
  };
  // With POSIXLY_CORRECT set, getopt stops at the first word that is no option; file1 -f file2
  // would then hand on all three words and leave -f unread.
  ScopedEnv posix("POSIXLY_CORRECT", nullptr);
  for (const Case& c : cases)
  {
    SCOPED_TRACE("corvane " + Join(c.args));
    std::vector<std::string> words = Prog(c.args);
    Argv                     argv(words);
    RecordingFlags           flags;
    flags.ParseFlags(argv.Count(), argv.Get());
    EXPECT_EQ(flags.m_called, c.called);
    EXPECT_EQ(flags.m_rest, c.rest);
    // In the -h and -l cases PostGetopt has not run and m_argv0 is null, so this check tells
    // something only where called is true.
    EXPECT_NE(flags.m_argv0, argv.Get()) << "the parser works on a copy";
    // getopt reorders the pointers it is given, so file1 -f file2 becomes -f file1 file2. Had that
    // reached the caller's vector, index 1 would read -f instead of file1.
    for (size_t i = 0; i < words.size(); i++)
      EXPECT_STREQ(argv.Get()[i], words[i].c_str()) << "argument " << i << " was moved or changed";
  }

  RecordingFlags none;
  // With no words at all, not even a program name, the parser has to leave the null vector alone
  // and still go on to PostGetopt.
  none.ParseFlags(0, nullptr);
  EXPECT_TRUE(none.m_called);
  EXPECT_TRUE(none.m_rest.empty());
}

// The comparison is exact, so a change to the usage text, down to a trailing blank, needs the same
// change here. Nothing may go to stderr.
TEST(FlagManager, PrintsTheUsageTextByteForByte)
{
  const std::string want =
    std::string("Usage: corvane [OPTION]\n") + "Start grabber: corvane -m 2\n" + "Start server: corvane -m 0\n" + "\n" +
    "  options:\n" + "\n" + "  -c  Set the config file, default is " + "/etc/corvane.conf" + ".\n" +
    "  -d  Enable debug mode. \n" + "  -s  Address:[port], start grabber and connect with network daemon.\n" +
    "  -f  Fork.\n\n" + "  -o  Set option, [-o speed=30]\n" + "  -l  List options\n" + "\n" +
    "  -i  set the interval in mseconds, default is 0.1 (100 milliseconds)\n" +
    "  -q  set colorsequence -q 0 is RGB, 1 = BGR, 2 = GBR, 3 = GRB, 4 = BRG, 5 = RBG, "
    "[Default 0 (RGB)]\n" +
    "  -a  adjust color, Example: -a 255/255/30 [default it wil use 1/1/1]\n" +
    "  -u  disable liveadjust for other deamons [Default it is enabled]\n" +
    "  -m  mode, 0 = server, 1 = static, 2 = dynamic, 3 = test rgb, 4 = rgb fader, "
    "[default 2]\n" +
    "  -x  cluster leds, cluster the X leds as one, [default 1]\n" +
    "  -w  color for static mode, is in RRGGBB hex notation [default 000000]\n" +
    "  -j  fader brightness [default 255]\n" +
    "  -t  delay, set a syncdelay. for some tv's with slow hdmi buffering.\n" +
    "  -p  picture dump, this option saves a lot of pictures from grabber to /tmp. \n" +
    "  -r  3d mode, 1 = normal, 2 = top and bottom, 3 = sidebyside, [default 1] \n" +
    "  -k  enable grabinfo (offset,address). \n" + "\n";

  // The fixed path is printed whatever -c gave.
  CFlagManager flags;
  // Asserted before the captures start, so a failure here leaves the test with nothing redirected.
  ASSERT_EQ(Parse(flags, Prog({"-c", "/other.conf"})), "");
  CaptureFd out(1);
  CaptureFd err(2);
  flags.PrintHelpMessage();
  EXPECT_EQ(out.Stop(), want);
  EXPECT_EQ(err.Stop(), "");
}

TEST(FlagManager, PrintsOneLineOfTheOptionTablePerDescription)
{
  CCorvane    engine;
  std::string want;
  // The expected lines come from the engine's own table, so a reworded description still passes.
  // What is pinned is the count of 17 and the first line. Entry 0 is the column heading, so
  // GetNrOptions counts that line too.
  for (int i = 0; i < engine.GetNrOptions(); i++)
    want += std::string(engine.GetOptionDescription(i)) + "\n";
  ASSERT_EQ(engine.GetNrOptions(), 17);

  CFlagManager flags;
  CaptureFd    out(1);
  flags.PrintCorvaneOptions();
  std::string got = out.Stop();
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.substr(0, got.find('\n')), "name          type    min     max     default");
}

// Runs of delimiters and delimiters at either end give no empty pieces, in line with -a accepting
// 255//30/7 as three parts and refusing ///. Each character of delimiters splits by itself, and
// with no delimiters the text stays whole. The text with a zero byte is built with its length of
// 5, since without it the string would end after the a.
TEST(Split, DropsEmptyPiecesAndSplitsAtEveryDelimiter)
{
  struct Case
  {
      std::string              text;
      std::string              delimiters;
      std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
    {"255/255/30", "/", {"255", "255", "30"}},
    {"255//30/7", "/", {"255", "30", "7"}},
    {"/a/", "/", {"a"}},
    {"///", "/", {}},
    {"", "/", {}},
    {"abc", "/", {"abc"}},
    {"a b,c,,d", " ,", {"a", "b", "c", "d"}},
    {"abc", "", {"abc"}},
    {std::string("a\0b/c", 5), "/", {std::string("a\0b", 3), "c"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(split(c.text, c.delimiters), c.pieces) << "text \"" << c.text << "\" at \"" << c.delimiters << "\"";
}

TEST(Arguments, CopiesEveryStringSeparately)
{
  std::vector<std::string> words = {"corvane", "-m", "", "3"};
  Argv                     argv(words);
  {
    CArguments copy(argv.Count(), argv.Get());
    ASSERT_EQ(copy.m_argc, 4);
    for (int i = 0; i < 4; i++)
    {
      EXPECT_STREQ(copy.m_argv[i], words[static_cast<size_t>(i)].c_str());
      EXPECT_NE(copy.m_argv[i], argv.Get()[i]);
    }
    EXPECT_EQ(copy.m_argv[4], nullptr);
    // Writes through the copy, and the block then ends before the caller's vector is looked at, so
    // the copy's destructor is covered as well. With shared strings the -m below would be changed
    // or already freed.
    copy.m_argv[1][0] = '+';
  }
  EXPECT_STREQ(argv.Get()[1], "-m");

  CArguments empty(0, nullptr);
  EXPECT_EQ(empty.m_argc, 0);
  EXPECT_EQ(empty.m_argv, nullptr);
  // A count of zero or less gives no vector at all, not even the closing null pointer, so m_argv
  // must not be indexed when m_argc is 0.
  CArguments negative(-2, argv.Get());
  EXPECT_EQ(negative.m_argc, 0);
  EXPECT_EQ(negative.m_argv, nullptr);
}

namespace
{
// A local engine with the lights 001, 002 and abc.
class LightOptions : public ::testing::Test
{
  protected:
    // The order of the names fixes the indices used in the cases: 0 is 001, 1 is 002 and 2 is abc.
    // With m_local set the options take effect on these lights without a connected socket.
    LightOptions()
    {
      m_engine.m_local = true;
      for (const char* name : {"001", "002", "abc"})
        m_engine.m_lights.push_back(NamedLight(name));
    }

    CCorvane     m_engine;
    CFlagManager m_flags;
};
} // namespace

// A text is divided at its first colon and then at the first equals sign. 002:hscanend=50:x=y
// gives light 002, option hscanend and value 50:x=y, of which 50 is used, while 001:002:speed=5
// leaves 002:speed as the option name. The light is looked up before a missing equals sign is
// reported, so xyz:speed complains about the light and abc:speed about the syntax.
TEST_F(LightOptions, AppliesEachTextToItsLightsOrThrowsTheFirstRefusal)
{
  struct Expect
  {
      int         light;
      const char* option;
      std::string value;
  };
  struct Case
  {
      std::vector<std::string> options;
      std::string              error;
      // Holds the number of the last speed text, whichever light it names and without the engine's
      // limit: speed=150 leaves 150 here while the lights get 100. It is set before the engine's
      // refusal, so speed=abc leaves 0. A text for an unknown light does not get that far and
      // leaves 100.
      float                    speed; // CFlagManager::m_speed afterwards
      std::vector<Expect>      lights;
  };
  const std::vector<Case> cases = {
    {{}, "", 100, {{0, "speed", "100"}, {1, "gamma", "1"}}},
    {{"speed=30"}, "", 30, {{0, "speed", "30"}, {1, "speed", "30"}, {2, "speed", "30"}}},
    {{"speed=150"}, "", 150, {{0, "speed", "100"}, {2, "speed", "100"}}},
    {{"abc:speed=30"}, "", 30, {{0, "speed", "100"}, {1, "speed", "100"}, {2, "speed", "30"}}},
    {{"001:threshold=300", "gamma=0"},
     "",
     100,
     {{0, "threshold", "255"}, {1, "threshold", "0"}, {0, "gamma", "0"}, {2, "gamma", "0"}}},
    {{"002:hscanend=50:x=y"}, "", 100, {{1, "hscanend", "50"}, {0, "hscanend", "-1"}}},
    // the engine skips blanks around the name; the speed kept here needs it exact
    {{"speed = 5", "  gamma=2"}, "", 100, {{0, "speed", "5"}, {2, "gamma", "2"}}},
    {{"use=off", "001:use=1"}, "", 100, {{0, "use", "1"}, {1, "use", "0"}}},
    {{"speed=10", "abc:speed=20"}, "", 20, {{0, "speed", "10"}, {2, "speed", "20"}}},
    // the texts' own syntax
    {{"abc:"}, "wrong option \"abc:\", syntax is [light:]option=value", 100, {}},
    {{"abc:speed"}, "wrong option \"speed\", syntax is [light:]option=value", 100, {}},
    {{"abc:speed="}, "wrong option \"speed=\", syntax is [light:]option=value", 100, {}},
    {{"speed"}, "wrong option \"speed\", syntax is [light:]option=value", 100, {}},
    {{"speed="}, "wrong option \"speed=\", syntax is [light:]option=value", 100, {}},
    {{""}, "wrong option \"\", syntax is [light:]option=value", 100, {}},
    {{":"}, "wrong option \":\", syntax is [light:]option=value", 100, {}},
    // light names, exact and case-sensitive
    {{"xyz:speed=30"}, "light \"xyz\" used in option \"xyz:speed=30\" doesn't exist", 100, {}},
    {{"ABC:speed=30"}, "light \"ABC\" used in option \"ABC:speed=30\" doesn't exist", 100, {}},
    {{"0:speed=30"}, "light \"0\" used in option \"0:speed=30\" doesn't exist", 100, {}},
    {{":speed=30"}, "light \"\" used in option \":speed=30\" doesn't exist", 100, {}},
    {{"xyz:speed"}, "light \"xyz\" used in option \"xyz:speed\" doesn't exist", 100, {}},
    // the engine's refusals
    {{"=5"}, "unknown option 5", 100, {}},
    {{"brightness=3"}, "unknown option brightness", 100, {}},
    {{"001:002:speed=5"}, "unknown option 002:speed", 100, {}},
    {{"Speed=5"}, "unknown option Speed", 100, {}},
    {{"speed=abc"}, "invalid value  abc for option speed with type float", 0, {{0, "speed", "100"}}},
    {{"use=on=off"}, "invalid value  on=off for option use with type bool", 100, {}},
    {{"threshold=x"}, "invalid value  x for option threshold with type int", 100, {}},
    // applied before a refusal stays applied; nothing after it is
    {{"speed=10", "bogus=1", "speed=20"},
     "unknown option bogus",
     10,
     {{0, "speed", "10"}, {1, "speed", "10"}, {2, "speed", "10"}}},
    {{"001:gamma=3", "xyz:gamma=4", "gamma=5"},
     "light \"xyz\" used in option \"xyz:gamma=4\" doesn't exist",
     100,
     {{0, "gamma", "3"}, {1, "gamma", "1"}}},
  };
  for (const Case& c : cases)
  {
    CCorvane& engine = m_engine;
    // One fixture engine serves the whole table, so its lights go back to their defaults before
    // each case. NamedLight finishes a separate object before the assignment, so the old name is
    // still intact while it is read.
    for (CLightOption& light : engine.m_lights)
      light = NamedLight(light.m_name.c_str());
    // The fixture's m_flags would carry m_speed over from one case to the next, so each case gets
    // its own manager.
    CFlagManager flags;
    flags.m_options   = c.options;
    std::string error = Apply(flags, engine);
    std::string trace = "options " + Join(c.options);
    EXPECT_EQ(error, c.error) << trace;
    EXPECT_EQ(flags.m_speed, c.speed) << trace;
    for (const Expect& e : c.lights)
      EXPECT_EQ(Value(engine.m_lights[static_cast<size_t>(e.light)], e.option), e.value)
        << trace << ": light " << e.light << " option " << e.option;
  }
}

TEST(LightOptionsWithoutLights, RefuseEveryLightNameOnALocalEngine)
{
  CCorvane engine;
  engine.m_local = true;
  CFlagManager flags;
  // A text without a light part means all lights. With none present it succeeds and changes
  // m_speed alone, whereas a named light is refused.
  flags.m_options = {"speed=30", "gamma=2"};
  EXPECT_NO_THROW(flags.ParseCorvaneOptions(&engine));
  EXPECT_EQ(flags.m_speed, 30.0f);

  flags.m_options = {"001:speed=30"};
  EXPECT_EQ(Apply(flags, engine), "light \"001\" used in option \"001:speed=30\" doesn't exist");
}

TEST(LightOptionsRemote, AreOnlyCheckedBeforeTheEngineHasConnected)
{
  struct Case
  {
      std::vector<std::string> options;
      std::string              error;
  };
  // Before the connection there are no light names to compare with, so xyz is accepted, but
  // syntax, option names and values are still checked. xyz:speed therefore reports the missing
  // equals sign, where a local engine reports the light first.
  const std::vector<Case> cases = {
    {{"speed=30", "xyz:gamma=1.8", "use=off"}, ""},
    {{"xyz:bogus=1"}, "unknown option bogus"},
    {{"speed=abc"}, "invalid value  abc for option speed with type float"},
    {{"abc:"}, "wrong option \"abc:\", syntax is [light:]option=value"},
    {{"xyz:speed"}, "wrong option \"speed\", syntax is [light:]option=value"},
  };
  for (const Case& c : cases)
  {
    CCorvane     engine;
    CFlagManager flags;
    flags.m_remote  = true;
    flags.m_options = c.options;
    EXPECT_EQ(Apply(flags, engine), c.error) << "options " << Join(c.options);
    EXPECT_TRUE(engine.m_lights.empty());
  }

  CCorvane     engine;
  CFlagManager flags;
  flags.m_remote  = true;
  flags.m_options = {"speed=30"};
  flags.ParseCorvaneOptions(&engine);
  EXPECT_EQ(flags.m_speed, 30.0f) << "the local client's lights take the speed at once";
}

TEST(LightOptionsRemote, ReachTheServersLightsOnceConnected)
{
  LoopbackListener listener;
  CCorvane         engine;
  // Open can finish before Accept is called, because the system completes TCP connections for a
  // listening socket by itself. That lets one thread play both ends.
  ASSERT_EQ(engine.m_socket.Open("127.0.0.1", listener.Port(), 2000000), SOCKET_OK);
  LoopbackPeer server(listener.Accept(2000));
  ASSERT_GE(server.Fd(), 0);
  // The peer only reads and never sends a list of lights, so the client's lights are filled in by
  // hand. From here on names are checked against them, which is why xyz is refused further down.
  for (const char* name : {"001", "002"})
    engine.m_lights.push_back(NamedLight(name));

  CFlagManager flags;
  flags.m_remote  = true;
  flags.m_options = {"speed=50", "002:use=off", "gamma=2.2", "001:interpolation=on"};
  flags.ParseCorvaneOptions(&engine);
  // speed=50 becomes one line per light, in the order of the lights, and on and off travel as true
  // and false. gamma=2.2 sends no line and is kept in the client's own lights, as the next check
  // shows. The texts are handled in the order of m_options, which the order of these lines depends
  // on.
  EXPECT_EQ(server.ReadAll(300), "set light 001 speed 50\nset light 002 speed 50\nset light 002 use false\n"
                                 "set light 001 interpolation true\n");
  EXPECT_EQ(Value(engine.m_lights[0], "gamma"), "2.2");
  // The client's light changes along with the line to the server, and GetOption gives the bool as
  // 0 although the wire carried false.
  EXPECT_EQ(Value(engine.m_lights[1], "use"), "0");

  flags.m_options = {"xyz:speed=1"};
  EXPECT_EQ(Apply(flags, engine), "light \"xyz\" used in option \"xyz:speed=1\" doesn't exist");

  // The engine's write failure is its refusal.
  engine.m_socket.Close();
  // gamma sent no line of its own above, yet it is refused as well once the socket is closed.
  flags.m_options = {"gamma=1"};
  EXPECT_EQ(Apply(flags, engine), "socket closed");
}

// Each would put a line of its own on the server: refused, before the link
// as on it, with nothing sent and no light changed.
TEST(LightOptionsRemote, ALineBreakInAnOptionIsRefusedAndSendsNothing)
{
  struct Case
  {
      std::string option;
      std::string error;
  };
  const std::vector<Case> cases = {
    {"speed=50\nset priority 0", "line break in option speed"},
    {"speed=50\r\nset priority 0", "line break in option speed"},
    {"001:use=on\rset priority 0", "line break in option use"},
    {"gamma=2.2\n1", "line break in option gamma"},
  };
  LoopbackListener listener;
  CCorvane         engine;
  ASSERT_EQ(engine.m_socket.Open("127.0.0.1", listener.Port(), 2000000), SOCKET_OK);
  LoopbackPeer server(listener.Accept(2000));
  ASSERT_GE(server.Fd(), 0);
  engine.m_lights.push_back(NamedLight("001"));
  for (const Case& c : cases)
  {
    SCOPED_TRACE(::testing::PrintToString(c.option));
    CFlagManager unlinked;
    CCorvane     fresh;
    unlinked.m_remote  = true;
    unlinked.m_options = {c.option};
    EXPECT_EQ(Apply(unlinked, fresh), c.error) << "checked before the link";

    CFlagManager flags;
    flags.m_remote  = true;
    flags.m_options = {c.option};
    EXPECT_EQ(Apply(flags, engine), c.error);
    EXPECT_EQ(server.ReadAll(100), "");
    EXPECT_EQ(Value(engine.m_lights[0], "speed"), "100");
    EXPECT_EQ(Value(engine.m_lights[0], "use"), "1");
    EXPECT_EQ(Value(engine.m_lights[0], "gamma"), "1");
  }
}

TEST(VideoGamma, IsAddedOnlyWhenNoTextSetsGamma)
{
  struct Case
  {
      std::vector<std::string> options;
      bool                     added;
  };
  // After the first light part is dropped, the name must be exactly gamma and be followed by an
  // equals sign. The value is not looked at, so gamma= counts, and a gamma for one light,
  // abc:gamma=1.8, is enough to hold back the default. speed=gamma=1 has the name speed and does
  // not count.
  const std::vector<Case> cases = {
    {{}, true},
    {{"speed=3"}, true},
    {{"gamma=1.0"}, false},
    {{"abc:gamma=1.8"}, false},
    {{"speed=1", "gamma="}, false},
    {{"gammas=1"}, true},
    {{"gamma"}, true},
    {{" gamma=1"}, true},
    {{"Gamma=1"}, true},
    {{"x:y:gamma=1"}, true}, // only the first light part is dropped
    {{"speed=gamma=1"}, true},
  };
  for (const Case& c : cases)
  {
    CFlagManager flags;
    flags.m_options = c.options;
    // The notice goes to stderr, so descriptor 2 is captured just around the call. A case that
    // adds nothing must not log the notice either.
    CaptureFd                err(2);
    bool                     added = flags.SetVideoGamma();
    std::string              log   = err.Stop();
    std::vector<std::string> want  = c.options;
    if (c.added)
      want.push_back("gamma=2.2");
    std::string trace = "options " + Join(c.options);
    EXPECT_EQ(added, c.added) << trace;
    EXPECT_EQ(flags.m_options, want) << trace;
    EXPECT_EQ(log.find("Gamma not set, using 2.2 since this is default for video") != std::string::npos, c.added)
      << trace << ": " << log;
  }
}

TEST(VideoGamma, LogsOnceAndLeavesTheLightsGammaAlone)
{
  CCorvane engine;
  engine.m_local = true;
  engine.m_lights.push_back(NamedLight("001"));
  CFlagManager flags;

  CaptureFd err(2);
  EXPECT_TRUE(flags.SetVideoGamma());
  // The first call has left gamma=2.2 in m_options, so this one finds a gamma text and neither
  // adds nor logs.
  EXPECT_FALSE(flags.SetVideoGamma());
  EXPECT_FALSE(flags.SetVideoGamma());
  std::string log = err.Stop();
  EXPECT_EQ(flags.m_options, std::vector<std::string>({"gamma=2.2"}));
  size_t first = log.find("Gamma not set");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("Gamma not set", first + 1), std::string::npos) << log;
  EXPECT_EQ(log, "[CFlagManager::SetVideoGamma]   Gamma not set, using 2.2 since this is default for video\n");
  // SetVideoGamma is given no engine; it changes the list of texts, and the light keeps its
  // default of 1.
  EXPECT_EQ(Value(engine.m_lights[0], "gamma"), "1");
}

// In remote mode the options apply again after every connect, when the
// first run has added the video gamma already: it must not reach the lights.
TEST(VideoGamma, IsNeverAppliedAlsoWhenTheOptionsApplyAgain)
{
  CCorvane engine;
  engine.m_local = true;
  engine.m_lights.push_back(NamedLight("001"));
  CFlagManager flags;
  flags.m_options = {"speed=30"};

  CaptureFd err(2);
  flags.ParseCorvaneOptions(&engine);
  EXPECT_TRUE(flags.SetVideoGamma());
  // m_options now holds gamma=2.2, the same text that -o could have put there, and one given that
  // way does reach the lights. The manager has to tell its own text from such a one, or this run
  // would set the light's gamma to 2.2.
  flags.ParseCorvaneOptions(&engine);
  EXPECT_FALSE(flags.SetVideoGamma());
  flags.ParseCorvaneOptions(&engine);
  err.Stop();
  EXPECT_EQ(flags.m_options, std::vector<std::string>({"speed=30", "gamma=2.2"}));
  EXPECT_EQ(Value(engine.m_lights[0], "gamma"), "1");
  EXPECT_EQ(Value(engine.m_lights[0], "speed"), "30");
}

// The control-socket thread makes the engine fail too, with reasons of its
// own: a refusal reports the reason of its own option, read under the same
// hold of the engine as the option was applied. Each attempt ends its process.
// The window opens at every turn, so an attempt may end after a second
// once it has had 100 turns: a slow or busy machine gives it fewer turns,
// not less of a chance at each.
TEST_F(LightOptions, ARefusalReportsItsOwnReasonWhileAnotherThreadFails)
{
  for (int attempt = 0; attempt < 5; attempt++)
  {
    ChildResult result = RunInChild(
      [this]
      {
        // One processor, and a fixed priority for the failing thread where
        // the system grants it: it waits for the engine while the option is
        // applied, and runs as soon as the engine is let go.
        StayOnThisProcessor();
        StartInterrupter([this] { m_engine.SetOption(-1, "brightness 3"); });
        m_flags.m_options = {"001:threshold=x"};
        const int64_t end = GetTimeMicros() + 1000000;
        for (int i = 0; i < 2000 && (i < 100 || GetTimeMicros() < end); i++)
        {
          std::string error = Apply(m_flags, m_engine);
          if (error != "invalid value  x for option threshold with type int")
          {
            fprintf(stderr, "turn %d: %s\n", i, error.c_str());
            return 1;
          }
        }
        return 0;
      });
    ASSERT_TRUE(result.exited) << result.err;
    ASSERT_EQ(result.exitcode, 0) << "attempt " << attempt << "\n" << result.err;
  }
}
