#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ftw.h>
#include <string>

#include "Util/Log.h"

namespace
{
// A throw-away HOME for the log directory, removed at exit.
class BenchHome
{
  public:
    BenchHome()
    {
      const char* base  = getenv("TMPDIR");
      std::string templ = std::string(base && *base ? base : "/tmp") + "/corvane-logbench-XXXXXX";
      if (mkdtemp(&templ[0]))
        m_path = templ;
      setenv("HOME", m_path.c_str(), 1);
    }
    ~BenchHome()
    {
      if (!m_path.empty())
        nftw(m_path.c_str(), Remove, 16, FTW_DEPTH | FTW_PHYS);
    }

  private:
    static int  Remove(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }
    std::string m_path;
};
} // namespace

// One short line per iteration into the log file, flushed as in the daemon.
// The copy to standard error is switched off (logtostderr) for the run so
// the terminal is not flooded; the figure is file lines per second.
static void BM_PrintLogToFile(benchmark::State& state)
{
  static BenchHome home;
  SetLogFile("corvane.log");
  logtostderr = false;
  int i       = 0;
  for (auto _ : state)
  {
    PrintLog("set light %03d rgb %d", "void CMainLoop::ParseSetLight()", false, i % 100, i);
    i++;
  }
  logtostderr = true;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrintLogToFile);
