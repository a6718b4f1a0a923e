// Arbitrary bytes as a configuration file: the reader, the checks and the
// builders must never read outside a line, crash or allocate without bound,
// whatever the file holds. The build runs on unchecked input on purpose.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "Configuration.h"
#include "FlagManager.h"
#include "Util/Log.h"
#include "client/Corvane.h"
#include "grabber/GuiSocket.h"
#include "server/MainLoop.h"

namespace
{
struct Setup
{
    Setup() : corvane(new CCorvane), gui(corvane.get())
    {
      logtostderr      = false;
      printlogtofile   = false;
      const char* base = getenv("TMPDIR");
      path             = std::string(base && *base ? base : "/tmp") + "/corvane-fuzz-XXXXXX";
      int fd           = mkstemp(&path[0]);
      if (fd < 0)
        abort();
      close(fd);
    }
    ~Setup() { unlink(path.c_str()); }

    std::string               path;
    CFlagManager              flags;
    std::unique_ptr<CCorvane> corvane;
    CGuiSocket                gui;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static Setup setup;

  FILE* file = fopen(setup.path.c_str(), "wb");
  if (!file)
    abort();
  if (size && fwrite(data, 1, size, file) != size)
    abort();
  fclose(file);

  {
    CConfig check;
    if (check.LoadConfigFromFile(setup.path))
    {
      check.CheckConfig();
      check.PrintConfig();
    }
  }

  CConfig               config;
  std::vector<CLight>   lights;
  std::vector<CDevice*> devices;
  CMainLoop             mainloop(lights, setup.flags, setup.corvane.get(), setup.gui);
  bool                  built = config.LoadConfigFromFile(setup.path) && config.BuildConfig(mainloop, devices, lights);

  // After a whole build every binding addresses a light and a colour that
  // exist. (A failed build may leave a binding to the light it was building;
  // such devices are never started.)
  for (CDevice* device : devices)
  {
    for (const CChannel& channel : device->m_channels)
    {
      if (!built || (channel.m_light == -1 && channel.m_color == -1))
        continue;
      if (channel.m_light < 0 || static_cast<size_t>(channel.m_light) >= lights.size() || channel.m_color < 0 ||
          static_cast<size_t>(channel.m_color) >= lights[static_cast<size_t>(channel.m_light)].m_colors.size())
        abort();
    }
    delete device;
  }
  return 0;
}
