/*
 * Plays the controller's side of an LTBL serial line over a pseudo-terminal and checks which bytes
 * the driver sends and what it logs. A test starts the rig, answers the opening request through
 * Handshake with a Reply, and then reads updates, each a four-byte header followed by two bytes
 * per channel, high byte first. The request has to be read first, as it precedes the updates in
 * the same stream. LtblLine feeds the same exchange to the shared serial suites. The slow tests
 * and the last one withhold a valid reply to see how the wait for it ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unistd.h>

#include "device/DeviceLTBL.h"
#include "support/Capture.h"

#include "SerialDriverTests.h"
#include "SerialFixture.h"

namespace
{
using Rig = SerialRig<CDeviceLtbl>;

// What the driver sends to open a controller of n channels.
std::vector<uint8_t> OpenRequest(int n)
{
  std::vector<uint8_t> bytes(255, 0x55);
  // These 13 bytes bring the request to 268, and only the last depends on n: 300 channels give 300
  // % 256 = 0x2C.
  bytes.insert(bytes.end(),
               {0xFF, 0xFF, 0xFF, 0x55, 0xAA, 0x83, 0x00, 0x55, 0xAA, 0x81, 0x02, 0x00, static_cast<uint8_t>(n % 256)});
  return bytes;
}

// The controller's answer: noise, 55 AA, the start channel, the count and
// the values.
std::vector<uint8_t> Reply(const std::vector<uint8_t>& noise, int start, const std::vector<uint16_t>& values,
                           int count = -1)
{
  std::vector<uint8_t> bytes = noise;
  // With a negative count the count byte follows from the values: start 2 and the single value
  // 0x1234 give 55 AA 02 01 12 34.
  bytes.insert(bytes.end(), {0x55, 0xAA, static_cast<uint8_t>(start),
                             static_cast<uint8_t>(count < 0 ? static_cast<int>(values.size()) : count)});
  for (uint16_t v : values)
  {
    bytes.push_back(static_cast<uint8_t>(v >> 8));
    bytes.push_back(static_cast<uint8_t>(v & 0xFF));
  }
  return bytes;
}

// Plays the controller's side of the handshake.
void Handshake(PtyPair& pty, int n, const std::vector<uint8_t>& reply)
{
  std::vector<uint8_t> request = pty.Read(OpenRequest(n).size(), 10000);
  // A failed ASSERT leaves only this helper, so the calling test runs on and fails again at its
  // own reads.
  ASSERT_EQ(Hex(request), Hex(OpenRequest(n)));
  ASSERT_TRUE(pty.Write(reply));
}

std::string Header(int n)
{
  return Hex(Bytes({0x55, 0xAA, 0x00, n % 256}));
}

// Reads until the bytes end with tail; everything read.
std::vector<uint8_t> ReadThrough(PtyPair& pty, const std::vector<uint8_t>& tail, int64_t usecs = 10000000)
{
  std::vector<uint8_t> bytes;
  int64_t              end = GetTimeMicros() + usecs;
  while (GetTimeMicros() < end)
  {
    // Reading one byte at a time leaves whatever follows the tail in the line, so a caller can
    // still check that nothing does. If time runs out the bytes so far are returned, and the
    // caller has to look for the tail itself.
    std::vector<uint8_t> got = pty.Read(1, 100);
    bytes.insert(bytes.end(), got.begin(), got.end());
    // The size is tested first because stepping back from end() by more than the size would be
    // undefined.
    if (bytes.size() >= tail.size() &&
        std::equal(tail.begin(), tail.end(), bytes.end() - static_cast<long>(tail.size())))
      break;
  }
  return bytes;
}
} // namespace

// Opened by a handshake; a frame is the header and two bytes a channel.
struct LtblLine
{
    using Device                         = CDeviceLtbl;
    static constexpr int    kType        = CDevice::kTypeLtbl;
    static constexpr int    kChannels    = 2;
    // Four header bytes and 2 * 2 value bytes.
    static constexpr size_t kFrame       = 8;
    static constexpr size_t kSetupFrames = 0;

    static void Open(PtyPair& pty, bool again)
    {
      if (!again)
      {
        Handshake(pty, kChannels, Reply({}, 0, {0, 0}));
        return;
      }
      // A reopening gets three times Handshake's wait, since a set-up that failed is retried only
      // after 10 seconds.
      std::vector<uint8_t> request = pty.Read(OpenRequest(kChannels).size(), 30000);
      ASSERT_EQ(Hex(request), Hex(OpenRequest(kChannels))) << LoggedSoFar();
      ASSERT_TRUE(pty.Write(Reply({}, 0, {0x0102, 0x0304})));
    }
    static std::vector<float>       Values() { return {1.0f, 0.5f}; }
    // 1.0 scales to 65535, FF FF; 0.5 gives 32767.5, which rounds up to 80 00.
    static std::vector<std::string> Reopened() { return {Header(kChannels) + " ff ff 80 00"}; }
    // The close command's failure.
    static std::vector<std::string> UnplugLog(const std::string& link)
    {
      return {"ERROR: dev " + link + ": write() " + strerror(EIO) + "\n"};
    }
    static std::vector<std::string> MissingPathLog(const std::string&) { return {}; }
};

INSTANTIATE_TYPED_TEST_SUITE_P(DeviceLtbl, SerialDriver, LtblLine);
INSTANTIATE_TYPED_TEST_SUITE_P(DeviceLtbl, SerialDriverSlow, LtblLine);

// The first update repeats what the reply said, with 00 00 for channels it left out. The second
// holds the client's values, limited to the range: 1.5 becomes FF FF and -0.5 becomes 00 00.
TEST(DeviceLtbl, ReplyGivesTheStartingValuesThenUpdatesFollowTheClient)
{
  struct ReplyCase
  {
      const char*           name;
      std::vector<uint8_t>  noise;
      int                   start;
      std::vector<uint16_t> values;
      const char*           first; // the first update starts where the controller stood
  };
  // The second noise ends in 55 55, so the line carries 55 55 55 AA. The search must treat each 55
  // as a possible start, or it would miss the real header.
  const std::vector<ReplyCase> cases = {
    {"sub-range, no noise", {}, 2, {0x1234, 0xFFFF, 0x8000}, "00 00 00 00 12 34 ff ff 80 00 00 00"},
    {"noise with a lone 55 and a lone aa",
     Bytes({0x00, 0x55, 0x12, 0xAA, 0x55, 0x55}),
     2,
     {0x1234, 0xFFFF, 0x8000},
     "00 00 00 00 12 34 ff ff 80 00 00 00"},
    {"every channel", Bytes({0xAA}), 0, {1, 2, 3, 4, 5, 0xFFFE}, "00 01 00 02 00 03 00 04 00 05 ff fe"},
  };

  for (const ReplyCase& c : cases)
  {
    SCOPED_TRACE(c.name);
    Rig rig(6, CDevice::kTypeLtbl);
    // The last value is 0.5 + 1/65536. Times 65535 that is 32768.49998, which double rounds to
    // 0x8000; single precision can only hold 32768.5 there, which rounds up to 0x8001.
    rig.SetValues({0.0f, 0.5f, 1.0f, 1.5f, -0.5f, 0x1.0002p-1f});
    CaptureFd err(2);
    rig.Start();
    Handshake(rig.m_pty, 6, Reply(c.noise, c.start, c.values));

    EXPECT_EQ(Hex(rig.Read(4)), Header(6));
    EXPECT_EQ(Hex(rig.Read(12)), c.first);
    EXPECT_EQ(Hex(rig.Read(4)), Header(6));
    // 0.5 gives 80 00; the last value rounds in single precision (double gives 80 00).
    EXPECT_EQ(Hex(rig.Read(12)), "00 00 80 00 ff ff ff ff 00 00 80 01");

    std::vector<uint8_t> rest = rig.StopAndDrain();
    std::string          log  = err.Stop();
    // How many updates went out before the stop varies, so only the last four bytes are compared.
    EXPECT_EQ(Hex(Slice(rest, rest.size() - 4, 4)), "55 aa 84 00") << "the close command ends the traffic";
    EXPECT_TRUE(Has(log, "dev: controller opened\n")) << log;
    EXPECT_TRUE(Has(log, "dev: controller closed\n")) << log;

    for (int i = 0; i < 6; i++)
    {
      // k is the channel's place in the reply. With start 2, channel 3 has k = 1 and reads back
      // 0xFFFF / 65535 = 1; channels 0, 1 and 5 lie outside and stay at 0.
      int   k        = i - c.start;
      float readback = k >= 0 && k < static_cast<int>(c.values.size()) ? c.values[k] / 65535.0f : 0.0f;
      EXPECT_EQ(rig.m_device.m_channels[i].m_fallback, readback) << "channel " << i;
    }
  }
}

TEST(DeviceLtbl, ReplyOutsideTheChannelsIsRefused)
{
  struct RefusedCase
  {
      int         start;
      int         count;
      const char* message;
  };
  // A count of zero is refused, and so is a range that runs past the end: start 4 with 3 values
  // reaches channel 6, while the last of six is 5.
  const std::vector<RefusedCase> cases = {
    {0, 0, "sent gibberish, startchannel: 0, nrchannels: 0\n"},
    {4, 3, "sent gibberish, startchannel: 4, nrchannels: 3\n"},
  };

  for (const RefusedCase& c : cases)
  {
    SCOPED_TRACE(c.message);
    Rig       rig(6, CDevice::kTypeLtbl);
    CaptureFd err(2);
    rig.Start();
    // The payload matches the count, so only the range is at fault, and 0x1111 is not zero, so a
    // value that slipped through would show in m_fallback.
    Handshake(rig.m_pty, 6, Reply({}, c.start, std::vector<uint16_t>(static_cast<size_t>(c.count), 0x1111)));
    EXPECT_TRUE(WaitForLog("ERROR: dev: " + rig.m_pty.SlavePath() + " " + c.message)) << LoggedSoFar();
    EXPECT_TRUE(WaitForLog("dev: setting up failed, retrying in 10 seconds")) << LoggedSoFar();
    EXPECT_EQ(Hex(rig.StopAndDrain()), "") << "nothing is sent to a controller that was not opened";
    EXPECT_FALSE(Has(err.Stop(), "controller opened"));
    for (const CChannel& channel : rig.m_device.m_channels)
      EXPECT_EQ(channel.m_fallback, 0.0f) << "a refused reply sets no channel";
  }
}

TEST(DeviceLtbl, WithoutClientsOnlyTheCloseCommandIsSent)
{
  Rig rig(3, CDevice::kTypeLtbl);
  rig.RemoveClient();
  rig.m_lights[0].m_speed = 50; // the fade with no client supplying the light
  CaptureFd err(2);
  rig.Start();
  Handshake(rig.m_pty, 3, Reply({}, 0, {0xFFFF, 0xFFFF, 0xFFFF}));

  EXPECT_EQ(Hex(rig.Read(4)), "55 aa 84 00");
  // The pause gives the device time for further updates, which would show up here.
  EXPECT_EQ(Hex(rig.m_pty.ReadAll(300)), "") << "a closed controller is sent nothing";
  EXPECT_EQ(Hex(rig.StopAndDrain()), "") << "and is not closed twice";
  std::string log = err.Stop();
  EXPECT_TRUE(Has(log, "dev: controller opened\n")) << log;
  EXPECT_TRUE(Has(log, "dev: controller closed\n")) << log;
  // The reply put this channel at 0xFFFF, which is 1.0, so anything lower is the work of the fade.
  // It is read after the device has stopped, when nothing changes it any more.
  float faded = rig.m_device.m_channels[0].m_currentvalue;
  EXPECT_LT(faded, 1.0f) << "the smoothing goes on while the controller is closed";
  EXPECT_GT(faded, 0.0f);
}

TEST(DeviceLtbl, ClientThatLeavesClosesTheControllerAndOneThatComesReopensIt)
{
  Rig rig(2, CDevice::kTypeLtbl);
  rig.SetValues({1.0f, 1.0f});
  CaptureFd err(2);
  rig.Start();
  Handshake(rig.m_pty, 2, Reply({}, 0, {0, 0}));
  // With two channels the header and the values are both four bytes long, so four frames are two
  // whole updates and updates[3] holds the values of the second.
  std::vector<std::vector<uint8_t>> updates = rig.ReadFrames(4, 4);
  ASSERT_EQ(updates.size(), 4u);
  EXPECT_EQ(Hex(updates[3]), "ff ff ff ff");

  rig.RemoveClient();
  // Updates may still be on their way when the client leaves, so everything up to the close
  // command is read and only its end compared.
  std::vector<uint8_t> closing = ReadThrough(rig.m_pty, Bytes({0x55, 0xAA, 0x84, 0x00}));
  ASSERT_GE(closing.size(), 4u);
  EXPECT_EQ(Hex(Slice(closing, closing.size() - 4, 4)), "55 aa 84 00");
  EXPECT_EQ(Hex(rig.m_pty.ReadAll(200)), "");

  // A slow client: its first values show where the controller's reply put
  // the channels.
  rig.SetSpeed(0.0f);
  rig.AddClient();
  // Reopening repeats the whole opening request. The reply puts both channels at 0x4000, a quarter
  // of full scale.
  Handshake(rig.m_pty, 2, Reply({}, 0, {0x4000, 0x4000}));
  std::vector<std::vector<uint8_t>> frames = rig.ReadFrames(4, 4);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(Hex(frames[0]), Header(2));
  EXPECT_EQ(Hex(frames[2]), Header(2));
  std::vector<uint8_t> next  = frames[3];
  int                  value = next[0] << 8 | next[1];
  EXPECT_GE(value, 0x4000) << "smoothing starts from the read-back value";
  // The client asks for 1.0, so a channel that jumped to its target instead of easing towards it
  // would read FF FF.
  EXPECT_LT(value, 0x8000);

  rig.StopAndDrain();
  std::string log   = err.Stop();
  size_t      first = log.find("dev: controller opened\n");
  ASSERT_NE(first, std::string::npos) << log;
  // Searching from just past the first match proves that the controller was opened a second time.
  EXPECT_NE(log.find("dev: controller opened\n", first + 1), std::string::npos) << log;
}

// Only the count byte wraps: the header says 0x2C, 44, yet 600 value bytes for all 300 channels
// follow.
TEST(DeviceLtbl, ChannelCountIsTakenModulo256)
{
  Rig rig(300, CDevice::kTypeLtbl);
  rig.SetValues(std::vector<float>(300, 1.0f));
  rig.Start();
  Handshake(rig.m_pty, 300, Reply({}, 0, {0}));
  ASSERT_EQ(Hex(rig.Read(4)), "55 aa 00 2c");
  // This update still carries starting values, so only its length is checked; the next one carries
  // the client's.
  EXPECT_EQ(rig.Read(600).size(), 600u);
  ASSERT_EQ(Hex(rig.Read(4)), "55 aa 00 2c");
  EXPECT_EQ(Hex(rig.Read(600)), Hex(std::vector<uint8_t>(600, 0xFF)));
}

TEST(DeviceLtblSlow, ControllerThatNeverAnswersFailsTheSetUp)
{
  Rig       rig(3, CDevice::kTypeLtbl);
  CaptureFd err(2);
  // Taken before the request is sent: the device's wait cannot have begun yet.
  int64_t   asked = GetTimeMicros();
  rig.Start();
  ASSERT_EQ(Hex(rig.Read(OpenRequest(3).size())), Hex(OpenRequest(3)));
  ASSERT_TRUE(WaitForLog("ERROR: dev: " + rig.m_pty.SlavePath() + ": read timed out\n")) << LoggedSoFar();
  EXPECT_GE(GetTimeMicros() - asked, 1000000) << "a second's grace for the reply";
  ASSERT_TRUE(WaitForLog("dev: setting up failed, retrying in 10 seconds")) << LoggedSoFar();
  // The device is now in its 10-second retry wait. Stopping within 2.5 seconds shows that a stop
  // request cuts that wait short.
  int64_t start = GetTimeMicros();
  rig.StopAndDrain();
  EXPECT_LT(GetTimeMicros() - start, 2500000);
}

TEST(DeviceLtblSlow, ControllerThatStreamsNoiseCannotHoldTheSetUp)
{
  Rig               rig(3, CDevice::kTypeLtbl);
  CaptureFd         err(2);
  // The noise runs from before the request, so that it is there however
  // late this thread gets to run on a loaded machine.
  std::atomic<bool> quiet(false);
  std::thread       noise(
    [&]
    {
      int64_t end = GetTimeMicros() + 30000000;
      while (!quiet && GetTimeMicros() < end)
      {
        // Each 55 is followed by 00, so 55 AA never appears however long the noise runs.
        rig.m_pty.Write(Bytes({0x55, 0x00}));
        USleep(1000);
      }
    });
  // Taken before the request is sent: the device's wait cannot have begun yet.
  int64_t asked = GetTimeMicros();
  rig.Start();
  ASSERT_EQ(Hex(rig.Read(OpenRequest(3).size())), Hex(OpenRequest(3)));
  // The result is kept and asserted only after the join, because leaving the test with the thread
  // still joinable would end the whole program.
  bool    failed = WaitForLog("bytes but no 55 AA within a second\n", 20000000);
  int64_t held   = GetTimeMicros() - asked;
  quiet          = true;
  noise.join();

  ASSERT_TRUE(failed) << LoggedSoFar();
  EXPECT_TRUE(Has(LoggedSoFar(), "ERROR: dev: " + rig.m_pty.SlavePath() + " sent ")) << LoggedSoFar();
  EXPECT_GE(held, 1000000);
  // The limit lies below the noise's 30 seconds, so the set-up cannot have ended merely because
  // the line fell silent.
  EXPECT_LT(held, 20000000) << "the wait ended while the noise went on";
  EXPECT_TRUE(WaitForLog("dev: setting up failed, retrying in 10 seconds")) << LoggedSoFar();
}

TEST(DeviceLtbl, StopRequestEndsTheWaitForTheReply)
{
  Rig       rig(3, CDevice::kTypeLtbl);
  CaptureFd err(2);
  rig.Start();
  ASSERT_EQ(Hex(rig.Read(OpenRequest(3).size())), Hex(OpenRequest(3)));

  std::atomic<bool> quiet(false);
  std::thread       noise(
    [&]
    {
      while (!quiet)
      {
        // A steady trickle without 55 keeps bytes arriving, so the stop has to be noticed while
        // the search is busy.
        rig.m_pty.Write(Bytes({0x00}));
        USleep(1000);
      }
    });
  USleep(100000);
  int64_t start = GetTimeMicros();
  rig.m_device.StopThread();
  int64_t stopped = GetTimeMicros() - start;
  quiet           = true;
  noise.join();
  // About 100000 of the second had passed before the stop, so waiting it out would take roughly
  // 900000 more.
  EXPECT_LT(stopped, 900000) << "seen between bytes, not at the end of the second";
  std::string log = err.Stop();
  EXPECT_TRUE(Has(log, "dev: stopped\n")) << log;
  EXPECT_FALSE(Has(log, "controller opened")) << log;
}
