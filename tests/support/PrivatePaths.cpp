// Every test process has a status file and a control socket of its own, so
// that tests run side by side under ctest -j; the tests of the fixed paths
// themselves set them back.
#include <cstdio>
#include <string>
#include <unistd.h>

#include "Util/Misc.h"
#include "grabber/GuiSocket.h"

namespace
{
struct PrivatePaths
{
  PrivatePaths()
    : info("/tmp/corvane-test-info-" + std::to_string(getpid())),
      socket("/tmp/corvane-test-sock-" + std::to_string(getpid()))
  {
    SetInfoPath(info);
    SetGuiSocketPath(socket);
  }
  ~PrivatePaths()
  {
    remove(info.c_str());
    unlink(socket.c_str());
  }

  std::string info;
  std::string socket;
};

PrivatePaths g_paths;
} // namespace
