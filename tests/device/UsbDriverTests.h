#ifndef CORVANE_TESTS_DEVICE_USBDRIVERTESTS_H
#define CORVANE_TESTS_DEVICE_USBDRIVERTESTS_H

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "FlagManager.h"
#include "UsbRig.h"
#include "Util/TimeUtils.h"
#include "client/Corvane.h"
#include "grabber/GuiSocket.h"
#include "server/MainLoop.h"
#include "support/Capture.h"
#include "support/Lights.h"
#include "support/LogLines.h"
#include "support/Threads.h"

// What the USB drivers do alike: the wait between updates, a set-up that
// finds no controller on the real bus, set-ups that fail and are tried
// again, and a controller that is unplugged and plugged in again. Each
// driver's test file instantiates the suites with a Driver:
//   Device, Rig         the driver and its rig, with one controller at bus 1
//                       address 2 on the bus
//   kName               the device's name
//   kSetupUpdates       updates the set-up itself sends
//   kKernelDriver       whether a kernel driver holds a plugged controller
//   kNone               the message of a search that finds no controller
//   Updates(rig)        the transfers that end a set-up or an update
//   Probe(bus, address) the lines that find the controller there
//   Opened(bus, address) the lines between claiming it and "setup succeeded"
//   Closing()           the lines a close after an unplug logs
//   Unplugged(rig)      further checks of the unplug case
//   RealBusCases()      bus, address and message of set-ups on the real bus
//   kClass              the driver's class, as its log lines name it
//   SetupFailureCases() set-ups that fail at one call each, after the search
//   ScaleCases()        colours of light 0 and the bytes they become
//   SecondUpdate(rig)   runs the rig until two updates have gone out and
//                       gives the bytes of the second that ScaleCases name
struct RealBusCase
{
    int         bus;
    int         address;
    std::string message;
};

struct SetupFailureCase
{
    const char* name;
    const char* call; // made to fail; "": none
    int         result;
    int         skip;
    bool        kerneldriver; // bound before the set-up
    const char* function;     // the one that logs the failure
    Texts       messages;     // between "setting up" and the outcome
    Texts       calls;
};

struct ScaleCase
{
    const char* name;
    float       rgb[3];
    int         adjust[3]; // light 0's colours' own, 255 = 1, any value
    Bytes       bytes;
};

template <class Driver>
class UsbDriver : public ::testing::Test
{
  protected:
    static std::string Failed()
    {
      return std::string("ERROR: ") + Driver::kName + ": setting up failed, retrying in 10 seconds";
    }
    static std::string Logged(const char* what) { return std::string(Driver::kName) + ": " + what; }
};

template <class Driver>
class UsbDriverSlow : public UsbDriver<Driver>
{
};

template <class Driver>
class UsbDriverOnRealBus : public UsbDriver<Driver>
{
};

TYPED_TEST_SUITE_P(UsbDriver);
TYPED_TEST_SUITE_P(UsbDriverSlow);
TYPED_TEST_SUITE_P(UsbDriverOnRealBus);

TYPED_TEST_P(UsbDriver, SyncShortensTheWaitOnlyWhenAllowedAndStopDoesNot)
{
  using Driver = TypeParam;
  struct Case
  {
      bool    allowsync;
      int64_t interval;
  };
  const size_t first = Driver::kSetupUpdates; // the first update
  for (const Case& c : {Case{true, 3000000}, Case{false, 800000}})
  {
    SCOPED_TRACE(c.allowsync ? "allowsync on" : "allowsync off");
    CaptureFd            err(2);
    typename Driver::Rig rig;
    rig.device.m_interval  = c.interval;
    rig.device.m_allowsync = c.allowsync;
    rig.device.StartThread();
    ASSERT_TRUE(rig.bus.WaitFor([&] { return Driver::Updates(rig).size() >= first + 1; }));
    rig.device.Sync();
    ASSERT_TRUE(rig.bus.WaitFor([&] { return Driver::Updates(rig).size() >= first + 2; }));
    std::vector<FakeTransfer> updates = Driver::Updates(rig);
    int64_t                   gap     = updates[first + 1].time - updates[first].time;
    if (c.allowsync)
    {
      EXPECT_LT(gap, 2000000);
      rig.device.AsyncStopThread();
      rig.device.Sync();
      rig.device.StopThread();
    }
    else
    {
      EXPECT_GE(gap, c.interval - 50000);
      // The timer knows no stop flag: a stop waits for the interval's end.
      int64_t start = GetTimeMicros();
      rig.device.StopThread();
      EXPECT_GE(GetTimeMicros() - start, c.interval / 2);
    }
  }
}

// The set-ups that fail in the steps every USB driver takes alike: the
// context, the device list and a device's descriptor.
template <class Driver>
std::vector<SetupFailureCase> SearchFailureCases()
{
  const std::string name  = Driver::kName;
  const bool        bound = Driver::kKernelDriver;
  return {
    {"context",
     "init",
     LIBUSB_ERROR_IO,
     0,
     bound,
     "SetupDevice",
     {"ERROR: " + name + ": error setting up usb context, error:-1 "},
     {"init -> -1"}},
    {"device list",
     "get_device_list",
     LIBUSB_ERROR_NO_MEM,
     0,
     bound,
     "SetupDevice",
     {Driver::kNone},
     {"init -> 0", "get_device_list -> -11", "exit"}},
    {"descriptor",
     "get_device_descriptor",
     LIBUSB_ERROR_NOT_FOUND,
     0,
     bound,
     "SetupDevice",
     {"ERROR: " + name + ": error getting device descriptor for device 0, error -5 ", Driver::kNone},
     {"init -> 0", "get_device_list -> 1", "get_device_descriptor 1-2 -> -5", "free_device_list unref 1", "exit"}},
  };
}

TYPED_TEST_P(UsbDriver, EverySetUpFailureIsLoggedAndLeavesNothingOpen)
{
  using Driver                        = TypeParam;
  const std::string             name  = Driver::kName;
  std::vector<SetupFailureCase> cases = SearchFailureCases<Driver>();
  for (const SetupFailureCase& c : Driver::SetupFailureCases())
    cases.push_back(c);
  for (const SetupFailureCase& c : cases)
  {
    SCOPED_TRACE(c.name);
    CaptureFd            err(2);
    typename Driver::Rig rig;
    rig.bus.Plug(0, 2, c.kerneldriver);
    if (*c.call)
      rig.bus.Fail(c.call, c.result, 1, c.skip);
    rig.device.StartThread();
    EXPECT_TRUE(WaitForLog(this->Failed()));
    // Closed before the thread says so: nothing may be held while it waits.
    EXPECT_EQ(Join(rig.bus.Held()), "");
    rig.device.StopThread();

    Texts       expected = Concat({{this->Logged("setting up")}, c.messages, {this->Failed()}});
    std::string log      = err.Stop();
    EXPECT_EQ(Join(SetupMessages(name, Messages(log))), Join(expected));
    // Logged with the name of the function that failed in front.
    std::string tag = std::string("[") + Driver::kClass + "::" + c.function + "]";
    tag.resize(std::max<size_t>(tag.size(), 32), ' ');
    EXPECT_NE(log.find(tag + c.messages.back() + "\n"), std::string::npos) << log;
    EXPECT_EQ(Join(rig.bus.Calls()), Join(c.calls));
    EXPECT_EQ(rig.bus.KernelDriverBound(0), c.kerneldriver);
    EXPECT_EQ(Join(rig.bus.Misuse()), "");
  }
}

TYPED_TEST_P(UsbDriver, ScalesLightZeroToTheControllersRange)
{
  using Driver = TypeParam;
  for (const ScaleCase& c : Driver::ScaleCases())
  {
    SCOPED_TRACE(c.name);
    CaptureFd            err(2);
    typename Driver::Rig rig;
    rig.SetRgb(0, c.rgb[0], c.rgb[1], c.rgb[2]);
    // The live adjust holds itself to 0 .. 1; with it off the colours' own
    // adjust feeds the driver values outside that too.
    int off[3] = {0, 0, 0};
    rig.mainloop.SetAdjust(off);
    {
      CLock lock(rig.mainloop.m_mutex);
      for (int k = 0; k < 3; k++)
        rig.client->m_lights[0].m_colors[k].m_adjust = static_cast<float>(c.adjust[k]) / 255.0f;
    }
    EXPECT_EQ(Hex(Driver::SecondUpdate(rig)), Hex(c.bytes));
  }
}

TYPED_TEST_P(UsbDriverOnRealBus, FindsNoControllerAndClosingLeavesNothingOpen)
{
  using Driver           = TypeParam;
  const std::string name = Driver::kName;
  for (const RealBusCase& c : Driver::RealBusCases())
  {
    SCOPED_TRACE(c.message);
    std::vector<CLight>     lights = {MakeRgbLight("001")};
    CFlagManager            flags;
    CCorvane                corvane;
    CGuiSocket              gui(&corvane);
    CMainLoop               mainloop(lights, flags, &corvane, gui);
    typename Driver::Device device(mainloop); // the real libusb-1.0
    device.m_name     = name;
    device.m_interval = 20000;
    device.m_bus      = c.bus;
    device.m_address  = c.address;
    device.m_channels.resize(3);

    // Sanitizers start a helper thread with the first thread: have it now.
    std::thread([] {}).join();
    CaptureFd err(2);
    int       fds     = CountEntries("/proc/self/fd");
    int       threads = SettledThreads();
    device.StartThread();
    ASSERT_TRUE(WaitForLog(this->Logged("setting up failed, retrying in 10 seconds")));
    // Only the device thread itself is left, waiting for the next try.
    EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
    EXPECT_TRUE(WaitForThreads(threads + 1)) << CountEntries("/proc/self/task") << " threads, not " << threads + 1;
    device.StopThread();

    EXPECT_EQ(Join(SetupMessages(name, Messages(err.Stop()))),
              Join({this->Logged("setting up"), c.message, this->Failed()}));
  }
}

TYPED_TEST_P(UsbDriverSlow, FailedSetUpIsTriedAgainTenSecondsLater)
{
  using Driver              = TypeParam;
  const std::string    name = Driver::kName;
  CaptureFd            err(2);
  typename Driver::Rig rig;
  rig.bus.Fail("init", LIBUSB_ERROR_NO_MEM);
  rig.bus.Fail("claim_interface", LIBUSB_ERROR_BUSY);
  rig.device.StartThread();
  ASSERT_TRUE(WaitForLog(this->Logged("setup succeeded"), 40000000));
  rig.device.StopThread();

  Texts messages = Messages(err.Stop());
  EXPECT_EQ(Join(SetupMessages(name, messages, 1)),
            Join({this->Logged("setting up"), "ERROR: " + name + ": error setting up usb context, error:-11 ",
                  this->Failed()}));
  EXPECT_EQ(Join(SetupMessages(name, messages, 2)),
            Join(Concat({{this->Logged("setting up")},
                         Driver::Probe(1, 2),
                         {"ERROR: " + name + ": error claiming interface 0, error:-6 ", this->Failed()}})));
  EXPECT_EQ(
    Join(SetupMessages(name, messages, 3)),
    Join(Concat(
      {{this->Logged("setting up")}, Driver::Probe(1, 2), Driver::Opened(1, 2), {this->Logged("setup succeeded")}})));

  std::vector<int64_t> inits = rig.bus.CallTimes("init");
  ASSERT_EQ(inits.size(), 3u);
  for (size_t i = 1; i < inits.size(); i++)
  {
    EXPECT_GE(inits[i] - inits[i - 1], 9900000);
    EXPECT_LT(inits[i] - inits[i - 1], 20000000);
  }
  EXPECT_EQ(Join(rig.bus.Held()), "");
  EXPECT_EQ(Join(rig.bus.Misuse()), "");
}

TYPED_TEST_P(UsbDriverSlow, ControllerPluggedInAgainIsFoundAtTheNextSetUp)
{
  using Driver              = TypeParam;
  const std::string    name = Driver::kName;
  CaptureFd            err(2);
  typename Driver::Rig rig;
  rig.SetRgb(0, 1.0f, 0.5f, 0.0f);
  rig.device.StartThread();
  ASSERT_TRUE(rig.bus.WaitFor([&] { return Driver::Updates(rig).size() >= Driver::kSetupUpdates + 2; }));
  rig.bus.Unplug(0);
  ASSERT_TRUE(WaitForLog(this->Failed()));
  rig.bus.Plug(0, 9, Driver::kKernelDriver);
  ASSERT_TRUE(WaitForLog(this->Logged("setup succeeded"), 20000000, 2));
  ASSERT_TRUE(rig.bus.WaitFor(
    [&]
    {
      std::vector<FakeTransfer> updates = Driver::Updates(rig);
      return static_cast<size_t>(std::count_if(updates.begin(), updates.end(),
                                               [](const FakeTransfer& t) { return t.device == "1-9"; })) >=
             Driver::kSetupUpdates + 2;
    }));
  rig.device.StopThread();

  Texts messages = Messages(err.Stop());
  auto  failed   = std::find(messages.begin(), messages.end(), this->Logged("io operation failed, retry to setup"));
  ASSERT_NE(failed, messages.end()) << Join(messages);
  Texts closing =
    Concat({{this->Logged("io operation failed, retry to setup")}, Driver::Closing(), {this->Logged("closed")}});
  ASSERT_GE(messages.end() - failed, static_cast<long>(closing.size())) << Join(messages);
  EXPECT_EQ(Join(Texts(failed, failed + static_cast<long>(closing.size()))), Join(closing));
  EXPECT_EQ(Join(SetupMessages(name, messages, 2)), Join({this->Logged("setting up"), Driver::kNone, this->Failed()}));
  EXPECT_EQ(
    Join(SetupMessages(name, messages, 3)),
    Join(Concat(
      {{this->Logged("setting up")}, Driver::Probe(1, 9), Driver::Opened(1, 9), {this->Logged("setup succeeded")}})));

  EXPECT_EQ(rig.bus.Transfers().back().device, "1-9");
  Driver::Unplugged(rig);
  EXPECT_EQ(Join(rig.bus.Held()), "");
  EXPECT_EQ(Join(rig.bus.Misuse()), "");
}

REGISTER_TYPED_TEST_SUITE_P(UsbDriver, SyncShortensTheWaitOnlyWhenAllowedAndStopDoesNot,
                            EverySetUpFailureIsLoggedAndLeavesNothingOpen, ScalesLightZeroToTheControllersRange);
REGISTER_TYPED_TEST_SUITE_P(UsbDriverOnRealBus, FindsNoControllerAndClosingLeavesNothingOpen);
REGISTER_TYPED_TEST_SUITE_P(UsbDriverSlow, FailedSetUpIsTriedAgainTenSecondsLater,
                            ControllerPluggedInAgainIsFoundAtTheNextSetUp);

#endif
