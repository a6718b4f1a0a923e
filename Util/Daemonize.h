#ifndef CORVANE_UTIL_DAEMONIZE_H
#define CORVANE_UTIL_DAEMONIZE_H

// Detaches the program from its terminal: forks, ends the starting process
// with status 0, makes the child a session leader and points its standard
// output and error at /dev/null. Returns only in the process that goes on.
// The working directory, standard input and every other descriptor stay as
// they were. Main thread, before any other thread exists.
void Daemonize();

#endif
