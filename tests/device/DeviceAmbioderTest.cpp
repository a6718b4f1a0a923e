/*
 * Runs the shared serial suites on CDeviceAmbioder, then checks its precision range and the bytes
 * it sends over a pseudo-terminal. The rig starts the device, the tests cut the stream into 8-byte
 * frames, and stopping it yields the remaining bytes with the closing sequence. Precision is set
 * before the start, since it decides both the scaling and the logged colour count.
 */
#include <gtest/gtest.h>

#include "device/DeviceAmbioder.h"
#include "support/Capture.h"

#include "SerialDriverTests.h"
#include "SerialFixture.h"

namespace
{
using Rig = SerialRig<CDeviceAmbioder>;

// The high half of each byte is its position, 0 to 7, and the low half carries data. Positions 0
// and 1 hold the precision, here 0xFF, and each following pair holds one channel, high half first,
// here zero.
const char kOff[] = "0f 1f 20 30 40 50 60 70";
} // namespace

// The frame is the same size for every channel count.
struct AmbioderLine
{
    using Device                         = CDeviceAmbioder;
    static constexpr int    kType        = CDevice::kTypeAmbioder;
    static constexpr int    kChannels    = 3;
    static constexpr size_t kFrame       = 8;
    static constexpr size_t kSetupFrames = 1;

    static void                     Open(PtyPair&, bool) {}
    static std::vector<float>       Values() { return {1.0f, 0.5f, 0.0f}; }
    // The off frame of the new set-up comes first, then the values: 0.5 * 255 = 127.5 rounds up to
    // 0x80, sent as 48 50.
    static std::vector<std::string> Reopened() { return {kOff, "0f 1f 2f 3f 48 50 60 70"}; }
    static std::vector<std::string> UnplugLog(const std::string&) { return {}; }
    // Closing after the failed open reports the closed port.
    static std::vector<std::string> MissingPathLog(const std::string& path)
    {
      return {"ERROR: dev: " + path + ": port closed\n"};
    }
};

INSTANTIATE_TYPED_TEST_SUITE_P(DeviceAmbioder, SerialDriver, AmbioderLine);
INSTANTIATE_TYPED_TEST_SUITE_P(DeviceAmbioder, SerialDriverSlow, AmbioderLine);

TEST(DeviceAmbioder, PrecisionOutsideFifteenTo255IsRefused)
{
  struct PrecisionCase
  {
      int  precision;
      bool accepted;
  };
  const std::vector<PrecisionCase> cases = {{14, false}, {15, true}, {255, true}, {256, false}, {-1, false}};

  for (const PrecisionCase& c : cases)
  {
    SCOPED_TRACE(c.precision);
    Rig rig(3, CDevice::kTypeAmbioder);
    // A known valid value goes in first, so a refusal can be seen to keep it.
    ASSERT_TRUE(rig.m_device.SetPrecision(100));
    CaptureFd err(2);
    EXPECT_EQ(rig.m_device.SetPrecision(c.precision), c.accepted);
    std::string log = err.Stop();
    EXPECT_EQ(rig.m_device.m_precision, c.accepted ? c.precision : 100);
    std::string message =
      "ERROR: dev: invalid precision value: " + std::to_string(c.precision) + " (valid range: 15~255)\n";
    EXPECT_EQ(Has(log, message), !c.accepted) << log;
  }
}

TEST(DeviceAmbioder, FirstThreeChannelsAreSentWithThePrecision)
{
  struct FrameCase
  {
      int                precision;
      std::vector<float> values;
      const char*        update;
      const char*        info;
  };
  // Precision 100 is 0x64, sent as 06 14; 1.5 is held to 100, -0.5 to 0, and 0.5 gives 50 = 0x32,
  // sent as 63 72. A fourth value is left out. The colour count is (precision + 1) cubed, 101 *
  // 101 * 101 = 1030301, and the rate falls as precision rises.
  const std::vector<FrameCase> cases = {
    {255, {1.0f, 0.5f, 0.0f}, "0f 1f 2f 3f 48 50 60 70", "dev: 16777216 colors @ 224.1Hz\n"},
    {15, {1.0f, 1.0f, 1.0f}, "00 1f 20 3f 40 5f 60 7f", "dev: 4096 colors @ 3809.5Hz\n"},
    {255, {0x1.020202p-1f, 0.0f, 0.0f, 1.0f}, "0f 1f 28 31 40 50 60 70", "dev: 16777216 colors @ 224.1Hz\n"},
    {100, {1.5f, -0.5f, 0.5f}, "06 14 26 34 40 50 63 72", "dev: 1030301 colors @ 571.4Hz\n"},
  };

  for (const FrameCase& c : cases)
  {
    SCOPED_TRACE(c.update);
    Rig rig(static_cast<int>(c.values.size()), CDevice::kTypeAmbioder);
    ASSERT_TRUE(rig.m_device.SetPrecision(c.precision));
    rig.SetValues(c.values);
    CaptureFd err(2);
    rig.Start();
    std::vector<std::vector<uint8_t>> frames = rig.ReadFrames(3, 8);
    ASSERT_EQ(frames.size(), 3u);
    // The set-up frame carries precision 0xFF whatever was configured, even in the case with 15.
    EXPECT_EQ(Hex(frames[0]), kOff) << "set-up";
    EXPECT_EQ(Hex(frames[2]), c.update);

    std::vector<uint8_t> rest = rig.StopAndDrain();
    std::string          log  = err.Stop();
    ASSERT_GE(rest.size(), 12u);
    EXPECT_EQ(Hex(Slice(rest, rest.size() - 12, 12)), std::string(kOff) + " 0f 1f 20 30") << "close";
    EXPECT_TRUE(Has(log, c.info)) << log;
  }
}

TEST(DeviceAmbioder, FewerThanThreeChannelsSendTheOffFrame)
{
  Rig rig(2, CDevice::kTypeAmbioder);
  rig.SetValues({1.0f, 1.0f});
  rig.Start();
  // Four frames reach past the set-up and the first update, so full-on channels would show by now
  // if they were sent.
  std::vector<std::vector<uint8_t>> frames = rig.ReadFrames(4, 8);
  ASSERT_EQ(frames.size(), 4u);
  for (const std::vector<uint8_t>& frame : frames)
    EXPECT_EQ(Hex(frame), kOff);
}
