// The capture engine's share of one picture: the walk of 100 lights' areas
// of a 120 x 67 picture with the colours delivered to the local client, and
// the text of one picture for a remote server.
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <random>
#include <thread>
#include <unistd.h>
#include <vector>

#include "FlagManager.h"
#include "Util/TcpSocket.h"
#include "client/Corvane.h"
#include "grabber/GuiSocket.h"
#include "server/MainLoop.h"
#include "tests/support/Lights.h"
#include "tests/support/Loopback.h"

namespace
{

// Everything the local path needs, in one object. The members are built in the order of their
// declaration, so lights, flags, server and gui must stand before mainloop, which is constructed
// from them.
struct LocalRun
{
    LocalRun() : lights(EdgeLights()), gui(&server), mainloop(lights, flags, &server, gui)
    {
      engine.m_local = true;
      engine.InitLocal(lights, mainloop);
      engine.SetScanRange(120, 67);
      client = new CClient;
      mainloop.AddClient(client);
      // A fixed seed, so that every run walks the same picture.
      std::mt19937 random(3);
      picture.resize(120 * 67 * 3);
      for (uint8_t& byte : picture)
        byte = static_cast<uint8_t>(random());
    }
    ~LocalRun() { mainloop.RemoveClient(client); }

    std::vector<CLight>  lights;
    CFlagManager         flags;
    CCorvane             server;
    CGuiSocket           gui;
    CMainLoop            mainloop;
    CCorvane             engine;
    CClient*             client;
    std::vector<uint8_t> picture;
};

void BM_EnginePictureLocal(benchmark::State& state)
{
  LocalRun run;
  uint8_t  delay  = static_cast<uint8_t>(state.range(0));
  int64_t  pixels = 0;
  // The scan bounds are inclusive, hence the + 1: columns 10 to 14 are 5 pixels. A pixel inside
  // two lights' areas counts twice.
  for (const CLightOption& light : run.engine.m_lights)
    pixels += (light.m_hscanpixel[1] - light.m_hscanpixel[0] + 1) * (light.m_vscanpixel[1] - light.m_vscanpixel[0] + 1);
  for (auto _ : state)
  {
    run.engine.ProcessImage(run.picture.data(), 120, 67, delay);
    run.engine.SendRGB(1, nullptr, run.client, 1);
  }
  state.counters["pixels"]       = static_cast<double>(pixels);
  // A rate is a count per second; inverted it is the time for one pixel. 2000 pixels in a picture
  // of 10 us come to 5 ns.
  state.counters["ns_per_pixel"] = benchmark::Counter(static_cast<double>(pixels) * state.iterations(),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EnginePictureLocal)->Arg(0)->Arg(10)->Unit(benchmark::kMicrosecond);

void BM_EngineTextRemote(benchmark::State& state)
{
  // A write to a closed connection would otherwise end the whole process by signal.
  signal(SIGPIPE, SIG_IGN);
  LoopbackListener listener;
  int64_t          bytes = 0;
  // The far end has to be read while the engine sends, or the socket buffers would fill up and
  // hold the sender back.
  std::thread      drain(
    [&]
    {
      int     fd = listener.Accept(10000);
      char    buffer[65536];
      ssize_t got;
      while ((got = read(fd, buffer, sizeof(buffer))) > 0)
        bytes += got;
      close(fd);
    });

  CCorvane engine;
  engine.m_socket.Open("127.0.0.1", listener.Port(), 1000000);
  std::vector<CLight> lights = EdgeLights();
  for (const CLight& light : lights)
  {
    CLightOption option;
    option.m_name = light.m_name;
    engine.m_lights.push_back(option);
  }
  std::mt19937 random(5);
  for (auto _ : state)
  {
    // Each light gets one random pixel per picture, so the numbers in the text keep changing.
    // Drawing them is part of the timed work.
    for (CLightOption& light : engine.m_lights)
    {
      int pixel[3] = {static_cast<int>(random() % 256), static_cast<int>(random() % 256),
                      static_cast<int>(random() % 256)};
      light.AddPixel(pixel);
    }
    engine.SendRGB(1, nullptr, nullptr, 1);
  }
  // Closing ends the drain thread's read loop, so it must come before the join. The join in turn
  // must come before bytes is read, since that plain variable belongs to the thread until then.
  engine.m_socket.Close();
  drain.join();
  state.counters["bytes_per_picture"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EngineTextRemote)->Unit(benchmark::kMicrosecond);
} // namespace
