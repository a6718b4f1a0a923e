// The helpers other tests stand on: if these fail, nothing else means much.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "support/Capture.h"
#include "support/Child.h"
#include "support/ImageMagick.h"
#include "support/Loopback.h"
#include "support/Pty.h"
#include "support/TempDir.h"
#include "support/WholeProgram.h"

TEST(Support, PtyCarriesBytesBothWaysUnchanged)
{
  PtyPair pty;
  FILE*   slave = fopen(pty.SlavePath().c_str(), "r+");
  ASSERT_NE(slave, nullptr);
  // Terminal output processing would turn 0x0a into 0d 0a and so make six bytes of these five. The
  // 0x00 shows that nothing on the way treats the data as a C string.
  const unsigned char bytes[] = {0x00, 0x0a, 0x0d, 0xff, 0x11};
  fwrite(bytes, 1, sizeof(bytes), slave);
  // The five bytes sit in the stdio buffer until this flush; without it Read would have nothing to
  // wait for.
  fflush(slave);
  EXPECT_EQ(Hex(pty.Read(5, 2000)), "00 0a 0d ff 11");
  fclose(slave);
}

TEST(Support, ChildReportsExitCodeOutputAndTimeout)
{
  ChildResult done = RunInChild(
    []
    {
      printf("out");
      fprintf(stderr, "err");
      return 3;
    });
  EXPECT_TRUE(done.exited);
  EXPECT_EQ(done.exitcode, 3);
  EXPECT_EQ(done.out, "out");
  EXPECT_EQ(done.err, "err");

  ChildResult hung = RunInChild(
    []
    {
      // The child has no exit of its own here, so the 200 limit has to end it, and the SIGKILL
      // expected below cannot be caught or ignored.
      pause();
      return 0;
    },
    200);
  EXPECT_TRUE(hung.timedout);
  EXPECT_EQ(hung.signal, SIGKILL);
}

TEST(Support, CaptureSeesStdioAndRawWrites)
{
  CaptureFd capture(2);
  // stderr is unbuffered, so "a" reaches the descriptor before the raw write of "b"; with a
  // buffered stream the order could be reversed.
  fprintf(stderr, "a");
  ssize_t n = write(2, "b", 1);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(capture.Stop(), "ab");
}

TEST(Support, LoopbackPeersExchangeLines)
{
  LoopbackListener listener;
  LoopbackPeer     client;
  // One thread can play both ends because the kernel completes the connection from the listen
  // queue, before Accept is called.
  ASSERT_TRUE(client.Connect(listener.Port()));
  LoopbackPeer server(listener.Accept(2000));
  ASSERT_GE(server.Fd(), 0);
  // Both lines go out in one send, so the first ReadLine has to stop at its newline and leave
  // "two\n" for the second.
  ASSERT_TRUE(client.Send("one\ntwo\n"));
  EXPECT_EQ(server.ReadLine(2000), "one\n");
  EXPECT_EQ(server.ReadLine(2000), "two\n");
  client.Close();
  EXPECT_TRUE(server.WaitClosed(2000));
}

TEST(Support, TempHomeIsHomeForItsScope)
{
  std::string path;
  {
    TempHome home;
    path = home.Path();
    EXPECT_EQ(std::string(getenv("HOME")), path);
    // The file makes the directory non-empty, so a plain rmdir would fail and the check after the
    // scope proves a recursive removal.
    EXPECT_TRUE(WriteFile(home.Path() + "/x", "y"));
  }
  EXPECT_FALSE(FileExists(path));
}

TEST(Support, ImageMagickReadsAHandWrittenPicture)
{
  TempDir           dir;
  // A 3 x 2 binary PPM: rows top first, red green blue.
  const std::string pixels = {'\x01', '\x02', '\x03', '\xff', '\x00', '\x80', '\x10', '\x20', '\x30',
                              '\x00', '\x00', '\x00', '\x7f', '\x7f', '\x7f', '\xfe', '\xfd', '\xfc'};
  // The header announces 3 x 2 pixels of three bytes, which are the 18 bytes of pixels. They come
  // from a character list because a plain string literal would end at the first zero byte.
  ASSERT_TRUE(WriteFile(dir.File("p.ppm"), "P6\n3 2\n255\n" + pixels));
  DecodedImage image;
  std::string  error;
  ASSERT_TRUE(ReadWithImageMagick(dir.File("p.ppm"), image, error)) << error;
  EXPECT_EQ(image.width, 3);
  EXPECT_EQ(image.height, 2);
  EXPECT_EQ(std::string(image.rgb.begin(), image.rgb.end()), pixels);

  ASSERT_TRUE(WriteFile(dir.File("x.bmp"), "not a picture"));
  EXPECT_FALSE(ReadWithImageMagick(dir.File("x.bmp"), image, error));
  EXPECT_NE(error, "");
}

// A condition that acts, such as sending a control message or connecting,
// must not act again once it has held.
TEST(Support, WaitForCallsTheConditionNoMoreOnceItHolds)
{
  struct Case
  {
      int     holdsat; // the call that first holds, 0 for none
      int64_t usecs;
      bool    result;
      int     calls; // at least this many when it never holds
  };
  const Case cases[] = {
    {1, 1000000, true, 1},
    {3, 1000000, true, 3},
    {0, 30000, false, 2},
  };
  for (const Case& c : cases)
  {
    int  calls = 0;
    bool held  = WaitFor(
      [&]
      {
        calls++;
        // The comparison is for equality, so one call too many would not hold: with holdsat 3 the
        // fourth call returns false. calls is at least 1 here, so 0 matches no call.
        return calls == c.holdsat;
      },
      c.usecs);
    EXPECT_EQ(held, c.result) << "holds at call " << c.holdsat;
    if (c.result)
      EXPECT_EQ(calls, c.calls) << "holds at call " << c.holdsat;
    else
      EXPECT_GE(calls, c.calls) << "never holds";
  }
}

TEST(Support, OccurrencesCountFromTheEndOfEachFindAndCountMatchesWholeTexts)
{
  struct Case
  {
      std::string text, what;
      size_t      occurrences;
  };
  // The search resumes behind each find: in "aaa" the first "aa" ends at 2 and one letter is left,
  // so 1; "aaaa" gives finds at 0 and 2. Counting overlaps would give 2 and 3.
  const Case cases[] = {
    {"", "hello", 0}, {"hello", "hello", 1}, {"hell", "hello", 0}, {"a said hello\nb said hello\n", " said hello", 2},
    {"aaa", "aa", 1}, {"aaaa", "aa", 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Occurrences(c.text, c.what), c.occurrences) << "\"" << c.what << "\" in \"" << c.text << "\"";

  const std::vector<std::string> messages = {"mode 1", "mode 10", "mode 1", "Mode 1"};
  // "mode 10" merely contains the text and "Mode 1" differs in case, which leaves the first and
  // third entries.
  EXPECT_EQ(Count(messages, "mode 1"), 2u);
  EXPECT_EQ(Count(messages, "mode"), 0u);
}
