/*
 * Checks the log by what it leaves on standard error and in the log file below the home directory.
 * A child process prints under a temporary home, and the parent compares both outputs with texts
 * built by the helpers here. The two differ in form: the file puts a time of day before the tag
 * and a blank after it, standard error has neither. Lines printed before SetLogFile reach standard
 * error at once and the file only when it opens. Further tests cover moving old logs up, the ways
 * opening can fail, and PrintError.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <map>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <vector>

#include "Util/TimeUtils.h"
#include "support/Child.h"
#include "support/TempDir.h"

#include "Util/Log.h"

// The log's globals start fresh only in a new process, so every scenario that
// writes lines runs in a child of its own; the parent checks what it left.

namespace
{
const size_t kTimeLength = 15; // "HH:MM:SS.uuuuuu"

// The whole text must match, so extra characters before or after fail, and so does an hour of 24.
bool IsTimeOfDay(const std::string& text)
{
  static const std::regex pattern("([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]\\.[0-9]{6}");
  return std::regex_match(text, pattern);
}

// Turns a time into a number so that two can be subtracted: "01:02:03.000004" gives 3723 seconds
// and 4 microseconds, 3723000004. The 64-bit factor is needed because a full day has 86400000000
// microseconds.
int64_t MicrosOfDay(const std::string& time)
{
  int h = 0, m = 0, s = 0, us = 0;
  sscanf(time.c_str(), "%d:%d:%d.%d", &h, &m, &s, &us);
  return ((h * 60 + m) * 60 + s) * int64_t(1000000) + us;
}

// Fills a tag with blanks up to the width; a tag that is already as long or longer comes back
// unchanged, never cut.
std::string Padded(const std::string& tag, size_t width = 32)
{
  return tag.size() < width ? tag + std::string(width - tag.size(), ' ') : tag;
}

std::string LogPath(const TempHome& home)
{
  return home.LogDir() + "corvane.log";
}

// The start line as the file has it, without the time, which FileHolds checks separately. The
// blank after the padded tag is the file's separator.
std::string StartLine(const TempHome& home)
{
  return Padded("[InitLog]") + " start of log " + LogPath(home);
}

// The same line as standard error has it: no separator after the padded tag, and the newline
// included.
std::string StartLineOnStderr(const TempHome& home)
{
  return Padded("[InitLog]") + "start of log " + LogPath(home) + "\n";
}

// The file must hold exactly these lines, each behind a time of day and a
// blank. The times are handed back for checks of their own.
::testing::AssertionResult FileHolds(const std::string& file, const std::vector<std::string>& lines,
                                     std::vector<std::string>* times = nullptr)
{
  size_t pos = 0;
  for (size_t i = 0; i < lines.size(); i++)
  {
    // If lines are missing, pos equals the file size and substr gives an empty text, which fails
    // the time check below instead of throwing.
    std::string time = file.substr(pos, kTimeLength);
    if (!IsTimeOfDay(time))
      return ::testing::AssertionFailure()
             << "line " << i << " does not start with a time of day: \"" << file.substr(pos, 80) << "\"";
    std::string rest = " " + lines[i] + "\n";
    // Compares by length rather than splitting at newlines, so an expected text may itself contain
    // a newline, such as "two\nlines".
    if (file.compare(pos + kTimeLength, rest.size(), rest) != 0)
      return ::testing::AssertionFailure() << "line " << i << " is \"" << file.substr(pos, rest.size() + kTimeLength)
                                           << "\", expected time + \"" << rest << "\"";
    if (times)
      times->push_back(time);
    pos += kTimeLength + rest.size();
  }
  // All expected lines matched; anything left over is an extra line and fails too.
  if (pos != file.size())
    return ::testing::AssertionFailure() << "more in the file: \"" << file.substr(pos) << "\"";
  return ::testing::AssertionSuccess();
}

// A line of the log: its tag and its text.
struct TaggedLine
{
    std::string tag;
    std::string text;
};

// Standard error and the log file hold the start line and then lines, each
// tag and text as that output writes them.
void ExpectOnBothOutputs(const TempHome& home, const ChildResult& result, const std::vector<TaggedLine>& lines)
{
  std::string              stderrtext = StartLineOnStderr(home);
  std::vector<std::string> filelines  = {StartLine(home)};
  for (const TaggedLine& line : lines)
  {
    // On standard error the text follows the padded tag directly, so a tag of 32 or more
    // characters touches its text there. In the file a blank still divides them.
    stderrtext += line.tag + line.text + "\n";
    filelines.push_back(line.tag + " " + line.text);
  }
  EXPECT_EQ(result.err, stderrtext);
  EXPECT_TRUE(FileHolds(ReadFile(LogPath(home)), filelines));
}

// These checks are not fatal, so a test goes on to compare the outputs even when the child failed,
// and the messages carry the child's standard error.
void ExpectCleanExit(const ChildResult& result)
{
  EXPECT_FALSE(result.timedout);
  EXPECT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.err;
  EXPECT_EQ(result.exitcode, 0) << result.err;
}

// readdir64: with 32-bit offsets, readdir fails on file systems with large inode numbers.
std::set<std::string> ListDir(const std::string& path)
{
  // A directory that cannot be opened gives an empty set, the same as one without entries.
  std::set<std::string> names;
  DIR*                  dir = opendir(path.c_str());
  if (!dir)
    return names;
  while (dirent64* entry = readdir64(dir))
  {
    std::string name = entry->d_name;
    if (name != "." && name != "..")
      names.insert(name);
  }
  closedir(dir);
  return names;
}

// A final newline adds no empty entry, a last line without a newline is kept, and blank lines in
// between count: "a\n\nb" gives three entries.
std::vector<std::string> SplitLines(const std::string& text)
{
  std::vector<std::string> lines;
  size_t                   start = 0;
  while (start < text.size())
  {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}
} // namespace

// Outside the anonymous namespace, whose name the compilers spell differently.
struct LogTagProbe
{
    void        Speak() { LogInfo("spoken %d", 7); }
    static void Complain() { LogError("code %d", 3); }
    // A format without any values must be accepted by the macro as well.
    static void Mutter() { LogInfo("no values"); }
};

namespace
{
// The patterns in the thread test read one digit for the thread and four for the line, so at most
// 10 threads and 10000 lines fit without changing them.
const int kThreads = 8;
const int kLines   = 250;
} // namespace

TEST(PruneFunction, TakesTheNameBetweenTheLastBlankAndTheFirstBracket)
{
  struct Case
  {
      const char* signature;
      const char* name;
  };
  // The first bracket ends the name and the last blank before it starts it. In "void
  // CRelaxedAtomic<T>::Set(T) [with T = bool]" everything from "(T)" on is dropped, so the blanks
  // in the suffix do not matter. If there is no bracket, or no blank before it, the text stays
  // whole.
  const std::vector<Case> cases = {
    {"void CMainLoop::Process()", "CMainLoop::Process"},
    {"int main(int, char**)", "main"},
    {"Bounds CBlackbarDetection::FindBounds(bool, bool)", "CBlackbarDetection::FindBounds"},
    {"bool CCondition::Wait(int64_t)", "CCondition::Wait"},
    {"virtual void CDevice::Process()", "CDevice::Process"},
    {"static void* CThread::ThreadFunction(void*)", "CThread::ThreadFunction"},
    {"const char* file_getline(const char*)", "file_getline"},
    {"bool InitLog(std::string, std::ofstream&)", "InitLog"},
    {"void CFoo::Bar() const", "CFoo::Bar"},
    {"void CRelaxedAtomic<T>::Set(T) [with T = bool]", "CRelaxedAtomic<T>::Set"},
    {"bool CFoo::operator()(int)", "CFoo::operator"},
    // no return type: kept whole
    {"CBitmap::~CBitmap()", "CBitmap::~CBitmap()"},
    {"CFrameGrabber::CFrameGrabber(int, bool)", "CFrameGrabber::CFrameGrabber(int, bool)"},
    // no bracket at all: kept whole, blanks and all
    {"main", "main"},
    {"some text without bracket", "some text without bracket"},
    {"", ""},
    {"(int)", "(int)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PruneFunction(c.signature), c.name) << "signature \"" << c.signature << "\"";
}

TEST(GetStrTime, IsHoursMinutesSecondsAndSixDigitsOfMicroseconds)
{
  std::string first = GetStrTime();
  // Two milliseconds are enough to make the microsecond digits differ; a clock text that stood
  // still would fail the last check.
  USleep(2000);
  std::string second = GetStrTime();
  EXPECT_TRUE(IsTimeOfDay(first)) << first;
  EXPECT_TRUE(IsTimeOfDay(second)) << second;
  EXPECT_NE(first, second);
}

TEST(GetStrTime, IsTheLocalTimeOfDay)
{
  // A zone five and a half hours east of UTC: a UTC clock or a lost minute
  // offset shows.
  ChildResult result = RunInChild(
    []
    {
      // In this notation the sign is reversed: -05:30 means east of UTC. It is set in the child,
      // so the zone of the test process stays as it was.
      setenv("TZ", "<+0530>-05:30", 1);
      tzset();
      // The clock GetStrTime reads: time() runs on the coarse clock, which
      // can still show the second before when this one has begun.
      timeval before;
      timeval after;
      gettimeofday(&before, nullptr);
      std::string text = GetStrTime();
      gettimeofday(&after, nullptr);
      // The expected time is computed by adding 19800 seconds and converting as UTC, so it does
      // not depend on the zone handling under test. The second may change during the call, which
      // is why both the reading before and the one after are printed.
      for (const timeval& t : {before, after})
      {
        time_t shifted = t.tv_sec + 5 * 3600 + 30 * 60;
        tm     utc;
        gmtime_r(&shifted, &utc);
        printf("%02d:%02d:%02d\n", utc.tm_hour, utc.tm_min, utc.tm_sec);
      }
      printf("%s\n", text.c_str());
      return 0;
    });
  ExpectCleanExit(result);
  std::vector<std::string> lines = SplitLines(result.out);
  ASSERT_EQ(lines.size(), 3u) << result.out;
  EXPECT_TRUE(IsTimeOfDay(lines[2])) << lines[2];
  // Only hours, minutes and seconds are compared; the microseconds lie somewhere between the two
  // readings.
  std::string clock = lines[2].substr(0, 8);
  EXPECT_TRUE(clock == lines[0] || clock == lines[1])
    << "got " << lines[2] << ", expected " << lines[0] << " or " << lines[1];
}

TEST(PrintLog, PadsShortTagsTo32AndKeepsLongerOnesWhole)
{
  struct Case
  {
      const char* signature;
      std::string tag; // as it must stand in both outputs
  };
  // The lengths sit around the width of 32: "[CMainLoop::Process]" has 20 characters and gets 12
  // blanks, "[CBlackbarDetection::FindBounds]" has exactly 32 and gets none, and the destructor's
  // tag has 33 and must not be cut. An empty signature still gives a pair of square brackets.
  const std::vector<Case> cases = {
    {"void CMainLoop::Process()", "[CMainLoop::Process]" + std::string(12, ' ')},
    {"int main(int, char**)", "[main]" + std::string(26, ' ')},
    {"Bounds CBlackbarDetection::FindBounds(bool, bool)", "[CBlackbarDetection::FindBounds]"},
    {"CFrameGrabber::~CFrameGrabber()", "[CFrameGrabber::~CFrameGrabber()]"},
    {"void CDeviceLightpack::WriteOutputForAllChannels()", "[CDeviceLightpack::WriteOutputForAllChannels]"},
    {"", "[]" + std::string(30, ' ')},
  };
  TempHome    home;
  ChildResult result = RunInChild(
    [&]
    {
      SetLogFile("corvane.log");
      for (size_t i = 0; i < cases.size(); i++)
        PrintLog("message %zu", cases[i].signature, false, i);
      LogTagProbe().Speak();
      LogTagProbe::Complain();
      LogTagProbe::Mutter();
      return 0;
    });
  ExpectCleanExit(result);

  std::vector<TaggedLine> lines;
  for (size_t i = 0; i < cases.size(); i++)
    lines.push_back({cases[i].tag, "message " + std::to_string(i)});
  // The macros pass the caller's own signature.
  lines.push_back({Padded("[LogTagProbe::Speak]"), "spoken 7"});
  // The error macro sets the prefix, and the word static in front of the signature does not reach
  // the tag.
  lines.push_back({Padded("[LogTagProbe::Complain]"), "ERROR: code 3"});
  lines.push_back({Padded("[LogTagProbe::Mutter]"), "no values"});
  ExpectOnBothOutputs(home, result, lines);
}

TEST(PrintLog, WritesTheListeningSocketExampleOnBothOutputs)
{
  TempHome    home;
  ChildResult result = RunInChild(
    []
    {
      SetLogFile("corvane.log");
      PrintLog("Opening listening socket on %s:%i", "void CMainLoop::Process()", false, "*", 19333);
      return 0;
    });
  ExpectCleanExit(result);
  // The tag is written out with its 12 blanks here, so this check does not rest on Padded.
  ExpectOnBothOutputs(home, result, {{"[CMainLoop::Process]            ", "Opening listening socket on *:19333"}});
}

TEST(PrintLog, TextsOfAnyLengthAreWrittenCompleteAndUnchanged)
{
  // 127 characters fit the first buffer, 128 make it grow; a short text after
  // a long one must not carry any of the long one's rest.
  std::vector<std::string> texts;
  for (size_t length : {1, 126, 127, 128, 129, 300, 10000, 5})
  {
    std::string text;
    // The letters run through the alphabet, so a lost or doubled piece shifts the rest and shows
    // in the comparison, which a single repeated letter would only show by its length.
    for (size_t i = 0; i < length; i++)
      text += static_cast<char>('a' + i % 26);
    texts.push_back(text);
  }
  texts.push_back("two\nlines");
  // Passed as a value, the percent sign must come out as it is; formatting the finished text a
  // second time would spoil it.
  texts.push_back("100% sure");

  TempHome    home;
  ChildResult result = RunInChild(
    [&]
    {
      SetLogFile("corvane.log");
      // Two values, so a second formatting pass must see them all again.
      for (const std::string& text : texts)
        PrintLog("%c%s", "void CText::Write()", false, text[0], text.c_str() + 1);
      return 0;
    });
  ExpectCleanExit(result);

  std::vector<TaggedLine> lines;
  for (const std::string& text : texts)
    lines.push_back({Padded("[CText::Write]"), text});
  ExpectOnBothOutputs(home, result, lines);
}

TEST(PrintLog, ErrorPrefixStandsBetweenTagAndTextOnBothOutputs)
{
  TempHome    home;
  ChildResult result = RunInChild(
    []
    {
      SetLogFile("corvane.log");
      PrintLog("disk %s full", "void CDisk::Check()", true, "sda");
      PrintLog("disk %s fine", "void CDisk::Check()", false, "sdb");
      // This tag fills all 32 characters, so on standard error the prefix follows the bracket
      // without a blank.
      PrintLog("%s", "Bounds CBlackbarDetection::FindBounds(bool, bool)", true, "no bars");
      return 0;
    });
  ExpectCleanExit(result);
  const std::string tag = Padded("[CDisk::Check]");
  ExpectOnBothOutputs(
    home, result,
    {{tag, "ERROR: disk sda full"}, {tag, "disk sdb fine"}, {"[CBlackbarDetection::FindBounds]", "ERROR: no bars"}});
}

TEST(PrintLog, LinesQueuedBeforeTheFileOpensComeFirstWithTheirOwnTimes)
{
  TempHome    home;
  ChildResult result = RunInChild(
    []
    {
      PrintLog("early %d", "void CEarly::Say()", false, 1);
      USleep(20000);
      PrintLog("early %d", "void CEarly::Say()", true, 2);
      USleep(20000);
      SetLogFile("corvane.log");
      PrintLog("late", "void CEarly::Say()", false);
      return 0;
    });
  ExpectCleanExit(result);

  const std::string tag = Padded("[CEarly::Say]");
  // Standard error gets the early lines when they are printed, so they stand before the start line
  // there too, already with their tags and the error prefix.
  EXPECT_EQ(result.err, tag + "early 1\n" + tag + "ERROR: early 2\n" + StartLineOnStderr(home) + tag + "late\n");
  std::vector<std::string> times;
  ASSERT_TRUE(FileHolds(ReadFile(LogPath(home)),
                        {tag + " early 1", tag + " ERROR: early 2", StartLine(home), tag + " late"}, &times));
  // Each queued line keeps the time it was logged at, 20 ms apart.
  EXPECT_GE(MicrosOfDay(times[1]) - MicrosOfDay(times[0]), 15000) << times[0] << " " << times[1];
  // The start line carries the time the file was opened, so it lies a full sleep after the second
  // queued line.
  EXPECT_GE(MicrosOfDay(times[2]) - MicrosOfDay(times[1]), 15000) << times[1] << " " << times[2];
  // No sleep lies between these two, so equal times are allowed.
  EXPECT_LE(MicrosOfDay(times[2]), MicrosOfDay(times[3]));
}

TEST(PrintLog, WithoutStderrCopyLinesGoToTheFileOnly)
{
  TempHome    home;
  ChildResult result = RunInChild(
    []
    {
      // Changed in the child only, so other tests keep their copy on standard error. It is set
      // before the first line because even queued lines are copied at once.
      logtostderr = false;
      PrintLog("queued", "void CQuiet::Run()", false);
      SetLogFile("corvane.log");
      PrintLog("filed", "void CQuiet::Run()", true);
      return 0;
    });
  ExpectCleanExit(result);
  // The start line obeys the switch as well, so nothing at all may appear.
  EXPECT_EQ(result.err, "");
  const std::string tag = Padded("[CQuiet::Run]");
  EXPECT_TRUE(FileHolds(ReadFile(LogPath(home)), {tag + " queued", StartLine(home), tag + " ERROR: filed"}));
}

TEST(PrintLog, MayBeCalledWhileTheCallerHoldsTheLogLock)
{
  TempHome    home;
  ChildResult result = RunInChild(
    []
    {
      // The functions called below take the same mutex again on this thread, so it has to be
      // recursive. The shorter limit for the child turns a deadlock into a failed test instead of
      // a long wait.
      CLock lock(g_logmutex);
      SetLogFile("corvane.log");
      PrintLog("held", "void CHolder::Run()", false);
      return 0;
    },
    10000);
  ExpectCleanExit(result);
  EXPECT_TRUE(FileHolds(ReadFile(LogPath(home)), {StartLine(home), Padded("[CHolder::Run]") + " held"}));
}

TEST(PrintLog, LinesOfManyThreadsStayWholeAndInTheSameOrderOnBothOutputs)
{
  TempHome    home;
  ChildResult result = RunInChild(
    [&]
    {
      // The file is opened before the threads start, so none of their lines passes through the
      // queue and the start line comes first.
      SetLogFile("corvane.log");
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; t++)
      {
        threads.emplace_back(
          [t]
          {
            // Odd threads write texts longer than the first buffer, so the buffer
            // grows while others format into it.
            std::string payload((t % 2) ? 200 + t : 40, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; i++)
              PrintLog("thread %d line %04d %s", "void CWorker::Process()", false, t, i, payload.c_str());
          });
      }
      for (std::thread& thread : threads)
        thread.join();
      return 0;
    },
    120000);
  ExpectCleanExit(result);

  const std::string tag = Padded("[CWorker::Process]");
  const std::regex  fileline("([0-9:.]{15}) \\[CWorker::Process\\] {14} thread ([0-9]) line ([0-9]{4}) ([a-z]+)");
  const std::regex  errline("\\[CWorker::Process\\] {14}thread ([0-9]) line ([0-9]{4}) ([a-z]+)");

  // Every line whole, each thread's lines complete and in its own order.
  auto check = [&](const std::vector<std::string>& lines, const std::regex& pattern, size_t group,
                   std::vector<std::string>& messages)
  {
    // Holds the next line number expected from each thread. A thread not seen before starts at 0,
    // and a line lost, doubled or out of order breaks the sequence.
    std::map<int, int> next;
    for (const std::string& line : lines)
    {
      std::smatch match;
      if (!std::regex_match(line, match, pattern))
      {
        ADD_FAILURE() << "broken line: \"" << line << "\"";
        continue;
      }
      // The file's pattern captures the time first, so its thread number is group 2, while
      // standard error's is group 1; the line number and the payload follow in both.
      int         t       = std::stoi(match[group]);
      int         i       = std::stoi(match[group + 1]);
      std::string payload = match[group + 2];
      EXPECT_EQ(i, next[t]) << "thread " << t;
      next[t] = i + 1;
      // The payload is rebuilt from the thread number: thread 3 must have 203 times 'd', thread 2
      // 40 times 'c'. A piece from another thread would bring in a foreign letter.
      EXPECT_EQ(payload, std::string((t % 2) ? 200 + t : 40, static_cast<char>('a' + t))) << line;
      // Cut off before the word thread, the messages lose time and tag, which makes the two
      // outputs comparable.
      messages.push_back(line.substr(line.find("thread ")));
    }
    // After the last line each entry must stand at 250, and the number of entries shows that no
    // thread is missing altogether.
    EXPECT_EQ(next.size(), static_cast<size_t>(kThreads));
    for (const auto& entry : next)
      EXPECT_EQ(entry.second, kLines) << "thread " << entry.first;
  };

  std::vector<std::string> filelines = SplitLines(ReadFile(LogPath(home)));
  // 8 threads with 250 lines each and the start line make 2001. The check is fatal because the
  // first line is read next.
  ASSERT_EQ(filelines.size(), static_cast<size_t>(kThreads * kLines + 1));
  EXPECT_EQ(filelines[0].substr(kTimeLength), " " + StartLine(home));
  filelines.erase(filelines.begin());

  std::vector<std::string> errlines = SplitLines(result.err);
  ASSERT_EQ(errlines.size(), static_cast<size_t>(kThreads * kLines + 1));
  EXPECT_EQ(errlines[0] + "\n", StartLineOnStderr(home));
  errlines.erase(errlines.begin());

  std::vector<std::string> filemessages, errmessages;
  check(filelines, fileline, 2, filemessages);
  check(errlines, errline, 1, errmessages);
  // Equality of the whole sequences demands that a line's two outputs are written without another
  // thread's line coming between them. Comparing inside EXPECT_TRUE keeps a failure from printing
  // both lists.
  EXPECT_TRUE(filemessages == errmessages) << "the file and standard error saw the lines in different orders";
}

TEST(SetLogFile, SecondCallKeepsTheOpenFile)
{
  TempHome    home;
  ChildResult result = RunInChild(
    []
    {
      SetLogFile("corvane.log");
      PrintLog("one", "void CTwice::Run()", false);
      // Reopening would move the log in use to old.1, and the other name would create a second
      // file; the directory listing at the end rules out both.
      SetLogFile("corvane.log");
      SetLogFile("other.log");
      PrintLog("two", "void CTwice::Run()", false);
      return 0;
    });
  ExpectCleanExit(result);
  const std::string tag = Padded("[CTwice::Run]");
  EXPECT_TRUE(FileHolds(ReadFile(LogPath(home)), {StartLine(home), tag + " one", tag + " two"}));
  EXPECT_EQ(ListDir(home.LogDir()), std::set<std::string>({"corvane.log"}));
}

TEST(SetLogFile, SixEarlierLogsMoveOneUpAndTheOldestIsGone)
{
  TempHome home;
  // The directory exists before the child starts, so this also shows that an existing one is
  // accepted.
  ASSERT_EQ(mkdir(home.LogDir().c_str(), 0755), 0);
  const std::string path = LogPath(home);
  ASSERT_TRUE(WriteFile(path, "run 0\n"));
  for (int n = 1; n <= 5; n++)
    ASSERT_TRUE(WriteFile(path + ".old." + std::to_string(n), "run " + std::to_string(n) + "\n"));

  ChildResult result = RunInChild(
    []
    {
      SetLogFile("corvane.log");
      return 0;
    });
  ExpectCleanExit(result);

  EXPECT_EQ(ListDir(home.LogDir()),
            std::set<std::string>({"corvane.log", "corvane.log.old.1", "corvane.log.old.2", "corvane.log.old.3",
                                   "corvane.log.old.4", "corvane.log.old.5"}));
  // Each old log now holds what the one below it held: the plain log with "run 0" became old.1,
  // "run 4" became old.5, and "run 5" is gone. Moving them in the wrong order would overwrite a
  // log before it had moved.
  for (int n = 1; n <= 5; n++)
    EXPECT_EQ(ReadFile(path + ".old." + std::to_string(n)), "run " + std::to_string(n - 1) + "\n") << "old." << n;
  EXPECT_TRUE(FileHolds(ReadFile(path), {StartLine(home)}));
}

TEST(SetLogFile, OnlyThePlainLogBecomesOldOne)
{
  TempHome home;
  ASSERT_EQ(mkdir(home.LogDir().c_str(), 0755), 0);
  const std::string path = LogPath(home);
  ASSERT_TRUE(WriteFile(path, "previous run\n"));

  ChildResult result = RunInChild(
    []
    {
      // None of the numbered logs exists here, so the moves that find nothing must neither stop
      // the start nor leave empty files.
      SetLogFile("corvane.log");
      return 0;
    });
  ExpectCleanExit(result);

  EXPECT_EQ(ListDir(home.LogDir()), std::set<std::string>({"corvane.log", "corvane.log.old.1"}));
  EXPECT_EQ(ReadFile(path + ".old.1"), "previous run\n");
  EXPECT_TRUE(FileHolds(ReadFile(path), {StartLine(home)}));
}

TEST(SetLogFile, CreatesTheDirectoryWithMode0755)
{
  TempHome    home;
  ChildResult result = RunInChild(
    []
    {
      // The system takes the umask's bits out of the mode asked for, so a fixed one makes the
      // result predictable; under 077 only 0700 could come out.
      umask(022);
      SetLogFile("corvane.log");
      return 0;
    });
  ExpectCleanExit(result);
  struct stat st;
  ASSERT_EQ(stat(home.LogDir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(SetLogFile, WithoutHomeNothingIsWrittenAndStderrGoesOn)
{
  TempHome    home;
  ChildResult result = RunInChild(
    []
    {
      unsetenv("HOME");
      PrintLog("queued", "void CNoHome::Run()", false);
      SetLogFile("corvane.log");
      PrintLog("after", "void CNoHome::Run()", true);
      // The flag is handed to the parent as the exit code: if logging to the file were still on,
      // the child would return 1 and ExpectCleanExit would fail.
      return printlogtofile ? 1 : 0;
    });
  ExpectCleanExit(result);
  const std::string tag = Padded("[CNoHome::Run]");
  // The message about the failure has no tag, and the lines before and after it still appear.
  EXPECT_EQ(result.err, tag + "queued\nERROR: $HOME is not set\n" + tag + "ERROR: after\n");
  EXPECT_TRUE(ListDir(home.Path()).empty());
}

TEST(SetLogFile, FailuresToMakeTheDirectoryOrOpenTheFileAreReportedOnStderrOnly)
{
  struct Case
  {
      const char*                                    name;
      // Prepares the home directory; returns the HOME to use.
      std::function<std::string(const std::string&)> prepare;
      // The error text for that HOME.
      std::function<std::string(const std::string&)> error;
  };
  // The directory's parent is a file in the first case and missing in the second, so making the
  // directory fails. In the third the path exists as a plain file, and the failure shows only when
  // the log is opened. In the last, old logs cannot be moved away and the log's own name is a
  // directory. Each system error text stands on a line of its own after the path.
  const std::vector<Case> cases = {
    {"home is a regular file",
     [](const std::string& dir)
     {
       WriteFile(dir + "/file", "plain file\n");
       return dir + "/file";
     },
     [](const std::string& home) { return "unable to make directory " + home + "/.corvane/:\nNot a directory"; }},
    {"home does not exist", [](const std::string& dir) { return dir + "/missing"; },
     [](const std::string& home)
     { return "unable to make directory " + home + "/.corvane/:\nNo such file or directory"; }},
    {"log directory is a regular file",
     [](const std::string& dir)
     {
       WriteFile(dir + "/.corvane", "plain file\n");
       return dir;
     },
     [](const std::string& home) { return "unable to open " + home + "/.corvane/corvane.log:\nNot a directory"; }},
    {"log file and every old log are directories that cannot be moved",
     [](const std::string& dir)
     {
       std::string log = dir + "/.corvane/corvane.log";
       mkdir((dir + "/.corvane").c_str(), 0755);
       for (const std::string& name :
            {log, log + ".old.1", log + ".old.2", log + ".old.3", log + ".old.4", log + ".old.5"})
       {
         mkdir(name.c_str(), 0755);
         // A directory with a file in it can be neither replaced by a rename nor removed as an
         // empty one, so every move along the chain fails.
         WriteFile(name + "/keep", "x");
       }
       return dir;
     },
     [](const std::string& home) { return "unable to open " + home + "/.corvane/corvane.log:\nIs a directory"; }},
  };

  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    TempDir     dir;
    std::string homepath = c.prepare(dir.Path());
    // Set before the child starts, which inherits it, and restored at the end of each round.
    ScopedEnv   env("HOME", homepath.c_str());
    ChildResult result = RunInChild(
      []
      {
        PrintLog("queued", "void CBadHome::Run()", false);
        SetLogFile("corvane.log");
        PrintLog("after %d", "void CBadHome::Run()", false, 1);
        return printlogtofile ? 1 : 0;
      });
    ExpectCleanExit(result);
    const std::string tag = Padded("[CBadHome::Run]");
    EXPECT_EQ(result.err, tag + "queued\nERROR: " + c.error(homepath) + "\n" + tag + "after 1\n");
    // The oldest log must stay at number 5 even when it cannot be removed.
    EXPECT_FALSE(FileExists(homepath + "/.corvane/corvane.log.old.6"));
    std::string log = homepath + "/.corvane/corvane.log";
    struct stat st;
    // The path may be missing or, in the last case, a directory; only a regular file would mean
    // that a log was created.
    EXPECT_FALSE(stat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode)) << "a log file was created";
  }
}

TEST(PrintError, GoesToStderrOnlyWithThePrefix)
{
  TempHome    home;
  ChildResult result = RunInChild(
    []
    {
      SetLogFile("corvane.log");
      logtostderr = false; // PrintError does not look at it
      PrintError("Connection refused");
      // An empty message still gives the prefix and a newline.
      PrintError("");
      return 0;
    });
  ExpectCleanExit(result);
  // The start line is there because the copy to standard error was switched off only after the
  // file had been opened.
  EXPECT_EQ(result.err, StartLineOnStderr(home) + "ERROR: Connection refused\nERROR: \n");
  EXPECT_TRUE(FileHolds(ReadFile(LogPath(home)), {StartLine(home)}));
}
