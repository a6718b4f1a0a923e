// The whole road of one frame, for an instruction count: a 1920 x 1080
// picture out of the simulated receiver, converted, searched for black bars,
// walked for 100 lights and delivered to the local client, and the merge and
// values of two devices of 150 channels. Run under callgrind by
// tools/frame-cost.py, which collects only inside MeasureFrames.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "Util/Log.h"
#include "Util/TimeUtils.h"
#include "grabber/Bitmap.h"
#include "grabber/BlackbarDetection.h"
#include "grabber/FrameGrabber.h"
#include "grabber/Platform.h"
#include "server/Device.h"
#include "support/Lights.h"
#include "support/LocalEngine.h"
#include "support/SimReceiver.h"
#include "support/TempDir.h"

namespace
{

struct Road
{
    Road()
      : sim(dir.Path(), 7241, SimDma::kStopped), engine(EdgeLights()), frames(&engine.grabber),
        bitmap(new unsigned char[16], 0, 0), detection(&bitmap)
    {
      SetPlatformRoot(dir.Path());
      // The run's local client, listed as the main loop lists it.
      client = new CClient;
      engine.mainloop.AddClient(client);
      engine.grabber.m_localclient = client;
      engine.grabber.m_blackbarh   = true;
      engine.grabber.m_blackbarv   = true;
      for (int d = 0; d < 2; d++)
      {
        devices.emplace_back(new CDevice(engine.mainloop));
        std::vector<CChannel>& channels = devices.back()->m_channels;
        channels.resize(150);
        for (int c = 0; c < 150; c++)
        {
          channels[static_cast<size_t>(c)].m_light = d * 50 + c / 3;
          channels[static_cast<size_t>(c)].m_color = c % 3;
        }
      }
      RgbPicture picture = LetterboxPicture(1920, 1080, 1080 / 8, 0x406080);
      ok                 = sim.ShowPicture(picture, MakeLayout(sim.Chip().tile, 1920, 1080)) && frames.Setup();
    }
    ~Road()
    {
      engine.mainloop.RemoveClient(client);
      SetPlatformRoot("");
    }

    // One turn of the grab loop without its wait, then one write of each device.
    bool Frame()
    {
      if (!frames.grabFrame(&bitmap, 2) || frames.CheckRes(&bitmap))
        return false;
      engine.grabber.ProcessBlackbars(&bitmap, &detection, Bounds());
      engine.corvane.ProcessImage(bitmap.m_rgb, bitmap.m_width, bitmap.m_height, 0);
      engine.grabber.SendRGB(1, nullptr, 1);
      int64_t now = GetTimeMicros();
      for (auto& device : devices)
      {
        engine.mainloop.FillChannels(device->m_channels, now, device.get());
        for (CChannel& channel : device->m_channels)
          sink += channel.GetValue(now);
      }
      return true;
    }

    TempDir                               dir;
    SimReceiver                           sim;
    LocalEngine                           engine;
    CFrameGrabber                         frames;
    CBitmap                               bitmap;
    CBlackbarDetection                    detection;
    std::vector<std::unique_ptr<CDevice>> devices;
    CClient*                              client;
    bool                                  ok;
    float                                 sink = 0.0f;
};
} // namespace

// Not inlined: callgrind counts from its entry to its return.
__attribute__((noinline)) int MeasureFrames(Road& road, int frames)
{
  int used = 0;
  for (int i = 0; i < frames; i++)
    used += road.Frame() ? 1 : 0;
  return used;
}

int main(int argc, char** argv)
{
  int frames     = argc > 1 ? atoi(argv[1]) : 100;
  logtostderr    = false;
  printlogtofile = false;
  Road road;
  if (!road.ok)
  {
    fprintf(stderr, "the simulated receiver gave no picture\n");
    return 1;
  }
  // Steady state: the size is set up, the bars found, the channels settled.
  for (int i = 0; i < 20; i++)
    road.Frame();
  int used = MeasureFrames(road, frames);
  printf("%d of %d frames used\n", used, frames);
  return used == frames ? 0 : 1;
}
