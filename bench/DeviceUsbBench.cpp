// One update of the USB light drivers as their device thread runs it (the
// merge, every channel's value, scaling and the transfers), against a bus of
// the test's making and without the wait for the next interval.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "FlagManager.h"
#include "client/Corvane.h"
#include "device/DeviceIbelight.h"
#include "device/DeviceLightpack.h"
#include "grabber/GuiSocket.h"
#include "server/MainLoop.h"
#include "tests/device/FakeUsbBus.h"
#include "tests/support/Lights.h"

namespace
{
// 100 RGB lights and one client that sets them all.
struct Server
{
    Server() : gui(&corvane), mainloop(lights, flags, &corvane, gui)
    {
      for (int i = 0; i < 100; i++)
      {
        char name[4];
        snprintf(name, sizeof(name), "%03d", i);
        lights.push_back(MakeRgbLight(name));
      }
      client = new CClient;
      mainloop.AddClient(client);
      for (size_t i = 0; i < client->m_lights.size(); i++)
      {
        // The three patterns together repeat only after 7 * 5 * 3 = 105 lights, so all 100 lights
        // differ in colour. Light 8 gets 1/7, 3/5, 2/3.
        float rgb[3] = {(i % 7) / 7.0f, (i % 5) / 5.0f, (i % 3) / 3.0f};
        client->m_lights[i].SetRgb(rgb, 0);
      }
    }
    // Takes the client out while the main loop and the lights still exist; the members are
    // destroyed after this body.
    ~Server() { mainloop.RemoveClient(client); }

    std::vector<CLight> lights;
    CFlagManager        flags;
    CCorvane            corvane;
    CGuiSocket          gui;
    CMainLoop           mainloop;
    CClient*            client;
};

// Runs one driver against a fake bus that holds the given controller. The bus is declared before
// the device that points to it, so it also outlives it.
template <typename Device>
void UsbUpdate(benchmark::State& state, const FakeUsbDevice& controller)
{
  Server     server;
  FakeUsbBus bus;
  bus.AddDevice(controller);
  bus.SetRecording(false);

  Device device(server.mainloop, &bus);
  device.m_name     = "bench";
  device.m_interval = 0; // no wait between updates
  size_t channels   = static_cast<size_t>(state.range(0));
  device.m_channels.resize(channels);
  // With 3 channels only light 0 is used; with 300 all 100 lights are, three colours each.
  for (size_t i = 0; i < channels; i++)
  {
    device.m_channels[i].m_light = static_cast<int>(i / 3);
    device.m_channels[i].m_color = static_cast<int>(i % 3);
  }
  if (!device.SetupDevice())
  {
    state.SkipWithError("set-up failed");
    return;
  }

  // Taken after the set-up, so that its transfers are left out of the figures. A count of 40 here
  // and 1040 after 500 updates gives 2 transfers an update.
  size_t   transfers = bus.TransferCount();
  uint64_t bytes     = bus.TransferredBytes();
  for (auto _ : state)
    if (!device.WriteOutput())
      state.SkipWithError("update failed");

  // A double, so that the divisions below keep their fractions.
  double updates                     = static_cast<double>(state.iterations());
  state.counters["transfers/update"] = static_cast<double>(bus.TransferCount() - transfers) / updates;
  state.counters["bytes/update"]     = static_cast<double>(bus.TransferredBytes() - bytes) / updates;
  device.CloseDevice();
}

void BM_IbelightUpdate(benchmark::State& state)
{
  UsbUpdate<CDeviceiBeLight>(state, FakeIbelight(1, 2));
}
BENCHMARK(BM_IbelightUpdate)->ArgName("channels")->Arg(3)->Arg(300);

void BM_LightpackUpdate(benchmark::State& state)
{
  UsbUpdate<CDeviceLightpack>(state, FakeLightpack(1, 2, "LP01"));
}
BENCHMARK(BM_LightpackUpdate)->ArgName("channels")->Arg(3)->Arg(300);
} // namespace
