/*
 * Times two steps of the picture grabber: the conversion of noisy luma and chroma planes to RGB,
 * and the black-bar search on a letterboxed picture. Both pictures are built before the timed
 * loops.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "grabber/Bitmap.h"
#include "grabber/BlackbarDetection.h"

// The grabbed sizes: 1920 x 1080 at step 16, and the largest picture.
static std::unique_ptr<CBitmap> NoisyPlanes(int width, int height)
{
  std::unique_ptr<CBitmap> bitmap(
    new CBitmap(new unsigned char[static_cast<size_t>(width) * height * 4], width, height));
  // The fixed seed gives every run the same noise, so figures can be compared between runs.
  uint32_t state = 2463534242u;
  for (int i = 0; i < width * (height + 1); i++)
  {
    state               = state * 1664525u + 1013904223u;
    bitmap->m_luma[i]   = static_cast<unsigned char>(state >> 24);
    bitmap->m_chroma[i] = static_cast<unsigned char>(state >> 16);
  }
  return bitmap;
}

static void BM_YUV2RGB(benchmark::State& state)
{
  std::unique_ptr<CBitmap> bitmap = NoisyPlanes(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state)
  {
    bitmap->YUV2RGB();
    benchmark::DoNotOptimize(bitmap->m_rgb);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1));
}
BENCHMARK(BM_YUV2RGB)->Args({120, 67})->Args({128, 128});

// A 1920 x 1080 letterbox of a 2.35:1 film grabbed at 120 x 67.
static void BM_FindBoundsLetterbox(benchmark::State& state)
{
  const int width = 120, height = 67;
  CBitmap   bitmap(new unsigned char[width * height * 4], width, height);
  // Rows 0 to 7 and 59 to 66 stay unpainted, eight on each side. The colour varies along a row: x
  // is at most 119, so 0x80 + x stays within the lowest byte.
  for (int y = 8; y <= 58; y++)
    for (int x = 0; x < width; x++)
      bitmap.SetPixel(x, y, 0x406080 + x);
  CBlackbarDetection detection(&bitmap);
  for (auto _ : state)
  {
    Bounds bounds = detection.FindBounds(false, false);
    benchmark::DoNotOptimize(bounds);
  }
}
BENCHMARK(BM_FindBoundsLetterbox);
