#ifndef CORVANE_TESTS_THREADS_H
#define CORVANE_TESTS_THREADS_H

#include <dirent.h>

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

#endif
