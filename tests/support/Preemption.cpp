#include "support/Preemption.h"

#include <pthread.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

void StayOnThisProcessor()
{
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  sched_setaffinity(0, sizeof(one), &one);
}

bool StartInterrupter(const std::function<void()>& turn)
{
  std::thread thread(
    [turn]
    {
      for (;;)
      {
        turn();
        // A shorter pause starves the others: a wake-up and a turn cost
        // about as much themselves, many times more under an emulator.
        usleep(50);
      }
    });
  sched_param param    = {};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO);
  bool granted         = pthread_setschedparam(thread.native_handle(), SCHED_FIFO, &param) == 0;
  thread.detach();
  return granted;
}
