/*
 * Runs the shared serial suites on CDeviceDioder and checks its byte stream: one opening byte,
 * then frames of three bytes per channel, then one closing byte. The opening byte has to be read
 * off before frames are cut, or each frame would be shifted by one.
 */
#include <gtest/gtest.h>

#include "device/DeviceDioder.h"

#include "SerialDriverTests.h"
#include "SerialFixture.h"

namespace
{
using Rig = SerialRig<CDeviceDioder>;

} // namespace

// One byte opens the controller; a frame is three bytes a channel.
struct DioderLine
{
    using Device                         = CDeviceDioder;
    static constexpr int    kType        = CDevice::kTypeDioder;
    static constexpr int    kChannels    = 3;
    static constexpr size_t kFrame       = 9;
    static constexpr size_t kSetupFrames = 0;

    // Consumes the opening byte so that the suite's frame reads start on a marker. A reopened port
    // gets a longer wait.
    static void Open(PtyPair& pty, bool again)
    {
      ASSERT_EQ(Hex(pty.Read(1, again ? 30000 : 10000)), "30") << LoggedSoFar();
    }
    static std::vector<float>       Values() { return {1.0f, 0.0f, 0.5f}; }
    static std::vector<std::string> Reopened() { return {"ff 72 ff ff 67 00 ff 62 80"}; }
    static std::vector<std::string> UnplugLog(const std::string&) { return {}; }
    static std::vector<std::string> MissingPathLog(const std::string&) { return {}; }
};

INSTANTIATE_TYPED_TEST_SUITE_P(DeviceDioder, SerialDriver, DioderLine);
INSTANTIATE_TYPED_TEST_SUITE_P(DeviceDioder, SerialDriverSlow, DioderLine);

TEST(DeviceDioder, EveryChannelIsAMarkerALetterAndAValue)
{
  struct GroupCase
  {
      std::vector<float> values;
      const char*        update;
      const char*        why;
  };
  // Each group is ff, then the letter r, g or b (72, 67, 62), then the value. The odd constant
  // times 255 lies just below 128.5; single precision rounds it to 128.5 and so to 0x81.
  const std::vector<GroupCase> cases = {
    {{0.0f, 0.5f, 1.0f}, "ff 72 00 ff 67 80 ff 62 ff", "127.5 rounds up"},
    {{1.5f, -0.5f, 0x1.020202p-1f, 0.2f},
     "ff 72 ff ff 67 00 ff 62 81 ff 72 33",
     "held to 0..255; scaled in single precision (double gives 80); the fourth is red again"},
  };

  for (const GroupCase& c : cases)
  {
    SCOPED_TRACE(c.why);
    Rig rig(static_cast<int>(c.values.size()), CDevice::kTypeDioder);
    rig.SetValues(c.values);
    rig.Start();
    size_t size = 3 * c.values.size();
    EXPECT_EQ(Hex(rig.Read(1)), "30");
    // The second update is the one compared, as the first may still show the channels' start
    // values.
    std::vector<std::vector<uint8_t>> updates = rig.ReadFrames(2, size);
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(Hex(updates[1]), c.update);

    std::vector<uint8_t> rest = rig.StopAndDrain();
    ASSERT_FALSE(rest.empty());
    // Without the closing byte the rest must divide into whole frames, so stopping never cuts one
    // short.
    EXPECT_EQ((rest.size() - 1) % size, 0u) << Hex(rest);
    EXPECT_EQ(rest.back(), 0x6F) << "closing sends \"o\"";
  }
}

TEST(DeviceDioder, DeviceWithoutChannelsSendsOnlyTheOpenAndCloseBytes)
{
  Rig rig(0, CDevice::kTypeDioder);
  rig.Start();
  EXPECT_EQ(Hex(rig.Read(1)), "30");
  // The frame size is zero here, so the running device must stay silent between opening and
  // closing.
  EXPECT_EQ(Hex(rig.m_pty.ReadAll(200)), "");
  EXPECT_EQ(Hex(rig.StopAndDrain()), "6f");
}
