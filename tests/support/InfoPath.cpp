// Every test process writes the status file of its own, so that tests run
// side by side under ctest -j; the tests of the fixed path itself set it back.
#include <cstdio>
#include <string>
#include <unistd.h>

#include "Util/Misc.h"

namespace
{
struct PrivateInfoPath
{
  PrivateInfoPath() : path("/tmp/corvane-test-info-" + std::to_string(getpid()))
  {
    SetInfoPath(path);
  }
  ~PrivateInfoPath() { remove(path.c_str()); }

  std::string path;
};

PrivateInfoPath g_infopath;
} // namespace
