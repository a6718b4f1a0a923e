// What the idle daemon's work costs at the least on this machine: two
// threads that each wait 20 ms on a condition variable with a deadline and
// then write one line of 150 numbers into a pipe to "cat > /dev/null", and
// nothing else. The idle figure of the daemon is judged against this.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>

#include "Util/Condition.h"
#include "Util/TimeUtils.h"

namespace
{
CCondition g_condition;

void Device(int seconds)
{
  FILE* pipe = popen("cat > /dev/null", "we");
  if (!pipe)
    return;
  char line[1351];
  memset(line, '0', sizeof(line));
  line[sizeof(line) - 1] = '\n';
  int64_t tick           = GetTimeMicros();
  for (int i = 0; i < seconds * 50; i++)
  {
    tick += 20000;
    {
      CLock   lock(g_condition);
      int64_t left = tick - GetTimeMicros();
      if (left > 0)
        g_condition.Wait(left);
    }
    fwrite(line, 1, sizeof(line), pipe);
    fflush(pipe);
  }
  pclose(pipe);
}
} // namespace

int main(int argc, char** argv)
{
  int seconds = argc > 1 ? atoi(argv[1]) : 30;
  if (seconds <= 0)
    seconds = 30;
  std::thread first(Device, seconds), second(Device, seconds);
  first.join();
  second.join();

  // The cats are waited for by pclose, but RUSAGE_SELF leaves children out.
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  printf("floor   : %.2f %% of one core, %.0f wake-ups/s (two bare threads, a condition wait and a pipe write "
         "each 20 ms, %d s)\n",
         100.0 * cpu / seconds, static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw) / seconds, seconds);
  return 0;
}
