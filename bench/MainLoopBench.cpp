// The light server's hot paths: protocol lines into a client's lights, and
// the merge plus channel values that every device runs at each write.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "FlagManager.h"
#include "client/Corvane.h"
#include "grabber/GuiSocket.h"
#include "server/MainLoop.h"
#include "tests/support/Lights.h"

namespace
{
// 100 RGB lights named 000 to 099: 300 channels.
struct Server
{
    // mainloop is built from the still empty lights vector, which the body then fills; clients
    // must be added only after the constructor has finished.
    Server() : gui(&corvane), mainloop(lights, flags, &corvane, gui)
    {
      for (int i = 0; i < 100; i++)
      {
        CLight light;
        char   name[4];
        // Indices up to 99 print as three digits, which with the terminating zero take all four
        // bytes.
        snprintf(name, sizeof(name), "%03d", i);
        light.m_name   = name;
        light.m_colors = {MakeColor("red", 1, 0, 0), MakeColor("green", 0, 1, 0), MakeColor("blue", 0, 0, 1)};
        light.m_speed  = 60;
        lights.push_back(light);
      }
    }

    std::vector<CLight> lights;
    CFlagManager        flags;
    CCorvane            corvane;
    CGuiSocket          gui;
    CMainLoop           mainloop;
};

// Feeds the same block of lines again and again to one client. The text is made before the timed
// loop, so neither the random numbers nor snprintf are counted.
void BM_SetLightLines(benchmark::State& state)
{
  Server   server;
  CClient* client = new CClient;
  server.mainloop.AddClient(client);

  std::mt19937                           rng(1);
  std::uniform_real_distribution<double> value(0.0, 1.0);
  std::string                            batch;
  const int                              kLines = 1000;
  for (int i = 0; i < kLines; i++)
  {
    // A line is 45 characters long, as every value from 0 to 1 prints in eight.
    char line[96];
    snprintf(line, sizeof(line), "set light %03d rgb %.6f %.6f %.6f\n", i % 100, value(rng), value(rng), value(rng));
    batch += line;
  }

  for (auto _ : state)
  {
    // The whole batch is queued at once and handled by a single call, so the figure includes the
    // splitting into lines. Each light is set ten times per batch.
    client->m_messagequeue.AddData(batch.data(), static_cast<int>(batch.size()));
    if (!server.mainloop.HandleMessages(client))
      state.SkipWithError("a line was refused");
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(batch.size()));
}
BENCHMARK(BM_SetLightLines);

// One device of 300 channels merged from N clients, then every channel's value.
void BM_FillChannelsAndValues(benchmark::State& state)
{
  Server                                server;
  std::mt19937                          rng(2);
  std::uniform_real_distribution<float> value(0.0f, 1.0f);
  for (int c = 0; c < state.range(0); c++)
  {
    CClient* client = new CClient;
    server.mainloop.AddClient(client);
    // The priorities 100, 101 and 102 are dealt out in turn, so larger client counts mix equal and
    // different ones: of eight clients three get 100, three get 101 and two get 102.
    client->m_priority = 100 + c % 3;
    for (CLight& light : client->m_lights)
    {
      float rgb[3] = {value(rng), value(rng), value(rng)};
      light.SetRgb(rgb, 0);
    }
  }

  // A plain base object, never started; it only tells FillChannels which device is asking.
  CDevice               device(server.mainloop);
  std::vector<CChannel> channels(300);
  for (int i = 0; i < 300; i++)
  {
    channels[i].m_light = i / 3;
    channels[i].m_color = i % 3;
    channels[i].m_gamma = 1.8f;
  }

  // With changing colours every light is decomposed anew at each merge
  // (and set anew, which the timing includes); otherwise they hold still.
  const bool changing = state.range(1) != 0;
  int64_t    now      = 0;
  float      sum      = 0;
  for (auto _ : state)
  {
    // Time is counted by hand, 20 ms per turn, so each merge sees the same step however fast the
    // loop runs.
    now += 20000;
    if (changing)
    {
      // Held while the clients' lights are rewritten, and released at the end of this block before
      // FillChannels is called.
      CLock lock(server.mainloop.m_mutex);
      // Runs from 0 to 0.98 in steps of 0.02 and starts again after 50 turns; now = 1020000 gives
      // 0.02.
      float shade = static_cast<float>(now % 1000000) / 1000000.0f;
      for (CClient* client : server.mainloop.m_clients)
        for (CLight& light : client->m_lights)
        {
          float rgb[3] = {shade, 1.0f - shade, 0.5f};
          light.SetRgb(rgb, now);
        }
    }
    server.mainloop.FillChannels(channels, now, &device);
    // The sum is handed to DoNotOptimize after the loop, so the compiler cannot drop the GetValue
    // calls.
    for (CChannel& channel : channels)
      sum += channel.GetValue(now);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * 300);
  // Divided by the 300 channels only, not by the clients, so merging more clients shows up as a
  // higher time per channel.
  state.counters["ns_per_channel"] = benchmark::Counter(static_cast<double>(state.iterations()) * 300,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FillChannelsAndValues)
  ->ArgNames({"clients", "changing"})
  ->Args({1, 0})
  ->Args({8, 0})
  ->Args({32, 0})
  ->Args({1, 1})
  ->Args({8, 1})
  ->Unit(benchmark::kMicrosecond);

// The seed is fixed, so two benchmarks asking for the same range get identical numbers and their
// times can be set side by side.
std::vector<float> Inputs(float from, float to)
{
  std::mt19937                          rng(3);
  std::uniform_real_distribution<float> value(from, to);
  std::vector<float>                    inputs(4096);
  for (float& x : inputs)
    x = value(rng);
  return inputs;
}

void BM_FastPow2(benchmark::State& state)
{
  // Exponents from -20 to 0 give results from about 0.000001 up to 1.
  std::vector<float> inputs = Inputs(-20.0f, 0.0f);
  for (auto _ : state)
    for (float x : inputs)
      benchmark::DoNotOptimize(FastPow2(x));
  state.SetItemsProcessed(state.iterations() * inputs.size());
}
BENCHMARK(BM_FastPow2);

// The library's counterpart to BM_FastPow2, over the same inputs.
void BM_powf(benchmark::State& state)
{
  std::vector<float> inputs = Inputs(-20.0f, 0.0f);
  for (auto _ : state)
    for (float x : inputs)
      benchmark::DoNotOptimize(powf(2.0f, x));
  state.SetItemsProcessed(state.iterations() * inputs.size());
}
BENCHMARK(BM_powf);

void BM_FastLog2(benchmark::State& state)
{
  // The range starts above zero because the logarithm of zero is minus infinity; 0.0001 gives
  // about -13.3.
  std::vector<float> inputs = Inputs(0.0001f, 1.0f);
  for (auto _ : state)
    for (float x : inputs)
      benchmark::DoNotOptimize(FastLog2(x));
  state.SetItemsProcessed(state.iterations() * inputs.size());
}
BENCHMARK(BM_FastLog2);

// The library's counterpart to BM_FastLog2, over the same inputs.
void BM_log2f(benchmark::State& state)
{
  std::vector<float> inputs = Inputs(0.0001f, 1.0f);
  for (auto _ : state)
    for (float x : inputs)
      benchmark::DoNotOptimize(log2f(x));
  state.SetItemsProcessed(state.iterations() * inputs.size());
}
BENCHMARK(BM_log2f);
} // namespace
