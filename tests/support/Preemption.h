#ifndef CORVANE_TESTS_PREEMPTION_H
#define CORVANE_TESTS_PREEMPTION_H

#include <functional>

// For tests of a window between two calls that another thread must not get
// into: on one processor a thread of fixed priority runs the moment it is
// woken, in the middle of what the other was doing, so the window is hit
// whenever it opens rather than by chance. Meant for forked children: the
// interrupting thread runs until the process ends.

// Keeps the calling thread, and the threads it starts from then on, on the
// processor it runs on now.
void StayOnThisProcessor();

// Calls turn again and again on a detached thread, with a sleep of about
// 50 microseconds between calls so that the others keep most of the
// processor, beside busy processes and under an emulator too.
// The thread has the lowest fixed (SCHED_FIFO) priority where the system
// grants it (as root); false where it refuses, and the thread then runs at
// the ordinary priority.
bool StartInterrupter(const std::function<void()>& turn);

#endif
