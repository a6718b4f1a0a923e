// Arbitrary bytes from the control socket's peer, handled as one message,
// once with nothing registered and once with a local client and a grabber.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FlagManager.h"
#include "Util/Log.h"
#include "client/Corvane.h"
#include "grabber/Grabber.h"
#include "grabber/GuiSocket.h"
#include "server/MainLoop.h"

namespace
{
struct Control
{
    Control() : gui(&corvane), mainloop(lights, flags, &corvane, gui), grabber(gui, &corvane, &local, stop, false)
    {
      logtostderr    = false;
      printlogtofile = false;
      for (const char* name : {"001", "002"})
      {
        CLight light;
        light.m_name = name;
        CColor color;
        color.m_name   = "red";
        color.m_rgb[0] = 1;
        light.m_colors = {color};
        lights.push_back(light);
      }
      corvane.m_local = true;
      corvane.InitLocal(lights, mainloop);
      local.InitLights(lights);
      // A stopped thread object: "mode 2" does not hold the fuzzer for a second.
      gui.AsyncStopThread();
    }

    std::vector<CLight> lights;
    CFlagManager        flags;
    CCorvane            corvane;
    CGuiSocket          gui;
    CMainLoop           mainloop;
    CAtomicFlag         stop;
    CClient             local;
    CGrabber            grabber;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static Control control;
  // What one read gives: at most 1023 bytes and a 0 byte after them.
  char           message[1024] = {};
  memcpy(message, data, size < 1023 ? size : 1023);

  control.gui.m_mode = 0;
  control.gui.SetLocalClient(nullptr, nullptr);
  control.gui.SetGrabber(nullptr);
  control.gui.HandleMessage(message);

  control.gui.m_mode = 0;
  control.gui.SetLocalClient(&control.local, &control.mainloop.m_mutex);
  control.gui.SetGrabber(&control.grabber);
  control.gui.HandleMessage(message);
  return 0;
}
