/*
 * Runs Daemonize in a real process tree and checks what the daemon finds afterwards. Three
 * processes take part: a session leader that owns the terminal, the starter it forks, and the
 * daemon that goes on after Daemonize returns. The daemon writes its findings as name=value lines
 * to a report file, the leader prints its own to standard output, and the test parses both. The
 * daemon sleeps before reporting, so the leader can tell whether the starter exited without
 * waiting for it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Util/Daemonize.h"
#include "Util/TimeUtils.h"
#include "support/Child.h"
#include "support/Pty.h"
#include "support/TempDir.h"

#include "Util/Log.h"

namespace
{
// Names what a descriptor points at by reading its link in /proc. readlink adds no terminating
// zero, hence the explicit length; a closed descriptor gives a text with the error, which then
// shows in the failed comparison.
std::string LinkOf(int fd)
{
  char    target[PATH_MAX];
  ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof(target) - 1);
  return length < 0 ? std::string("closed: ") + strerror(errno) : std::string(target, static_cast<size_t>(length));
}

// Compares device numbers, not paths, so it confirms independently of LinkOf that the descriptor
// is the null device.
bool IsDevNull(int fd)
{
  struct stat null, st;
  return stat("/dev/null", &null) == 0 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev;
}

// getcwd reports a path free of symbolic links, so the expected directory must be resolved the
// same way. A path that cannot be resolved comes back as it was.
std::string RealPath(const std::string& path)
{
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? resolved : path;
}

// Splits at the first '=', so a value may contain more of them; lines without one are skipped.
std::map<std::string, std::string> ParseReport(const std::string& text)
{
  std::map<std::string, std::string> facts;
  std::istringstream                 lines(text);
  std::string                        line;
  while (std::getline(lines, line))
  {
    size_t equals = line.find('=');
    if (equals != std::string::npos)
      facts[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return facts;
}

bool WaitForFile(const std::string& path, int timeoutms)
{
  int64_t end = GetTimeMicros() + int64_t(timeoutms) * 1000;
  while (!FileExists(path))
  {
    if (GetTimeMicros() > end)
      return false;
    USleep(5000);
  }
  return true;
}
} // namespace

// The starting process runs in a session of its own that owns a pseudo-
// terminal as its controlling terminal, as under a login shell. It is not
// the session leader itself, so its exit sends no hang-up to the daemon; the
// leader waits for the daemon's report before it goes, for the same reason.
TEST(Daemonize, StarterExitsAtOnceAndTheDaemonRunsDetachedWithItsFilesKept)
{
  PtyPair           pty;
  TempDir           dir;
  TempHome          home;
  const std::string report   = dir.File("report");
  const std::string outfile  = dir.File("stdout");
  const std::string keptfile = dir.File("kept");
  const std::string cwd      = RealPath(dir.Path());

  ChildResult result = RunInChild(
    [&]
    {
      // On Linux a session leader without a controlling terminal acquires one by opening it, so
      // setsid must come before the open. The open of /dev/tty then succeeds only if that worked.
      setsid();
      int tty    = open(pty.SlavePath().c_str(), O_RDWR);
      int hadtty = open("/dev/tty", O_RDWR);

      pid_t starter = fork();
      if (starter == 0)
      {
        if (chdir(cwd.c_str()) != 0)
          _exit(10);
        int out = open(outfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Redirected before the first printf, so that standard output is a regular file and the
        // text stays buffered instead of being written at the newline.
        dup2(out, 1);
        dup2(out, 2);
        close(out);
        int         kept        = open(keptfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string stdinbefore = LinkOf(0);
        SetLogFile("corvane.log");
        printf("before daemonize\n"); // still in the buffer at the fork

        Daemonize();

        USleep(500000); // the starter is long gone by the time the report exists
        PrintLog("daemon running", "void CDaemon::Run()", false);
        printf("daemon stdout\n");
        fprintf(stderr, "daemon stderr\n");
        // _exit flushes nothing, so without this call daemon output going to the wrong place would
        // go unnoticed.
        fflush(nullptr);
        // Without a controlling terminal this open fails with ENXIO. errno is saved at once
        // because later calls may overwrite it.
        int                devtty = open("/dev/tty", O_RDWR);
        int                ttyerr = errno;
        char               here[PATH_MAX];
        std::ostringstream facts;
        facts << "sessionleader=" << (getsid(0) == getpid()) << "\n"
              << "groupleader=" << (getpgrp() == getpid()) << "\n"
              << "devtty=" << (devtty >= 0 ? std::string("opened") : strerror(ttyerr)) << "\n"
              << "cwd=" << (getcwd(here, sizeof(here)) ? here : "?") << "\n"
              << "fd1=" << LinkOf(1) << "\n"
              << "fd2=" << LinkOf(2) << "\n"
              << "null1=" << IsDevNull(1) << "\n"
              << "null2=" << IsDevNull(2) << "\n"
              << "stdinkept=" << (LinkOf(0) == stdinbefore) << "\n"
              << "keptwrite=" << (write(kept, "kept\n", 5) == 5) << "\n";
        // Written under another name and then renamed, so the waiting leader never sees a
        // half-written report.
        WriteFile(report + ".tmp", facts.str());
        rename((report + ".tmp").c_str(), report.c_str());
        _exit(0);
      }

      int status = 0;
      waitpid(starter, &status, 0);
      // Looked up right after the starter ended: the daemon still sleeps for half a second, so a
      // report already there means the starter stayed until the daemon was done.
      bool reportbefore = FileExists(report);
      bool reported     = WaitForFile(report, 20000);
      // A starter killed by a signal shows as 1000 plus the signal number, for instance 1009 for
      // signal 9, which no exit code of 0 to 255 can equal.
      printf("hadtty=%d\nstarter=%d\nreportbefore=%d\nreported=%d\n", hadtty >= 0,
             WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status), reportbefore, reported);
      close(tty);
      return 0;
    },
    60000);

  ASSERT_TRUE(result.exited) << result.err;
  std::map<std::string, std::string> leader = ParseReport(result.out);
  EXPECT_EQ(leader["hadtty"], "1") << "the starter had no controlling terminal to lose";
  EXPECT_EQ(leader["starter"], "0");
  EXPECT_EQ(leader["reportbefore"], "0") << "the starter waited for the daemon";
  ASSERT_EQ(leader["reported"], "1") << "no report from the daemon";

  std::map<std::string, std::string> daemon = ParseReport(ReadFile(report));
  EXPECT_EQ(daemon["sessionleader"], "1");
  EXPECT_EQ(daemon["groupleader"], "1");
  EXPECT_EQ(daemon["devtty"], strerror(ENXIO)) << "the daemon still has a controlling terminal";
  EXPECT_EQ(daemon["cwd"], cwd);
  EXPECT_EQ(daemon["fd1"], "/dev/null");
  EXPECT_EQ(daemon["fd2"], "/dev/null");
  EXPECT_EQ(daemon["null1"], "1");
  EXPECT_EQ(daemon["null2"], "1");
  EXPECT_EQ(daemon["stdinkept"], "1");
  EXPECT_EQ(daemon["keptwrite"], "1");
  EXPECT_EQ(ReadFile(keptfile), "kept\n");

  // Exactly one copy of what was buffered at the fork (the starter's exit
  // flushed it), and nothing of the daemon's, log lines included.
  EXPECT_EQ(ReadFile(outfile), "[InitLog]" + std::string(23, ' ') + "start of log " + home.LogDir() + "corvane.log\n" +
                                 "before daemonize\n");
  std::string log = ReadFile(home.LogDir() + "corvane.log");
  // The log file opened before the fork must still take lines from the daemon. The tag has 14
  // characters, so 18 blanks fill it to 32, and one more separates it from the text.
  EXPECT_NE(log.find(" [CDaemon::Run]" + std::string(18, ' ') + " daemon running\n"), std::string::npos) << log;
}
