#ifndef CORVANE_TESTS_THREADS_H
#define CORVANE_TESTS_THREADS_H

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/types.h>

#include "Util/TimeUtils.h"

// What the process holds, for tests that check nothing is left behind.

// Entries of a directory such as /proc/self/task or /proc/self/fd.
inline int CountEntries(const char* directory)
{
  int count = 0;
  if (DIR* dir = opendir(directory))
  {
    while (readdir(dir))
      count++;
    closedir(dir);
  }
  return count;
}

// The threads of the process once those that were joined have gone (a
// joined thread may linger in /proc for a moment, under qemu for longer).
inline int SettledThreads()
{
  int last   = CountEntries("/proc/self/task");
  int stable = 0;
  for (int i = 0; i < 200 && stable < 3; i++)
  {
    USleep(10000);
    int now = CountEntries("/proc/self/task");
    stable  = now == last ? stable + 1 : 0;
    last    = now;
  }
  return last;
}

// Waits up to 2 s until the process has count threads.
inline bool WaitForThreads(int count)
{
  int64_t end = GetTimeMicros() + 2000000;
  while (CountEntries("/proc/self/task") != count)
  {
    if (GetTimeMicros() >= end)
      return false;
    USleep(10000);
  }
  return true;
}

// How often thread tid of process pid has gone to sleep so far (its voluntary
// context switches); -1 when the system does not tell.
inline long VoluntarySwitches(pid_t pid, pid_t tid)
{
  std::ifstream     status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
  std::string       line;
  const std::string key = "voluntary_ctxt_switches:";
  while (std::getline(status, line))
    if (line.compare(0, key.size(), key) == 0)
      return std::stol(line.substr(key.size()));
  return -1;
}

// The processor time, user and system, in clock ticks (sysconf(_SC_CLK_TCK)
// a second) that a /proc stat file reports: /proc/PID/stat for a process,
// /proc/PID/task/TID/stat for one thread. -1 when the system does not tell.
inline long long CpuTicks(const std::string& statpath)
{
  std::ifstream file(statpath);
  std::string   stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold blanks: the fields count from its end.
  size_t        close = stat.rfind(')');
  if (close == std::string::npos)
    return -1;
  // After the name: state (field 3) ... utime (14) and stime (15).
  long long utime = 0, stime = 0;
  if (sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld", &utime, &stime) != 2)
    return -1;
  return utime + stime;
}

#endif
