// Figures of the simulated daemon in grabber mode, measured on this machine;
// no test. Built on request only:
//   cmake --build build --target grab-figures
//   build/tests/grab-figures latency [changes] [nosync] picture-to-light latency
//   build/tests/grab-figures cpu [seconds] [options...] CPU and peak memory
//
// latency: "-i 0.02", an "atmo" controller at 50 Hz (interval 20 ms) on a
// pty, four lights; the picture alternates between two colours. Each change
// writes the luma and chroma planes computed beforehand (two writes to the
// memory file); its latency runs from the moment before the first write to
// the arrival on the pty of the first frame whose lights all show the new
// colour. The device wakes at every grab's sync (its "allowsync" default);
// with "nosync" it has "allowsync off" and keeps its own 20 ms pace. The
// next change waits a random 0 ... 40 ms after that frame, so
// the changes fall on every phase of the grab and device timers.
//
// cpu: 1920 x 1080 picture, the 100 edge lights of tests/support/Lights.h,
// two devices of 150 channels (an "atmo" controller on a pty with the top
// and right lights, a pipe device to /dev/null with the bottom and left),
// the grab interval of the options (default 0.1 s); user + system time from
// /proc/<pid>/stat over the given seconds after 3 s of warm-up, as % of one
// core, and VmHWM from /proc/<pid>/status at the end.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "Util/TimeUtils.h"
#include "support/AtmoMonitor.h"
#include "support/Child.h"
#include "support/Lights.h"
#include "support/Pty.h"
#include "support/SimReceiver.h"
#include "support/TempDir.h"
#include "support/Threads.h"

namespace
{
const char kColors[] =
  "[color]\nname red\nrgb FF0000\n[color]\nname green\nrgb 00FF00\n[color]\nname blue\nrgb 0000FF\n";

std::string Device(const std::string& name, const std::string& type, const std::string& output, int channels,
                   bool sync = true)
{
  std::string text = "[device]\nname " + name + "\ntype " + type + "\noutput " + output + "\n";
  if (!sync)
    text += "allowsync off\n";
  if (type != "popen")
    text += "rate 115200\n";
  return text + "channels " + std::to_string(channels) + "\ninterval 20000\n";
}

std::string Light(int number, const char* position, float h0, float h1, float v0, float v1, const std::string& device,
                  int first)
{
  char text[256];
  snprintf(text, sizeof(text),
           "[light]\nname %03d\nposition %s\nhscan %g %g\nvscan %g %g\ncolor red %s %d\ncolor green %s %d\n"
           "color blue %s %d\n",
           number, position, h0, h1, v0, v1, device.c_str(), first, device.c_str(), first + 1, device.c_str(),
           first + 2);
  return text;
}

// A configured light of the shared edge lights (tests/support/Lights.h).
std::string EdgeLight(const CLight& light, const std::string& device, int first)
{
  return Light(atoi(light.m_name.c_str()), light.m_position.c_str(), light.m_hscan[0], light.m_hscan[1],
               light.m_vscan[0], light.m_vscan[1], device, first);
}

// The receiver under the daemon's platform root, a pty controller and the
// daemon itself.
struct Rig
{
    Rig(int chip, int channels) : monitor(pty.MasterFd(), channels)
    {
      RemoveTree(CORVANE_SIM_ROOT);
      sim.reset(new SimReceiver(CORVANE_SIM_ROOT, chip));
      if (!sim->Ok())
      {
        fprintf(stderr, "receiver: %s\n", sim->Error().c_str());
        exit(1);
      }
    }
    ~Rig()
    {
      if (daemon && daemon->Signal(SIGTERM))
        daemon->Wait(20000);
    }

    void Start(const std::string& config, const std::vector<std::string>& args)
    {
      std::string path = dir.File("corvane.conf");
      WriteFile(path, config);
      std::vector<std::string> argv = {CORVANE_SIM_BINARY, "-c", path};
      argv.insert(argv.end(), args.begin(), args.end());
      daemon.reset(new BackgroundProgram(argv, {"HOME=" + dir.Path()}));
    }

    TempDir                            dir;
    PtyPair                            pty;
    AtmoMonitor                        monitor;
    std::unique_ptr<SimReceiver>       sim;
    std::unique_ptr<BackgroundProgram> daemon;
};

double Percentile(std::vector<double> values, double p)
{
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

FrameColor Color(uint32_t c)
{
  return {static_cast<int>(c >> 16), static_cast<int>(c >> 8 & 255), static_cast<int>(c & 255)};
}

bool AllShow(const AtmoFrame& frame, int lights, const FrameColor& color)
{
  for (int i = 0; i < lights; i++)
    if (!Near(frame.Light(i), color, 4))
      return false;
  return true;
}

int LatencyFigures(int changes, bool sync)
{
  const int   lights = 4;
  Rig         rig(7241, 3 * lights);
  std::string config = Device("atmo", "atmo", rig.pty.SlavePath(), 3 * lights, sync) + kColors;
  config += Light(1, "left", 0, 10, 40, 60, "atmo", 1) + Light(2, "right", 90, 100, 40, 60, "atmo", 4) +
            Light(3, "top", 30, 70, 0, 10, "atmo", 7) + Light(4, "bottom", 30, 70, 90, 100, "atmo", 10);

  // Both pictures' planes, computed once; a change is two writes.
  const uint32_t       colors[2] = {0xc04020, 0x2080c0};
  PlaneLayout          layout    = MakeLayout(rig.sim->Chip().tile, 720, 576);
  std::vector<uint8_t> luma[2], chroma[2];
  FrameColor           grabbed[2];
  for (int k = 1; k >= 0; k--)
  {
    RgbPicture picture = SolidPicture(720, 576, colors[k]);
    if (!rig.sim->ShowPicture(picture, layout))
      return 1;
    luma[k].resize(layout.LumaBytes());
    chroma[k].resize(layout.ChromaBytes());
    rig.sim->Read(layout.luma, luma[k].data(), luma[k].size());
    rig.sim->Read(layout.chroma, chroma[k].data(), chroma[k].size());
    grabbed[k] = Color(ExpectedGrab(picture, 2, 2, 2).At(0, 0));
  }
  rig.Start(config, {"-i", "0.02"});
  if (rig.monitor.Wait([&](const AtmoFrame& f) { return AllShow(f, lights, grabbed[0]); }, 0).time < 0)
  {
    fprintf(stderr, "the lights never showed the first picture\n%s", rig.daemon->Err().c_str());
    return 1;
  }

  std::mt19937                       random(12345);
  std::uniform_int_distribution<int> pause(0, 40000);
  std::vector<double>                latencies, writes;
  for (int i = 1; i <= changes; i++)
  {
    int k = i % 2;
    USleep(pause(random));
    size_t  from  = rig.monitor.Count();
    int64_t start = GetTimeMicros();
    rig.sim->Write(layout.luma, luma[k].data(), luma[k].size());
    rig.sim->Write(layout.chroma, chroma[k].data(), chroma[k].size());
    writes.push_back(static_cast<double>(GetTimeMicros() - start) / 1000.0);
    AtmoFrame frame =
      rig.monitor.Wait([&](const AtmoFrame& f) { return AllShow(f, lights, grabbed[k]); }, from, 5000000);
    if (frame.time < 0)
    {
      fprintf(stderr, "change %d never reached the lights\n", i);
      return 1;
    }
    latencies.push_back(static_cast<double>(frame.time - start) / 1000.0);
  }

  const double bound = 20.0 + 20.0 + 5.0;
  size_t       above =
    static_cast<size_t>(std::count_if(latencies.begin(), latencies.end(), [&](double v) { return v > bound; }));
  double sum = 0;
  for (double v : latencies)
    sum += v;
  printf("picture-to-light latency over %d changes (-i 0.02, atmo at 20 ms on a pty, allowsync %s):\n", changes,
         sync ? "on" : "off");
  printf("  p50 %.1f ms  p90 %.1f ms  p99 %.1f ms  max %.1f ms  mean %.1f ms  min %.1f ms\n", Percentile(latencies, 50),
         Percentile(latencies, 90), Percentile(latencies, 99), Percentile(latencies, 100),
         sum / static_cast<double>(latencies.size()), Percentile(latencies, 0));
  printf("  bound grab interval + device interval + 5 ms = %.0f ms: %zu of %d above it\n", bound, above, changes);
  printf("  memory writes of one change: p50 %.2f ms, max %.2f ms\n", Percentile(writes, 50), Percentile(writes, 100));
  return 0;
}

std::string StatusLine(int pid, const char* key)
{
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t      at     = status.find(key);
  if (at == std::string::npos)
    return "?";
  size_t end = status.find('\n', at);
  return status.substr(at, end - at);
}

int CpuFigures(int seconds, const std::vector<std::string>& args)
{
  const int   per = 50;
  Rig         rig(7241, 3 * per);
  std::string config = Device("atmo", "atmo", rig.pty.SlavePath(), 3 * per) +
                       Device("pipe", "popen", "cat > /dev/null", 3 * per) + kColors;
  // The first 50 (top and right edges) on the controller, the others on the pipe.
  std::vector<CLight> lights = EdgeLights();
  for (size_t l = 0; l < lights.size(); l++)
  {
    bool serial = l < static_cast<size_t>(per);
    config += EdgeLight(lights[l], serial ? "atmo" : "pipe", 3 * static_cast<int>(l % per) + 1);
  }
  RgbPicture picture = GradientPicture(1920, 1080, 0x2040c0, 0xc08020);
  if (!rig.sim->ShowPicture(picture, MakeLayout(rig.sim->Chip().tile, 1920, 1080)))
    return 1;
  rig.Start(config, args);
  int pid = rig.daemon->Pid();
  USleep(3000000);

  // The process, then each thread: the main thread (the grab loop) has
  // the process's id, then come the device threads and the control socket's.
  std::vector<std::string> paths = {"/proc/" + std::to_string(pid) + "/stat"};
  std::vector<std::string> names = {"process"};
  DIR*                     tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  std::vector<int>         tids;
  while (dirent* entry = tasks ? readdir(tasks) : nullptr)
    if (entry->d_name[0] != '.')
      tids.push_back(atoi(entry->d_name));
  if (tasks)
    closedir(tasks);
  std::sort(tids.begin(), tids.end());
  for (int tid : tids)
  {
    paths.push_back("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
    names.push_back("thread " + std::to_string(tid) + (tid == pid ? " (main)" : ""));
  }
  std::vector<long long> ticks(paths.size()), later(paths.size());
  int64_t                start = GetTimeMicros();
  for (size_t i = 0; i < paths.size(); i++)
    if ((ticks[i] = CpuTicks(paths[i])) < 0)
      return 1;
  USleep(static_cast<int64_t>(seconds) * 1000000);
  for (size_t i = 0; i < paths.size(); i++)
    if ((later[i] = CpuTicks(paths[i])) < 0)
      return 1;
  long long   before = ticks[0], after = later[0];
  double      wall = static_cast<double>(GetTimeMicros() - start) / 1e6;
  double      cpu  = static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::string options;
  for (const std::string& arg : args)
    options += " " + arg;
  printf("mode 2%s, 1920x1080, 100 lights, two devices, %d s: CPU %.2f %% of one core (%.2f s of %.2f s)\n",
         options.c_str(), seconds, 100.0 * cpu / wall, cpu, wall);
  for (size_t i = 1; i < paths.size(); i++)
    printf("  %s: %.2f %%\n", names[i].c_str(),
           100.0 * static_cast<double>(later[i] - ticks[i]) / static_cast<double>(sysconf(_SC_CLK_TCK)) / wall);
  printf("  %s\n  status: %s\n  frames on the pty: %zu\n", StatusLine(pid, "VmHWM").c_str(),
         ReadFile("/tmp/corvane.info").c_str(), rig.monitor.Count());
  return 0;
}
} // namespace

int main(int argc, char** argv)
{
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "latency")
    return LatencyFigures(argc > 2 ? atoi(argv[2]) : 250, !(argc > 3 && std::string(argv[3]) == "nosync"));
  if (what == "cpu")
    return CpuFigures(argc > 2 ? atoi(argv[2]) : 30, std::vector<std::string>(argv + std::min(argc, 3), argv + argc));
  fprintf(stderr, "usage: %s latency [changes] [nosync] | cpu [seconds] [daemon options...]\n", argv[0]);
  return 2;
}
