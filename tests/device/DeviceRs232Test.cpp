#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <termios.h>
#include <unistd.h>

#include "Configuration.h"
#include "SerialDriverTests.h"
#include "SerialFixture.h"
#include "device/DeviceRs232.h"
#include "support/Capture.h"
#include "support/Child.h"
#include "support/TempDir.h"

namespace
{
using Rig = SerialRig<CDeviceRS232>;

// The frame texts have the form Hex() gives, two digits a byte with single spaces. The test works
// out the frame size from setup alone, so the four texts of a case need the same number of bytes.
struct FrameCase
{
    const char*          name;
    int                  type;
    std::vector<uint8_t> prefix; // "momo" only, as the builder sets them
    std::vector<uint8_t> postfix;
    std::vector<float>   values;
    const char*          setup; // sent twice
    const char*          first; // first update: every channel starts at 0
    const char*          update;
    const char*          close;
};
} // namespace

// The atmo protocol stands for the rest: two set-up frames, then a header
// and a byte a channel.
struct AtmoLine
{
    using Device                         = CDeviceRS232;
    static constexpr int    kType        = CDevice::kTypeAtmo;
    static constexpr int    kChannels    = 3;
    // Four header bytes and one byte for each of the 3 channels: 4 + 3 = 7.
    static constexpr size_t kFrame       = 7;
    static constexpr size_t kSetupFrames = 2;

    static void                     Open(PtyPair&, bool) {}
    static std::vector<float>       Values() { return {0.0f, 0.5f, 1.0f}; }
    // The channels keep their values across the new set-up.
    static std::vector<std::string> Reopened()
    {
      // Here the third frame already carries the values, where a fresh device would still send 00
      // 00 00.
      return {"ff 00 00 03 00 00 00", "ff 00 00 03 00 00 00", "ff 00 00 03 00 80 ff"};
    }
    static std::vector<std::string> UnplugLog(const std::string&) { return {}; }
    static std::vector<std::string> MissingPathLog(const std::string&) { return {}; }
};

// The suites reach the device, the sizes and the expected frames through AtmoLine's static
// members, so the names here have to match what the suites use.
INSTANTIATE_TYPED_TEST_SUITE_P(DeviceRs232, SerialDriver, AtmoLine);
INSTANTIATE_TYPED_TEST_SUITE_P(DeviceRs232, SerialDriverSlow, AtmoLine);

TEST(DeviceRs232, FramesOfEachType)
{
  const std::vector<FrameCase> cases = {
    {"momo, bare values",
     CDevice::kTypeMomo,
     {},
     {},
     {0.0f, 0.5f, 1.0f},
     "00 00 00",
     "00 00 00",
     "00 80 ff",
     "00 00 00"},
    {"momo, prefix and postfix",
     CDevice::kTypeMomo,
     Bytes({0xFF, 0x00}),
     Bytes({0x0D}),
     {0.0f, 0.5f, 1.0f},
     "ff 00 00 00 00 0d",
     "ff 00 00 00 00 0d",
     "ff 00 00 80 ff 0d",
     "ff 00 00 00 00 0d"},
    {"atmo",
     CDevice::kTypeAtmo,
     {},
     {},
     {0.0f, 0.5f, 1.0f},
     "ff 00 00 03 00 00 00",
     "ff 00 00 03 00 00 00",
     "ff 00 00 03 00 80 ff",
     "ff 00 00 03 00 00 00"},
    {"karate",
     CDevice::kTypeKarate,
     {},
     {},
     {0.0f, 0.5f, 1.0f},
     "aa 12 bb 03 00 00 00",
     "aa 12 bb 03 00 00 00",
     "aa 12 c4 03 00 80 ff",
     "aa 12 bb 03 00 00 00"},
    {"karate, all at 0.5",
     CDevice::kTypeKarate,
     {},
     {},
     {0.5f, 0.5f, 0.5f},
     "aa 12 bb 03 00 00 00",
     "aa 12 bb 03 00 00 00",
     "aa 12 3b 03 80 80 80",
     "aa 12 bb 03 00 00 00"},
    {"sedu",
     CDevice::kTypeSedu,
     {},
     {},
     {0.0f, 0.5f, 1.0f},
     "a5 5a 00 00 00 a1",
     "a5 5a 00 00 00 a1",
     "a5 5a 00 80 ff a1",
     "a5 5a 00 00 00 a1"},
  };

  for (const FrameCase& c : cases)
  {
    SCOPED_TRACE(c.name);
    Rig rig(3, c.type);
    if (c.type == CDevice::kTypeMomo)
    {
      rig.m_device.m_prefix  = c.prefix;
      rig.m_device.m_postfix = c.postfix;
    }
    rig.SetValues(c.values);
    rig.Start();

    size_t                            size   = (std::string(c.setup).size() + 1) / 3;
    std::vector<std::vector<uint8_t>> frames = rig.ReadFrames(4, size);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(Hex(frames[0]), c.setup);
    EXPECT_EQ(Hex(frames[1]), c.setup);
    EXPECT_EQ(Hex(frames[2]), c.first);
    EXPECT_EQ(Hex(frames[3]), c.update);

    std::vector<uint8_t> rest = rig.StopAndDrain();
    ASSERT_GE(rest.size(), size);
    EXPECT_EQ(rest.size() % size, 0u) << Hex(rest);
    EXPECT_EQ(Hex(Slice(rest, rest.size() - size, size)), c.close) << "the frame sent at close";

    if (c.type != CDevice::kTypeKarate)
      continue;
    // The controller drops a frame unless its bytes, checksum included, XOR to 0.
    for (size_t at = 0; at < rest.size(); at += size)
      frames.push_back(Slice(rest, at, size));
    for (const std::vector<uint8_t>& frame : frames)
    {
      unsigned check = 0;
      for (uint8_t b : frame)
        check ^= b;
      EXPECT_EQ(check, 0u) << Hex(frame);
    }
  }
}

TEST(DeviceRs232, ValuesAreScaledToTheFullScaleBigEndian)
{
  struct ValueCase
  {
      // The full scale also sets the width: each value takes as many bytes as this number needs.
      int64_t            max;
      std::vector<float> values;
      const char*        bytes;
      const char*        why;
  };
  // Two inputs lie just below a half. 0x1.020202p-1 * 255 is 128.49999994 and gives 80;
  // 0x1.0002p-1 * 65535 is 32768.49998 and gives 80 00. In single precision both products round to
  // the half itself and end one higher. With max 2 the products are 0.5, 1.5 and 0.4, hence 1, 2
  // and 0.
  const std::vector<ValueCase> cases = {
    {255, {0.0f, 0.5f, 1.0f}, "00 80 ff", "127.5 rounds up"},
    {255, {1.5f, -0.5f}, "ff 00", "held to 0..full scale"},
    {255, {0x1.020202p-1f}, "80", "scaled in double precision (single gives 81)"},
    {2, {0.25f, 0.75f, 0.2f}, "01 02 00", "halves away from zero"},
    {256, {1.0f, 0.5f}, "01 00 00 80", "256 needs two bytes"},
    {65535, {0.5f, 1.0f, 0x1.0002p-1f}, "80 00 ff ff 80 00", "16 bits; double precision (single gives 80 01)"},
    {65536, {1.0f}, "01 00 00", "65536 needs three bytes"},
    {16777215, {1.0f, 0.5f}, "ff ff ff 80 00 00", "24 bits"},
    {16777216, {1.0f}, "01 00 00 00", "16777216 needs four bytes"},
    {4294967295LL, {1.0f, 0.5f, 2.0f}, "ff ff ff ff 80 00 00 00 ff ff ff ff", "32 bits"},
  };

  for (const ValueCase& c : cases)
  {
    SCOPED_TRACE("max " + std::to_string(c.max) + ": " + c.why);
    // Momo without prefix and postfix sends bare value bytes, so the whole frame can be compared.
    Rig rig(static_cast<int>(c.values.size()), CDevice::kTypeMomo);
    rig.m_device.m_max = c.max;
    rig.SetValues(c.values);
    rig.Start();

    size_t                            size   = (std::string(c.bytes).size() + 1) / 3;
    std::vector<std::vector<uint8_t>> frames = rig.ReadFrames(4, size);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(Hex(frames[3]), c.bytes);
  }
}

// The device as the configuration builds it from "max": its full scale and
// with it the bytes a value takes, in each type's frame.
TEST(DeviceRs232, MaxOfTheConfigurationSetsTheFullScaleOfEachType)
{
  struct MaxCase
  {
      const char* type;
      const char* max;
      float       value;
      const char* frame; // an update with one channel at value
  };
  const std::vector<MaxCase> cases = {
    {"momo", "1", 0.5f, "01"},
    {"momo", "256", 1.0f, "01 00"},
    {"momo", "65536", 1.0f, "01 00 00"},
    {"momo", "4294967295", 1.0f, "ff ff ff ff"},
    {"atmo", "255", 1.0f, "ff 00 00 01 ff"},
    {"atmo", "256", 0.5f, "ff 00 00 01 00 80"},
    {"atmo", "16777215", 1.0f, "ff 00 00 01 ff ff ff"},
    {"atmo", "16777216", 1.0f, "ff 00 00 01 01 00 00 00"},
    {"karate", "255", 0.5f, "aa 12 39 01 80"},
    {"karate", "1000", 0.5f, "aa 12 4c 01 01 f4"},
    {"karate", "65535", 1.0f, "aa 12 b9 01 ff ff"},
    {"karate", "65536", 1.0f, "aa 12 b8 01 01 00 00"},
    {"karate", "4294967295", 0.5f, "aa 12 39 01 80 00 00 00"},
    {"sedu", "100", 0.5f, "a5 5a 32 a1"},
    {"sedu", "65535", 0.5f, "a5 5a 80 00 a1"},
    {"sedu", "16777215", 0.5f, "a5 5a 80 00 00 a1"},
    {"sedu", "4294967295", 1.0f, "a5 5a ff ff ff ff a1"},
  };

  for (const MaxCase& c : cases)
  {
    SCOPED_TRACE(std::string(c.type) + ", max " + c.max);
    // The rig's lights, client and terminal; its own device stays idle.
    Rig               rig(1, CDevice::kTypeMomo);
    TempDir           dir;
    const std::string path = dir.File("corvane.conf");
    ASSERT_TRUE(WriteFile(path, std::string("[device]\nname dev\ntype ") + c.type + "\noutput " +
                                  rig.m_pty.SlavePath() + "\nrate 115200\nchannels 1\ninterval 20000\nmax " + c.max +
                                  "\n"));
    CConfig               config;
    std::vector<CDevice*> devices;
    CaptureFd             err(2);
    ASSERT_TRUE(config.LoadConfigFromFile(path));
    EXPECT_TRUE(config.CheckDeviceConfig()) << "the checks accept the value";
    ASSERT_TRUE(config.BuildDeviceConfig(devices, rig.m_mainloop)) << err.Stop();
    ASSERT_EQ(devices.size(), 1u);
    std::unique_ptr<CDevice> device(devices[0]);
    Rig::Bind(*device);
    rig.SetValues({c.value});
    device->StartThread();

    size_t                            size   = (std::string(c.frame).size() + 1) / 3;
    std::vector<std::vector<uint8_t>> frames = Rig::ReadFrames(rig.m_pty, 4, size);
    Rig::StopAndDrain(rig.m_pty, *device);
    ASSERT_EQ(frames.size(), 4u) << err.Stop();
    EXPECT_EQ(Hex(frames[3]), c.frame);
  }
}

TEST(DeviceRs232, ChannelCountInThePrefixIsTakenModulo256)
{
  struct CountCase
  {
      int         type;
      int64_t     max;
      const char* prefix;
      size_t      size;
  };
  // 300 is 0x12c, so the count byte is 2c. For karate the 600 ff bytes cancel in the XOR, which
  // leaves aa ^ 12 ^ 2c = 94.
  const std::vector<CountCase> cases = {
    {CDevice::kTypeAtmo, 255, "ff 00 00 2c", 4 + 300},
    {CDevice::kTypeKarate, 65535, "aa 12 94 2c", 4 + 600}, // every value byte ff, an even count of them
  };

  for (const CountCase& c : cases)
  {
    SCOPED_TRACE("type " + std::to_string(c.type));
    Rig rig(300, c.type);
    rig.m_device.m_max = c.max;
    rig.SetValues(std::vector<float>(300, 1.0f));
    rig.Start();

    std::vector<std::vector<uint8_t>> frames = rig.ReadFrames(4, c.size);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(Hex(Slice(frames[3], 0, 4)), c.prefix);
    EXPECT_EQ(Hex(Slice(frames[3], 4, c.size - 4)), Hex(std::vector<uint8_t>(c.size - 4, 0xFF)));
  }
}

TEST(DeviceRs232, SyncWakesTheDeviceOnlyWhenAllowed)
{
  for (bool allowed : {true, false})
  {
    SCOPED_TRACE(allowed ? "allowsync on" : "allowsync off");
    Rig rig(3, CDevice::kTypeAtmo);
    // Keeps the next timed update out of the read below, so that a further frame can only come
    // from Sync().
    rig.m_device.m_interval  = 10000000;
    rig.m_device.m_allowsync = allowed;
    rig.Start();
    ASSERT_EQ(rig.ReadFrames(3, 7).size(), 3u) << "two set-up frames and the first update";
    USleep(50000);
    rig.m_device.Sync();
    // The off case has to wait out its limit to show that nothing comes, hence the shorter one.
    std::vector<uint8_t> next = rig.Read(7, allowed ? 3000 : 500);
    EXPECT_EQ(next.size(), allowed ? 7u : 0u);
  }
}

TEST(DeviceRs232, PortRunsRawAtTheConfiguredRate)
{
  struct RateCase
  {
      int     rate;
      speed_t code;
  };
  const std::vector<RateCase> cases = {{9600, B9600}, {115200, B115200}, {1000000, B1000000}};

  for (const RateCase& c : cases)
  {
    SCOPED_TRACE(c.rate);
    if (kEmulated && c.rate >= 500000)
      continue;
    Rig rig(3, CDevice::kTypeAtmo);
    rig.m_device.m_rate = c.rate;
    rig.Start();
    ASSERT_EQ(rig.ReadFrames(2, 7).size(), 2u);

    // The settings belong to the terminal, not to a descriptor, so a second open sees what the
    // driver has set. O_NOCTTY keeps the terminal from becoming the test's controlling one.
    int fd = open(rig.m_pty.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios tio;
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    close(fd);
    EXPECT_EQ(cfgetospeed(&tio), c.code);
    EXPECT_EQ(cfgetispeed(&tio), c.code);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    // Output processing could turn a value byte 0a into 0d 0a and so shift the frame.
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  }
  // Stands after the loop, so the lower rates are still checked under the emulator.
  if (kEmulated)
    GTEST_SKIP() << "rates of 500000 baud and above read back as B0 under the emulator";
}

TEST(DeviceRs232, RateMissingFromTheTableIsNotFatal)
{
  Rig rig(3, CDevice::kTypeAtmo);
  rig.m_device.m_rate = 250000;
  rig.SetValues({0.0f, 0.5f, 1.0f});
  // Captured before Start(), so that no set-up message is missed, and stopped only after the
  // device has been stopped.
  CaptureFd err(2);
  rig.Start();
  std::vector<std::vector<uint8_t>> frames = rig.ReadFrames(4, 7);
  rig.StopAndDrain();
  std::string log = err.Stop();
  ASSERT_EQ(frames.size(), 4u) << log;
  EXPECT_EQ(Hex(frames[3]), "ff 00 00 03 00 80 ff");
  const std::string path = rig.m_pty.SlavePath();
  EXPECT_TRUE(Has(log, "ERROR: dev: " + path + ": 250000 is not a valid baudrate\n")) << log;
  EXPECT_TRUE(Has(log, "dev: " + path + " had a non fatal error, it might still work, continuing\n")) << log;
  EXPECT_TRUE(Has(log, "dev: setup succeeded")) << log;
}

TEST(DeviceRs232, DebugDumpsEveryWriteOnStandardOutput)
{
  Rig rig(3, CDevice::kTypeAtmo);
  rig.m_device.m_debug = true;
  rig.SetValues({0.0f, 0.5f, 1.0f});
  CaptureFd out(1);
  rig.Start();
  ASSERT_EQ(rig.ReadFrames(4, 7).size(), 4u);
  rig.StopAndDrain();
  std::string       dump = out.Stop();
  const std::string path = rig.m_pty.SlavePath();
  // One search text spans both lines, so the two set-up frames must be dumped directly one after
  // the other.
  EXPECT_TRUE(Has(dump, path + " write: ff 00 00 03 00 00 00\n" + path + " write: ff 00 00 03 00 00 00\n")) << dump;
  EXPECT_TRUE(Has(dump, path + " write: ff 00 00 03 00 80 ff\n")) << dump;
}

TEST(DeviceRs232, DelayAfterOpenHoldsBackTheSetUpFrames)
{
  Rig rig(3, CDevice::kTypeAtmo);
  rig.m_device.m_delayafteropen = 300000;
  int64_t start                 = GetTimeMicros();
  rig.Start();
  ASSERT_EQ(rig.ReadFrames(1, 7).size(), 1u);
  int64_t elapsed = GetTimeMicros() - start;
  EXPECT_GE(elapsed, 300000);
  EXPECT_LE(elapsed, 10000000);
}

TEST(DeviceRs232Slow, MissingPathIsTriedAgainEveryTenSeconds)
{
  // Declared before the rig and so destroyed after it: the directory outlives the device that
  // opens a path in it.
  TempDir           dir;
  const std::string link = dir.File("ttyUSB0");
  Rig               rig(3, CDevice::kTypeAtmo);
  rig.m_device.m_output = link;
  CaptureFd err(2);
  rig.Start();
  ASSERT_TRUE(WaitForLog("dev: setting up failed, retrying in 10 seconds")) << LoggedSoFar();
  // Taken when the message is seen, a little after the failure itself, so the lower limit below is
  // 9.5 seconds and not 10.
  int64_t failed = GetTimeMicros();
  ASSERT_EQ(symlink(rig.m_pty.SlavePath().c_str(), link.c_str()), 0);

  std::vector<std::vector<uint8_t>> frames  = rig.ReadFrames(2, 7, 30000);
  int64_t                           elapsed = GetTimeMicros() - failed;
  ASSERT_EQ(frames.size(), 2u) << LoggedSoFar();
  EXPECT_EQ(Hex(frames[0]), "ff 00 00 03 00 00 00");
  EXPECT_GE(elapsed, 9500000);
  EXPECT_LE(elapsed, 30000000);
}
