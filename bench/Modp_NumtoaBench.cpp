/*
 * Compares modp_dtoa with snprintf at six decimals. Both walk one shared table, so the two figures
 * differ only by the formatter.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "Util/Modp_Numtoa.h"

// Colour components as the engine sends them: values in 0..1 with 6 decimals.
// Both benchmarks format the same precomputed values.
static const std::vector<double>& Components()
{
  static const std::vector<double> values = []
  {
    std::vector<double> v;
    uint32_t            state = 12345;
    for (int i = 0; i < 4096; i++)
    {
      // The state wraps at 32 bits and is divided by 2 to the 32nd, so values lie from 0 to just
      // below 1: 2147483648 gives 0.5.
      state = state * 1664525u + 1013904223u;
      v.push_back(state / 4294967296.0);
    }
    return v;
  }();
  return values;
}

static void BM_ModpDtoa6(benchmark::State& state)
{
  const std::vector<double>& values = Components();
  char                       buf[32];
  size_t                     i = 0;
  for (auto _ : state)
  {
    modp_dtoa(values[i], buf, 6);
    benchmark::DoNotOptimize(buf);
    benchmark::ClobberMemory();
    // The mask works because the table has 4096 entries, a power of two: after 4095 comes 0 again.
    i = (i + 1) & 4095;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ModpDtoa6);

static void BM_SnprintfF6(benchmark::State& state)
{
  const std::vector<double>& values = Components();
  char                       buf[32];
  size_t                     i = 0;
  for (auto _ : state)
  {
    snprintf(buf, sizeof(buf), "%.6f", values[i]);
    benchmark::DoNotOptimize(buf);
    benchmark::ClobberMemory();
    i = (i + 1) & 4095;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnprintfF6);
