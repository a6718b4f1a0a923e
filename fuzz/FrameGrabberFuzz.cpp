// Arbitrary decoder registers and resolution files, grabbed twice (the second
// grab converts the first one's picture) on a receiver without and one with
// the DMA engine. Every mapping is followed by an inaccessible page and, under
// AddressSanitizer, its unrequested tail is poisoned: a read past what the
// registers let the grabber map crashes here.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "Util/Log.h"
#include "grabber/Bitmap.h"
#include "grabber/FrameGrabber.h"
#include "grabber/Platform.h"
#include "support/LocalEngine.h"
#include "support/SimReceiver.h"
#include "support/TempDir.h"

namespace
{
// Plane addresses stay below the simulator's memory size; the file reaches
// far enough behind them for the largest picture the registers can describe.
const off_t kMemoryFile = 0x30000000;

struct Receiver
{
    explicit Receiver(int chip) : sim(dir.Path(), chip, SimDma::kStopped)
    {
      if (!sim.Ok() || truncate(sim.MemoryPath().c_str(), kMemoryFile) != 0)
        abort();
      // No engine runs: word 5 reads 0, so no transfer is waited for.
      sim.SetDmaRegister(5, 0);
    }

    TempDir     dir;
    SimReceiver sim;
};

struct World
{
    World() : plain(7241), dma(7335), bitmap(new unsigned char[16], 0, 0)
    {
      logtostderr    = false;
      printlogtofile = false;
    }

    Receiver    plain;
    Receiver    dma;
    LocalEngine engine;
    CBitmap     bitmap;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static World world;
  if (size < 1)
    return 0;
  Receiver&    receiver        = (data[0] & 1) ? world.dma : world.plain;
  SimReceiver& sim             = receiver.sim;
  world.engine.grabber.m_debug = (data[0] & 2) != 0;
  data++;
  size--;

  uint8_t registers[SimReceiver::kRegisterBytes] = {};
  size_t  used                                   = size < sizeof(registers) ? size : sizeof(registers);
  memcpy(registers, data, used);
  int chroma = sim.Chip().chromaoffset;
  registers[0x1f] %= 0x11; // plane addresses inside the memory file
  registers[chroma + 3] %= 0x11;
  registers[SimReceiver::kReady] |= 1; // no 51 ms wait for a picture
  sim.Write(sim.Chip().registers, registers, sizeof(registers));

  std::string rest(reinterpret_cast<const char*>(data + used), size - used);
  sim.WriteFile(SimFile::kXres, rest.substr(0, rest.size() / 2));
  sim.WriteFile(SimFile::kYres, rest.substr(rest.size() / 2));

  SetPlatformRoot(receiver.dir.Path());
  CBitmap& bitmap = world.bitmap;
  bitmap.SetData(new unsigned char[16], 0, 0);
  bitmap.m_recwidth = bitmap.m_recheight = bitmap.m_srcwidth = bitmap.m_srcheight = 0;

  CFrameGrabber frames(&world.engine.grabber);
  if (!frames.Setup())
    abort();
  // As the skip path does: a black picture and an RGB buffer of the new size.
  if (frames.grabFrame(&bitmap, 2))
    frames.sendBlank(&bitmap);
  frames.grabFrame(&bitmap, 2);
  return 0;
}
