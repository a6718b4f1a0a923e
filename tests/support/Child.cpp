#include "support/Child.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "support/TempDir.h"

namespace
{
// mkstemp creates the file and so reserves the name; RedirectTo depends on that, as it opens
// without O_CREAT. The caller has to unlink it.
std::string TempPath(const char* what)
{
  const char* base  = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/corvane-" + what + "-XXXXXX";
  int         fd    = mkstemp(&templ[0]);
  if (fd < 0)
    throw std::runtime_error("mkstemp failed");
  close(fd);
  return templ;
}

void RedirectTo(const std::string& path, int fd)
{
  int file = open(path.c_str(), O_WRONLY | O_TRUNC);
  if (file >= 0)
  {
    dup2(file, fd);
    close(file);
  }
}

// The monotonic clock keeps time limits unaffected by changes of the system time.
int64_t NowMs()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for pid up to timeoutms; kills it when the limit passes.
void Reap(int pid, int timeoutms, ChildResult& result)
{
  int64_t end    = NowMs() + timeoutms;
  int     status = 0;
  for (;;)
  {
    int got = waitpid(pid, &status, WNOHANG);
    if (got == pid)
      break;
    // Any error but an interruption leaves the result at its defaults, neither exited nor
    // signalled.
    if (got < 0 && errno != EINTR)
      return;
    if (NowMs() >= end)
    {
      result.timedout = true;
      kill(pid, SIGKILL);
      // This wait blocks, so no zombie remains, and it fills status: a child killed here reports
      // SIGKILL as its signal besides timedout.
      waitpid(pid, &status, 0);
      break;
    }
    usleep(2000);
  }
  if (WIFEXITED(status))
  {
    result.exited   = true;
    result.exitcode = WEXITSTATUS(status);
  }
  else if (WIFSIGNALED(status))
  {
    result.signal = WTERMSIG(status);
  }
}

[[noreturn]] void ExecProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env)
{
  // putenv keeps the pointer it is given, so each entry needs a copy that is not freed; exec
  // replaces the memory anyway.
  for (const std::string& entry : env)
    putenv(strdup(entry.c_str()));
  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  perror("execvp");
  // Reached only when execvp fails. The parent sees an ordinary exit with 127, and the reason is
  // in the error text.
  _exit(127);
}
} // namespace

ChildResult RunInChild(const std::function<int()>& body, int timeoutms)
{
  std::string outpath = TempPath("out");
  std::string errpath = TempPath("err");
  // The child inherits unflushed buffers and would write their text a second time, into its own
  // output file.
  fflush(stdout);
  fflush(stderr);
  ChildResult result;
  int         pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0)
  {
    RedirectTo(outpath, 1);
    RedirectTo(errpath, 2);
    int code = body();
    // _exit does not flush stdio, so what body printed would be lost without this. Only the low 8
    // bits of code reach the parent: 256 arrives as 0.
    fflush(stdout);
    fflush(stderr);
    _exit(code);
  }
  Reap(pid, timeoutms, result);
  result.out = ReadFile(outpath);
  result.err = ReadFile(errpath);
  unlink(outpath.c_str());
  unlink(errpath.c_str());
  return result;
}

ChildResult RunProgram(const std::vector<std::string>& argv, int timeoutms, const std::vector<std::string>& env)
{
  BackgroundProgram program(argv, env);
  return program.Wait(timeoutms);
}

ChildResult WaitForAdoptedChild(int pid, int timeoutms)
{
  ChildResult result;
  Reap(pid, timeoutms, result);
  return result;
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env)
  : m_outpath(TempPath("out")), m_errpath(TempPath("err")), m_done(false)
{
  fflush(stdout);
  fflush(stderr);
  m_pid = fork();
  if (m_pid < 0)
    throw std::runtime_error("fork failed");
  if (m_pid == 0)
  {
    RedirectTo(m_outpath, 1);
    RedirectTo(m_errpath, 2);
    ExecProgram(argv, env);
  }
}

BackgroundProgram::~BackgroundProgram()
{
  // After a wait the system may give the pid to another process, so it must not be signalled then.
  if (!m_done)
  {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  unlink(m_outpath.c_str());
  unlink(m_errpath.c_str());
}

bool BackgroundProgram::Signal(int sig)
{
  return !m_done && kill(m_pid, sig) == 0;
}

// The exit status is delivered by the first call only; a later one returns the output with the
// other fields at their defaults.
ChildResult BackgroundProgram::Wait(int timeoutms)
{
  ChildResult result;
  if (!m_done)
  {
    Reap(m_pid, timeoutms, result);
    m_done = true;
  }
  result.out = Out();
  result.err = Err();
  return result;
}

std::string BackgroundProgram::Out() const
{
  return ReadFile(m_outpath);
}

std::string BackgroundProgram::Err() const
{
  return ReadFile(m_errpath);
}
