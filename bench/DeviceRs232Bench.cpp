// The device thread's own work for one update of the serial drivers: the
// merge, every channel's value, the frame and its write to a pseudo-terminal.
// The interval is 0, so the timer's wait returns at once and only the work is
// timed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "FlagManager.h"
#include "client/Corvane.h"
#include "device/DeviceDioder.h"
#include "device/DeviceLTBL.h"
#include "device/DeviceRs232.h"
#include "grabber/GuiSocket.h"
#include "server/MainLoop.h"
#include "tests/support/Lights.h"

namespace
{
const int kChannels = 300;

// 100 RGB lights, one client supplying them all with smoothing on.
struct Server
{
    // The lights are filled in after mainloop is constructed but before AddClient; the client's
    // own m_lights are walked only after that call.
    Server() : gui(&corvane), mainloop(lights, flags, &corvane, gui)
    {
      for (int i = 0; i < kChannels / 3; i++)
      {
        // Three digits and the terminating zero fill the four bytes exactly; the index ends at 99.
        char name[4];
        snprintf(name, sizeof(name), "%03d", i);
        lights.push_back(MakeRgbLight(name));
      }
      CClient* client = new CClient;
      mainloop.AddClient(client);
      for (size_t i = 0; i < client->m_lights.size(); i++)
      {
        CLight& light  = client->m_lights[i];
        // Red rises and blue falls along the lights: light 25 gets 0.25, 0.5, 0.75. Neighbouring
        // lights therefore never share a colour.
        float   rgb[3] = {static_cast<float>(i) / 100.0f, 0.5f, 1.0f - static_cast<float>(i) / 100.0f};
        light.SetRgb(rgb, 0);
        light.m_speed = 60;
      }
    }

    std::vector<CLight> lights;
    CFlagManager        flags;
    CCorvane            corvane;
    CGuiSocket          gui;
    CMainLoop           mainloop;
};

// A pseudo-terminal whose master side is drained by a thread of its own; it
// answers an LTBL open request with a one-channel reply.
class DrainedPty
{
  public:
    // The thread starts last, because Drain uses both m_master and m_quit from its first turn.
    DrainedPty() : m_master(posix_openpt(O_RDWR | O_NOCTTY)), m_quit(false)
    {
      // Without a working pseudo-terminal there is nothing to measure, so the whole run ends here.
      if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
        abort();
      m_slavepath = ptsname(m_master);
      m_drain     = std::thread([this] { Drain(); });
    }
    ~DrainedPty()
    {
      // The order matters: the flag lets Drain leave its loop, the join waits for that, and only
      // then may the descriptor be closed, as the thread polls it until the end.
      m_quit = true;
      m_drain.join();
      close(m_master);
    }

    const std::string& SlavePath() const { return m_slavepath; }

  private:
    void Drain()
    {
      // The last four bytes seen, oldest first. The window lives outside the read loop, so a
      // request split over two reads is still recognised.
      unsigned char last[4] = {0, 0, 0, 0};
      while (!m_quit)
      {
        pollfd pfd = {m_master, POLLIN, 0};
        // The timeout of 10 ms brings the loop back to m_quit when no data comes, which bounds the
        // wait in the destructor.
        if (poll(&pfd, 1, 10) <= 0 || !(pfd.revents & POLLIN))
          continue;
        unsigned char buf[4096];
        ssize_t       got = read(m_master, buf, sizeof(buf));
        for (ssize_t i = 0; i < got; i++)
        {
          last[0] = last[1];
          last[1] = last[2];
          last[2] = last[3];
          last[3] = buf[i];
          // Only the three older bytes are compared, so the reply goes out when one more byte has
          // followed them, whatever its value.
          if (last[0] == 0x81 && last[1] == 0x02 && last[2] == 0x00)
          {
            const unsigned char reply[] = {0x55, 0xAA, 0x00, 0x01, 0x00, 0x00};
            if (write(m_master, reply, sizeof(reply)) != static_cast<ssize_t>(sizeof(reply)))
              abort();
          }
        }
      }
    }

    int               m_master;
    std::string       m_slavepath;
    std::atomic<bool> m_quit;
    std::thread       m_drain;
};

template <class Device>
void WriteOutputs(benchmark::State& state, int type, int64_t max)
{
  Server     server;
  DrainedPty pty;
  // Declared after server and pty, so it is destroyed before both of them.
  Device     device(server.mainloop);
  device.m_name     = "bench";
  device.m_output   = pty.SlavePath();
  device.m_rate     = 115200;
  device.m_interval = 0; // no wait: the timer returns at once
  device.m_channels.resize(kChannels);
  // Three channels in a row share a light: channel 0 is light 0 colour 0, channel 5 is light 1
  // colour 2, channel 299 is light 99 colour 2.
  for (int i = 0; i < kChannels; i++)
  {
    device.m_channels[static_cast<size_t>(i)].m_light = i / 3;
    device.m_channels[static_cast<size_t>(i)].m_color = i % 3;
  }
  device.SetType(type);
  // Set after SetType, so that the benchmark's argument replaces anything the type may have put
  // there.
  device.m_max = max;

  // Opening the device stays outside the timed loop. After a failure CloseDevice still runs, for a
  // set-up that got only part of the way.
  if (!device.SetupDevice())
  {
    state.SkipWithError("set-up failed");
    device.CloseDevice();
    return;
  }
  for (auto _ : state)
  {
    if (!device.WriteOutput())
    {
      state.SkipWithError("write failed");
      break;
    }
  }
  device.CloseDevice();

  state.SetItemsProcessed(state.iterations() * kChannels);
  // Inverted rate: an update of 30 us over 300 channels shows as 100 ns a channel.
  state.counters["ns_per_channel"] = benchmark::Counter(static_cast<double>(state.iterations()) * kChannels,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Rs232WriteOutput(benchmark::State& state, int type, int64_t max)
{
  WriteOutputs<CDeviceRS232>(state, type, max);
}
BENCHMARK_CAPTURE(BM_Rs232WriteOutput, atmo_8bit, CDeviceRS232::kTypeAtmo, 255)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Rs232WriteOutput, karate_8bit, CDeviceRS232::kTypeKarate, 255)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Rs232WriteOutput, sedu_16bit, CDeviceRS232::kTypeSedu, 65535)->Unit(benchmark::kMicrosecond);

void BM_LtblWriteOutput(benchmark::State& state)
{
  WriteOutputs<CDeviceLtbl>(state, CDeviceLtbl::kTypeLtbl, 255);
}
BENCHMARK(BM_LtblWriteOutput)->Unit(benchmark::kMicrosecond);

void BM_DioderWriteOutput(benchmark::State& state)
{
  WriteOutputs<CDeviceDioder>(state, CDeviceDioder::kTypeDioder, 255);
}
BENCHMARK(BM_DioderWriteOutput)->Unit(benchmark::kMicrosecond);
} // namespace
