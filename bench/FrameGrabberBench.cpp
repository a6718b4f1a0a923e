// One grab out of the simulated receiver's memory file: the register block,
// the planes' mapping, the tiled copy and the conversion of the picture;
// and the whole road of one frame up to the black-bar search.
#include <benchmark/benchmark.h>

#include "Util/Log.h"
#include "grabber/Bitmap.h"
#include "grabber/BlackbarDetection.h"
#include "grabber/FrameGrabber.h"
#include "grabber/Platform.h"
#include "support/LocalEngine.h"
#include "support/SimReceiver.h"
#include "support/TempDir.h"

namespace
{
// A receiver showing a letterboxed picture, and a frame grabber that has
// used one frame of it, so that every grab converts at the picture's size.
struct Receiver
{
    Receiver(int width, int height)
      : sim(dir.Path(), 7241, SimDma::kStopped), frames(&engine.grabber), bitmap(new unsigned char[16], 0, 0)
    {
      logtostderr    = false;
      printlogtofile = false;
      SetPlatformRoot(dir.Path());
      RgbPicture picture = LetterboxPicture(width, height, height / 8, 0x406080);
      ok                 = sim.ShowPicture(picture, MakeLayout(sim.Chip().tile, width, height)) && frames.Setup();
      // The first frame sets the picture's size up and is skipped.
      for (int turn = 0; ok && turn < 2; turn++)
        ok = frames.grabFrame(&bitmap, 2) && frames.CheckRes(&bitmap) == (turn == 0);
    }
    ~Receiver() { SetPlatformRoot(""); }

    TempDir       dir;
    SimReceiver   sim;
    LocalEngine   engine;
    CFrameGrabber frames;
    CBitmap       bitmap;
    bool          ok;
};
} // namespace

static void BM_GrabFrame(benchmark::State& state)
{
  Receiver receiver(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  if (!receiver.ok)
    state.SkipWithError("the simulated receiver gave no picture");
  for (auto _ : state)
  {
    bool grabbed = receiver.frames.grabFrame(&receiver.bitmap, 2);
    benchmark::DoNotOptimize(grabbed);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_GrabFrame)->Args({1920, 1080})->Args({720, 576})->Unit(benchmark::kMicrosecond);

// Grab, conversion and black-bar search of one 1920 x 1080 frame; a fixed
// count of iterations, so that callgrind can divide by it.
static void BM_GrabAndFindBounds(benchmark::State& state)
{
  Receiver           receiver(1920, 1080);
  CBlackbarDetection detection(&receiver.bitmap);
  if (!receiver.ok)
    state.SkipWithError("the simulated receiver gave no picture");
  for (auto _ : state)
  {
    bool   grabbed = receiver.frames.grabFrame(&receiver.bitmap, 2);
    Bounds bounds  = detection.FindBounds(false, false);
    benchmark::DoNotOptimize(grabbed);
    benchmark::DoNotOptimize(bounds);
  }
}
BENCHMARK(BM_GrabAndFindBounds)->Iterations(1000)->Unit(benchmark::kMicrosecond);
