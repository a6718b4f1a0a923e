#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "device/DeviceDioder.h"
#include "support/Capture.h"
#include "support/Interval.h"

#include "SerialFixture.h"

namespace
{
using Rig = SerialRig<CDeviceDioder>;

const int kDioder = CDeviceDioder::kTypeDioder;
} // namespace

TEST(DeviceDioder, EveryChannelIsAMarkerALetterAndAValue)
{
  struct GroupCase
  {
    std::vector<float> values;
    const char*        update;
    const char*        why;
  };
  const std::vector<GroupCase> cases = {
    {{0.0f, 0.5f, 1.0f}, "ff 72 00 ff 67 80 ff 62 ff", "127.5 rounds up"},
    {{1.5f, -0.5f, 0x1.020202p-1f, 0.2f}, "ff 72 ff ff 67 00 ff 62 81 ff 72 33",
     "held to 0..255; scaled in single precision (double gives 80); the fourth is red again"},
  };

  for (const GroupCase& c : cases)
  {
    SCOPED_TRACE(c.why);
    Rig rig(static_cast<int>(c.values.size()), kDioder);
    rig.SetValues(c.values);
    rig.Start();
    size_t size = 3 * c.values.size();
    EXPECT_EQ(Hex(rig.Read(1)), "30");
    std::vector<std::vector<uint8_t>> updates = rig.ReadFrames(2, size);
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(Hex(updates[1]), c.update);

    std::vector<uint8_t> rest = rig.StopAndDrain();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ((rest.size() - 1) % size, 0u) << Hex(rest);
    EXPECT_EQ(rest.back(), 0x6F) << "closing sends \"o\"";
  }
}

TEST(DeviceDioder, DeviceWithoutChannelsSendsOnlyTheOpenAndCloseBytes)
{
  Rig rig(0, kDioder);
  rig.Start();
  EXPECT_EQ(Hex(rig.Read(1)), "30");
  EXPECT_EQ(Hex(rig.m_pty.ReadAll(200)), "");
  EXPECT_EQ(Hex(rig.StopAndDrain()), "6f");
}

TEST(DeviceDioder, UpdatesFollowTheInterval)
{
  Rig rig(3, kDioder);
  rig.m_device.m_interval = kTestInterval;
  rig.Start();
  ASSERT_EQ(rig.Read(1).size(), 1u);
  ASSERT_EQ(rig.ReadFrames(1, 9).size(), 1u);
  int64_t start = GetTimeMicros();
  ASSERT_EQ(rig.ReadFrames(kIntervalFrames, 9).size(), size_t(kIntervalFrames));
  EXPECT_GE(GetTimeMicros() - start, kIntervalFramesMinimum) << "updates follow the interval";
}

TEST(DeviceDioderSlow, UnpluggedControllerIsSetUpAgainWhenItReturns)
{
  TempDir dir;
  const std::string link = dir.File("ttyUSB0");
  Rig rig(3, kDioder);
  ASSERT_EQ(symlink(rig.m_pty.SlavePath().c_str(), link.c_str()), 0);
  rig.m_device.m_output = link;
  rig.SetValues({1.0f, 0.0f, 0.5f});
  CaptureFd err(2);
  rig.Start();
  ASSERT_EQ(rig.Read(1).size(), 1u);
  ASSERT_EQ(rig.ReadFrames(2, 9).size(), 2u);

  rig.m_pty.CloseMaster();
  ASSERT_TRUE(WaitForLog("dev: io operation failed, retry to setup")) << LoggedSoFar();

  PtyPair replugged;
  ASSERT_EQ(unlink(link.c_str()), 0);
  ASSERT_EQ(symlink(replugged.SlavePath().c_str(), link.c_str()), 0);

  EXPECT_EQ(Hex(replugged.Read(1, 30000)), "30") << LoggedSoFar();
  EXPECT_EQ(Hex(replugged.Read(9, 10000)), "ff 72 ff ff 67 00 ff 62 80");
  rig.StopAndDrain(replugged);
  std::string log = err.Stop();
  EXPECT_TRUE(Has(log, "ERROR: dev: " + link + ": write() " + strerror(EIO) + "\n")) << log;
}
