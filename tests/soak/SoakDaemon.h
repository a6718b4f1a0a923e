#ifndef CORVANE_TESTS_SOAK_SOAKDAEMON_H
#define CORVANE_TESTS_SOAK_SOAKDAEMON_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// The daemon under soak as a child process of its own session, holding no
// descriptor of the soak's but its standard ones, so that its descriptor
// count is its own. Start, Running, Terminate and Kill reap the child and
// belong to one thread; Pid and the /proc readings may be used from any.
class SoakDaemon
{
  public:
    // env: "NAME=value" entries that replace or add to the soak's own.
    SoakDaemon(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& outpath,
               const std::string& errpath);
    ~SoakDaemon();
    SoakDaemon(const SoakDaemon&)            = delete;
    SoakDaemon& operator=(const SoakDaemon&) = delete;

    bool        Start();
    int         Pid() const { return m_pid; }
    // False once the child has ended; its status is kept.
    bool        Running();
    // How it ended, for the report: "exit code N" or "signal N".
    std::string Ending() const;
    bool        ExitedWith(int code) const { return m_ended && m_exited && m_code == code; }

    // SIGTERM, then waits up to timeoutms for the end; *micros is how long it took.
    bool Terminate(int timeoutms, int64_t* micros);
    void Kill();

    int              OpenDescriptors() const; // -1 when /proc has no such process
    long             ResidentKiB() const;     // VmRSS; -1 when unknown
    // Every process below the daemon (its commands and their children).
    std::vector<int> Descendants() const;
    std::string      Err() const;
    // Every thread's stack, from gdb when it is installed, for the report of
    // a daemon that hangs; empty when there is no gdb.
    std::string      Stacks() const;

    // A process of another corvane daemon (any build) that sees the same
    // /tmp, so shares the fixed status file and control socket; 0 when
    // there is none.
    int Other() const;

  private:
    void Reaped(int status);

    std::vector<std::string> m_argv;
    std::vector<std::string> m_env;
    std::string              m_outpath;
    std::string              m_errpath;
    std::atomic<int>         m_pid{-1};
    bool                     m_ended  = false;
    bool                     m_exited = false;
    int                      m_code   = -1;
    int                      m_signal = 0;
};

#endif
