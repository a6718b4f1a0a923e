/*
 * Runs the daemon as a child process and reads its state back from /proc. Start prepares
 * arguments, environment and output files, forks, and leaves the pid in m_pid. Running polls
 * waitpid and passes an end to Reaped, which fills the fields that Ending and ExitedWith report.
 * Terminate and Kill ask Running first, so they do not signal a pid already reaped, which the
 * kernel may have given to another process. Nothing resets m_ended, so one object serves one
 * child.
 */
#include "soak/SoakDaemon.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

#include "Util/TimeUtils.h"
#include "support/TempDir.h"
#include "support/Threads.h"

extern char** environ;

namespace
{
// The parent of every process in /proc.
std::map<int, int> Parents()
{
  std::map<int, int> parents;
  DIR*               proc = opendir("/proc");
  if (!proc)
    return parents;
  while (dirent* entry = readdir(proc))
  {
    int pid = atoi(entry->d_name);
    // Entries such as "self" or "meminfo" convert to 0 and are skipped; only numeric names are
    // processes.
    if (pid <= 0)
      continue;
    // "pid (name) state ppid ...": the name may hold blanks and brackets.
    std::string stat  = ReadFile(std::string("/proc/") + entry->d_name + "/stat");
    // The last bracket ends the name: in "42 (a) b) S 7 1" the ppid 7 starts four characters after
    // it, past a blank, the state letter and another blank.
    size_t      close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size())
      continue;
    parents[pid] = atoi(stat.c_str() + close + 4);
  }
  closedir(proc);
  return parents;
}

std::string MountNamespace(const std::string& process)
{
  char    link[64] = "";
  // readlink does not terminate its result, so the returned size sets the string's length; a
  // failure gives an empty string.
  ssize_t size     = readlink(("/proc/" + process + "/ns/mnt").c_str(), link, sizeof(link) - 1);
  return size > 0 ? std::string(link, static_cast<size_t>(size)) : std::string();
}

// name=value entries of the soak's environment with env's replacing or adding.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& env)
{
  std::map<std::string, std::string> entries;
  std::vector<std::string>           order;
  auto                               add = [&](const std::string& entry)
  {
    // Without a '=' find returns npos, and the whole entry serves as the name.
    std::string name = entry.substr(0, entry.find('='));
    // The order records a name once, at its first appearance. With A=1 B=2 inherited and A=3 in
    // env, the result is A=3 B=2.
    if (!entries.count(name))
      order.push_back(name);
    entries[name] = entry;
  };
  for (char** e = environ; *e; e++)
    add(*e);
  for (const std::string& entry : env)
    add(entry);
  std::vector<std::string> merged;
  for (const std::string& name : order)
    merged.push_back(entries[name]);
  return merged;
}
} // namespace

SoakDaemon::SoakDaemon(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& outpath, const std::string& errpath)
  : m_argv(argv), m_env(MergedEnvironment(env)), m_outpath(outpath), m_errpath(errpath)
{
}

SoakDaemon::~SoakDaemon()
{
  Kill();
}

bool SoakDaemon::Start()
{
  // Everything the child needs is made before the fork: after it only
  // async-signal-safe calls are allowed in a threaded parent.
  std::vector<char*> args, envp;
  // These pointers refer to the strings in m_argv and m_env, which must not change before execve
  // has used them.
  for (std::string& arg : m_argv)
    args.push_back(&arg[0]);
  args.push_back(nullptr);
  for (std::string& entry : m_env)
    envp.push_back(&entry[0]);
  envp.push_back(nullptr);
  int in  = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The flag closes the original descriptor at exec; the copy dup2 makes on a standard number does
  // not carry it. O_TRUNC drops the output of an earlier run.
  int out = open(m_outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = open(m_errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0 || err < 0)
  {
    perror("soak: cannot open the daemon's standard files");
    return false;
  }

  fflush(nullptr);
  int pid = fork();
  if (pid == 0)
  {
    // In a session of its own the daemon is not reached by signals the terminal sends to the
    // soak's process group.
    setsid();
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Closes whatever else was inherited, including descriptors opened without O_CLOEXEC, which
    // would otherwise add to the daemon's count.
    close_range(3, ~0u, 0);
    execve(args[0], args.data(), envp.data());
    // A failed execve shows up later as exit code 127, while Start has already returned true.
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    _exit(127);
  }
  close(in);
  close(out);
  close(err);
  if (pid < 0)
  {
    perror("soak: fork");
    return false;
  }
  m_pid = pid;
  return true;
}

void SoakDaemon::Reaped(int status)
{
  m_ended = true;
  if (WIFEXITED(status))
  {
    m_exited = true;
    m_code   = WEXITSTATUS(status);
  }
  else if (WIFSIGNALED(status))
  {
    m_signal = WTERMSIG(status);
  }
}

bool SoakDaemon::Running()
{
  if (m_pid <= 0 || m_ended)
    return false;
  int status = 0;
  int got    = waitpid(m_pid, &status, WNOHANG);
  // waitpid returns 0 while the child runs, so m_ended changes only when its status was really
  // collected.
  if (got == m_pid)
    Reaped(status);
  return !m_ended;
}

std::string SoakDaemon::Ending() const
{
  if (!m_ended)
    return "still running";
  if (m_exited)
    return "exit code " + std::to_string(m_code);
  return "signal " + std::to_string(m_signal) + " (" + strsignal(m_signal) + ")";
}

bool SoakDaemon::Terminate(int timeoutms, int64_t* micros)
{
  int64_t start = GetTimeMicros();
  // A child that has already ended gives false here, and *micros stays unwritten.
  if (!Running() || kill(m_pid, SIGTERM) != 0)
    return false;
  // Widened before multiplying, since 3000000 ms times 1000 would not fit a 32-bit int.
  int64_t end = start + static_cast<int64_t>(timeoutms) * 1000;
  while (Running() && GetTimeMicros() < end)
    USleep(2000);
  if (micros)
    *micros = GetTimeMicros() - start;
  // After a timeout this is false and the daemon is still running; ending it is left to Kill.
  return !Running();
}

void SoakDaemon::Kill()
{
  if (!Running())
    return;
  // Only the daemon gets the signal, not its descendants. The blocking wait then removes the
  // zombie.
  kill(m_pid, SIGKILL);
  int status = 0;
  if (waitpid(m_pid, &status, 0) == m_pid)
    Reaped(status);
}

int SoakDaemon::OpenDescriptors() const
{
  // A directory that opens has "." and ".."; none at all means no such process.
  int entries = CountEntries(("/proc/" + std::to_string(m_pid) + "/fd").c_str());
  return entries == 0 ? -1 : entries - 2;
}

long SoakDaemon::ResidentKiB() const
{
  std::string status = ReadFile("/proc/" + std::to_string(m_pid) + "/status");
  size_t      at     = status.find("VmRSS:");
  // strtol skips the blanks after the six characters of "VmRSS:" and stops at the unit, so "VmRSS:
  // 5120 kB" gives 5120.
  return at == std::string::npos ? -1 : strtol(status.c_str() + at + 6, nullptr, 10);
}

std::vector<int> SoakDaemon::Descendants() const
{
  std::map<int, int> parents = Parents();
  std::vector<int>   found;
  // Walks down from the daemon over one snapshot of parents. The daemon itself is not in the
  // result, and neither is a process that was reparented after its own parent ended.
  std::vector<int>   frontier = {m_pid};
  while (!frontier.empty())
  {
    int parent = frontier.back();
    frontier.pop_back();
    for (const auto& entry : parents)
      if (entry.second == parent)
      {
        found.push_back(entry.first);
        frontier.push_back(entry.first);
      }
  }
  return found;
}

int SoakDaemon::Other() const
{
  std::string        mine    = MountNamespace("self");
  std::map<int, int> parents = Parents();
  for (const auto& entry : parents)
  {
    // The daemon's own children carry its name until they exec.
    if (entry.first == m_pid || entry.second == m_pid)
      continue;
    std::string proc = std::to_string(entry.first);
    // The kernel cuts comm to 15 characters and adds a newline, so the longer name is compared by
    // its first 15 only.
    std::string name = ReadFile("/proc/" + proc + "/comm");
    // One with a /tmp of its own shares nothing.
    if ((name == "corvane\n" || name.compare(0, 15, "corvane_simulat") == 0) && MountNamespace(proc) == mine)
      return entry.first;
  }
  return 0;
}

std::string SoakDaemon::Err() const
{
  return ReadFile(m_errpath);
}

std::string SoakDaemon::Stacks() const
{
  if (access("/usr/bin/gdb", X_OK) != 0 || m_pid <= 0)
    return "";
  // The time limit keeps a stuck gdb from blocking the report, and grep keeps only thread headings
  // and frames.
  std::string command = "timeout 60 /usr/bin/gdb -p " + std::to_string(m_pid) +
                        " -batch -ex 'thread apply all bt' 2>&1 | grep -E '^(Thread|#)'";
  std::string stacks;
  if (FILE* pipe = popen(command.c_str(), "re"))
  {
    char line[512];
    // A line longer than the buffer arrives in pieces, which joining puts together again.
    while (fgets(line, sizeof(line), pipe))
      stacks += line;
    pclose(pipe);
  }
  return stacks;
}
