#ifndef CORVANE_TESTS_DEVICE_SERIALDRIVERTESTS_H
#define CORVANE_TESTS_DEVICE_SERIALDRIVERTESTS_H

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/Capture.h"
#include "support/Interval.h"

#include "SerialFixture.h"

// What every serial driver does alike: the pacing of its updates, a missing
// path and a controller that is unplugged and plugged in again. Each driver's
// test file instantiates the suites with a Line that describes its protocol:
//   Device, kType      the driver and its type code
//   kChannels, kFrame  the channels of the rig and the bytes of one frame
//   kSetupFrames       frames sent at open, before the first update
//   Open(pty, again)   plays the controller's side of opening, if any;
//                      again: on the replugged terminal
//   Values()           the channels' values for the unplug case
//   Reopened()         the frames, as Hex, the replugged terminal gets after
//                      Open: the set-up frames and the first update
//   UnplugLog(link)    further lines the unplug case logs
//   MissingPathLog(p)  further lines a set-up on a missing path p logs
template <class Line>
class SerialDriver : public ::testing::Test
{
  protected:
    using Rig = SerialRig<typename Line::Device>;

    Rig m_rig{Line::kChannels, Line::kType};
};

template <class Line>
class SerialDriverSlow : public SerialDriver<Line>
{
};

TYPED_TEST_SUITE_P(SerialDriver);
TYPED_TEST_SUITE_P(SerialDriverSlow);

TYPED_TEST_P(SerialDriver, UpdatesFollowTheInterval)
{
  using Line              = TypeParam;
  auto& rig               = this->m_rig;
  rig.m_device.m_interval = kTestInterval;
  rig.Start();
  ASSERT_NO_FATAL_FAILURE(Line::Open(rig.m_pty, false));
  ASSERT_EQ(rig.ReadFrames(Line::kSetupFrames + 1, Line::kFrame).size(), Line::kSetupFrames + 1);
  int64_t start = GetTimeMicros();
  ASSERT_EQ(rig.ReadFrames(kIntervalFrames, Line::kFrame).size(), size_t(kIntervalFrames));
  int64_t elapsed = GetTimeMicros() - start;
  EXPECT_GE(elapsed, kIntervalFramesMinimum) << "updates follow the interval";
  EXPECT_LE(elapsed, 10000000);
}

TYPED_TEST_P(SerialDriver, MissingPathFailsTheSetUpAndStopsPromptly)
{
  using Line            = TypeParam;
  auto&             rig = this->m_rig;
  TempDir           dir;
  const std::string path = dir.File("ttyUSB0");
  rig.m_device.m_output  = path;
  CaptureFd err(2);
  rig.Start();
  ASSERT_TRUE(WaitForLog("dev: setting up failed, retrying in 10 seconds")) << LoggedSoFar();
  int64_t start = GetTimeMicros();
  rig.StopAndDrain();
  int64_t     stopped = GetTimeMicros() - start;
  std::string log     = err.Stop();
  EXPECT_LT(stopped, 2500000) << "the 10 s wait ends soon after a stop request";
  EXPECT_TRUE(Has(log, "ERROR: dev: " + path + ": open() " + strerror(ENOENT) + "\n")) << log;
  EXPECT_FALSE(Has(log, "non fatal")) << log;
  EXPECT_TRUE(Has(log, "dev: closed\n")) << log;
  EXPECT_TRUE(Has(log, "dev: stopped\n")) << log;
  for (const std::string& line : Line::MissingPathLog(path))
    EXPECT_TRUE(Has(log, line)) << line << log;
}

TYPED_TEST_P(SerialDriverSlow, UnpluggedControllerIsSetUpAgainWhenItReturns)
{
  using Line            = TypeParam;
  auto&             rig = this->m_rig;
  TempDir           dir;
  const std::string link = dir.File("ttyUSB0");
  ASSERT_EQ(symlink(rig.m_pty.SlavePath().c_str(), link.c_str()), 0);
  rig.m_device.m_output = link;
  rig.SetValues(Line::Values());
  CaptureFd err(2);
  rig.Start();
  ASSERT_NO_FATAL_FAILURE(Line::Open(rig.m_pty, false));
  ASSERT_EQ(rig.ReadFrames(Line::kSetupFrames + 2, Line::kFrame).size(), Line::kSetupFrames + 2);

  rig.m_pty.CloseMaster();
  ASSERT_TRUE(WaitForLog("dev: io operation failed, retry to setup")) << LoggedSoFar();

  // Plugged in again: the same path now leads to another terminal.
  PtyPair replugged;
  ASSERT_EQ(unlink(link.c_str()), 0);
  ASSERT_EQ(symlink(replugged.SlavePath().c_str(), link.c_str()), 0);

  // At once when the pause after the failure outlasts the re-pointing,
  // otherwise after one 10 s retry.
  ASSERT_NO_FATAL_FAILURE(Line::Open(replugged, true));
  const std::vector<std::string>    expected = Line::Reopened();
  std::vector<std::vector<uint8_t>> frames =
    TestFixture::Rig::ReadFrames(replugged, expected.size() + 1, Line::kFrame, 30000);
  rig.StopAndDrain(replugged);
  std::string log = err.Stop();
  ASSERT_EQ(frames.size(), expected.size() + 1) << log;
  for (size_t i = 0; i < expected.size(); i++)
    EXPECT_EQ(Hex(frames[i]), expected[i]) << "frame " << i << " after the replug";
  EXPECT_TRUE(Has(log, "ERROR: dev: " + link + ": write() " + strerror(EIO) + "\n")) << log;
  EXPECT_TRUE(Has(log, "dev: closed\n")) << log;
  for (const std::string& line : Line::UnplugLog(link))
    EXPECT_TRUE(Has(log, line)) << line << log;
}

REGISTER_TYPED_TEST_SUITE_P(SerialDriver, UpdatesFollowTheInterval, MissingPathFailsTheSetUpAndStopsPromptly);
REGISTER_TYPED_TEST_SUITE_P(SerialDriverSlow, UnpluggedControllerIsSetUpAgainWhenItReturns);

#endif
