/*
 * Checks the helpers of Util/Misc.h, mostly with tables of input and expected result: taking words
 * off a string, reading booleans and integers, writing numbers as text, reading small files and
 * writing the status file. Many rows fix what must stay untouched when nothing is found, so
 * outputs are preset before the call and compared after it. The tests that read files write them
 * into a TempDir first, while the WriteInfo tests share one fixed path that their fixture sets and
 * removes. The last test compares the C library's own memory figures around malloc and free.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Util/Misc.h"
#include "support/Capture.h"
#include "support/TempDir.h"

namespace
{
// Shows blanks, control characters and zero bytes in failure messages.
std::string Visible(const std::string& text)
{
  std::string out = "\"";
  for (char c : text)
  {
    if (c == '\0')
      out += "\\0";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\v')
      out += "\\v";
    else if (c == '\f')
      out += "\\f";
    else
      out += c;
  }
  return out + "\"";
}

const char* const kInfoPath = "/tmp/corvane.info";
} // namespace

TEST(GetWord, TakesTheFirstWordAndLeavesTheRest)
{
  struct Case
  {
      std::string data;
      bool        found;
      std::string word; // "<unchanged>" when the word must stay as it was
      std::string rest;
  };
  // Preset into word before each call, so a failing GetWord that clears or overwrites it is
  // noticed.
  const std::string       unchanged = "<unchanged>";
  // Blanks before the word are dropped and those after it stay in the rest: "set  light 001"
  // leaves "  light 001". If nothing but blanks follows, the rest becomes empty, as it does when
  // no word is found at all. A 0 byte is neither a blank nor an end, so "ab\0cd" is one word.
  const std::vector<Case> cases     = {
        {"set  light 001", true, "set", "  light 001"},
        {" 255 ", true, "255", ""},
        {"a", true, "a", ""},
        {"", false, unchanged, ""},
        {"   ", false, unchanged, ""},
        {" \t\n\r\v\f", false, unchanged, ""},
        {"\tone\ttwo\n", true, "one", "\ttwo\n"},
        {"one\r\n", true, "one", ""},
        {"\f\vx\vy", true, "x", "\vy"},
        {"word    \t  ", true, "word", ""},
        {std::string("ab\0cd ef", 8), true, std::string("ab\0cd", 5), " ef"},
        {std::string("\0", 1), true, std::string("\0", 1), ""},
        {std::string(" x \0", 4), true, "x", std::string(" \0", 2)},
  };
  for (const Case& c : cases)
  {
    // GetWord changes both arguments, so it works on a copy and the row stays intact for the
    // failure message.
    std::string data  = c.data;
    std::string word  = unchanged;
    bool        found = GetWord(data, word);
    EXPECT_TRUE(found == c.found && word == c.word && data == c.rest)
      << "data " << Visible(c.data) << ": got " << found << " " << Visible(word) << " rest " << Visible(data)
      << ", expected " << c.found << " " << Visible(c.word) << " rest " << Visible(c.rest);
  }
}

TEST(GetWord, RepeatedCallsWalkThroughAProtocolLine)
{
  std::string              data = "set light 001 rgb 0.5 0.25 1\n";
  std::vector<std::string> words;
  std::string              word;
  // Each call shortens data, so the loop ends once no word is left. The line feed goes with the
  // last word, and the failing final call leaves word at "1", as checked below.
  while (GetWord(data, word))
    words.push_back(word);
  EXPECT_EQ(words, std::vector<std::string>({"set", "light", "001", "rgb", "0.5", "0.25", "1"}));
  EXPECT_EQ(data, "");
  EXPECT_EQ(word, "1");
}

TEST(StrToBool, ReadsKeywordsAndIntegersFromTheFirstWord)
{
  // False and Refused differ in what StrToBool returns: for False it returns true and stores
  // false, for Refused it returns false and leaves the result alone.
  enum Outcome
  {
    True,
    False,
    Refused
  };
  struct Case
  {
      std::string data;
      Outcome     outcome;
  };
  // Only the first word counts, so "off yes" is false. Text that is no keyword is read as an
  // integer from its start: "7abc" is true, "0junk" false. "0x10" is true because the prefix
  // selects hex, where decimal would stop at the 0, and "0x" without digits still yields that 0.
  // 4294967296 must be true although its low 32 bits are all 0.
  const std::vector<Case> cases = {
    {"1", True},
    {"true", True},
    {"on", True},
    {"yes", True},
    {"0", False},
    {"false", False},
    {"off", False},
    {"no", False},
    {" on ", True},
    {"off yes", False},
    {"\ttrue\n", True},
    // integers: any non-zero one is true
    {"2", True},
    {"0x10", True},
    {"00", False},
    {"-1", True},
    {"+0", False},
    {"010", True},
    {"0x0", False},
    {"7abc", True},
    {"0junk", False},
    {"99999999999999999999", True},
    {"4294967296", True},
    {"-4294967296", True},
    // refused: case differs, no word, no number
    {"TRUE", Refused},
    {"Yes", Refused},
    {"ON", Refused},
    {"maybe", Refused},
    {"", Refused},
    {"   ", Refused},
    {"x1", Refused},
    {"-", Refused},
    {"+", Refused},
    {"0x", False},
    {".5", Refused},
    {std::string("\0", 1), Refused},
    {std::string("5\0", 2), True},
    {std::string("\0"
                 "1",
                 2),
     Refused},
  };
  for (const Case& c : cases)
  {
    // Each row runs with both starting values. With one alone, a refused call that stored that
    // same value would go unnoticed.
    for (bool before : {false, true})
    {
      bool result       = before;
      bool ok           = StrToBool(c.data, result);
      bool expectok     = c.outcome != Refused;
      bool expectresult = c.outcome == Refused ? before : c.outcome == True;
      EXPECT_TRUE(ok == expectok && result == expectresult)
        << "data " << Visible(c.data) << " (result " << before << " before): got " << ok << " " << result;
    }
  }
}

// One row of the integer scanner's table: the text, how it is read, and what
// comes out for each target type ("-" where the scan is refused).
struct IntegerCase
{
    const char* text;
    IntBase     base;
    IntOverflow overflow;
    // The three columns read the same text into different widths: 4294967295 with kRefuse is too
    // big for int32_t but fits int64_t and uint32_t.
    const char* int32; // results as decimal text
    const char* int64;
    const char* uint32;
};

template <typename T>
std::string ScanResult(const char* text, IntBase base, IntOverflow overflow)
{
  // No row expects 42, so a scan that reports success without storing anything fails its row, and
  // so does a refused one that changes the value.
  T value = 42;
  if (!ScanInteger(text, value, base, overflow))
    return value == 42 ? "-" : "- but value changed";
  return std::to_string(value);
}

TEST(ScanInteger, ReadsTheNumberAtTheStartInEachBaseAndHandlesOverflowAsAsked)
{
  // The base decides what a prefix means: 017 is 1 * 8 + 7 = 15 with kAny, 17 with kDecimal and 16
  // + 7 = 23 with kHex. Scanning stops at the first character that is no digit of the base, so 08
  // with kAny is octal and gives 0, and 0x1F with kDecimal gives the 0 before the x.
  const IntBase                  any = IntBase::kAny, dec = IntBase::kDecimal, hex = IntBase::kHex;
  const IntOverflow              sat = IntOverflow::kSaturate, refuse = IntOverflow::kRefuse;
  // For uint32_t a saturating scan limits the magnitude first and then negates modulo 4294967296:
  // -2147483649 gives 4294967296 - 2147483649 = 2147483647. A magnitude beyond 32 bits gives
  // 4294967295 whatever its sign. With kRefuse the negative rows are refused for uint32_t, except
  // -0, which is 0.
  const std::vector<IntegerCase> cases = {
    // bases: "%i" takes 0x and a leading 0, decimal neither, "%x" an optional 0x
    {"17", any, sat, "17", "17", "17"},
    {"017", any, sat, "15", "15", "15"},
    {"017", dec, sat, "17", "17", "17"},
    {"017", hex, sat, "23", "23", "23"},
    {"0x1F", any, sat, "31", "31", "31"},
    {"0X1f", hex, sat, "31", "31", "31"},
    {"1f", hex, sat, "31", "31", "31"},
    {"0x1F", dec, sat, "0", "0", "0"},
    {"08", any, sat, "0", "0", "0"},
    {"0x", any, sat, "0", "0", "0"},
    {"0xg", hex, sat, "0", "0", "0"},
    // blanks and signs before, anything after
    {" \t\n\v\f\r+5", any, sat, "5", "5", "5"},
    {"-0x10", any, sat, "-16", "-16", "4294967280"},
    {"19333abc", any, sat, "19333", "19333", "19333"},
    {"12 34", dec, sat, "12", "12", "12"},
    {"-0", any, refuse, "0", "0", "0"},
    // no number
    {"", any, sat, "-", "-", "-"},
    {"   ", any, sat, "-", "-", "-"},
    {"abc", dec, sat, "-", "-", "-"},
    {"abc", hex, sat, "2748", "2748", "2748"},
    {"x1", hex, sat, "-", "-", "-"},
    {"-", any, sat, "-", "-", "-"},
    {"- 5", any, sat, "-", "-", "-"},
    {"+-5", any, sat, "-", "-", "-"},
    {".5", any, sat, "-", "-", "-"},
    // the ends of each type
    {"2147483647", any, refuse, "2147483647", "2147483647", "2147483647"},
    {"-2147483648", any, refuse, "-2147483648", "-2147483648", "-"},
    {"4294967295", any, refuse, "-", "4294967295", "4294967295"},
    {"9223372036854775807", dec, refuse, "-", "9223372036854775807", "-"},
    {"-9223372036854775808", dec, refuse, "-", "-9223372036854775808", "-"},
    {"FFFFFFFF", hex, refuse, "-", "4294967295", "4294967295"},
    // beyond them: refused, or held at the nearer end; unsigned negates first
    {"2147483648", any, refuse, "-", "2147483648", "2147483648"},
    {"2147483648", any, sat, "2147483647", "2147483648", "2147483648"},
    {"-2147483649", dec, sat, "-2147483648", "-2147483649", "2147483647"},
    {"4294967296", any, refuse, "-", "4294967296", "-"},
    {"4294967296", any, sat, "2147483647", "4294967296", "4294967295"},
    {"9223372036854775808", dec, sat, "2147483647", "9223372036854775807", "4294967295"},
    {"-9223372036854775809", dec, sat, "-2147483648", "-9223372036854775808", "4294967295"},
    {"99999999999999999999", dec, refuse, "-", "-", "-"},
    {"99999999999999999999", dec, sat, "2147483647", "9223372036854775807", "4294967295"},
    {"-99999999999999999999", dec, sat, "-2147483648", "-9223372036854775808", "4294967295"},
    {"100000000ff", hex, sat, "2147483647", "1099511628031", "4294967295"},
    {"-1", hex, sat, "-1", "-1", "4294967295"},
    {"-1", hex, refuse, "-1", "-1", "-"},
    {"-5", any, sat, "-5", "-5", "4294967291"},
  };
  for (const IntegerCase& c : cases)
  {
    std::string what = std::string("\"") + c.text + "\" base " + std::to_string(static_cast<int>(c.base)) +
                       (c.overflow == refuse ? " refuse" : " saturate");
    EXPECT_EQ(ScanResult<int32_t>(c.text, c.base, c.overflow), c.int32) << what;
    EXPECT_EQ(ScanResult<int64_t>(c.text, c.base, c.overflow), c.int64) << what;
    EXPECT_EQ(ScanResult<uint32_t>(c.text, c.base, c.overflow), c.uint32) << what;
  }
}

TEST(ToString, WritesDefaultStreamFormatting)
{
  struct Case
  {
      std::string got;
      std::string expected;
  };
  // Floats get six significant digits without trailing zeros, so 1234567 becomes 1.23457e+06 and
  // 100 stays 100. Very small or large values switch to the exponent form, and bool is written as
  // 1 or 0. The lowest int is spelled as a subtraction because 2147483648 does not fit an int
  // before the minus applies.
  const std::vector<Case> cases = {
    {ToString(2.2f), "2.2"},
    {ToString(100.0f), "100"},
    {ToString(0.00001f), "1e-05"},
    {ToString(1234567.0f), "1.23457e+06"},
    {ToString(0.1f), "0.1"},
    {ToString(10000000.0f), "1e+07"},
    {ToString(-0.5f), "-0.5"},
    {ToString(0.0f), "0"},
    {ToString(1.0f / 3.0f), "0.333333"},
    {ToString(true), "1"},
    {ToString(false), "0"},
    {ToString(0), "0"},
    {ToString(-42), "-42"},
    {ToString(2147483647), "2147483647"},
    {ToString(static_cast<int>(-2147483647 - 1)), "-2147483648"},
    {ToString(0u), "0"},
    {ToString(4294967295u), "4294967295"},
  };
  for (size_t i = 0; i < cases.size(); i++)
    EXPECT_EQ(cases[i].got, cases[i].expected) << "case " << i;
}

TEST(ConvertFloatLocale, TurnsCommasAndPointsIntoTheLocalesPoint)
{
  struct Case
  {
      std::string text;
      std::string converted;
  };
  // Every comma and point becomes the current locale's decimal point. The rows expect '.', which
  // holds in the C locale that a program starts with; a test that called setlocale before this one
  // could change the outcome. Conversion goes on past a 0 byte, as the last row shows.
  const std::vector<Case> cases = {
    {"0,45", "0.45"},
    {"1,2,3", "1.2.3"},
    {"0.45", "0.45"},
    {"", ""},
    {"abc", "abc"},
    {",,..", "...."},
    {"1;2 3", "1;2 3"},
    {std::string("1,\0"
                 ",2",
                 5),
     std::string("1.\0"
                 ".2",
                 5)},
  };
  for (const Case& c : cases)
  {
    std::string text = c.text;
    ConvertFloatLocale(text);
    EXPECT_EQ(text, c.converted) << "text " << Visible(c.text);
  }
}

TEST(HexFromFile, ReadsTheHexNumberAtTheStartOfAFile)
{
  struct Case
  {
      std::string content;
      int         value;
  };
  // Reading stops at the first character that is no hex digit, so 1fz gives 0x1f. Values from
  // 80000000 up come out negative: fffffffe is -2. The literal with the 0 byte is split because
  // \012 in one piece would be a single octal escape, a line feed.
  const std::vector<Case> cases = {
    {"500\n", 0x500},
    {"2d0", 0x2d0},
    {"0x780\n", 0x780},
    {"0X1f", 0x1f},
    {"  \n\t438\n", 0x438},
    {"ABCdef", 0xabcdef},
    {"10 20\n", 0x10},
    {"1fz", 0x1f},
    {"-1", -1},
    {"-10", -16},
    {"+a", 10},
    {"0", 0},
    {"7fffffff", 2147483647},
    {"80000000", static_cast<int>(0x80000000u)},
    {"fffffffe", -2},
    {"ffffffff", -1}, // indistinguishable from failure
    // no number
    {"", -1},
    {"   \n", -1},
    {"xyz", -1},
    {"g10", -1},
    {std::string("\0"
                 "12",
                 3),
     -1},
  };
  TempDir dir;
  for (size_t i = 0; i < cases.size(); i++)
  {
    std::string path = dir.File("value" + std::to_string(i));
    ASSERT_TRUE(WriteFile(path, cases[i].content));
    EXPECT_EQ(hexFromFile(path.c_str()), cases[i].value) << "content " << Visible(cases[i].content);
  }
  // A path that cannot be opened and a directory, which has no bytes to read, give the same -1 as
  // a file without a number.
  EXPECT_EQ(hexFromFile(dir.File("missing").c_str()), -1);
  EXPECT_EQ(hexFromFile(dir.Path().c_str()), -1) << "a directory";
}

TEST(FileGetline, ReturnsTheFirstLineWithoutItsLineEnd)
{
  struct Case
  {
      std::string content;
      std::string line;
  };
  // Carriage returns before the line feed go with it, even two in a row, while spaces at either
  // end stay. An empty file gives an empty line rather than null.
  const std::vector<Case> cases = {
    {"first\nsecond\n", "first"},
    {"dos line\r\nnext", "dos line"},
    {"no end", "no end"},
    {"", ""},
    {"\n", ""},
    {"\r\r\n", ""},
    {"  padded  \n", "  padded  "},
  };
  TempDir dir;
  for (size_t i = 0; i < cases.size(); i++)
  {
    std::string path = dir.File("line" + std::to_string(i));
    ASSERT_TRUE(WriteFile(path, cases[i].content));
    const char* line = file_getline(path.c_str());
    // Stops here on null, since building a std::string from a null pointer is undefined.
    ASSERT_NE(line, nullptr) << "content " << Visible(cases[i].content);
    EXPECT_EQ(std::string(line), cases[i].line) << "content " << Visible(cases[i].content);
  }
}

TEST(FileGetline, MissingFileGivesNullAndTheErrorOnStderr)
{
  TempDir     dir;
  std::string path = dir.File("missing");
  // Captures descriptor 2 across both calls. Each reports the failed open once, which is why the
  // expected text holds the same message twice.
  CaptureFd   capture(2);
  const char* line   = file_getline(path.c_str());
  int         value  = 0;
  int         fields = file_scanf_line(path.c_str(), "%d", &value);
  std::string err    = capture.Stop();
  EXPECT_EQ(line, nullptr);
  EXPECT_EQ(fields, -1);
  EXPECT_EQ(err, path + ": No such file or directory\n" + path + ": No such file or directory\n");
}

TEST(FileScanfLine, ScansTheFirstLineAndCountsTheFields)
{
  TempDir     dir;
  std::string path = dir.File("numbers");
  int         a = -1, b = -1;

  ASSERT_TRUE(WriteFile(path, "12 34\n56\n"));
  EXPECT_EQ(file_scanf_line(path.c_str(), "%d %d", &a, &b), 2);
  EXPECT_EQ(a, 12);
  EXPECT_EQ(b, 34);

  // The x fails the second %d, so one field is counted and only a is checked; b receives nothing
  // from this line.
  ASSERT_TRUE(WriteFile(path, "7 x\n"));
  EXPECT_EQ(file_scanf_line(path.c_str(), "%d %d", &a, &b), 1);
  EXPECT_EQ(a, 7);

  ASSERT_TRUE(WriteFile(path, "none\n"));
  EXPECT_EQ(file_scanf_line(path.c_str(), "%d", &a), 0);

  ASSERT_TRUE(WriteFile(path, ""));
  // sscanf itself returns EOF, usually -1, for empty input, so the 0 here has to come from
  // file_scanf_line.
  EXPECT_EQ(file_scanf_line(path.c_str(), "%d", &a), 0) << "-1 is kept for a file that cannot be opened";
}

// The status file has a fixed path; this file's tests hold its lock in ctest.
class WriteInfo : public ::testing::Test
{
  protected:
    // The program's own path: every other test has a file of its own.
    void SetUp() override { SetInfoPath(kInfoPath); }
    // Removes the file so that the next test starts without old content. The path set in SetUp
    // stays in force.
    void TearDown() override { unlink(kInfoPath); }
};

TEST_F(WriteInfo, ReplacesTheWholeContentWithoutALineEnd)
{
  // The longer text goes first: if writing did not cut the file, its tail would still follow the
  // shorter text.
  writeInfo("0 fps @ 0x0 @ Mode_01|192.168.100.200:65535 and a long tail");
  writeInfo("0 fps @ 0x0 @ Mode_01|127.0.0.1:40000");
  EXPECT_EQ(ReadFile(kInfoPath), "0 fps @ 0x0 @ Mode_01|127.0.0.1:40000");
  writeInfo("0 fps @ 0x0 @ Mode_0");
  EXPECT_EQ(ReadFile(kInfoPath), "0 fps @ 0x0 @ Mode_0");
}

TEST_F(WriteInfo, KeepsAtMostTheFirst255Characters)
{
  struct Case
  {
      size_t length;
      size_t kept;
  };
  // The lengths lie on both sides of the limit: 256 loses one character and 255 loses none. Length
  // 0 comes after 254, so it must also erase what was there.
  const std::vector<Case> cases = {{300, 255}, {256, 255}, {255, 255}, {254, 254}, {0, 0}};
  for (const Case& c : cases)
  {
    std::string text;
    // Letters run A to Z and repeat, so a text that starts at the wrong place or skips a character
    // does not match the expected prefix.
    for (size_t i = 0; i < c.length; i++)
      text += static_cast<char>('A' + i % 26);
    writeInfo(text.c_str());
    EXPECT_EQ(ReadFile(kInfoPath), text.substr(0, c.kept)) << "text of " << c.length;
  }
}

TEST_F(WriteInfo, CreatesAMissingFileAndIgnoresANullText)
{
  unlink(kInfoPath);
  writeInfo("0 fps @ 0x0 @ Mode_100");
  EXPECT_EQ(ReadFile(kInfoPath), "0 fps @ 0x0 @ Mode_100");
  // A null text is not skipped: it empties the file as an empty text would, and the file itself
  // stays.
  writeInfo(nullptr);
  EXPECT_TRUE(FileExists(kInfoPath));
  EXPECT_EQ(ReadFile(kInfoPath), "");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC defines these macros when a sanitizer is on. A sanitizer replaces malloc, so the test below
// skips itself.
#define CORVANE_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang answers through __has_feature instead. The inner #if has to be separate, because a
// preprocessor without __has_feature could not parse the call even behind a defined check on the
// same line.
#define CORVANE_OWN_ALLOCATOR 1
#endif
#endif

// A picture buffer freed and allocated again, as each grabber pass does:
// every time it must come from a mapping of its own, which free returns.
// Left alone, the C library serves the second one from the heap and keeps it.
TEST(KeepLargeBlocksMapped, EveryPictureBufferGetsAMappingOfItsOwn)
{
#ifdef CORVANE_OWN_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator does not report the C library's figures";
#else
  KeepLargeBlocksMapped();
  // Well above the C library's initial limit for mapped blocks. By default, freeing a mapped block
  // raises that limit to its size, so it is the second and third passes that would come from the
  // heap without the call above.
  const size_t size = 3 * 1024 * 1024;
  for (int pass = 0; pass < 3; pass++)
  {
    // hblkhd is the number of bytes in mapped blocks. Reading it anew in each pass keeps other
    // mappings out of the comparison.
    size_t before = mallinfo2().hblkhd;
    char*  block  = static_cast<char*>(malloc(size));
    ASSERT_NE(block, nullptr);
    memset(block, pass + 1, size);
    // At least size, not exactly, since a mapping also holds the block's header and is rounded up
    // to whole pages.
    EXPECT_GE(mallinfo2().hblkhd, before + size) << "pass " << pass << " came from the heap";
    free(block);
    EXPECT_LT(mallinfo2().hblkhd, before + size) << "pass " << pass << " was not given back";
  }
#endif
}
