/*
 * Checks the USB calls, transferred bytes and log lines of CDeviceiBeLight against a fake bus that
 * records calls and can be made to fail them. Each set-up searches the bus, opens and claims a
 * controller, sends the pixel count and stores zeros; updates then store colours, and closing
 * stores zeros again. A store is a run of colour packets ended by a show command, so the tests
 * count shows to know how far the device thread has got. Devices and planned failures are put on
 * the bus before the step they are meant to affect.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FakeUsbBus.h"
#include "UsbDriverTests.h"
#include "UsbRig.h"
#include "device/DeviceIbelight.h"
#include "support/Capture.h"
#include "support/LogLines.h"

namespace
{
// The transfers of one colour store: the packets, then the show command.
std::vector<Bytes> Store(const Bytes& colors)
{
  std::vector<Bytes> transfers;
  // A packet holds at most 60 colours behind a two-byte header, so 61 colours become packets of 62
  // and 3 bytes. With no colours the loop adds nothing and the show command stands alone.
  for (size_t k = 0; k * 60 < colors.size(); k++)
  {
    Bytes packet = {0x90, static_cast<unsigned char>(k & 0xFF)};
    packet.insert(packet.end(), colors.begin() + k * 60, colors.begin() + std::min(colors.size(), k * 60 + 60));
    transfers.push_back(packet);
  }
  transfers.push_back({0xA0});
  return transfers;
}

// Compares the whole transfer, because the pixel count command also contains an 0xA0, as its
// second byte.
bool IsShow(const FakeTransfer& transfer)
{
  return transfer.data == Bytes{0xA0};
}
} // namespace

// An iBeLight device named ibl, with one controller on the bus at bus 1,
// address 2.
struct Rig : UsbRig<CDeviceiBeLight>
{
    // The constructor puts this controller on the bus first, so it comes ahead of those a test
    // adds later.
    explicit Rig(size_t channels = 3) : UsbRig("ibl", channels) { bus.AddDevice(FakeIbelight(1, 2)); }

    // Shows are counted rather than colour packets because a store has exactly one show, whatever
    // its number of channels.
    size_t Shows()
    {
      std::vector<FakeTransfer> transfers = bus.Transfers();
      return static_cast<size_t>(std::count_if(transfers.begin(), transfers.end(), IsShow));
    }

    // Runs the device thread until it has shown count times (the set-up's
    // store included), then stops it.
    void RunUntilShows(size_t count)
    {
      // The thread keeps running until it is told to stop, and closing adds one more store, so the
      // record can hold more than count shows. Tests therefore check for a minimum number of
      // transfers.
      RunUntil([this] { return Shows(); }, count, "shows");
    }
};

namespace
{
// A byte for every bound channel that the light pattern below gives.
unsigned char PatternByte(size_t channel)
{
  return static_cast<unsigned char>(PatternLevel(channel, 0xFF, 37, 11));
}

// Light 0 at 1, 0.5 and 0 (0.5 rounds up to 0x80); the others at values
// that each scale to a whole byte.
void SetPattern(Rig& rig)
{
  rig.SetPattern(PatternByte, 255.0f);
}

// The count fills the last four bytes, highest byte first: 5121 pixels are 0x1401 and end in 00 00
// 14 01.
Bytes PixelCount(uint32_t pixels)
{
  return {0x80,
          0xA0,
          0x00,
          0x70,
          0x00,
          static_cast<unsigned char>(pixels >> 24),
          static_cast<unsigned char>(pixels >> 16),
          static_cast<unsigned char>(pixels >> 8),
          static_cast<unsigned char>(pixels)};
}
} // namespace

// A store of colours ends with the show command; the set-up stores zeros.
struct IbelightDriver
{
    using Device                               = CDeviceiBeLight;
    using Rig                                  = ::Rig;
    static constexpr const char* kClass        = "CDeviceiBeLight";
    static constexpr const char* kName         = "ibl";
    // The zeros stored during set-up end with a show as well, so one entry of Updates belongs to
    // the set-up.
    static constexpr size_t      kSetupUpdates = 1;
    static constexpr bool        kKernelDriver = false;
    static constexpr const char* kNone         = "ERROR: ibl: no iBeLight device with vid 1506 and pid 0020 found";

    static std::vector<FakeTransfer> Updates(Rig& rig)
    {
      std::vector<FakeTransfer> shows;
      for (const FakeTransfer& transfer : rig.bus.Transfers())
        if (IsShow(transfer))
          shows.push_back(transfer);
      return shows;
    }
    static Texts Probe(int bus, int address)
    {
      return {"ibl found iBeLight on bus " + std::to_string(bus) + " address " + std::to_string(address) + ", using"};
    }
    static Texts                  Opened(int, int) { return {}; }
    // Closing tries to switch the lights off and says why it could not.
    static Texts                  Closing() { return {"ERROR: ibl: error storing colors, error:-4 "}; }
    static void                   Unplugged(Rig&) {}
    static std::vector<ScaleCase> ScaleCases()
    {
      // The colour packet of light 0: header, then a byte a channel.
      return {
        {"1, 0.5 and 0", {1.0f, 0.5f, 0.0f}, {255, 255, 255}, {0x90, 0x00, 0xFF, 0x80, 0x00}},
        {"2, 1 and -0.5", {1.0f, 1.0f, 0.5f}, {510, 255, -255}, {0x90, 0x00, 0xFF, 0xFF, 0x00}},
        {"0.25, 0.75 and 0.999", {0.25f, 0.75f, 0.999f}, {255, 255, 255}, {0x90, 0x00, 0x40, 0xBF, 0xFF}},
        {"scaled in double precision (single gives 81)",
         {1.0f, 0x1.020202p-1f, 0.0f},
         {255, 255, 255},
         {0x90, 0x00, 0xFF, 0x80, 0x00}},
      };
    }
    static Bytes SecondUpdate(Rig& rig)
    {
      // With three channels a store is two transfers. Transfer 0 is the pixel count, 1 and 2 are
      // the set-up's store, 3 and 4 the first update, so the second update's colours are transfer
      // 5. The size is tested again on return because an EXPECT does not stop the function.
      rig.RunUntilShows(3);
      std::vector<FakeTransfer> transfers = rig.bus.Transfers();
      EXPECT_GE(transfers.size(), 7u);
      return transfers.size() >= 7 ? transfers[5].data : Bytes();
    }
    // Those after the search, which each driver does its own way.
    static std::vector<SetupFailureCase> SetupFailureCases()
    {
      const std::string kFound  = "ibl found iBeLight on bus 1 address 2, using";
      const Texts       kSearch = {"init -> 0", "get_device_list -> 1", "get_device_descriptor 1-2 -> 0",
                                   "get_bus_number 1-2", "get_device_address 1-2"};
      // The device list is freed only after the open, since dropping its references earlier could
      // destroy the device about to be opened. The failed open keeps the same order.
      const Texts       kOpened = {"open 1-2 -> 0", "free_device_list unref 1", "claim_interface 1-2 0 -> 0"};
      const std::string kPixels = "bulk_transfer 1-2 ep 01 len 9 timeout 100 -> ";
      const std::string kColors = "bulk_transfer 1-2 ep 01 len 5 timeout 100 -> ";
      const std::string kShow   = "bulk_transfer 1-2 ep 01 len 1 timeout 100 -> ";
      // Closing a claimed controller first switches the lights off with a store of zeros, then
      // releases, closes and exits, each step needing what the next one takes away.
      const Texts       kClose  = {kColors + "0", kShow + "0", "release_interface 1-2 0 -> 0", "close 1-2", "exit"};
      // The number after the error code is how many matching calls succeed first: 0 hits the pixel
      // count, 1 the colours, 2 the show. Clean-up depends on how far set-up got. After a failed
      // open there is no handle, so only the context is ended. After a failed claim the interface
      // is released all the same, which returns -5, and nothing is transferred. After a failed
      // transfer the full closing sequence runs.
      return {
        {"open",
         "open",
         LIBUSB_ERROR_ACCESS,
         0,
         false,
         "SetupDevice",
         {kFound, "ERROR: ibl: error opening device, error -3 "},
         Concat({kSearch, {"open 1-2 -> -3", "free_device_list unref 1", "exit"}})},
        {"claim",
         "claim_interface",
         LIBUSB_ERROR_BUSY,
         0,
         false,
         "SetupDevice",
         {kFound, "ERROR: ibl: error claiming interface 0, error:-6 "},
         Concat({kSearch,
                 {"open 1-2 -> 0", "free_device_list unref 1", "claim_interface 1-2 0 -> -6",
                  "release_interface 1-2 0 -> -5", "close 1-2", "exit"}})},
        {"pixel count",
         "bulk_transfer",
         LIBUSB_ERROR_TIMEOUT,
         0,
         false,
         "SetPixelCount",
         {kFound, "ERROR: ibl: error setting pixel count, error:-7 "},
         Concat({kSearch, kOpened, {kPixels + "-7"}, kClose})},
        {"colours",
         "bulk_transfer",
         LIBUSB_ERROR_TIMEOUT,
         1,
         false,
         "SetColors",
         {kFound, "ERROR: ibl: error storing colors, error:-7 "},
         Concat({kSearch, kOpened, {kPixels + "0", kColors + "-7"}, kClose})},
        {"show",
         "bulk_transfer",
         LIBUSB_ERROR_PIPE,
         2,
         false,
         "SetColors",
         {kFound, "ERROR: ibl: error setting output to stored color, error:-9 "},
         Concat({kSearch, kOpened, {kPixels + "0", kColors + "0", kShow + "-9"}, kClose})},
      };
    }
    static std::vector<RealBusCase> RealBusCases()
    {
      return {{-1, -1, kNone}, {2, 5, std::string(kNone) + " on bus 2 address 5"}};
    }
};

INSTANTIATE_TYPED_TEST_SUITE_P(IbelightDevice, UsbDriver, IbelightDriver);
INSTANTIATE_TYPED_TEST_SUITE_P(IbelightDevice, UsbDriverSlow, IbelightDriver);
INSTANTIATE_TYPED_TEST_SUITE_P(IbelightOnRealBus, UsbDriverOnRealBus, IbelightDriver);

TEST(IbelightDevice, SendsPixelCountColourPacketsAndShowForEveryChannelCount)
{
  struct Case
  {
      size_t channels;
      Bytes  pixelcount;
      size_t packets;  // per store
      size_t lastsize; // bytes of the last packet, header included
  };
  // Pixels are channels / 3 rounded up, so 4 channels make 2 pixels and 61 make 21, which is 0x15.
  // Packets are channels / 60 rounded up: 15361 channels fill 256 packets and leave one colour for
  // a last packet of 3 bytes. Zero channels still send the pixel count and the shows.
  const std::vector<Case> cases = {
    {0, {0x80, 0xA0, 0x00, 0x70, 0x00, 0x00, 0x00, 0x00, 0x00}, 0, 0},
    {3, {0x80, 0xA0, 0x00, 0x70, 0x00, 0x00, 0x00, 0x00, 0x01}, 1, 5},
    {4, PixelCount(2), 1, 6},
    {30, PixelCount(10), 1, 32},
    {61, {0x80, 0xA0, 0x00, 0x70, 0x00, 0x00, 0x00, 0x00, 0x15}, 2, 3},
    {300, PixelCount(100), 5, 62},
    // Packet numbers wrap: the 257th packet is number 0 again.
    {15361, {0x80, 0xA0, 0x00, 0x70, 0x00, 0x00, 0x00, 0x14, 0x01}, 257, 3},
  };

  for (const Case& c : cases)
  {
    SCOPED_TRACE(std::to_string(c.channels) + " channels");
    CaptureFd err(2);
    Rig       rig(c.channels);
    SetPattern(rig);
    // The three shows are the set-up's store, the first update and the second update, which is the
    // first to carry the pattern.
    rig.RunUntilShows(3);

    Bytes colors(c.channels);
    for (size_t i = 0; i < c.channels; i++)
      colors[i] = PatternByte(i);
    std::vector<Bytes> zeros = Store(Bytes(c.channels, 0));
    std::vector<Bytes> shown = Store(colors);
    size_t             group = c.packets + 1;

    std::vector<FakeTransfer> transfers = rig.bus.Transfers();
    // One pixel count and four stores: set-up, two updates and closing. Extra updates are allowed,
    // but they must add whole groups.
    ASSERT_GE(transfers.size(), 1 + 4 * group);
    ASSERT_EQ((transfers.size() - 1) % group, 0u) << "stores are never cut short";
    for (const FakeTransfer& t : transfers)
    {
      ASSERT_FALSE(t.control);
      ASSERT_EQ(t.device, "1-2");
      ASSERT_EQ(t.endpoint, 0x01);
      ASSERT_EQ(t.timeout, 100u);
      ASSERT_EQ(t.length, static_cast<int>(t.data.size()));
      ASSERT_EQ(t.result, 0);
    }

    EXPECT_EQ(Hex(transfers[0].data), Hex(c.pixelcount));
    if (c.packets > 0)
    {
      // Skips the pixel count and two stores, then goes to the last colour packet of the third:
      // for 61 channels the group is 3 and the index is 1 + 6 + 1 = 8. Without packets this index
      // would land on a show, hence the condition.
      EXPECT_EQ(transfers[1 + 2 * group + c.packets - 1].data.size(), c.lastsize);
    }
    // Set-up stores zeros; the first update shows each channel's start
    // value (0), the second the colours; closing stores zeros again.
    const std::vector<std::pair<size_t, std::vector<Bytes>*>> stores = {
      {1, &zeros}, {1 + group, &zeros}, {1 + 2 * group, &shown}, {transfers.size() - group, &zeros}};
    for (const auto& store : stores)
      for (size_t k = 0; k < group; k++)
        ASSERT_EQ(Hex(transfers[store.first + k].data), Hex((*store.second)[k])) << "transfer " << store.first + k;

    Texts calls = rig.bus.Calls();
    ASSERT_GE(calls.size(), 3u);
    // The order matters to libusb: the interface is released while the handle is open, and the
    // handle is closed before its context ends.
    EXPECT_EQ(Texts(calls.end() - 3, calls.end()), (Texts{"release_interface 1-2 0 -> 0", "close 1-2", "exit"}));
    EXPECT_EQ(Join(rig.bus.Held()), "");
    EXPECT_EQ(Join(rig.bus.Misuse()), "");
  }
}

TEST(IbelightDevice, TakesTheFirstControllerThatPassesTheBusAndAddressFilters)
{
  struct Case
  {
      int         bus;
      int         address;
      const char* opened; // null: none
      Texts       found;  // the probe lines and the outcome
  };
  const char*             kA    = "ibl found iBeLight on bus 1 address 2";
  const char*             kB    = "ibl found iBeLight on bus 2 address 5";
  const char*             kC    = "ibl found iBeLight on bus 2 address 7";
  // A filter of -1 matches anything, and two set filters must both match the same controller: bus
  // 1 and address 5 each exist, but not together, so nothing is opened. The search logs each
  // iBeLight it meets, even after one has been chosen.
  const std::vector<Case> cases = {
    {-1, -1, "1-2", {std::string(kA) + ", using", kB, kC}},
    {2, -1, "2-5", {kA, std::string(kB) + ", using", kC}},
    {-1, 7, "2-7", {kA, kB, std::string(kC) + ", using"}},
    {2, 7, "2-7", {kA, kB, std::string(kC) + ", using"}},
    {1, 5, nullptr, {kA, kB, kC, "ERROR: ibl: no iBeLight device with vid 1506 and pid 0020 found on bus 1 address 5"}},
    {-1, 9, nullptr, {kA, kB, kC, "ERROR: ibl: no iBeLight device with vid 1506 and pid 0020 found on address 9"}},
    {3, -1, nullptr, {kA, kB, kC, "ERROR: ibl: no iBeLight device with vid 1506 and pid 0020 found on bus 3"}},
  };

  for (const Case& c : cases)
  {
    SCOPED_TRACE("bus " + std::to_string(c.bus) + " address " + std::to_string(c.address));
    CaptureFd err(2);
    Rig       rig;
    // Between them a controller of another make, which is not even logged.
    rig.bus.AddDevice(FakeLightpack(1, 3, "x"));
    rig.bus.AddDevice(FakeIbelight(2, 5));
    rig.bus.AddDevice(FakeIbelight(2, 7));
    rig.device.m_bus     = c.bus;
    rig.device.m_address = c.address;
    rig.RunOneSetup();

    Texts expected = {"ibl: setting up"};
    expected.insert(expected.end(), c.found.begin(), c.found.end());
    expected.push_back(c.opened ? "ibl: setup succeeded" : "ERROR: ibl: setting up failed, retrying in 10 seconds");
    EXPECT_EQ(Join(SetupMessages("ibl", Messages(err.Stop()))), Join(expected));

    // Controllers that were passed over must not be opened at all, so the complete list of open
    // calls is compared.
    EXPECT_EQ(rig.bus.Calls("open "), c.opened ? Texts{std::string("open ") + c.opened + " -> 0"} : Texts{});
    EXPECT_EQ(Join(rig.bus.Held()), "");
    EXPECT_EQ(Join(rig.bus.Misuse()), "");
  }
}

TEST(IbelightDevice, UnreadableDescriptorOfOneDeviceSkipsOnlyThatDevice)
{
  CaptureFd err(2);
  Rig       rig;
  rig.bus.AddDevice(FakeIbelight(1, 3));
  // The failure hits the first descriptor read, that of device 0 at address 2, so the search has
  // to go on to address 3.
  rig.bus.Fail("get_device_descriptor", LIBUSB_ERROR_IO);
  rig.RunOneSetup();
  EXPECT_EQ(Join(SetupMessages("ibl", Messages(err.Stop()))),
            Join({"ibl: setting up", "ERROR: ibl: error getting device descriptor for device 0, error -1 ",
                  "ibl found iBeLight on bus 1 address 3, using", "ibl: setup succeeded"}));
}

TEST(IbelightDevice, FailedUpdateClosesAndSetsUpAgainASecondAfterTheLastSetUp)
{
  CaptureFd err(2);
  Rig       rig;
  rig.SetRgb(0, 1.0f, 0.5f, 0.0f);
  rig.device.StartThread();
  // By the third show the set colours are out, so the failure planned next strikes a running
  // device and not its set-up.
  ASSERT_TRUE(rig.bus.WaitFor([&] { return rig.Shows() >= 3; }));
  // The next colour packet and the lights-off packet at close fail.
  rig.bus.Fail("bulk_transfer 90", LIBUSB_ERROR_NO_DEVICE, 2);
  ASSERT_TRUE(WaitForLog("ibl: setup succeeded", 10000000, 2));
  ASSERT_TRUE(rig.bus.WaitFor([&] { return rig.bus.CountCalls("claim_interface") >= 2; }));
  rig.device.StopThread();

  Texts messages = Messages(err.Stop());
  auto  failed   = std::find(messages.begin(), messages.end(), "ERROR: ibl: error storing colors, error:-4 ");
  ASSERT_NE(failed, messages.end()) << Join(messages);
  // The first error comes from the update and the second from switching the lights off while
  // closing. That second failure must not keep the device from closing and setting up again.
  EXPECT_EQ(Join(Texts(failed, failed + 5)),
            Join({"ERROR: ibl: error storing colors, error:-4 ", "ibl: io operation failed, retry to setup",
                  "ERROR: ibl: error storing colors, error:-4 ", "ibl: closed", "ibl: setting up"}));
  EXPECT_EQ(Join(SetupMessages("ibl", messages, 2)),
            Join({"ibl: setting up", "ibl found iBeLight on bus 1 address 2, using", "ibl: setup succeeded"}));

  // A fresh context and a fresh search for the second set-up.
  std::vector<int64_t> inits = rig.bus.CallTimes("init");
  ASSERT_GE(inits.size(), 2u);
  EXPECT_GE(rig.bus.CountCalls("get_device_list"), 2u);
  // The second is measured from one set-up to the next, not from the failure, with a little slack
  // below it. The upper bound rules out the 10 seconds waited after a failed set-up.
  EXPECT_GE(inits[1] - inits[0], 950000);
  EXPECT_LT(inits[1] - inits[0], 5000000);
  EXPECT_EQ(Join(rig.bus.Held()), "");
  EXPECT_EQ(Join(rig.bus.Misuse()), "");
}

TEST(IbelightDevice, DebugPrintsEveryTransferAndTurnsOnLibusbLogging)
{
  CaptureFd err(2);
  Rig       rig;
  rig.SetRgb(0, 1.0f, 0.5f, 0.0f);
  // Debug has to be on before the thread starts, because libusb logging is switched on straight
  // after init.
  rig.device.m_debug = true;
  CaptureFd out(1);
  rig.RunUntilShows(3);
  Texts lines = Messages(out.Stop());
  Texts calls = rig.bus.Calls();

  // Seven lines are checked from the front and two from the back, so nine keep the two ranges from
  // overlapping.
  ASSERT_GE(lines.size(), 9u);
  EXPECT_EQ(Join(Texts(lines.begin(), lines.begin() + 7)),
            Join({"ibl 9 bytes written: 80 a0 00 70 00 00 00 00 01 ", "ibl 5 bytes written: 90 00 00 00 00 ",
                  "ibl 1 bytes written: a0 ", "ibl 5 bytes written: 90 00 00 00 00 ", "ibl 1 bytes written: a0 ",
                  "ibl 5 bytes written: 90 00 ff 80 00 ", "ibl 1 bytes written: a0 "}));
  EXPECT_EQ(Join(Texts(lines.end() - 2, lines.end())),
            Join({"ibl 5 bytes written: 90 00 00 00 00 ", "ibl 1 bytes written: a0 "}));
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[1], "set_debug 3");
}

TEST(IbelightDevice, DebugDumpShowsOnlyTheBytesThatWentThrough)
{
  struct Case
  {
      const char*   name;
      unsigned char endpoint;
      int           transferred; // -1: all
      int           fail;        // libusb result, 0 none
      const char*   line;
  };
  // The dump follows the transferred count, not the requested 4 bytes: a short write of 2 prints
  // two bytes and a failed one prints none. The top bit of the endpoint marks the direction, so
  // 0x81 is printed as a read.
  const std::vector<Case> cases = {
    {"all written", 0x01, -1, 0, "ibl 4 bytes written: 90 01 02 03 "},
    {"short write", 0x01, 2, 0, "ibl 2 bytes written: 90 01 "},
    {"failed write", 0x01, -1, LIBUSB_ERROR_TIMEOUT, "ibl 0 bytes written: "},
    {"read", 0x81, 3, 0, "ibl 3 bytes read: 90 01 02 "},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.device.m_debug            = true;
    libusb_context*       context = nullptr;
    libusb_device**       list    = nullptr;
    libusb_device_handle* handle  = nullptr;
    // BulkTransfer is called directly, without the device thread, so the test has to open and
    // claim a handle itself and undo those steps in reverse at the end.
    ASSERT_EQ(rig.bus.Init(&context), 0);
    ASSERT_EQ(rig.bus.GetDeviceList(context, &list), 1);
    ASSERT_EQ(rig.bus.Open(list[0], &handle), 0);
    ASSERT_EQ(rig.bus.ClaimInterface(handle, 0), 0);
    if (c.transferred >= 0)
      rig.bus.ShortBulk(c.transferred);
    if (c.fail)
      rig.bus.Fail("bulk_transfer", c.fail);

    unsigned char data[4]     = {0x90, 0x01, 0x02, 0x03};
    int           transferred = -1;
    CaptureFd     out(1);
    int           result = rig.device.BulkTransfer(handle, c.endpoint, data, sizeof(data), &transferred, 100);
    EXPECT_EQ(Messages(out.Stop()), Texts{c.line});
    // The libusb result must pass through the debug output unchanged, because callers decide on
    // it.
    EXPECT_EQ(result, c.fail);

    rig.bus.ReleaseInterface(handle, 0);
    rig.bus.Close(handle);
    rig.bus.FreeDeviceList(list, 1);
    rig.bus.Exit(context);
  }
}
