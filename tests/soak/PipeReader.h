#ifndef CORVANE_TESTS_SOAK_PIPEREADER_H
#define CORVANE_TESTS_SOAK_PIPEREADER_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "soak/SoakDaemon.h"
#include "soak/SoakPeer.h"
#include "soak/SoakReport.h"

// The far end of the daemon's pipe device: its command writes every line
// into a FIFO that this reader holds open for reading and writing (so that
// the command's open never waits and the reader never sees an end). The
// thread checks every line; with chaos on it kills the command (every
// process below the daemon) again and again, each time once the device
// writes again. Open and the thread body belong to one thread; the other
// calls may come from any.
class PipeReader : public SoakPeer<double>
{
  public:
    // The device sets up again at most a second after its last set-up.
    static constexpr int64_t kRecoveryBound = 5000000;

    PipeReader(const std::string& fifopath, int channels, const SoakDaemon& daemon, SoakReport& report);
    ~PipeReader();
    PipeReader(const PipeReader&)            = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    bool Open();
    void Run(const std::atomic<bool>& stop);

    std::atomic<bool> m_chaos{false};
    void              RequestKill()
    {
      m_recovered = false;
      m_request   = true;
    }
    int64_t Lines() const;

  private:
    bool KillCommand(int64_t now);
    void Drain();
    void ReadLines();
    void TakeLine(const std::string& line, int64_t now);

    const std::string m_fifopath;
    const int         m_channels;
    const SoakDaemon& m_daemon;
    SoakReport&       m_report;
    int               m_fd = -1;
    std::string       m_buffer;

    // Thread state.
    bool    m_started     = false;
    bool    m_awaiting    = false; // killed, no line since
    bool    m_boundmissed = false;
    bool    m_maybetorn   = false; // the next line may be the rest of one cut by the kill
    int64_t m_killedat    = 0;
    int64_t m_nextkill    = 0;

    std::atomic<bool> m_request{false};
};

#endif
