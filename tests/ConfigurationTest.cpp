/*
 * Exercises the configuration class by writing texts to a temporary file, loading them, and
 * comparing both the resulting objects and the exact text logged to standard error. Two fixtures
 * carry the flow: ConfigFile loads a text and runs the checks on the stored lines, and ConfigBuild
 * extends it to build devices and lights for a main loop. Builds go ahead without the checks, so
 * the builders' own answers to bad values can be seen. Expected logs are put together from LogLine
 * pieces, which ties the tests to wording, line numbers and order. The fixture owns the built
 * devices through raw pointers, so a test that builds again first deletes them and clears the
 * list.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <typeinfo>
#include <vector>

#include "Configuration.h"
#include "FlagManager.h"
#include "Util/Log.h"
#include "client/Corvane.h"
#include "device/DeviceAmbioder.h"
#include "device/DeviceDioder.h"
#include "device/DeviceIbelight.h"
#include "device/DeviceLTBL.h"
#include "device/DeviceLightpack.h"
#include "device/DevicePopen.h"
#include "device/DeviceRs232.h"
#include "device/DeviceUsb.h"
#include "grabber/GuiSocket.h"
#include "server/MainLoop.h"
#include "support/Capture.h"
#include "support/TempDir.h"

namespace
{
// The line PrintLog writes to standard error for a message of function.
std::string LogLine(const std::string& function, const std::string& text, bool error = true)
{
  // The tag is padded to 32 characters, brackets included: "[CConfig::CheckConfig]" has 22, so ten
  // spaces follow. A tag of 32 or more gets no padding and runs straight into the text.
  std::string tag = "[" + function + "]";
  if (tag.size() < 32)
    tag.append(32 - tag.size(), ' ');
  return tag + (error ? "ERROR: " : "") + text + "\n";
}

// Every "{f}" in text replaced by the file name.
std::string WithFile(std::string text, const std::string& file)
{
  // The search starts from the beginning after each replacement, so file must not contain "{f}"
  // itself, or the loop would never end. A text without the mark comes back unchanged.
  for (size_t pos; (pos = text.find("{f}")) != std::string::npos;)
    text.replace(pos, 3, file);
  return text;
}

// A complete valid configuration of 14 lines; cases append to it from line 15 on.
const char* const kValid = "[device]\n"        // 1
                           "name dev\n"        // 2
                           "type popen\n"      // 3
                           "output cat\n"      // 4
                           "channels 3\n"      // 5
                           "interval 20000\n"  // 6
                           "[color]\n"         // 7
                           "name red\n"        // 8
                           "rgb FF0000\n"      // 9
                           "[light]\n"         // 10
                           "name 001\n"        // 11
                           "position left\n"   // 12
                           "color red dev 1\n" // 13
                           "[global]\n";       // 14

// Fixture for reading and checking. Google Test constructs a new object for each test, so one test
// never sees the configuration or the m_path value of another.
class ConfigFile : public ::testing::Test
{
  protected:
    // Sets up logging and the path only. The file does not exist until a test writes it, which
    // Check does on each call.
    ConfigFile()
    {
      // Nothing opens the log file here; queued file lines would only pile up.
      printlogtofile = false;
      // The log comparisons read descriptor 2. With this switch off, the captured text would lack
      // the lines they expect.
      logtostderr    = true;
      m_path         = m_dir.File("corvane.conf");
    }

    // Writes text, loads it into m_config and runs the checks; the log of the checks in log.
    bool Check(const std::string& text, std::string& log)
    {
      // EXPECT is used instead of ASSERT because the fatal macros leave the function with a plain
      // return, which does not compile in a function that returns bool.
      EXPECT_TRUE(WriteFile(m_path, text));
      // A new object for each call, so that no lines of an earlier text in the same test can mix
      // with this one, whatever the loader does with lines already stored.
      m_config = CConfig();
      {
        // The block ends this capture before the next one starts. That keeps the loader's
        // "Opening" line out of the text that is compared, which then holds what CheckConfig alone
        // has logged.
        CaptureFd err(2);
        EXPECT_TRUE(m_config.LoadConfigFromFile(m_path));
      }
      CaptureFd err(2);
      bool      valid = m_config.CheckConfig();
      log             = err.Stop();
      return valid;
    }

    // What CheckConfig logs when it finds exactly these faults (function, message); none: it passes.
    std::string CheckLog(const std::vector<std::pair<std::string, std::string>>& faults)
    {
      // The start line is always expected, the closing line only when there are no faults. Two
      // faults therefore make a text of three lines and none a text of two. As the whole text is
      // compared, a missing, additional or reordered message fails the test.
      std::string log = LogLine("CConfig::CheckConfig", "checking config lines", false);
      for (const auto& fault : faults)
        log += LogLine(fault.first, WithFile(fault.second, m_path));
      if (faults.empty())
        log += LogLine("CConfig::CheckConfig", "config lines valid", false);
      return log;
    }

    TempDir     m_dir;
    std::string m_path;
    // Replaced by a new object in Check and in the Build of the derived fixture. Tests that call
    // the loader themselves use the one made with the fixture.
    CConfig     m_config;
};

// ---- reader ----

TEST_F(ConfigFile, StoresLinesBySectionWithTheirNumbers)
{
  ASSERT_TRUE(WriteFile(m_path, "name before any header\n"
                                "\n"
                                "  # a comment\n"
                                "[global] trailing words\n"
                                "port 1234 # a remark\r\n"
                                "#port 1\n"
                                "[device]\n"
                                "name a\n"
                                "[device]\t\n"
                                "\t \n"
                                "name b\n"
                                "[color]\n"
                                "[light]\n"
                                "[Light]\n"
                                "[global]\n"
                                "interface 127.0.0.1\n"
                                "[light]\n"
                                "name 002"));
  CaptureFd err(2);
  ASSERT_TRUE(m_config.LoadConfigFromFile(m_path));
  EXPECT_EQ(err.Stop(), LogLine("CConfig::LoadConfigFromFile", "Opening " + m_path, false));

  EXPECT_EQ(m_config.m_filename, m_path);
  ASSERT_EQ(m_config.m_globalconfiglines.size(), 2u) << "both [global] sections form one list";
  EXPECT_EQ(m_config.m_globalconfiglines[0].linenr, 5);
  EXPECT_EQ(m_config.m_globalconfiglines[0].line, "port 1234 # a remark\r") << "stored as read, carriage return too";
  EXPECT_EQ(m_config.m_globalconfiglines[1].linenr, 16);
  EXPECT_EQ(m_config.m_globalconfiglines[1].line, "interface 127.0.0.1");

  ASSERT_EQ(m_config.m_devicelines.size(), 2u);
  ASSERT_EQ(m_config.m_devicelines[0].lines.size(), 1u);
  EXPECT_EQ(m_config.m_devicelines[0].lines[0].linenr, 8);
  ASSERT_EQ(m_config.m_devicelines[1].lines.size(), 1u);
  EXPECT_EQ(m_config.m_devicelines[1].lines[0].linenr, 11);
  EXPECT_EQ(m_config.m_devicelines[1].lines[0].line, "name b");

  // A section without lines still makes an entry, with an empty list. The later tests rely on this
  // when they count sections or report one by its number.
  ASSERT_EQ(m_config.m_colorlines.size(), 1u);
  EXPECT_TRUE(m_config.m_colorlines[0].lines.empty());

  ASSERT_EQ(m_config.m_lightlines.size(), 2u);
  ASSERT_EQ(m_config.m_lightlines[0].lines.size(), 1u) << "a header in another case is an ordinary line";
  EXPECT_EQ(m_config.m_lightlines[0].lines[0].linenr, 14);
  EXPECT_EQ(m_config.m_lightlines[0].lines[0].line, "[Light]");
  ASSERT_EQ(m_config.m_lightlines[1].lines.size(), 1u) << "the last line counts without a line feed";
  EXPECT_EQ(m_config.m_lightlines[1].lines[0].linenr, 18);
  EXPECT_EQ(m_config.m_lightlines[1].lines[0].line, "name 002");
}

TEST_F(ConfigFile, KeepsZeroBytesAndVeryLongLines)
{
  // 200007 characters in one line. It has to come back as a single entry, neither cut nor split at
  // the size of some read buffer.
  std::string longline = "output " + std::string(200000, 'x');
  // The length 18 must be given, since a string made from the pointer alone would end at the zero
  // byte. The header line takes 9 bytes and "name a\0b\n" another 9; the length 8 in the
  // comparison below counts the same line without its line feed.
  std::string text     = std::string("[device]\nname a\0b\n", 18) + longline + "\n";
  ASSERT_TRUE(WriteFile(m_path, text));
  CaptureFd err(2);
  ASSERT_TRUE(m_config.LoadConfigFromFile(m_path));
  err.Stop();
  ASSERT_EQ(m_config.m_devicelines.size(), 1u);
  ASSERT_EQ(m_config.m_devicelines[0].lines.size(), 2u);
  EXPECT_EQ(m_config.m_devicelines[0].lines[0].line, std::string("name a\0b", 8));
  EXPECT_EQ(m_config.m_devicelines[0].lines[1].line, longline);
}

TEST_F(ConfigFile, FileThatCannotBeOpenedIsReported)
{
  std::string missing = m_dir.File("missing.conf");
  CaptureFd   err(2);
  // Loading returns false when the file cannot be opened. The "Opening" line is logged before the
  // attempt, so it stands in the log ahead of the error.
  EXPECT_FALSE(m_config.LoadConfigFromFile(missing));
  EXPECT_EQ(err.Stop(), LogLine("CConfig::LoadConfigFromFile", "Opening " + missing, false) +
                          LogLine("CConfig::LoadConfigFromFile", missing + ": " + strerror(ENOENT)));
}

TEST_F(ConfigFile, ReadErrorKeepsTheLoadAndReportsTheLine)
{
  // A directory opens for reading but every read fails.
  std::string directory = m_dir.File("conf.d");
  // Mode 0700 lets the owner open the directory, so that the failure comes from the read and not
  // from the open.
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  CaptureFd err(2);
  // Only a failed open makes loading return false here. A read error ends the reading, is logged
  // with the number of the line that was being read, and leaves the lines stored so far, in this
  // case none.
  EXPECT_TRUE(m_config.LoadConfigFromFile(directory));
  EXPECT_EQ(err.Stop(),
            LogLine("CConfig::LoadConfigFromFile", "Opening " + directory, false) +
              LogLine("CConfig::LoadConfigFromFile", "Reading " + directory + " line 1: " + strerror(EISDIR)));
  EXPECT_TRUE(m_config.m_devicelines.empty());
}

TEST_F(ConfigFile, GetLineWithKeyFindsTheFirstLineOfAKey)
{
  // The lines are made by hand with gaps in their numbers, so that a returned line number cannot
  // be mistaken for an index: "name" matches at index 1 and gives 4. "names x" stands first to
  // show that a longer word does not match its beginning.
  std::vector<CConfigLine> lines = {CConfigLine(3, "names x"), CConfigLine(4, "name  first  word "),
                                    CConfigLine(7, "name second"), CConfigLine(9, "\tcolor\r"),
                                    CConfigLine(10, "Color a")};
  std::string              rest;
  EXPECT_EQ(CConfig::GetLineWithKey("name", lines, rest), 4);
  EXPECT_EQ(rest, "  first  word ") << "the rest begins with the blanks after the key";
  EXPECT_EQ(CConfig::GetLineWithKey("color", lines, rest), 9);
  EXPECT_EQ(rest, "") << "only blanks after the key";
  // -1 means that no line has the key. The same number turns up later in a build message, "line
  // -1", when a device section has no type line.
  EXPECT_EQ(CConfig::GetLineWithKey("position", lines, rest), -1);
  EXPECT_EQ(CConfig::GetLineWithKey("nam", lines, rest), -1) << "keys are whole words";
  std::vector<CConfigLine> none;
  EXPECT_EQ(CConfig::GetLineWithKey("name", none, rest), -1);
}

TEST_F(ConfigFile, TabsToSpacesReplacesEveryTab)
{
  // One space takes the place of one tab, so the length does not change: the two tabs in the
  // middle become two spaces, and the space and tab at the end become two as well.
  std::string text = "\tname\t\tred \t";
  CConfig::TabsToSpaces(text);
  EXPECT_EQ(text, " name  red  ");
}

TEST_F(ConfigFile, PrintConfigLogsEveryLineBySection)
{
  ASSERT_TRUE(WriteFile(m_path, "[global]\nport\t1\n[device]\nname a\n[device]\n[color]\nname\tred\n"));
  {
    CaptureFd err(2);
    ASSERT_TRUE(m_config.LoadConfigFromFile(m_path));
  }
  CaptureFd err(2);
  m_config.PrintConfig();
  // Stored lines are printed behind their file line number with tabs turned into spaces. Sections
  // are numbered from 0, and their count is printed first even when it is 0. The empty second
  // device shows up as its header alone.
  const char* f = "CConfig::PrintConfig";
  EXPECT_EQ(err.Stop(), LogLine(f, "[global]", false) + LogLine(f, "2 port 1", false) + LogLine(f, "2 devices", false) +
                          LogLine(f, "[device] 0", false) + LogLine(f, "4 name a", false) +
                          LogLine(f, "[device] 1", false) + LogLine(f, "1 colors", false) +
                          LogLine(f, "[color] 0", false) + LogLine(f, "7 name red", false) +
                          LogLine(f, "0 lights", false));
}

// ---- checks ----

TEST_F(ConfigFile, ValidConfigurationPasses)
{
  // The base for the table below: cases there append one line to kValid and blame that line for
  // the faults they see, which only holds while kValid passes by itself.
  std::string log;
  EXPECT_TRUE(Check(kValid, log));
  EXPECT_EQ(log, CheckLog({}));
}

// One line added at line 16, in a section of its own opened at line 15.
struct LineCase
{
    // The word without brackets. The test writes the header from it and also looks up the name of
    // the checking function by it.
    std::string              section;
    std::string              line;
    std::vector<std::string> faults; // messages with {f} for the file name; empty: accepted
};

// Compares the complete log for each line, so an accepted line must add no message and a refused
// one nothing but its own. Whole numbers are read with their C prefixes: "0377" is octal for 255
// and passes as an address, while "0400" is 256 and does not. Text behind a number is ignored in
// "rate 115200baud" but refused in "hscan 10abc 20".
TEST_F(ConfigFile, EveryKeyAcceptsItsRangeAndRefusesTheRest)
{
  // The limits are asked of the system at run time, because they differ between platforms. On
  // Linux they are 1 and 99, so the cases just outside try 0 and 100.
  const int   pmin = sched_get_priority_min(SCHED_FIFO);
  const int   pmax = sched_get_priority_max(SCHED_FIFO);
  std::string prio = "{f} line 16 section [device]: threadpriority must be between " + std::to_string(pmin) + " and " +
                     std::to_string(pmax);
  auto wrong = [](const char* section, const char* value, const char* key)
  { return std::string("{f} line 16 section [") + section + "]: wrong value " + value + " for key " + key; };

  // Some values are chosen to catch a particular slip. 4294967296 cut to 32 bits would be 0, which
  // is a valid port and address, and "100000000ff" would be cut to ff, a valid byte. "nan"
  // compares false with every limit, so a test such as "below 0 or above 5" would let it through.
  // A key without a value is reported as that before it is looked up: "listen" alone has no value,
  // "listen 1" is an unknown key.
  const std::vector<LineCase> cases = {
    // [global]
    {"global", "interface eth0", {}},
    {"global", "interface", {"{f} line 16 section [global]: no value for key interface"}},
    {"global", "port 0", {}},
    {"global", "port 65535", {}},
    {"global", "port 0x4b85", {}},
    {"global", "port 017", {}},
    {"global", "port 19333abc", {}},
    {"global", "port +80", {}},
    {"global", "port 65536", {wrong("global", "65536", "port")}},
    {"global", "port -1", {wrong("global", "-1", "port")}},
    {"global", "port abc", {wrong("global", "abc", "port")}},
    {"global", "port 4294967296", {wrong("global", "4294967296", "port")}},
    {"global", "port", {"{f} line 16 section [global]: no value for key port"}},
    {"global", "listen 1", {"{f} line 16 section [global]: unknown key listen"}},
    {"global", "Port 1", {"{f} line 16 section [global]: unknown key Port"}},
    {"global", "listen", {"{f} line 16 section [global]: no value for key listen"}},
    // [device]: words taken as they are
    {"device", "name x", {}},
    {"device", "type nonsense", {}},
    {"device", "output cat > /dev/null # remark", {}},
    {"device", "serial ABC123", {}},
    {"device", "output", {"{f} line 16 section [device]: no value for key output"}},
    // [device]: counts of 1 and more
    {"device", "rate 1", {}},
    {"device", "rate 115200baud", {}},
    {"device", "rate 0", {wrong("device", "0", "rate")}},
    {"device", "rate -9600", {wrong("device", "-9600", "rate")}},
    {"device", "rate fast", {wrong("device", "fast", "rate")}},
    {"device", "interval 1", {}},
    {"device", "interval 9999999999", {}},
    {"device", "interval 0", {wrong("device", "0", "interval")}},
    {"device", "period 1", {}},
    {"device", "period 0", {wrong("device", "0", "period")}},
    {"device", "delayafteropen 1", {}},
    {"device", "delayafteropen 0", {wrong("device", "0", "delayafteropen")}},
    {"device", "precision 1", {}},
    {"device", "precision 0", {wrong("device", "0", "precision")}},
    {"device", "channels 1", {}},
    {"device", "channels 65535", {}},
    {"device", "channels 0", {wrong("device", "0", "channels")}},
    {"device", "channels 65536", {wrong("device", "65536", "channels")}},
    {"device", "channels 99999999999", {wrong("device", "99999999999", "channels")}},
    // [device]: full scale
    {"device", "bits 1", {}},
    {"device", "bits 32", {}},
    {"device", "bits 0", {wrong("device", "0", "bits")}},
    {"device", "bits 33", {wrong("device", "33", "bits")}},
    {"device", "max 1", {}},
    {"device", "max 4294967295", {}},
    {"device", "max 0xFFFFFFFF", {}},
    {"device", "max 0", {wrong("device", "0", "max")}},
    {"device", "max 4294967296", {wrong("device", "4294967296", "max")}},
    // [device]: thread priority
    {"device", "threadpriority " + std::to_string(pmin), {}},
    {"device", "threadpriority " + std::to_string(pmax), {}},
    {"device", "threadpriority " + std::to_string(pmin - 1), {prio}},
    {"device", "threadpriority " + std::to_string(pmax + 1), {prio}},
    {"device", "threadpriority -99999999999999999999", {prio}},
    {"device", "threadpriority high", {wrong("device", "high", "threadpriority")}},
    // [device]: bytes before and after a frame
    {"device", "prefix FF 0x10 0 7f", {}},
    {"device", "postfix 00", {}},
    {"device", "prefix FF 0x10 1FF", {wrong("device", "1FF", "prefix")}},
    {"device", "prefix -1", {wrong("device", "-1", "prefix")}},
    {"device", "postfix zz 100 ff", {wrong("device", "zz", "postfix"), wrong("device", "100", "postfix")}},
    {"device", "prefix 100000000ff", {wrong("device", "100000000ff", "prefix")}},
    // [device]: latency and switches
    {"device", "latency 0.001", {}},
    {"device", "latency 0", {wrong("device", "0", "latency")}},
    {"device", "latency -1", {wrong("device", "-1", "latency")}},
    {"device", "latency nan", {wrong("device", "nan", "latency")}},
    {"device", "allowsync on", {}},
    {"device", "allowsync no", {}},
    {"device", "allowsync 2", {}},
    {"device", "allowsync 0x10", {}},
    {"device", "debug yes", {}},
    {"device", "debug false", {}},
    {"device", "allowsync maybe", {wrong("device", "maybe", "allowsync")}},
    {"device", "debug TRUE", {wrong("device", "TRUE", "debug")}},
    {"device", "debug Yes", {wrong("device", "Yes", "debug")}},
    // [device]: USB filters
    {"device", "bus 0", {}},
    {"device", "bus 255", {}},
    {"device", "address 0377", {}},
    {"device", "bus 256", {wrong("device", "256", "bus")}},
    {"device", "address -1", {wrong("device", "-1", "address")}},
    {"device", "address 0400", {wrong("device", "0400", "address")}},
    {"device", "address 4294967296", {wrong("device", "4294967296", "address")}},
    {"device", "colour 1", {"{f} line 16 section [device]: unknown key colour"}},
    {"device", "rgb 1", {"{f} line 16 section [device]: unknown key rgb"}},
    {"device", "Name x", {"{f} line 16 section [device]: unknown key Name"}},
    {"device", "bogus", {"{f} line 16 section [device]: no value for key bogus"}},
    // [color]
    {"color", "name x", {}},
    {"color", "rgb 0", {}},
    {"color", "rgb FFFFFF", {}},
    {"color", "rgb 0xffffff # white", {}},
    {"color", "rgb 1000000", {wrong("color", "1000000", "rgb")}},
    {"color", "rgb -1", {wrong("color", "-1", "rgb")}},
    {"color", "rgb red", {wrong("color", "red", "rgb")}},
    {"color", "rgb 100000000", {wrong("color", "100000000", "rgb")}},
    {"color", "gamma 0", {}},
    {"color", "gamma 5", {}},
    {"color", "gamma 2,2", {}},
    {"color", "gamma -0.1", {wrong("color", "-0.1", "gamma")}},
    {"color", "gamma nan", {wrong("color", "nan", "gamma")}},
    {"color", "gamma high", {wrong("color", "high", "gamma")}},
    {"color", "adjust 0", {}},
    {"color", "adjust 1", {}},
    {"color", "adjust 1.5", {wrong("color", "1.5", "adjust")}},
    {"color", "adjust -0.1", {wrong("color", "-0.1", "adjust")}},
    {"color", "blacklevel 0", {}},
    {"color", "blacklevel 1", {}},
    {"color", "blacklevel -0.1", {wrong("color", "-0.1", "blacklevel")}},
    {"color", "blacklevel 1.5", {wrong("color", "1.5", "blacklevel")}},
    {"color", "blacklevel", {"{f} line 16 section [color]: no value for key blacklevel"}},
    {"color", "position left", {"{f} line 16 section [color]: unknown key position"}},
    // [light]
    {"light", "name abc", {}},
    {"light", "name ab", {"{f} line 16 section [light]: name (ab) must be 3 chars"}},
    {"light", "name abcd", {"{f} line 16 section [light]: name (abcd) must be 3 chars"}},
    {"light", "name", {"{f} line 16 section [light]: no value for key name"}},
    {"light", "position left", {}},
    {"light", "position top", {}},
    {"light", "position right", {}},
    {"light", "position bottom", {}},
    {"light", "position Left", {"{f} line 16 section [light]: position (Left) must be [left, top, right or bottom]"}},
    {"light",
     "position middle",
     {"{f} line 16 section [light]: position (middle) must be [left, top, right or bottom]"}},
    {"light", "hscan 0 100", {}},
    {"light", "hscan 50 50", {}},
    {"light", "vscan 12.5 87.5 more", {}},
    {"light", "hscan 50", {"{f} line 16 section [light]: not enough values for key hscan"}},
    {"light", "vscan 60 40", {wrong("light", "60 40", "vscan")}},
    {"light", "hscan 0 101", {wrong("light", "0 101", "hscan")}},
    {"light", "hscan -1 50", {wrong("light", "-1 50", "hscan")}},
    {"light", "hscan 10abc 20", {wrong("light", "10abc 20", "hscan")}},
    {"light", "vscan nan 20", {wrong("light", "nan 20", "vscan")}},
    {"light", "color red dev 1", {}},
    {"light", "color red dev 3 # extra", {}},
    {"light", "color red dev 0", {wrong("light", "0", "color")}},
    {"light", "color red dev one", {wrong("light", "one", "color")}},
    {"light", "color red dev", {"{f} line 16 section [light]: not enough values for key color"}},
    {"light", "color red", {"{f} line 16 section [light]: not enough values for key color"}},
    {"light", "colour red dev 1", {"{f} line 16 section [light]: unknown key colour"}},
    {"light", "[Device]", {"{f} line 16 section [light]: no value for key [Device]"}},
    {"light", "[Device] x", {"{f} line 16 section [light]: unknown key [Device]"}},
  };

  // The log tag names the function that checks the section, so each section word needs its
  // function here.
  const char* functions[][2] = {{"global", "CConfig::CheckGlobalConfig"},
                                {"device", "CConfig::CheckDeviceConfig"},
                                {"color", "CConfig::CheckColorConfig"},
                                {"light", "CConfig::CheckLightConfig"}};
  for (const LineCase& c : cases)
  {
    // A section word missing from the table would leave this empty, and the expected tag would
    // become "[]", which no checker logs. The case would then fail if it expects a fault.
    std::string function;
    for (auto& entry : functions)
    {
      if (c.section == entry[0])
        function = entry[1];
    }
    // One line can have several faults. "postfix zz 100 ff" gives a message for zz and one for
    // 100, in the order of the words, and none for ff.
    std::vector<std::pair<std::string, std::string>> faults;
    for (const std::string& fault : c.faults)
      faults.emplace_back(function, fault);

    std::string log;
    bool        valid = Check(std::string(kValid) + "[" + c.section + "]\n" + c.line + "\n", log);
    // Not fatal, so that one run shows all failing lines of the table; the line is added to the
    // message because the loop gives no other hint of the case.
    EXPECT_EQ(valid, c.faults.empty()) << c.line;
    EXPECT_EQ(log, CheckLog(faults)) << c.line;
  }
}

TEST_F(ConfigFile, EveryFaultOfTheFileIsReportedInOnePassInSectionOrder)
{
  std::string log;
  EXPECT_FALSE(Check("[global]\n" // 1
                     "port x\n"   // 2
                     "[color]\n"  // 3
                     "name\n"     // 4
                     "[device]\n" // 5
                     "rate 0\n"   // 6
                     "[light]\n"  // 7
                     "name 1\n"   // 8
                     "[device]\n" // 9
                     "bits 40\n", // 10
                     log));
  EXPECT_EQ(log, CheckLog({{"CConfig::CheckLightConfig", "{f} line 8 section [light]: name (1) must be 3 chars"},
                           {"CConfig::CheckGlobalConfig", "{f} line 2 section [global]: wrong value x for key port"},
                           {"CConfig::CheckDeviceConfig", "{f} line 6 section [device]: wrong value 0 for key rate"},
                           {"CConfig::CheckDeviceConfig", "{f} line 10 section [device]: wrong value 40 for key bits"},
                           {"CConfig::CheckColorConfig", "{f} line 4 section [color]: no value for key name"}}));
}

TEST_F(ConfigFile, MissingSectionsAreReportedAndTheOtherChecksStillRun)
{
  std::string log;
  // An empty file lacks all four kinds of section, but only three messages follow, because
  // [global] is optional.
  EXPECT_FALSE(Check("", log));
  EXPECT_EQ(log, CheckLog({{"CConfig::CheckLightConfig", "{f} no lights defined"},
                           {"CConfig::CheckDeviceConfig", "{f} no devices defined"},
                           {"CConfig::CheckColorConfig", "{f} no colors defined"}}));

  // The colour section is present now, so its message is gone. The bad port is still checked
  // although lights and devices are missing, and it is reported between the two.
  EXPECT_FALSE(Check("[global]\nport 99999\n[color]\nname red\n", log));
  EXPECT_EQ(log,
            CheckLog({{"CConfig::CheckLightConfig", "{f} no lights defined"},
                      {"CConfig::CheckGlobalConfig", "{f} line 2 section [global]: wrong value 99999 for key port"},
                      {"CConfig::CheckDeviceConfig", "{f} no devices defined"}}));
}

TEST_F(ConfigFile, FormatVariantsPassTheChecks)
{
  struct Variant
  {
      // Printed when a variant fails, since the text itself is too long to tell the cases apart.
      const char* what;
      std::string text;
  };
  std::string crlf;
  // Puts a carriage return in front of each line feed. The checks have to treat it as a blank:
  // otherwise "name 001" would have four characters and break the rule of three for light names.
  for (const char* c = kValid; *c; c++)
    crlf += *c == '\n' ? std::string("\r\n") : std::string(1, *c);
  // kValid ends with the [global] header, so the added port falls into that section and is checked
  // although the file ends right behind it.
  std::string nolinefeed = kValid;
  nolinefeed += "port 19333";

  // The checks look at the lines that are there and do not ask for missing keys, so empty [device]
  // and [light] sections pass. A light without a position passes here too, while BuildConfig
  // refuses it. Lines before the first header are not checked at all: "bogus" has no value and
  // "name toolong" would be too long for a light.
  const std::vector<Variant> variants = {
    {"CR LF line ends", crlf},
    {"last line without line feed", nolinefeed},
    {"comments, blank lines and tabs",
     "# heading\n\n[device]\n\tname\tdev\n  #type momo\ntype popen\noutput cat # comment\nchannels 3\n"
     "interval 20000\n[color]\nname red\nrgb FF0000 # red\n[light]\nname 001 #\nposition left\n"},
    {"headers with trailing words", "[device] first\nname dev\n[color] the red one\nname red\n[light] 1\nname 001\n"
                                    "[global] x y\nport 1\n"},
    {"unknown keys before the first header", "bogus\nname toolong\n[color]\nname red\n[device]\n[light]\n"},
    {"two [global] sections", std::string(kValid) + "port 1\n[global]\ninterface lo\n"},
    {"an empty [device] section", std::string("[device]\n[device]\n") + kValid},
    {"no [global] section", "[device]\nname d\n[color]\nname c\n[light]\nname 001\n"},
  };
  for (const Variant& v : variants)
  {
    std::string log;
    EXPECT_TRUE(Check(v.text, log)) << v.what;
    EXPECT_EQ(log, CheckLog({})) << v.what;
  }
}

TEST_F(ConfigFile, RepeatedKeysAreAllChecked)
{
  std::string log;
  // The valid first value must not hide the bad second one, because some builders take the first
  // line of a key and others the last. The added lines are 15 to 19, and the light fault on 19 is
  // reported before the port fault on 16 as lights are checked first.
  EXPECT_FALSE(Check(std::string(kValid) + "port 1\nport 70000\n[light]\nname 002\nname 03\n", log));
  EXPECT_EQ(log,
            CheckLog({{"CConfig::CheckLightConfig", "{f} line 19 section [light]: name (03) must be 3 chars"},
                      {"CConfig::CheckGlobalConfig", "{f} line 16 section [global]: wrong value 70000 for key port"}}));
}

// ---- builders ----

// A main loop to build into, and the devices and lights the build makes.
class ConfigBuild : public ConfigFile
{
  protected:
    // m_gui and m_mainloop are built from the other members, which must exist by then. C++
    // initialises members in the order of their declaration and not of this list, so moving a
    // declaration below can break the fixture.
    ConfigBuild()
      : m_corvane(new CCorvane), m_gui(m_corvane.get()), m_mainloop(m_lights, m_flags, m_corvane.get(), m_gui)
    {
    }
    // The devices go in the body of the destructor, while m_mainloop, which they were built with,
    // still exists. Members are destroyed only after the body has run.
    ~ConfigBuild() override
    {
      for (CDevice* device : m_devices)
        delete device;
    }

    // Loads text and builds it without the checks; the log of the build in m_log.
    bool Build(const std::string& text)
    {
      EXPECT_TRUE(WriteFile(m_path, text));
      // Only the configuration is made anew. m_devices, m_lights and m_mainloop go into the build
      // as the test left them, so results of an earlier build would be counted along with the new
      // ones.
      m_config = CConfig();
      {
        // Ends before the build is captured, so m_log starts with the "building config" line and
        // not with the loader's.
        CaptureFd err(2);
        EXPECT_TRUE(m_config.LoadConfigFromFile(m_path));
      }
      CaptureFd err(2);
      bool      built = m_config.BuildConfig(m_mainloop, m_devices, m_lights);
      m_log           = err.Stop();
      return built;
    }

    // The log of a build that fails with the given message of function.
    std::string FailLog(const std::string& function, const std::string& text)
    {
      // A build stops at its first fault, unlike the checks, so a failed one logs the start line
      // and a single error.
      return LogLine("CConfig::BuildConfig", "building config", false) + LogLine(function, WithFile(text, m_path));
    }

    std::string SuccessLog()
    {
      return LogLine("CConfig::BuildConfig", "building config", false) +
             LogLine("CConfig::BuildConfig", "built config successfully", false);
    }

    std::vector<CLight>       m_lights;
    CFlagManager              m_flags;
    std::unique_ptr<CCorvane> m_corvane;
    CGuiSocket                m_gui;
    CMainLoop                 m_mainloop;
    // Owned here. A build adds each device once it is complete, and those added before a failure
    // stay for the fixture or the test to delete.
    std::vector<CDevice*>     m_devices;
    std::string               m_log;
};

TEST_F(ConfigBuild, ServerListensOnAllInterfacesAndPort19333ByDefault)
{
  // Set to other values first, which shows that the build writes the defaults even without a
  // [global] section and does not merely leave them in place.
  m_mainloop.m_address = "old";
  m_mainloop.m_port    = 1;
  ASSERT_TRUE(Build("[device]\nname dev\ntype popen\noutput cat\nchannels 1\ninterval 1000\n"));
  EXPECT_EQ(m_log, SuccessLog());
  EXPECT_EQ(m_mainloop.m_address, "");
  EXPECT_EQ(m_mainloop.m_port, 19333);
  // A build accepts a file without lights, whereas the checks report "no lights defined" for it.
  EXPECT_TRUE(m_lights.empty());
  ASSERT_EQ(m_devices.size(), 1u);
}

TEST_F(ConfigBuild, LastGlobalLineOfAKeyWins)
{
  // Both keys take the last line with a usable value. "port" and "port x" are passed over, and
  // 0x4b86 is 19334 and replaces 1000. The bare "interface" at the end does not erase 127.0.0.1.
  ASSERT_TRUE(Build("[global]\ninterface 10.0.0.1\nport 1000\nport\nport x\n[global]\ninterface 127.0.0.1\n"
                    "port 0x4b86\ninterface\n"));
  EXPECT_EQ(m_mainloop.m_address, "127.0.0.1");
  EXPECT_EQ(m_mainloop.m_port, 19334) << "lines without a readable value change nothing";
}

const char* const kDevice = "[device]\nname dev\ntype popen\noutput cat\nchannels 4\ninterval 20000\n";

TEST_F(ConfigBuild, ColoursTakeTheirValuesAndTheLastLineOfAKey)
{
  // A build hands out devices and lights but no list of colours. The two color lines of the light
  // bring copies into m_lights, where the values can be read.
  ASSERT_TRUE(Build(std::string(kDevice) +
                    "[color]\nname first\nname orange\nrgb 123456\nrgb FF8000\ngamma 2,2\nadjust 0.5\nblacklevel 0.25\n"
                    "[color]\nname plain\n"
                    "[light]\nname 001\nposition top\ncolor orange dev 1\ncolor plain dev 2\n"));
  EXPECT_EQ(m_log, SuccessLog());
  ASSERT_EQ(m_lights.size(), 1u);
  ASSERT_EQ(m_lights[0].m_colors.size(), 2u);
  const CColor& orange = m_lights[0].m_colors[0];
  EXPECT_EQ(orange.m_name, "orange");
  // FF8000 splits into the bytes 255, 128 and 0, each divided by 255. The comparison is exact, so
  // the result must equal the single-precision quotient. The earlier "rgb 123456" leaves no trace.
  EXPECT_EQ(orange.m_rgb[0], 1.0f);
  EXPECT_EQ(orange.m_rgb[1], 128.0f / 255.0f);
  EXPECT_EQ(orange.m_rgb[2], 0.0f);
  EXPECT_EQ(orange.m_gamma, 2.2f) << "a decimal comma is read as a point";
  EXPECT_EQ(orange.m_adjust, 0.5f);
  EXPECT_EQ(orange.m_blacklevel, 0.25f);
  // The second colour has nothing but a name and so shows the defaults: black, with gamma and
  // adjust at 1 and the black level at 0.
  const CColor& plain = m_lights[0].m_colors[1];
  EXPECT_EQ(plain.m_name, "plain");
  EXPECT_EQ(plain.m_rgb[0], 0.0f);
  EXPECT_EQ(plain.m_rgb[1], 0.0f);
  EXPECT_EQ(plain.m_rgb[2], 0.0f);
  EXPECT_EQ(plain.m_gamma, 1.0f);
  EXPECT_EQ(plain.m_adjust, 1.0f);
  EXPECT_EQ(plain.m_blacklevel, 0.0f);
}

TEST_F(ConfigBuild, ColourWithoutNameFailsWithItsNumber)
{
  // Colours are counted from 1, so the faulty second section is "color 2". Its "name" line has no
  // value and counts as no name.
  EXPECT_FALSE(Build(std::string(kDevice) + "[color]\nname red\n[color]\nrgb FF0000\nname\n"));
  EXPECT_EQ(m_log, FailLog("CConfig::BuildColorConfig", "{f}: color 2 has no name"));
  EXPECT_TRUE(m_devices.empty()) << "colours are built before the devices";
}

TEST_F(ConfigBuild, LightsBindTheirChannelsToColourCopies)
{
  // Lines number channels from 1 and the objects hold them from 0. The second light uses red on
  // both devices, the third has no color line, and the last colour repeats the name red with
  // another value, to show which of the two a light gets.
  ASSERT_TRUE(Build(std::string(kDevice) +
                    "[device]\nname two\ntype popen\noutput cat\nchannels 2\ninterval 1000\n"
                    "[color]\nname red\nrgb FF0000\n[color]\nname green\nrgb 00FF00\n[color]\nname blue\nrgb 0000FF\n"
                    "[color]\nname red\nrgb 800000\n"
                    "[light]\nname 001\nposition left\nhscan 0 10\nvscan 5 95.5\ncolor red dev 1\ncolor green dev 2\n"
                    "color blue\tdev 3\n"
                    "[light]\nname 002\nposition bottom\ncolor red two 2\ncolor red dev 4\n"
                    "[light]\nname 003\nposition right\n"));
  EXPECT_EQ(m_log, SuccessLog());
  ASSERT_EQ(m_lights.size(), 3u);

  EXPECT_EQ(m_lights[0].m_name, "001");
  EXPECT_EQ(m_lights[0].m_position, "left");
  EXPECT_EQ(m_lights[0].m_hscan[0], 0.0f);
  EXPECT_EQ(m_lights[0].m_hscan[1], 10.0f);
  EXPECT_EQ(m_lights[0].m_vscan[0], 5.0f);
  EXPECT_EQ(m_lights[0].m_vscan[1], 95.5f);
  ASSERT_EQ(m_lights[0].m_colors.size(), 3u);
  EXPECT_EQ(m_lights[0].m_colors[0].m_name, "red");
  // With the second red, 800000, this would be 128/255 and not 1.
  EXPECT_EQ(m_lights[0].m_colors[0].m_rgb[0], 1.0f) << "the first of two colours with one name";
  EXPECT_EQ(m_lights[0].m_colors[2].m_name, "blue");

  EXPECT_EQ(m_lights[1].m_position, "bottom");
  // This light has no hscan line and so covers the full range from 0 to 100.
  EXPECT_EQ(m_lights[1].m_hscan[0], 0.0f);
  EXPECT_EQ(m_lights[1].m_hscan[1], 100.0f);
  ASSERT_EQ(m_lights[1].m_colors.size(), 2u) << "one copy per use";
  EXPECT_TRUE(m_lights[2].m_colors.empty());

  ASSERT_EQ(m_devices.size(), 2u);
  const std::vector<CChannel>& dev = m_devices[0]->m_channels;
  ASSERT_EQ(dev.size(), 4u);
  // One pair for each channel of dev: index of the light, then index of the colour within that
  // light. Channel 4 of the file is the last pair, {1, 1}: it belongs to the second light, whose
  // first colour copy went to the line for device two.
  int expected[4][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 1}};
  for (int i = 0; i < 4; i++)
  {
    EXPECT_EQ(dev[i].m_light, expected[i][0]) << "channel " << i;
    EXPECT_EQ(dev[i].m_color, expected[i][1]) << "channel " << i;
  }
  const std::vector<CChannel>& two = m_devices[1]->m_channels;
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].m_light, -1) << "a channel no line names stays unbound";
  EXPECT_EQ(two[0].m_color, -1);
  EXPECT_EQ(two[1].m_light, 1);
  EXPECT_EQ(two[1].m_color, 0);
}

TEST_F(ConfigBuild, LaterBindingOfAChannelReplacesTheEarlier)
{
  // A channel holds one light and one colour index, so the last line to name it wins. Channel 1 is
  // named twice within the first light and ends with its second colour; channel 2 is named by the
  // second light and then taken over by the third.
  ASSERT_TRUE(Build(std::string(kDevice) + "[color]\nname red\n[color]\nname green\n"
                                           "[light]\nname 001\nposition left\ncolor red dev 1\ncolor green dev 1\n"
                                           "[light]\nname 002\nposition left\ncolor green dev 2\n"
                                           "[light]\nname 003\nposition left\ncolor red dev 2\n"));
  const std::vector<CChannel>& channels = m_devices[0]->m_channels;
  EXPECT_EQ(channels[0].m_light, 0);
  EXPECT_EQ(channels[0].m_color, 1);
  EXPECT_EQ(channels[1].m_light, 2);
  EXPECT_EQ(channels[1].m_color, 0);
  ASSERT_EQ(m_lights.size(), 3u);
  // Only the channel changes hands. The second light keeps a colour that no channel points to any
  // more, and the indices of its colours stay as they were.
  EXPECT_EQ(m_lights[1].m_colors.size(), 1u) << "the earlier light keeps its colour copy";
}

TEST_F(ConfigBuild, FirstLineOfALightKeyWins)
{
  // Light keys take their first line, unlike the colour and global keys, which take their last.
  // The color key is the exception among them, as each of its lines adds a binding.
  ASSERT_TRUE(Build(std::string(kDevice) + "[color]\nname red\n"
                                           "[light]\nname 001\nname 999\nposition top\nposition left\n"
                                           "hscan 10 20\nhscan 30 40\nvscan 1 2\nvscan 3 4\n"));
  ASSERT_EQ(m_lights.size(), 1u);
  EXPECT_EQ(m_lights[0].m_name, "001");
  EXPECT_EQ(m_lights[0].m_position, "top");
  EXPECT_EQ(m_lights[0].m_hscan[0], 10.0f);
  EXPECT_EQ(m_lights[0].m_hscan[1], 20.0f);
  EXPECT_EQ(m_lights[0].m_vscan[0], 1.0f);
  EXPECT_EQ(m_lights[0].m_vscan[1], 2.0f);
}

TEST_F(ConfigBuild, LightFaultsNameTheirLineOrLight)
{
  struct FaultCase
  {
      const char* light; // lines of the second light, from line 11 on
      const char* function;
      const char* message;
  };
  // The channel must lie between 1 and 4. A word that is no number and a missing one are both read
  // as 0, and 99999999999 saturates at 2147483647, so all of them end in the same range message.
  // The colour is looked up first: a bare "color" complains about an empty colour name and not
  // about the device.
  const std::vector<FaultCase> cases = {
    {"color red dev 4", nullptr, nullptr},
    {"color red dev 5", "CConfig::BuildLightConfig", "{f} line 13: channel 5 wanted but device dev has 4 channels"},
    {"color red dev 0", "CConfig::BuildLightConfig", "{f} line 13: channel 0 wanted but device dev has 4 channels"},
    {"color red dev -1", "CConfig::BuildLightConfig", "{f} line 13: channel -1 wanted but device dev has 4 channels"},
    {"color red dev x", "CConfig::BuildLightConfig", "{f} line 13: channel 0 wanted but device dev has 4 channels"},
    {"color red dev 99999999999", "CConfig::BuildLightConfig",
     "{f} line 13: channel 2147483647 wanted but device dev has 4 channels"},
    {"color red dev", "CConfig::BuildLightConfig", "{f} line 13: channel 0 wanted but device dev has 4 channels"},
    {"color blue dev 1", "CConfig::BuildLightConfig", "{f} line 13: no color with name blue"},
    {"color red vga 1", "CConfig::BuildLightConfig", "{f} line 13: no device with name vga"},
    {"color", "CConfig::BuildLightConfig", "{f} line 13: no color with name "},
  };
  for (const FaultCase& c : cases)
  {
    // Every round builds from nothing. Devices or lights left over from the round before would
    // upset the counts at the end of the loop.
    for (CDevice* device : m_devices)
      delete device;
    m_devices.clear();
    m_lights.clear();
    bool built = Build(std::string(kDevice) +               // lines 1-6
                       "[color]\nname red\n"                // 7-8
                       "[light]\nname 001\nposition left\n" // 9-11
                       "[light]\n" +
                       c.light + "\nname 002\nposition top\n"); // 12, 13, 14-15
    EXPECT_EQ(built, c.function == nullptr) << c.light;
    EXPECT_EQ(m_log, c.function ? FailLog(c.function, c.message) : SuccessLog()) << c.light;
    // A light whose binding fails is not added, so the first one remains alone. Its device remains
    // too, since devices are built before lights.
    EXPECT_EQ(m_lights.size(), c.function ? 1u : 2u) << "lights built before a failure stay: " << c.light;
    EXPECT_EQ(m_devices.size(), 1u) << c.light;
  }
}

TEST_F(ConfigBuild, LightWithoutNameOrPositionFailsWithItsNumber)
{
  // The rest of the section is valid, so the missing name is the only fault. The message counts
  // lights from 1 and gives no line, as there is none to point to.
  EXPECT_FALSE(Build(std::string(kDevice) + "[color]\nname red\n[light]\nposition left\nhscan 0 1\n"));
  EXPECT_EQ(m_log, FailLog("CConfig::SetLightName", "{f}: light 1 has no name"));
  EXPECT_TRUE(m_lights.empty());

  // The build failed at a light, after its device had been made, so the device has to go. m_lights
  // was just shown to be empty and needs no clearing.
  for (CDevice* device : m_devices)
    delete device;
  m_devices.clear();
  // The missing position is reported under the tag of SetLightName, the same as a missing name.
  // The complete first light stays in the list.
  EXPECT_FALSE(Build(std::string(kDevice) + "[light]\nname 001\nposition top\n[light]\nname 002\n"));
  EXPECT_EQ(m_log, FailLog("CConfig::SetLightName", "{f}: light 2 has no position"));
  EXPECT_EQ(m_lights.size(), 1u);
}

// ---- device builders ----

TEST_F(ConfigBuild, PopenDeviceTakesItsKeys)
{
  // The first section has every key that a pipe takes, and also rate and prefix, which it does
  // not. The second has just the required keys, to show the defaults, and ends its value lines
  // with CR LF.
  ASSERT_TRUE(Build("[device]\n"
                    "name  pipe extra\n"
                    "type popen\n"
                    "output  tee -a  /tmp/x   # keep\t\n"
                    "output second\n"
                    "rate 9600\n"
                    "channels 5\n"
                    "interval 99999999999\n"
                    "allowsync off\n"
                    "debug on\n"
                    "delayafteropen 0x100\n"
                    "threadpriority 20\n"
                    "prefix FF\n"
                    "[device]\n"
                    "name plain\n"
                    "type popen\n"
                    "output cat -u\r\n"
                    "channels 1\r\n"
                    "interval 20000\r\n"));
  EXPECT_EQ(m_log, SuccessLog());
  ASSERT_EQ(m_devices.size(), 2u);
  CDevice& pipe = *m_devices[0];
  ASSERT_EQ(typeid(pipe), typeid(CDevicePopen));
  // A name is the first word of its line; "extra" is dropped. The output differs, as it takes the
  // rest of the line as a whole.
  EXPECT_EQ(pipe.m_name, "pipe");
  EXPECT_EQ(pipe.m_output, "tee -a  /tmp/x   # keep\t") << "the first line, with its own spacing and remark";
  EXPECT_EQ(pipe.m_type, 3);
  EXPECT_EQ(pipe.m_rate, 0) << "a pipe has no rate";
  EXPECT_EQ(pipe.m_channels.size(), 5u);
  EXPECT_EQ(pipe.m_interval, 2147483647) << "a 32-bit number, saturated";
  EXPECT_FALSE(pipe.m_allowsync);
  EXPECT_TRUE(pipe.m_debug);
  // 0x100 is read as hexadecimal, so the value is 256.
  EXPECT_EQ(pipe.m_delayafteropen, 256);
  EXPECT_EQ(pipe.m_threadpriority, 20);
  // The key sets the priority and also the switch to use it. Without the key the priority is -1
  // and the switch is off, as the second device shows.
  EXPECT_TRUE(pipe.m_setpriority);

  CDevice& plain = *m_devices[1];
  EXPECT_EQ(plain.m_output, "cat -u") << "the carriage return of a CR LF line is no part of the command";
  EXPECT_EQ(plain.m_channels.size(), 1u);
  EXPECT_EQ(plain.m_interval, 20000);
  EXPECT_TRUE(plain.m_allowsync);
  EXPECT_FALSE(plain.m_debug);
  EXPECT_EQ(plain.m_delayafteropen, 0);
  EXPECT_EQ(plain.m_threadpriority, -1);
  EXPECT_FALSE(plain.m_setpriority);
  for (const CChannel& channel : plain.m_channels)
  {
    // Channels start out unbound, with -1 for light and colour, until a light line names them.
    EXPECT_EQ(channel.m_light, -1);
    EXPECT_EQ(channel.m_color, -1);
  }
}

TEST_F(ConfigBuild, SwitchesThatDoNotReadAreOff)
{
  struct SwitchCase
  {
      const char* line;
      bool        allowsync;
  };
  // An absent allowsync key means on, as the plain pipe above shows, but a key that is present
  // with an unreadable or missing value means off. Numbers count as on unless they are zero: "2"
  // is on, "00" is off. Of two lines the first decides, so "no" followed by "yes" stays off.
  const std::vector<SwitchCase> cases = {
    {"allowsync on", true},     {"allowsync 2", true}, {"allowsync 00", false},
    {"allowsync maybe", false}, {"allowsync", false},  {"allowsync no\nallowsync yes", false},
  };
  for (const SwitchCase& c : cases)
  {
    for (CDevice* device : m_devices)
      delete device;
    m_devices.clear();
    // The bare "debug" goes into every round and must read as off without making the build fail.
    ASSERT_TRUE(Build(std::string(kDevice) + c.line + "\n" + "debug\n")) << c.line;
    ASSERT_EQ(m_devices.size(), 1u);
    EXPECT_EQ(m_devices[0]->m_allowsync, c.allowsync) << c.line;
    EXPECT_FALSE(m_devices[0]->m_debug) << c.line;
  }
}

TEST_F(ConfigBuild, DeviceFaultsNameTheDevice)
{
  struct FaultCase
  {
      std::string section; // the second device section: header at line 7, its lines from 8 on
      const char* function;
      const char* message;
  };
  const std::vector<FaultCase> cases = {
    {"type popen\nchannels 1\ninterval 1", "CConfig::SetDeviceName", "{f}: device 2 has no name"},
    {"", "CConfig::BuildDeviceConfig", "{f} line -1: unknown type "},
    {"name\ntype popen\noutput cat\nchannels 1\ninterval 1", "CConfig::SetDeviceName", "{f}: device 2 has no name"},
    {"name pipe\ntype popen\nchannels 1\ninterval 1", "CConfig::SetDeviceOutput", "{f}: device pipe has no output"},
    {"name pipe\ntype popen\noutput\nchannels 1\ninterval 1", "CConfig::SetDeviceOutput",
     "{f}: device pipe has no output"},
    {"name pipe\ntype popen\noutput cat\ninterval 1", "CConfig::SetDeviceChannels", "{f}: device pipe has no channels"},
    {"name pipe\ntype popen\noutput cat\nchannels 65536\ninterval 1", "CConfig::SetDeviceChannels",
     "{f}: device pipe has 65536 channels, allowed are 1 to 65535"},
    {"name pipe\ntype popen\noutput cat\nchannels -1\ninterval 1", "CConfig::SetDeviceChannels",
     "{f}: device pipe has -1 channels, allowed are 1 to 65535"},
    {"name pipe\ntype popen\noutput cat\nchannels many\ninterval 1", "CConfig::SetDeviceChannels",
     "{f}: device pipe has many channels, allowed are 1 to 65535"},
    {"name pipe\ntype popen\noutput cat\nchannels 1", "CConfig::SetDeviceInterval", "{f}: device pipe has no interval"},
    {"name pipe\noutput cat\nchannels 1\ninterval 1", "CConfig::BuildDeviceConfig", "{f} line -1: unknown type "},
    {"name pipe\ntype Popen\noutput cat", "CConfig::BuildDeviceConfig", "{f} line 9: unknown type Popen"},
    {"name pipe\ntype\noutput cat", "CConfig::BuildDeviceConfig", "{f} line 9: unknown type "},
    {"name pipe\ntype hdmi\ntype popen", "CConfig::BuildDeviceConfig", "{f} line 9: unknown type hdmi"},
  };
  for (const FaultCase& c : cases)
  {
    for (CDevice* device : m_devices)
      delete device;
    m_devices.clear();
    EXPECT_FALSE(Build(std::string(kDevice) + "[device]\n" + c.section + "\n")) << c.section;
    EXPECT_EQ(m_log, FailLog(c.function, c.message)) << c.section;
    ASSERT_EQ(m_devices.size(), 1u) << "devices built before the failure stay: " << c.section;
    // The device left over is the valid one from kDevice. The one that failed must not have
    // entered the list half built.
    EXPECT_EQ(m_devices[0]->m_name, "dev");
  }
}

TEST_F(ConfigBuild, LightsBindTheFirstDeviceOfAName)
{
  // Both devices are called dev and both have a channel 2, so either could take the binding. The
  // lookup stops at the first match, and the second device stays unbound.
  ASSERT_TRUE(Build(std::string(kDevice) + "[device]\nname dev\ntype popen\noutput cat\nchannels 9\ninterval 1\n"
                                           "[color]\nname red\n[light]\nname 001\nposition left\ncolor red dev 2\n"));
  ASSERT_EQ(m_devices.size(), 2u);
  EXPECT_EQ(m_devices[0]->m_channels[1].m_light, 0);
  EXPECT_EQ(m_devices[1]->m_channels[1].m_light, -1);
}

// A device section of the given type: name, output, rate, channels and
// interval, then the extra lines.
std::string DeviceSection(const std::string& type, const std::string& extra, int channels = 6)
{
  // Seven lines before extra, and a name made of the type and "1", such as momo1. Output and rate
  // are written for types that do not take them as well. The extra text needs its own line feed at
  // the end if another section is to follow.
  return "[device]\nname " + type + "1\ntype " + type + "\noutput /dev/ttyS0\nrate 115200\nchannels " +
         std::to_string(channels) + "\ninterval 10000\n" + extra;
}

TEST_F(ConfigBuild, EachTypeGetsItsClassCodeAndCommonKeys)
{
  struct TypeCase
  {
      const char*           type;
      // A reference, because type_info objects cannot be copied. What typeid returns lives until
      // the program ends, so keeping the reference in the table is valid.
      const std::type_info& cls;
      int                   code;
      bool                  serial; // reads output, rate and delayafteropen
  };
  // Four of the words share the class CDeviceRS232 and differ only in their code, so both class
  // and code are compared.
  const std::vector<TypeCase> cases = {
    {"popen", typeid(CDevicePopen), 3, false},       {"momo", typeid(CDeviceRS232), 1, true},
    {"atmo", typeid(CDeviceRS232), 2, true},         {"karate", typeid(CDeviceRS232), 7, true},
    {"sedu", typeid(CDeviceRS232), 10, true},        {"ltbl", typeid(CDeviceLtbl), 4, true},
    {"dioder", typeid(CDeviceDioder), 6, true},      {"ambioder", typeid(CDeviceAmbioder), 14, true},
    {"ibelight", typeid(CDeviceiBeLight), 8, false}, {"lightpack", typeid(CDeviceLightpack), 13, false},
  };
  for (const TypeCase& c : cases)
  {
    std::string type = c.type;
    for (CDevice* device : m_devices)
      delete device;
    m_devices.clear();
    // Every type gets the same additional lines, and keys that a type does not take must not make
    // the build fail. precision is there for ambioder, which does not build without it.
    ASSERT_TRUE(Build(DeviceSection(type,
                                    "precision 100\nallowsync 0\ndebug 1\ndelayafteropen 500\n"
                                    "threadpriority 10\nperiod 5\nlatency 2.5\n",
                                    7)))
      << type << "\n"
      << m_log;
    EXPECT_EQ(m_log, SuccessLog()) << type;
    ASSERT_EQ(m_devices.size(), 1u);
    // typeid gives the class of the object itself, and not CDevice, when it is applied to a
    // reference to a class with virtual functions.
    CDevice& device = *m_devices[0];
    EXPECT_EQ(typeid(device), c.cls) << type;
    EXPECT_EQ(device.m_type, c.code) << type;
    EXPECT_EQ(device.m_name, type + "1") << type;
    EXPECT_EQ(device.m_channels.size(), 7u) << type;
    EXPECT_EQ(device.m_interval, 10000) << type;
    EXPECT_FALSE(device.m_allowsync) << type;
    EXPECT_TRUE(device.m_debug) << type;
    EXPECT_EQ(device.m_threadpriority, 10) << type;
    EXPECT_TRUE(device.m_setpriority) << type;
    // The serial flag decides on the rate only. popen takes an output and a delay although it has
    // no rate, so for those two the USB types have to be told apart by name.
    bool usb = type == "ibelight" || type == "lightpack";
    EXPECT_EQ(device.m_output, usb ? "" : "/dev/ttyS0") << type;
    EXPECT_EQ(device.m_rate, c.serial ? 115200 : 0) << type;
    EXPECT_EQ(device.m_delayafteropen, usb ? 0 : 500) << type;
  }
}

TEST_F(ConfigBuild, SerialTypesMissingARateFail)
{
  // precision is included for the sake of ambioder, so that the missing rate is the one fault that
  // remains for each type.
  for (const char* type : {"momo", "atmo", "karate", "sedu", "ltbl", "dioder", "ambioder"})
  {
    for (CDevice* device : m_devices)
      delete device;
    m_devices.clear();
    EXPECT_FALSE(Build(std::string("[device]\nname ser\ntype ") + type +
                       "\noutput /dev/ttyS0\nchannels 3\ninterval 1\nprecision 100\n"))
      << type;
    EXPECT_EQ(m_log, FailLog("CConfig::SetDeviceRate", "{f}: device ser has no rate")) << type;
    // The device that lacks a rate is not handed over, so the list stays empty and there is
    // nothing to delete.
    EXPECT_TRUE(m_devices.empty()) << type;
  }
  EXPECT_TRUE(Build("[device]\nname pipe\ntype popen\noutput cat\nchannels 3\ninterval 1\n")) << "a pipe needs none";
}

TEST_F(ConfigBuild, FullScaleComesFromBitsOrMax)
{
  struct ScaleCase
  {
      const char* type;
      const char* lines;
      int64_t     max; // -1: the build fails with the both-set message
  };
  // Bits n gives a full scale of 2^n - 1, so 16 becomes 65535; max is taken as written, and with
  // neither the scale is 255. Of two max lines the first counts, which gives 0x100, or 256. ltbl,
  // dioder and ambioder read neither key: they keep 255, and ltbl builds even with both set. The
  // field has 64 bits so that 4294967295 fits beside the marker -1.
  const std::vector<ScaleCase> cases = {
    {"momo", "", 255},
    {"atmo", "bits 8\n", 255},
    {"karate", "bits 16\n", 65535},
    {"sedu", "bits 32\n", 4294967295LL},
    {"momo", "bits 1\n", 1},
    {"atmo", "max 1000\n", 1000},
    {"sedu", "max 4294967295\n", 4294967295LL},
    {"momo", "max 0x100\nmax 7\n", 256},
    {"momo", "bits 8\nmax 255\n", -1},
    {"atmo", "max 10\nbits 4\n", -1},
    {"ltbl", "bits 16\nmax 10\n", 255},
    {"dioder", "bits 16\n", 255},
    {"ambioder", "precision 15\nmax 10\n", 255},
  };
  for (const ScaleCase& c : cases)
  {
    for (CDevice* device : m_devices)
      delete device;
    m_devices.clear();
    bool        built = Build(DeviceSection(c.type, c.lines));
    std::string what  = std::string(c.type) + ": " + c.lines;
    if (c.max == -1)
    {
      EXPECT_FALSE(built) << what;
      EXPECT_EQ(m_log,
                FailLog("CConfig::BuildRS232", std::string("{f}: device ") + c.type + "1 has both bits and max set"))
        << what;
      EXPECT_TRUE(m_devices.empty()) << what;
      continue;
    }
    ASSERT_TRUE(built) << what << m_log;
    ASSERT_EQ(m_devices.size(), 1u);
    // static_cast does not test the object at run time, so the table may list only types whose
    // class is CDeviceRS232 or derives from it.
    EXPECT_EQ(static_cast<CDeviceRS232*>(m_devices[0])->m_max, c.max) << what;
  }
}

TEST_F(ConfigBuild, OnlyMomoTakesPrefixAndPostfix)
{
  // The first device takes its own bytes, the second is given the same keys but must ignore them,
  // and the third has 300 channels, a count that does not fit into one byte.
  ASSERT_TRUE(Build(DeviceSection("momo", "prefix FF 0x00 1fe\nprefix 01\npostfix 0d 0A\n", 3) +
                    DeviceSection("atmo", "prefix 01 02\npostfix 03\n", 3) + DeviceSection("sedu", "", 300)));
  ASSERT_EQ(m_devices.size(), 3u);
  auto* momo = static_cast<CDeviceRS232*>(m_devices[0]);
  EXPECT_EQ(momo->m_prefix, std::vector<unsigned char>({0xFF, 0x00, 0xFE}))
    << "the first line, low 8 bits of each word";
  EXPECT_EQ(momo->m_postfix, std::vector<unsigned char>({0x0D, 0x0A}));

  // The other types keep the fixed bytes that their type code adds, for the
  // channel count the device ended up with.
  for (size_t i = 1; i < 3; i++)
  {
    // Made by hand, without the configuration. The channels are resized before SetType because the
    // bytes it adds depend on their number; in the other order the prefix would be that of a
    // device without channels.
    CDeviceRS232 reference(m_mainloop);
    reference.m_channels.resize(m_devices[i]->m_channels.size());
    reference.SetType(m_devices[i]->m_type);
    auto* device = static_cast<CDeviceRS232*>(m_devices[i]);
    EXPECT_EQ(device->m_prefix, reference.m_prefix) << device->m_name;
    EXPECT_EQ(device->m_postfix, reference.m_postfix) << device->m_name;
  }
  // States the bytes outright for three channels. The comparison with the reference alone would
  // also pass if both objects were wrong in the same way.
  EXPECT_EQ(static_cast<CDeviceRS232*>(m_devices[1])->m_prefix, std::vector<unsigned char>({0xFF, 0x00, 0x00, 0x03}));

  for (CDevice* device : m_devices)
    delete device;
  m_devices.clear();
  ASSERT_TRUE(Build(DeviceSection("momo", "", 3)));
  EXPECT_TRUE(static_cast<CDeviceRS232*>(m_devices[0])->m_prefix.empty()) << "no key: the list stays as it was";
  EXPECT_TRUE(static_cast<CDeviceRS232*>(m_devices[0])->m_postfix.empty());
}

TEST_F(ConfigBuild, AmbioderNeedsAPrecisionTheDeviceAccepts)
{
  // 15 and 255 are the two ends of the valid range, and both must be accepted.
  ASSERT_TRUE(Build(DeviceSection("ambioder", "precision 15\n") + DeviceSection("ambioder", "precision 255\n")));
  ASSERT_EQ(m_devices.size(), 2u);
  EXPECT_EQ(static_cast<CDeviceAmbioder*>(m_devices[0])->m_precision, 15);
  EXPECT_EQ(static_cast<CDeviceAmbioder*>(m_devices[1])->m_precision, 255);

  for (const char* line : {"precision 10\n", "precision 256\n"})
  {
    for (CDevice* device : m_devices)
      delete device;
    m_devices.clear();
    EXPECT_FALSE(Build(DeviceSection("ambioder", line)));
    // "precision " has ten characters, so the value begins at index 10. Three characters are "256"
    // in one case and "10" with its line feed in the other, which the next line takes off.
    std::string value = std::string(line).substr(10, 3);
    value.erase(value.find_last_not_of('\n') + 1);
    // The device refuses the value itself, so the tag is that of its own function and the message
    // begins with the device name and not with the file.
    EXPECT_EQ(m_log, LogLine("CConfig::BuildConfig", "building config", false) +
                       LogLine("CDeviceAmbioder::SetPrecision",
                               "ambioder1: invalid precision value: " + value + " (valid range: 15~255)"));
    EXPECT_TRUE(m_devices.empty());
  }

  EXPECT_FALSE(Build(DeviceSection("ambioder", "")));
  EXPECT_EQ(m_log, LogLine("CConfig::BuildConfig", "building config", false)) << "no message names the device";
  EXPECT_TRUE(m_devices.empty());
}

TEST_F(ConfigBuild, UsbTypesTakeTheirFilters)
{
  // The character at index 254 is the last of the 255 that are kept. Marking it with another
  // letter shows a cut that comes one character too early.
  std::string longserial(300, 'S');
  longserial[254] = 'E';
  // Of the two bus lines the first counts, and 0x7f is 127. The second device sets only a serial
  // number and the third no filter at all, to show what the fields hold then.
  ASSERT_TRUE(Build("[device]\nname ibl\ntype ibelight\nchannels 30\ninterval 20000\nbus 3\naddress 0x7f\nserial AB12\n"
                    "bus 4\n"
                    "[device]\nname lp\ntype lightpack\nchannels 30\ninterval 20000\nserial " +
                    longserial +
                    "\n"
                    "[device]\nname lp2\ntype lightpack\nchannels 3\ninterval 1\n"));
  ASSERT_EQ(m_devices.size(), 3u);
  auto* ibelight = static_cast<CDeviceUsb*>(m_devices[0]);
  EXPECT_EQ(ibelight->m_bus, 3);
  EXPECT_EQ(ibelight->m_address, 127);
  EXPECT_STREQ(ibelight->m_serial, "AB12");
  auto* lightpack = static_cast<CDeviceUsb*>(m_devices[1]);
  // -1 stands for a bus or address that the section does not set. It cannot be confused with a
  // value, since the checks accept 0 to 255 only.
  EXPECT_EQ(lightpack->m_bus, -1);
  EXPECT_EQ(lightpack->m_address, -1);
  EXPECT_EQ(std::string(lightpack->m_serial), longserial.substr(0, 255)) << "cut to 255 characters";
  EXPECT_STREQ(static_cast<CDeviceUsb*>(m_devices[2])->m_serial, "");
}

TEST_F(ConfigBuild, DevicesBeforeAnUnknownTypeStay)
{
  EXPECT_FALSE(Build(DeviceSection("momo", "") + DeviceSection("ltbl", "") + DeviceSection("popen", "") +
                     "[device]\nname x\ntype MOMO\n"));
  EXPECT_EQ(m_log, FailLog("CConfig::BuildDeviceConfig", "{f} line 24: unknown type MOMO"));
  ASSERT_EQ(m_devices.size(), 3u);
  EXPECT_EQ(m_devices[0]->m_name, "momo1");
  EXPECT_EQ(m_devices[2]->m_name, "popen1");
}

// A driver that exists only in this test; its registry entry is all the
// configuration learns of it. It notes the channel count SetType saw.
class CTestLamp : public CDevice
{
  public:
    // Starts at 0, so the test can tell a SetType that never ran, or ran before the channels were
    // made, from one that saw both channels.
    explicit CTestLamp(CMainLoop& mainloop) : CDevice(mainloop), m_channelsattype(0) {}
    // The base class is called first, because this override does not store the code itself and the
    // test expects to find it in m_type.
    void SetType(int type) override
    {
      CDevice::SetType(type);
      m_channelsattype = m_channels.size();
    }
    size_t m_channelsattype;
};

TEST_F(ConfigBuild, ANewDeviceTypeIsCheckedAndBuiltFromItsRegistryEntryAlone)
{
  const std::string lamp = "[device]\nname lamp\ntype testlamp\nchannels 2\ninterval 5000\nthreadpriority 0x10\n"
                           "debug on\noutput ignored\n";
  const std::string rest = "[color]\nname red\n[light]\nname 001\nposition left\ncolor red lamp 2\n";
  {
    // Adds an entry to the list that checks and builds share: the type word, its code, a function
    // that creates the device, lists of keys, and a function that builds it. A key in the first
    // list must be present, as the missing interval shows further down. The build function here
    // just passes the type name on to BuildDevice, which then does the rest.
    CConfig::DeviceTypes().push_back(
      {"testlamp",
       99,
       [](CMainLoop& mainloop) -> CDevice* { return new CTestLamp(mainloop); },
       {"name", "channels", "interval"},
       {"threadpriority", "debug"},
       {},
       [](CConfig& config, CDevice*& device, int devicenr, CMainLoop& mainloop, const CConfig::DeviceType& type)
       { return config.BuildDevice(device, devicenr, mainloop, type.name); }});
    // The list outlives the test, so the entry must go on every way out of the block, including
    // the return of a failed ASSERT; a destructor covers them all. It removes the last entry, so
    // nothing else may be added behind it inside the block.
    struct Unregister
    {
        ~Unregister() { CConfig::DeviceTypes().pop_back(); }
    } unregister;

    std::string log;
    EXPECT_TRUE(Check(lamp + rest, log));
    EXPECT_EQ(log, CheckLog({}));
    EXPECT_FALSE(Check(lamp + "channels 0\n" + rest, log));
    EXPECT_EQ(
      log, CheckLog({{"CConfig::CheckDeviceConfig", "{f} line 9 section [device]: wrong value 0 for key channels"}}));

    ASSERT_TRUE(Build(lamp + rest)) << m_log;
    EXPECT_EQ(m_log, SuccessLog());
    ASSERT_EQ(m_devices.size(), 1u);
    // Gives null if the build made an object of another class, and the ASSERT below then ends the
    // test before the pointer is used.
    auto* device = dynamic_cast<CTestLamp*>(m_devices[0]);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->m_type, 99);
    EXPECT_EQ(device->m_name, "lamp");
    EXPECT_EQ(device->m_channelsattype, 2u) << "SetType comes after the keys";
    EXPECT_EQ(device->m_interval, 5000);
    EXPECT_EQ(device->m_threadpriority, 16);
    EXPECT_TRUE(device->m_setpriority);
    EXPECT_TRUE(device->m_debug);
    EXPECT_EQ(device->m_output, "") << "a key the type does not take has no effect";
    EXPECT_EQ(device->m_channels[1].m_light, 0) << "lights bind its channels";

    // The first build made a device and a light, and the failing build must start without them for
    // the empty list at the end to mean anything.
    for (CDevice* built : m_devices)
      delete built;
    m_devices.clear();
    m_lights.clear();
    EXPECT_FALSE(Build("[device]\nname lamp\ntype testlamp\nchannels 2\n"));
    EXPECT_EQ(m_log, FailLog("CConfig::SetDeviceInterval", "{f}: device lamp has no interval"));
    EXPECT_TRUE(m_devices.empty());
  }

  // The text that has just been built fails at its type line once the block has removed the entry,
  // so the type word was known from the list alone.
  EXPECT_FALSE(Build(lamp + rest));
  EXPECT_EQ(m_log, FailLog("CConfig::BuildDeviceConfig", "{f} line 3: unknown type testlamp")) << "gone with its entry";
}

// ---- the example configurations ----

// The examples directory of the source tree, found from this file's path.
std::string ExamplesDir()
{
  // The path is spelled as the compiler was given it. A relative one leads to the examples only if
  // the tests run from the directory in which the compiler ran.
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/../examples";
}

TEST_F(ConfigBuild, EveryExampleConfigurationPassesTheChecksAndBuilds)
{
  // Type code by type word, for the examples named after their device type.
  const std::vector<std::pair<std::string, int>> types = {
    {"momo", 1},   {"atmo", 2},     {"popen", 3}, {"ltbl", 4},       {"dioder", 6},
    {"karate", 7}, {"ibelight", 8}, {"sedu", 10}, {"lightpack", 13}, {"ambioder", 14},
  };

  std::vector<std::string> files;
  DIR*                     dir = opendir(ExamplesDir().c_str());
  // Fatal, because reading from a null directory handle is undefined.
  ASSERT_NE(dir, nullptr) << ExamplesDir();
  while (dirent* entry = readdir(dir))
  {
    std::string name = entry->d_name;
    // The length is tested first: for a shorter name size() - 5 would wrap to a huge position, and
    // compare would throw. A file called just ".conf" is left out as well.
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0)
      files.push_back(name);
  }
  closedir(dir);

  // Without this loop a deleted or renamed example would go unnoticed, as the loop below handles
  // only the files that it finds.
  for (const auto& type : types)
  {
    bool found = false;
    for (const std::string& file : files)
      found = found || file == type.first + ".conf";
    EXPECT_TRUE(found) << "no example for " << type.first;
  }

  for (const std::string& file : files)
  {
    std::string path = ExamplesDir() + "/" + file;
    // Checking and building each load the file into an object of their own, so the build cannot
    // depend on anything the checks leave behind.
    CConfig     check;
    std::string log;
    {
      CaptureFd err(2);
      ASSERT_TRUE(check.LoadConfigFromFile(path)) << file;
      EXPECT_TRUE(check.CheckConfig()) << file;
      log = err.Stop();
    }
    // Only the absence of errors is asked for, since the paths in the log differ from file to
    // file.
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << file << "\n" << log;

    // Releases what the file before this one produced, so that the counts below belong to this
    // file alone.
    for (CDevice* device : m_devices)
      delete device;
    m_devices.clear();
    m_lights.clear();
    CConfig build;
    {
      CaptureFd err(2);
      ASSERT_TRUE(build.LoadConfigFromFile(path)) << file;
      EXPECT_TRUE(build.BuildConfig(m_mainloop, m_devices, m_lights)) << file;
      log = err.Stop();
    }
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << file << "\n" << log;
    EXPECT_FALSE(m_lights.empty()) << file;
    // Files named after a type must also hold exactly one device of that type. Other examples
    // match no entry and are done after the general checks above.
    for (const auto& type : types)
    {
      if (file != type.first + ".conf")
        continue;
      // Fatal, because the next lines read the first device and would go past the end of an empty
      // list.
      ASSERT_EQ(m_devices.size(), 1u) << file;
      EXPECT_EQ(m_devices[0]->m_type, type.second) << file;
      // Every channel of the example device feeds a light.
      for (const CChannel& channel : m_devices[0]->m_channels)
        EXPECT_NE(channel.m_light, -1) << file;
    }
  }
}
} // namespace
