/*
 * Runs the Lightpack driver on a fake USB bus that records calls and transfers, and compares them
 * and the log with exact expectations. Rig puts one controller on that bus, and LightpackDriver
 * gives the shared USB suites this device's messages, report bytes and set-up failures. The
 * remaining tests cover taking and returning the interface, the layout of the 61-byte report, the
 * choice among several controllers, reading the serial number and repeating a failed report.
 * Devices and settings go in before the device thread starts; only the retry test injects its
 * failures while updates are running.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "FakeUsbBus.h"
#include "UsbDriverTests.h"
#include "UsbRig.h"
#include "device/DeviceLightpack.h"
#include "support/Capture.h"
#include "support/LogLines.h"

namespace
{
const char* kFailed = "ERROR: lp: setting up failed, retrying in 10 seconds";

// The first byte tells a colour report, 01, from the smoothing switch, 05. Empty data is ruled out
// before that byte is read.
bool IsReport(const FakeTransfer& transfer)
{
  return !transfer.data.empty() && transfer.data[0] == 0x01;
}

// The calls of a search that finds the controller at bus 1, address 2 and
// reads its serial number.
Texts SearchCalls()
{
  // The number after each arrow is the call's result: the last 4 is the length of LP01, read from
  // string index 3. The search closes the controller after reading its serial number, so taking it
  // needs a second open. The list is still held here, which is why free_device_list appears only
  // in the callers' expectations.
  return {"init -> 0",
          "get_device_list -> 1",
          "get_device_descriptor 1-2 -> 0",
          "get_bus_number 1-2",
          "get_device_address 1-2",
          "open 1-2 -> 0",
          "get_string_descriptor_ascii 1-2 3 len 256 -> 4",
          "close 1-2"};
}
} // namespace

// A Lightpack device named lp with (unless told otherwise) one controller on
// the bus at bus 1, address 2, whose serial number is LP01.
struct Rig : UsbRig<CDeviceLightpack>
{
    // Passing false for controller leaves the bus empty, for tests that add devices of their own.
    explicit Rig(size_t channels = 3, bool controller = true) : UsbRig("lp", channels)
    {
      if (controller)
        bus.AddDevice(FakeLightpack(1, 2, "LP01"));
    }

    // Failed attempts are included along with their result, which is what lets tests count
    // retries. The order is that of sending.
    std::vector<FakeTransfer> Reports()
    {
      std::vector<FakeTransfer> reports;
      for (const FakeTransfer& transfer : bus.Transfers())
        if (IsReport(transfer))
          reports.push_back(transfer);
      return reports;
    }

    // Runs the device thread until count reports have gone out, then stops it.
    void RunUntilReports(size_t count)
    {
      // The thread may send more reports before it stops, so callers should expect at least count,
      // not exactly count.
      RunUntil([this] { return Reports().size(); }, count, "reports");
    }
};

namespace
{
// The 12-bit value for every bound channel that the light pattern gives.
unsigned int PatternValue(size_t channel)
{
  return PatternLevel(channel, 0xFFF, 137, 5);
}

// Light 0 at 1, 0.5 and 0 (0.5 rounds up to 0x800); the others at values
// that each scale to a whole 12-bit number.
void SetPattern(Rig& rig)
{
  // Dividing by 4095, the top of the 12-bit range, lets the driver's scaling give back exactly the
  // whole number that PatternValue returned.
  rig.SetPattern(PatternValue, 4095.0f);
}

void SetSerial(CDeviceLightpack& device, const char* serial)
{
  memset(device.m_serial, 0, sizeof(device.m_serial));
  // One byte less than the buffer is copied, so the zero written by memset at the end survives and
  // a longer serial number is cut off there.
  strncpy(device.m_serial, serial, sizeof(device.m_serial) - 1);
}
} // namespace

// Every update is one report; the set-up sends only the smoothing switch.
struct LightpackDriver
{
    using Device                               = CDeviceLightpack;
    using Rig                                  = ::Rig;
    static constexpr const char* kClass        = "CDeviceLightpack";
    static constexpr const char* kName         = "lp";
    // The smoothing switch is no report, so Reports leaves it out and the first entry is already
    // an update.
    static constexpr size_t      kSetupUpdates = 0;
    static constexpr bool        kKernelDriver = true;
    static constexpr const char* kNone         = "ERROR: lp: no Lightpack device found";

    static std::vector<FakeTransfer> Updates(Rig& rig) { return rig.Reports(); }
    static Texts                     Probe(int bus, int address)
    {
      return {"lp: probing Lightpack at bus " + std::to_string(bus) + " address " + std::to_string(address) +
              ", serial is LP01"};
    }
    static Texts Opened(int bus, int address)
    {
      return {"lp: Lightpack is initialized, bus " + std::to_string(bus) + " device address " +
              std::to_string(address)};
    }
    static Texts Closing() { return {}; }
    // The gone controller's reports were tried three times.
    static void  Unplugged(Rig& rig)
    {
      size_t gone = 0;
      for (const FakeTransfer& report : rig.Reports())
        if (report.result == LIBUSB_ERROR_NO_DEVICE)
          gone++;
      // Exactly three means that one update used up its attempts and no second one was sent to the
      // missing controller.
      EXPECT_EQ(gone, 3u);
    }
    // The expected bytes are the upper eight bits of the three colours, then their lower four
    // bits. For example 0.999 * 4095 = 4090.9 rounds to 0xFFB, giving FF and 0B; 0.25 gives
    // 1023.75, rounded to 0x400, so 40 and 00. In the last case the product is 2048.49999994,
    // which rounds to 0x800 in double; single precision would store 2048.5 and round up to 0x801.
    static std::vector<ScaleCase> ScaleCases()
    {
      // Bytes 1 to 6 of the report.
      return {
        {"1, 0.5 and 0", {1.0f, 0.5f, 0.0f}, {255, 255, 255}, {0xFF, 0x80, 0x00, 0x0F, 0x00, 0x00}},
        {"2, 1 and -0.5", {1.0f, 1.0f, 0.5f}, {510, 255, -255}, {0xFF, 0xFF, 0xFF, 0x0F, 0x0F, 0x0F}},
        {"-0.0001 rounds to 0", {1.0f, 1.0f, 0.0001f}, {255, 255, -255}, {0xFF, 0xFF, 0x00, 0x0F, 0x0F, 0x00}},
        {"0.25, 0.75 and 0.999", {0.25f, 0.75f, 0.999f}, {255, 255, 255}, {0x40, 0xBF, 0xFF, 0x00, 0x0F, 0x0B}},
        {"scaled in double precision (single gives 801)",
         {1.0f, 0x1.002002p-1f, 0.0f},
         {255, 255, 255},
         {0xFF, 0x80, 0x00, 0x0F, 0x00, 0x00}},
      };
    }
    static Bytes SecondUpdate(Rig& rig)
    {
      // The first update still shows the channels' start values, so the colours are looked for in
      // the second.
      rig.RunUntilReports(2);
      std::vector<FakeTransfer> reports = rig.Reports();
      EXPECT_GE(reports.size(), 2u);
      // The empty result for a missing report avoids indexing past the end, since EXPECT_GE does
      // not leave the function.
      return reports.size() >= 2 ? Bytes(reports[1].data.begin() + 1, reports[1].data.begin() + 7) : Bytes();
    }
    // Those after the search, which each driver does its own way.
    static std::vector<SetupFailureCase> SetupFailureCases()
    {
      const std::string kProbe  = "lp: probing Lightpack at bus 1 address 2, serial is LP01";
      const Texts       kSearch = SearchCalls();
      // Each call list undoes just what had succeeded: a failed open leaves nothing to close, a
      // failed detach closes the device, and a failed claim also attaches the kernel driver again
      // before closing. In each case the device list is freed and the library shut down.
      return {
        {"open",
         "open",
         LIBUSB_ERROR_ACCESS,
         1, // the probe opens it first
         true,
         "SetupDevice",
         {kProbe, "ERROR: lp: error opening device, error -3 "},
         Concat({kSearch, {"open 1-2 -> -3", "free_device_list unref 1", "exit"}})},
        // No kernel driver holds the interface: detaching fails.
        {"detach",
         "",
         0,
         0,
         false,
         "SetupDevice",
         {kProbe, "ERROR: lp: error detaching interface 0, error:-5 "},
         Concat(
           {kSearch,
            {"open 1-2 -> 0", "detach_kernel_driver 1-2 0 -> -5", "close 1-2", "free_device_list unref 1", "exit"}})},
        // The interface goes back to the kernel driver, so the next set-up can
        // detach it again.
        {"claim",
         "claim_interface",
         LIBUSB_ERROR_BUSY,
         0,
         true,
         "SetupDevice",
         {kProbe, "ERROR: lp: error claiming interface 0, error:-6 "},
         Concat({kSearch,
                 {"open 1-2 -> 0", "detach_kernel_driver 1-2 0 -> 0", "claim_interface 1-2 0 -> -6",
                  "attach_kernel_driver 1-2 0 -> 0", "close 1-2", "free_device_list unref 1", "exit"}})},
      };
    }
    static std::vector<RealBusCase> RealBusCases()
    {
      // -1 means that the bus or address is not restricted. When both are given, the message names
      // them.
      return {{-1, -1, kNone}, {1, 4, std::string(kNone) + " at bus 1, address 4"}};
    }
};

INSTANTIATE_TYPED_TEST_SUITE_P(LightpackDevice, UsbDriver, LightpackDriver);
INSTANTIATE_TYPED_TEST_SUITE_P(LightpackDevice, UsbDriverSlow, LightpackDriver);
INSTANTIATE_TYPED_TEST_SUITE_P(LightpackOnRealBus, UsbDriverOnRealBus, LightpackDriver);

TEST(LightpackDevice, SetUpTakesTheControllerFromItsKernelDriverAndClosingGivesItBack)
{
  CaptureFd err(2);
  Rig       rig;
  rig.RunUntilReports(2);

  Texts calls = rig.bus.Calls();
  // The chosen controller is opened, claimed and sent the smoothing switch before the device list
  // is released. The 61-byte transfer at the end is the first update.
  Texts setup = Concat({SearchCalls(),
                        {"open 1-2 -> 0", "detach_kernel_driver 1-2 0 -> 0", "claim_interface 1-2 0 -> 0",
                         "control_transfer 1-2 21 09 0200 0000 len 2 timeout 200 -> 2", "free_device_list unref 1",
                         "control_transfer 1-2 21 09 0200 0000 len 61 timeout 200 -> 61"}});
  // Four closing calls have to follow the set-up, which also keeps both slices below within the
  // list. The number of updates in between is left open.
  ASSERT_GE(calls.size(), setup.size() + 4);
  EXPECT_EQ(Join(Texts(calls.begin(), calls.begin() + setup.size())), Join(setup));
  // Nothing goes to the controller at close.
  EXPECT_EQ(Join(Texts(calls.end() - 5, calls.end())),
            Join({"control_transfer 1-2 21 09 0200 0000 len 61 timeout 200 -> 61", "release_interface 1-2 0 -> 0",
                  "attach_kernel_driver 1-2 0 -> 0", "close 1-2", "exit"}));
  // The fake bus started with a kernel driver on interface 0, so finding it bound again shows that
  // closing restored what set-up took.
  EXPECT_TRUE(rig.bus.KernelDriverBound(0));
  EXPECT_EQ(Join(rig.bus.Held()), "");
  EXPECT_EQ(Join(rig.bus.Misuse()), "");

  EXPECT_EQ(Join(SetupMessages("lp", Messages(err.Stop()))),
            Join({"lp: setting up", "lp: probing Lightpack at bus 1 address 2, serial is LP01",
                  "lp: Lightpack is initialized, bus 1 device address 2", "lp: setup succeeded"}));
}

TEST(LightpackDevice, SendsOneSixtyOneByteReportPerUpdateForEveryChannelCount)
{
  // Channels past the 30th have no LED; an LED short of channels shows
  // only the colours it has.
  for (size_t channels : {0, 3, 4, 30, 31, 61, 300})
  {
    SCOPED_TRACE(std::to_string(channels) + " channels");
    CaptureFd err(2);
    Rig       rig(channels);
    SetPattern(rig);
    rig.RunUntilReports(2);

    // One leading byte and ten LEDs of six bytes make 61. Channels that do not exist leave their
    // bytes at zero.
    Bytes report(61, 0);
    report[0] = 0x01;
    // The limit keeps the expectation inside the report: channel 30 would land on byte 1 + 6 * 10
    // = 61, one past the end.
    for (size_t i = 0; i < std::min<size_t>(channels, 30); i++)
    {
      // An LED has three upper bytes followed by three lower ones. Channel 4 is colour 1 of LED 1,
      // so its upper eight bits go to byte 8 and its lower four to byte 11.
      report[1 + 6 * (i / 3) + i % 3] = static_cast<unsigned char>(PatternValue(i) >> 4);
      report[4 + 6 * (i / 3) + i % 3] = static_cast<unsigned char>(PatternValue(i) & 0x0F);
    }
    if (channels >= 3)
    {
      // Spelling out the first LED ties the computed expectation to known bytes, so a slip in the
      // layout formula above cannot go unnoticed.
      Bytes first = {0x01, 0xFF, 0x80, 0x00, 0x0F, 0x00, 0x00};
      EXPECT_EQ(Hex(Bytes(report.begin(), report.begin() + 7)), Hex(first));
    }
    Bytes zeros(61, 0);
    zeros[0] = 0x01;

    std::vector<FakeTransfer> transfers = rig.bus.Transfers();
    // The smoothing switch, the update with the start values and the first one with the colours
    // are the least needed for the checks below.
    ASSERT_GE(transfers.size(), 3u);
    for (const FakeTransfer& t : transfers)
    {
      ASSERT_TRUE(t.control);
      ASSERT_EQ(t.device, "1-2");
      ASSERT_EQ(t.requesttype, 0x21);
      ASSERT_EQ(t.request, 0x09);
      ASSERT_EQ(t.value, 0x0200);
      ASSERT_EQ(t.index, 0);
      ASSERT_EQ(t.timeout, 200u);
      ASSERT_EQ(t.length, static_cast<int>(t.data.size()));
      // A transfer that moved fewer bytes than asked for would fail here even though its result is
      // not negative.
      ASSERT_EQ(t.result, t.length);
    }
    EXPECT_EQ(Hex(transfers[0].data), "05 00 ");
    // The first update shows each channel's start value (0), then the colours.
    EXPECT_EQ(Hex(transfers[1].data), Hex(zeros));
    EXPECT_EQ(Hex(transfers[2].data), Hex(report));
    for (size_t i = 3; i < transfers.size(); i++)
      ASSERT_EQ(Hex(transfers[i].data), Hex(report)) << "transfer " << i;
    EXPECT_EQ(Join(rig.bus.Misuse()), "");
  }
}

TEST(LightpackDevice, ProbesEveryControllerAndTakesItBySerialNumberOrBusAndAddress)
{
  const char* kP1 = "lp: probing Lightpack at bus 1 address 2, serial is AAA1";
  const char* kP2 = "lp: probing Lightpack at bus 1 address 4, serial is BBB2";
  const char* kP3 = "lp: probing Lightpack at bus 3 address 4. Couldn't get serial.";
  struct Case
  {
      const char* serial;
      int         bus;
      int         address;
      const char* taken; // null: none
      Texts       messages;
  };
  // The search goes on after a match, so probe lines can follow the initialized line, yet only the
  // first match is taken. Address 4 on no particular bus gives 1-4, although 3-4 would fit as
  // well.
  const std::vector<Case> cases = {
    {"", -1, -1, "1-2", {kP1, "lp: Lightpack is initialized, bus 1 device address 2", kP2, kP3}},
    {"", 1, -1, "1-2", {kP1, "lp: Lightpack is initialized, bus 1 device address 2", kP2, kP3}},
    {"", -1, 4, "1-4", {kP1, kP2, "lp: Lightpack is initialized, bus 1 device address 4", kP3}},
    {"", 3, 4, "3-4", {kP1, kP2, kP3, "lp: Lightpack is initialized, bus 3 device address 4"}},
    // With a serial number the bus and address play no part.
    {"BBB2", 3, 4, "1-4", {kP1, kP2, "lp: Lightpack is initialized, bus 1 device address 4", kP3}},
    {"ZZZ", -1, -1, nullptr, {kP1, kP2, kP3, "ERROR: lp: no Lightpack device with serial number ZZZ found"}},
    // A serial number that cannot be read matches no filter.
    {"CCC3", -1, -1, nullptr, {kP1, kP2, kP3, "ERROR: lp: no Lightpack device with serial number CCC3 found"}},
    {"", 1, 3, nullptr, {kP1, kP2, kP3, "ERROR: lp: no Lightpack device found at bus 1, address 3"}},
    {"", -1, 9, nullptr, {kP1, kP2, kP3, "ERROR: lp: no Lightpack device found"}},
  };

  for (const Case& c : cases)
  {
    SCOPED_TRACE(std::string("serial \"") + c.serial + "\" bus " + std::to_string(c.bus) + " address " +
                 std::to_string(c.address));
    CaptureFd err(2);
    Rig       rig(3, false);
    rig.bus.AddDevice(FakeLightpack(1, 2, "AAA1"));
    rig.bus.AddDevice(FakeIbelight(1, 3)); // another make: not probed
    // The ids are passed explicitly here, so a controller with this pair must be recognised as a
    // Lightpack too.
    rig.bus.AddDevice(FakeLightpack(1, 4, "BBB2", 0x03EB, 0x204F));
    FakeUsbDevice unreadable = FakeLightpack(3, 4, "CCC3");
    // This controller answers the serial request with an error. It can still be taken by bus and
    // address, as the case for bus 3 shows, but not by its number.
    unreadable.serialresult  = LIBUSB_ERROR_PIPE;
    rig.bus.AddDevice(unreadable);
    SetSerial(rig.device, c.serial);
    rig.device.m_bus     = c.bus;
    rig.device.m_address = c.address;
    rig.RunOneSetup();

    // A set-up that took a controller ends with the success line, any other with the retry
    // message.
    Texts expected = Concat({{"lp: setting up"}, c.messages, {c.taken ? "lp: setup succeeded" : kFailed}});
    EXPECT_EQ(Join(SetupMessages("lp", Messages(err.Stop()))), Join(expected));

    // Exactly one claim is expected when a controller is taken and none otherwise, so a later
    // match must not be claimed as well.
    EXPECT_EQ(rig.bus.Calls("claim_interface "),
              c.taken ? Texts{std::string("claim_interface ") + c.taken + " 0 -> 0"} : Texts{});
    EXPECT_EQ(Join(rig.bus.Held()), "");
    EXPECT_EQ(Join(rig.bus.Misuse()), "");
  }
}

TEST(LightpackDevice, GetSerialNumberReadsTheSerialStringIntoAZeroFilledBuffer)
{
  struct Case
  {
      const char* name;
      std::string serial;
      uint8_t     index;
      int         openresult;
      int         serialresult;
      size_t      length;
      int         result;
      std::string text; // the buffer as a string; "untouched": still all 'x'
  };
  // The result is the number of characters without the closing zero, and one byte of the length is
  // kept for that zero: ABCDEF in a buffer of 4 gives 3 and ABC. Index 0 means that the descriptor
  // names no serial string.
  const std::vector<Case> cases = {
    {"readable", "LP01", 3, 0, 0, 256, 4, "LP01"},
    {"longer than the buffer", std::string(300, 'S'), 3, 0, 0, 256, 255, std::string(255, 'S')},
    {"small buffer", "ABCDEF", 3, 0, 0, 4, 3, "ABC"},
    {"no serial string", "LP01", 0, 0, 0, 256, LIBUSB_ERROR_INVALID_PARAM, ""},
    {"read fails", "LP01", 3, 0, LIBUSB_ERROR_PIPE, 256, LIBUSB_ERROR_PIPE, ""},
    {"open fails", "LP01", 3, LIBUSB_ERROR_ACCESS, 0, 256, LIBUSB_ERROR_ACCESS, "untouched"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    FakeUsbBus    bus;
    FakeUsbDevice device = FakeLightpack(1, 2, c.serial);
    device.serialindex   = c.index;
    device.openresult    = c.openresult;
    device.serialresult  = c.serialresult;
    bus.AddDevice(device);

    libusb_context* context = nullptr;
    libusb_device** list    = nullptr;
    ASSERT_EQ(bus.Init(&context), 0);
    ASSERT_EQ(bus.GetDeviceList(context, &list), 1);
    libusb_device_descriptor descriptor;
    ASSERT_EQ(bus.GetDeviceDescriptor(list[0], &descriptor), 0);

    // Filling with x makes every byte written visible, both the zeros inside the buffer and
    // anything stored beyond its length.
    std::vector<char> buffer(c.length + 1, 'x'); // one guard byte behind it
    EXPECT_EQ(get_serial_number(list[0], descriptor, buffer.data(), static_cast<unsigned int>(c.length), bus),
              c.result);
    // The buffer is cleared only once the device is open: a failed open leaves the x bytes in
    // place, while a failed read leaves zeros.
    if (c.text == "untouched")
    {
      EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(c.length + 1, 'x'));
    }
    else
    {
      EXPECT_EQ(std::string(buffer.data()), c.text);
      // For LP01 in 256 bytes that is 252 zeros. The range stops before the guard byte, which is
      // checked on its own.
      EXPECT_EQ(std::count(buffer.begin(), buffer.end() - 1, '\0'), static_cast<long>(c.length - c.text.size()))
        << "the rest of the buffer is zeros";
      EXPECT_EQ(buffer.back(), 'x');
    }

    // The list goes back before the context it came from is closed.
    bus.FreeDeviceList(list, 1);
    bus.Exit(context);
    EXPECT_EQ(Join(bus.Held()), "") << "the device is closed again";
    EXPECT_EQ(Join(bus.Misuse()), "");
  }
}

TEST(LightpackDevice, RefusedSmoothingSwitchDoesNotFailTheSetUp)
{
  CaptureFd err(2);
  Rig       rig;
  // The 05 picks transfers by their first data byte, so the switch is refused while the reports,
  // which begin with 01, go through.
  rig.bus.Fail("control_transfer 05", LIBUSB_ERROR_PIPE);
  rig.RunUntilReports(2);
  // The messages are those of an ordinary set-up, so the refusal neither stops it nor adds a line
  // among them.
  EXPECT_EQ(Join(SetupMessages("lp", Messages(err.Stop()))),
            Join({"lp: setting up", "lp: probing Lightpack at bus 1 address 2, serial is LP01",
                  "lp: Lightpack is initialized, bus 1 device address 2", "lp: setup succeeded"}));
}

TEST(LightpackDevice, ReportIsTriedThreeTimesBeforeTheUpdateFails)
{
  struct Case
  {
      int  failures;
      int  result; // of each failed attempt
      bool resetup;
  };
  // A result of 30 is no libusb error, but it falls short of 61 and counts as a failed attempt.
  // Two failures are made good by the third attempt; three use them all up and lead to a new
  // set-up.
  const std::vector<Case> cases = {
    {1, 30, false},                   // a short report
    {2, LIBUSB_ERROR_TIMEOUT, false}, // goes through at the third attempt
    {3, LIBUSB_ERROR_PIPE, true},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(std::to_string(c.failures) + " failed attempts");
    CaptureFd err(2);
    Rig       rig;
    rig.SetRgb(0, 1.0f, 0.5f, 0.0f);
    // The long interval leaves time to count the reports and inject the failure before the next
    // update goes out.
    rig.device.m_interval = 300000;
    rig.device.StartThread();
    // After two reports the colours have been sent, so the one at before - 1 can serve as the
    // model for the repeats.
    ASSERT_TRUE(rig.bus.WaitFor([&] { return rig.Reports().size() >= 2; }));
    size_t before = rig.Reports().size();
    rig.bus.Fail("control_transfer 01", c.result, c.failures);
    if (c.resetup)
    {
      // The second success line is awaited, as the first belongs to the opening set-up.
      ASSERT_TRUE(WaitForLog("lp: setup succeeded", 10000000, 2));
    }
    // This covers the failed attempts, the one that succeeds and one more report after it.
    ASSERT_TRUE(rig.bus.WaitFor([&] { return rig.Reports().size() >= before + c.failures + 2; }));
    rig.device.StopThread();

    std::vector<FakeTransfer> reports = rig.Reports();
    for (int i = 0; i < c.failures; i++)
      EXPECT_EQ(reports[before + i].result, c.result) << "attempt " << i + 1;
    // With three failures this is the first report after the new set-up; otherwise it is the
    // attempt that went through.
    EXPECT_EQ(reports[before + c.failures].result, 61);
    for (size_t i = before; i < before + c.failures + 1; i++)
      EXPECT_EQ(Hex(reports[i].data), Hex(reports[before - 1].data)) << "the same report each time";

    std::string log = err.Stop();
    EXPECT_EQ(log.find("lp: io operation failed, retry to setup") != std::string::npos, c.resetup) << log;
    Texts calls = rig.bus.Calls();
    if (c.resetup)
    {
      // The last attempt still waits for the interval before the update fails.
      std::vector<int64_t> releases = rig.bus.CallTimes("release_interface");
      ASSERT_GE(releases.size(), 1u);
      // The bound is 50000 below the interval of 300000, which leaves room for timing differences.
      EXPECT_GE(releases[0] - reports[before + 2].time, 250000);
      // The first release belongs to the failed update, not to the final stop. The five calls from
      // there show the old controller fully given up before the library is initialized again.
      auto release = std::find(calls.begin(), calls.end(), "release_interface 1-2 0 -> 0");
      ASSERT_NE(release, calls.end());
      EXPECT_EQ(
        Join(Texts(release, release + 5)),
        Join({"release_interface 1-2 0 -> 0", "attach_kernel_driver 1-2 0 -> 0", "close 1-2", "exit", "init -> 0"}));
    }
    else
    {
      // A single init shows that the retries stayed within the running connection.
      EXPECT_EQ(rig.bus.CountCalls("init"), 1u);
    }
    EXPECT_EQ(Join(rig.bus.Held()), "");
    EXPECT_EQ(Join(rig.bus.Misuse()), "");
  }
}

TEST(LightpackDevice, DebugTurnsOnLibusbLoggingAndPrintsNothing)
{
  CaptureFd err(2);
  Rig       rig;
  // The flag has to be set before the thread starts, because set-up acts on it.
  rig.device.m_debug = true;
  // Standard output is captured separately from the log on descriptor 2, so a stray debug print
  // would be caught here.
  CaptureFd out(1);
  rig.RunUntilReports(2);
  EXPECT_EQ(out.Stop(), "");
  Texts calls = rig.bus.Calls();
  ASSERT_GE(calls.size(), 2u);
  // Logging is switched on straight after init, before the device list is fetched.
  EXPECT_EQ(calls[1], "set_debug 3");
}
