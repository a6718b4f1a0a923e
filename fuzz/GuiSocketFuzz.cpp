// Arbitrary bytes from the control socket's peer, handled as one message,
// once with nothing registered and once with a local client and a grabber.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Util/Log.h"
#include "support/LocalEngine.h"

namespace
{
// Nothing logged: the fuzzer's output is its own.
struct NoLog
{
    NoLog()
    {
      logtostderr    = false;
      printlogtofile = false;
    }
};

// Two lights of red alone.
std::vector<CLight> RedLights()
{
  std::vector<CLight> lights;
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
  return lights;
}

struct Control
{
    Control() : engine(RedLights())
    {
      // A stopped thread object: "mode 2" does not hold the fuzzer for a second.
      engine.gui.AsyncStopThread();
    }

    NoLog       nolog;
    LocalEngine engine;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static Control control;
  // What one read gives: at most 1023 bytes and a 0 byte after them.
  char           message[1024] = {};
  memcpy(message, data, size < 1023 ? size : 1023);

  LocalEngine& engine = control.engine;
  engine.gui.m_mode   = 0;
  engine.gui.SetLocalClient(nullptr, nullptr);
  engine.gui.SetGrabber(nullptr);
  engine.gui.HandleMessage(message);

  engine.gui.m_mode = 0;
  engine.gui.SetLocalClient(&engine.local, &engine.mainloop.m_mutex);
  engine.gui.SetGrabber(&engine.grabber);
  engine.gui.HandleMessage(message);
  return 0;
}
