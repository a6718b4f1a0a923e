/*
 * Feeds a CMessageQueue with text or received bytes and checks which lines come out, which time
 * each carries and how much stays pending. A line counts as a message once its line feed arrives;
 * until then PendingSize shows its bytes and MessageCount leaves it out. The first test sends its
 * chunks through Feed, which notes a clock window around each AddData call, and then looks for
 * each message's time in the window of the call that must have set it. The other tests cover
 * sizes, arbitrary cuts, very long lines, partial reading and clearing. A fresh queue for each
 * case keeps bytes from carrying over.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Util/MessageQueue.h"
#include "Util/TimeUtils.h"

namespace
{
// One AddData call: through the std::string overload, or as raw received
// bytes through the (pointer, size) one.
struct Chunk
{
    std::string bytes;
    // Picks the AddData overload in Feed. The choice matters for a 0 byte: the raw path drops what
    // follows it in that call, the text path keeps it as part of the line.
    bool        raw;
};

Chunk Text(const std::string& bytes)
{
  return {bytes, false};
}

Chunk Raw(const std::string& bytes)
{
  return {bytes, true};
}

// A line's text and the index of the call whose time it must carry.
struct Line
{
    std::string text;
    // Counts from 0 and indexes the windows that Feed returns. For a pending line with empty text
    // it is never looked up.
    int         call;
};

struct Window
{
    // Both ends are readings of the same clock, taken just before and just after the call, so a
    // stamp set inside the call lies between them, ends included.
    int64_t from;
    int64_t to;
};

// Feeds the chunks 20 ms apart and returns the clock window of each call, so
// that a time stamp can be placed in the call that set it.
std::vector<Window> Feed(CMessageQueue& queue, const std::vector<Chunk>& chunks)
{
  std::vector<Window> windows;
  for (const Chunk& chunk : chunks)
  {
    // The pause precedes each call but the first. It holds neighbouring windows 20 ms apart, so a
    // stamp taken in the wrong call falls outside the expected window.
    if (!windows.empty())
      USleep(20000);
    Window window;
    window.from = GetTimeMicros();
    if (chunk.raw)
      queue.AddData(chunk.bytes.data(), static_cast<int>(chunk.bytes.size()));
    else
      queue.AddData(chunk.bytes);
    window.to = GetTimeMicros();
    windows.push_back(window);
  }
  return windows;
}

std::string Show(const std::string& text)
{
  std::string shown;
  // Unsigned, because where char is signed 0xff would be -1 and come out of %02x as ffffffff.
  for (unsigned char c : text)
  {
    if (c >= 32 && c < 127)
    {
      shown += static_cast<char>(c);
    }
    else
    {
      char escaped[8];
      snprintf(escaped, sizeof(escaped), "\\x%02x", c);
      shown += escaped;
    }
  }
  return shown;
}

// Every complete line in order; the queue is empty afterwards.
std::vector<std::string> Drain(CMessageQueue& queue)
{
  std::vector<std::string> lines;
  // GetMessage also answers on an empty queue, with an empty message that looks like an empty
  // line, so the count has to be asked before each call.
  while (queue.MessageCount() > 0)
    lines.push_back(queue.GetMessage().m_text);
  return lines;
}
} // namespace

TEST(MessageQueue, LinesAndTheirTimesFollowTheLineFeeds)
{
  struct Case
  {
      const char*        name;
      std::vector<Chunk> chunks;
      std::vector<Line>  lines;
      Line               pending; // the unfinished line after the last call
  };
  // To read a row, take x followed by y\nz\n\nrest: call 0 leaves x pending, call 1 completes xy,
  // which keeps the time of call 0, then z and an empty line with the time of call 1, and leaves
  // rest pending. Rows with a 0 byte give the length explicitly, since a std::string made from a
  // bare literal would end at that byte.
  const std::vector<Case> cases = {
    {"one line", {Text("hello\n")}, {{"hello", 0}}, {"", 0}},
    {"a line in pieces carries the time of its first piece",
     {Text("set li"), Text("ght 001"), Text(" rgb 1 0 0\n")},
     {{"set light 001 rgb 1 0 0", 0}},
     {"", 2}},
    {"a line feed alone with nothing pending is an empty line", {Text("\n")}, {{"", 0}}, {"", 0}},
    {"a line feed alone completes the pending line", {Text("ping"), Text("\n")}, {{"ping", 0}}, {"", 1}},
    {"two line feeds in a row enclose an empty line", {Text("a\n\nb\n")}, {{"a", 0}, {"", 0}, {"b", 0}}, {"", 0}},
    {"the carriage return before a line feed stays", {Text("sync\r\n")}, {{"sync\r", 0}}, {"", 0}},
    {"a lone carriage return separates nothing", {Text("a\rb\r\n")}, {{"a\rb\r", 0}}, {"", 0}},
    {"later lines and the rest carry the time of their call",
     {Text("x"), Text("y\nz\n\nrest")},
     {{"xy", 0}, {"z", 1}, {"", 1}},
     {"rest", 1}},
    {"a rest that waits keeps the time of its call",
     {Text("a\nb"), Text("c"), Text("d\ne")},
     {{"a", 0}, {"bcd", 0}},
     {"e", 2}},
    {"empty text with nothing pending takes the time of the call", {Text(""), Text("")}, {}, {"", 1}},
    {"empty text keeps what is pending", {Text("ab"), Text(""), Text("\n")}, {{"ab", 0}}, {"", 2}},
    {"a 0 byte in received bytes drops the rest of that call", {Raw(std::string("ab\0cd\nef\n", 9))}, {}, {"ab", 0}},
    {"received bytes after a 0 byte are gone even with the next call",
     {Raw(std::string("ab\0\n", 4)), Raw("c\n")},
     {{"abc", 0}},
     {"", 1}},
    {"a 0 byte first drops everything", {Raw(std::string("\0set\n", 5))}, {}, {"", 0}},
    {"a 0 byte in text is ordinary text", {Text(std::string("a\0b\n", 4))}, {{std::string("a\0b", 3), 0}}, {"", 0}},
    {"received bytes without a 0 byte frame like text",
     {Raw("set light 001 rgb"), Raw(" 0.5 0.5 0.5\nsync\n")},
     {{"set light 001 rgb 0.5 0.5 0.5", 0}, {"sync", 1}},
     {"", 1}},
    {"every other byte is text", {Text("\t \x01\x7f\xff\x0b\x0c\n")}, {{"\t \x01\x7f\xff\x0b\x0c", 0}}, {"", 0}},
  };

  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    CMessageQueue       queue;
    std::vector<Window> windows = Feed(queue, c.chunks);
    // Ends the test at a wrong count, because the loop below pairs messages with expected lines by
    // position.
    ASSERT_EQ(queue.MessageCount(), static_cast<int>(c.lines.size()));
    EXPECT_EQ(queue.PendingSize(), static_cast<int>(c.pending.text.size()));
    for (size_t i = 0; i < c.lines.size(); i++)
    {
      CMessage      message = queue.GetMessage();
      const Window& window  = windows[c.lines[i].call];
      EXPECT_EQ(Show(message.m_text), Show(c.lines[i].text)) << "line " << i;
      EXPECT_GE(message.m_time, window.from) << "line " << i << " is older than call " << c.lines[i].call;
      EXPECT_LE(message.m_time, window.to) << "line " << i << " is newer than call " << c.lines[i].call;
    }
    EXPECT_EQ(queue.MessageCount(), 0);

    // The pending line's time shows in the line that a line feed completes.
    int64_t before = GetTimeMicros();
    queue.AddData("\n");
    ASSERT_EQ(queue.MessageCount(), 1);
    CMessage completed = queue.GetMessage();
    EXPECT_EQ(Show(completed.m_text), Show(c.pending.text));
    // With nothing pending there is no earlier piece to take a time from, so only a lower bound is
    // checked. Otherwise the time must still be that of the call that began the line, not of the
    // line feed just added.
    if (c.pending.text.empty())
    {
      EXPECT_GE(completed.m_time, before) << "an empty pending line takes the time of the completing call";
    }
    else
    {
      EXPECT_GE(completed.m_time, windows[c.pending.call].from);
      EXPECT_LE(completed.m_time, windows[c.pending.call].to);
    }
  }
}

TEST(MessageQueue, ReceivedBytesAreTakenUpToTheirSizeOnly)
{
  // 17 characters before the terminator: 12 for get version with its line feed and 5 for ping with
  // its own. Size 12 therefore ends right after the first line feed, and size 3 leaves get
  // pending.
  const char text[] = "get version\nping\n";
  struct Case
  {
      const char*              name;
      const char*              data;
      int                      size;
      std::vector<std::string> lines;
      int                      pending;
  };
  // The null pointer comes with a positive size, so a check of the size alone would not pass that
  // row.
  const std::vector<Case> cases = {
    {"all", text, 17, {"get version", "ping"}, 0},
    {"up to the first line feed", text, 12, {"get version"}, 0},
    {"part of a line", text, 3, {}, 3},
    {"nothing", text, 0, {}, 0},
    {"a negative size", text, -1, {}, 0},
    {"a null pointer", nullptr, 5, {}, 0},
  };
  for (const Case& c : cases)
  {
    CMessageQueue queue;
    queue.AddData(c.data, c.size);
    EXPECT_EQ(Drain(queue), c.lines) << c.name;
    EXPECT_EQ(queue.PendingSize(), c.pending) << c.name;
  }
}

TEST(MessageQueue, FramingDoesNotDependOnHowTheBytesAreCut)
{
  std::string              stream;
  std::vector<std::string> expected;
  for (int i = 0; i < 60; i++)
  {
    // The lines end in 0 to 6 ones, so their lengths vary. Every ninth is then emptied and every
    // fifth gets a carriage return; at i = 0 and i = 45 both apply and the line is a lone carriage
    // return.
    std::string line = "set light " + std::to_string(100 + i) + " rgb 0.5 0.25 " + std::string(i % 7, '1');
    if (i % 9 == 0)
      line.clear();
    if (i % 5 == 0)
      line += '\r';
    expected.push_back(line);
    stream += line + "\n";
  }
  stream += "unfinished";

  // Runs from single bytes up to the whole stream in one piece; substr shortens the last piece
  // where cut does not divide the length.
  for (size_t cut = 1; cut <= stream.size(); cut++)
  {
    CMessageQueue queue;
    for (size_t at = 0; at < stream.size(); at += cut)
    {
      std::string piece = stream.substr(at, cut);
      // Even cuts use the string overload and odd ones the pointer overload. The stream holds no 0
      // byte, so both must give the same lines.
      if (cut % 2 == 0)
        queue.AddData(piece);
      else
        queue.AddData(piece.data(), static_cast<int>(piece.size()));
    }
    ASSERT_EQ(Drain(queue), expected) << "pieces of " << cut;
    // The word unfinished has 10 characters and no line feed, so it stays pending at every cut.
    ASSERT_EQ(queue.PendingSize(), 10) << "pieces of " << cut;
  }
}

TEST(MessageQueue, OversizedUnfinishedLineIsReportedNotCut)
{
  CMessageQueue queue;
  queue.AddData(std::string(100001, 'x'));
  EXPECT_EQ(queue.MessageCount(), 0);
  EXPECT_EQ(queue.PendingSize(), 100001);

  // Binary junk without a line feed keeps growing it, whatever bytes it holds.
  std::string junk;
  // Runs through all byte values again and again, except that 10 becomes 11, since a line feed
  // would complete the line. The 0 bytes count too, because this goes through the string overload.
  for (int i = 0; i < 50000; i++)
    junk += static_cast<char>(i % 256 == 10 ? 11 : i % 256);
  queue.AddData(junk);
  EXPECT_EQ(queue.MessageCount(), 0);
  EXPECT_EQ(queue.PendingSize(), 150001);

  queue.AddData("\nping\n");
  ASSERT_EQ(queue.MessageCount(), 2);
  // 100001 and 50000 bytes make 150001; the line feed itself is not part of the text.
  EXPECT_EQ(queue.GetMessage().m_text.size(), 150001u);
  EXPECT_EQ(queue.GetMessage().m_text, "ping");
  EXPECT_EQ(queue.PendingSize(), 0);
}

TEST(MessageQueue, LinesTakenPartlyBetweenAdditionsKeepTheirOrder)
{
  // Uneven adding and taking leaves a different backlog at every addition.
  CMessageQueue            queue;
  std::vector<std::string> taken;
  int                      next = 0;
  for (int round = 0; round < 60; round++)
  {
    std::string text;
    // Adds 1 to 4 lines a round while at most 1 to 3 are taken. Over 60 rounds that is 150 added
    // and no more than 120 taken, so at least 30 remain for Drain.
    for (int i = 0; i <= round % 4; i++)
      text += std::to_string(next++) + "\n";
    queue.AddData(text);
    for (int i = 0; i <= round % 3 && queue.MessageCount() > 0; i++)
      taken.push_back(queue.GetMessage().m_text);
    // Each number is one line, so next is also the count of lines added so far.
    ASSERT_EQ(queue.MessageCount(), next - static_cast<int>(taken.size()));
  }
  std::vector<std::string> rest = Drain(queue);
  taken.insert(taken.end(), rest.begin(), rest.end());
  ASSERT_EQ(static_cast<int>(taken.size()), next);
  for (int i = 0; i < next; i++)
    EXPECT_EQ(taken[i], std::to_string(i));
}

TEST(MessageQueue, EmptyQueueGivesAnEmptyMessageOfTimeZero)
{
  CMessageQueue queue;
  queue.AddData("pending");
  // An unfinished line is not handed out and its 7 bytes stay. Time 0 tells this answer from a
  // real empty line, whose time comes from the clock.
  CMessage message = queue.GetMessage();
  EXPECT_EQ(message.m_text, "");
  EXPECT_EQ(message.m_time, 0);
  EXPECT_EQ(queue.MessageCount(), 0);
  EXPECT_EQ(queue.PendingSize(), 7);
}

TEST(MessageQueue, ClearDropsCompleteAndUnfinishedLines)
{
  CMessageQueue queue;
  queue.AddData("one\ntwo\nthr");
  ASSERT_EQ(queue.MessageCount(), 2);
  queue.Clear();
  EXPECT_EQ(queue.MessageCount(), 0);
  EXPECT_EQ(queue.PendingSize(), 0);
  // Shows that the unfinished part is really gone: had Clear kept thr, the line would come out as
  // three.
  queue.AddData("ee\n");
  EXPECT_EQ(Drain(queue), std::vector<std::string>{"ee"});
}
