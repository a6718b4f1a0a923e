// Every test process has a status file, a control socket and a directory
// for picture dumps of its own, so that tests run side by side under ctest
// -j; the tests of the fixed paths themselves set them back.
#include <cstdio>
#include <string>
#include <unistd.h>

#include "Util/Misc.h"
#include "grabber/Bitmap.h"
#include "grabber/GuiSocket.h"
#include "support/TempDir.h"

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
      SetBitmapDumpPattern(dumps.File("corvane_%04d.bmp"));
    }
    ~PrivatePaths()
    {
      remove(info.c_str());
      unlink(socket.c_str());
    }

    std::string info;
    std::string socket;
    TempDir     dumps;
};

PrivatePaths g_paths;
} // namespace
