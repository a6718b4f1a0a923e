#ifndef CORVANE_TESTS_CHILD_H
#define CORVANE_TESTS_CHILD_H

#include <functional>
#include <string>
#include <vector>

// How a child process ended, with what it wrote.
struct ChildResult
{
    bool        exited   = false; // ended by exit; exitcode holds the status
    int         exitcode = -1;
    int         signal   = 0;     // the signal that ended it, if any
    bool        timedout = false; // killed after the time limit
    std::string out;              // standard output
    std::string err;              // standard error
};

// Runs body in a forked child (fresh copies of every global, so process-wide
// state such as the log starts anew) and returns its result as exit status.
// The child is killed after timeoutms milliseconds.
ChildResult RunInChild(const std::function<int()>& body, int timeoutms = 30000);

// Runs a program (argv[0] is looked up in PATH) with a time limit; env holds
// extra "NAME=value" entries added to the current environment.
ChildResult RunProgram(const std::vector<std::string>& argv, int timeoutms = 30000,
                       const std::vector<std::string>& env = {});

// Waits up to timeoutms for a child that this process did not fork itself but
// took over as subreaper, such as a daemon whose starter has ended; killed
// after the limit. Its output is not known here.
ChildResult WaitForAdoptedChild(int pid, int timeoutms);

// A child process started in the background, for tests that signal or talk
// to it while it runs. Killed (SIGKILL) on destruction if still running.
class BackgroundProgram
{
  public:
    BackgroundProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&)            = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    int         Pid() const { return m_pid; }
    bool        Signal(int sig);
    // Waits up to timeoutms for the end; the result is marked timedout otherwise.
    ChildResult Wait(int timeoutms);
    // What the program has written so far.
    std::string Out() const;
    std::string Err() const;

  private:
    int         m_pid;
    std::string m_outpath;
    std::string m_errpath;
    bool        m_done;
};

// True in the cross build, whose tests run under a user-mode emulator.
constexpr bool kEmulated =
#ifdef CORVANE_TEST_EMULATED
  true;
#else
  false;
#endif

#endif
