#ifndef CORVANE_TESTS_SOAK_SERIALCONTROLLER_H
#define CORVANE_TESTS_SOAK_SERIALCONTROLLER_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "soak/SoakPeer.h"
#include "soak/SoakReport.h"

// The serial light controller of the soak: a pseudo-terminal whose slave
// the daemon opens through a symbolic link. Unplugging closes the master
// and removes the link (the daemon's writes then fail); plugging in again
// makes a new pseudo-terminal and points the link at it. Its thread reads
// and checks every frame; with chaos on it unplugs the controller again a
// few seconds after each recovery. Plug and the thread body belong to one
// thread at a time; the other calls may come from any.
class SerialController : public SoakPeer<uint8_t>
{
  public:
    // A device that has not written within this long after the controller
    // came back has missed its retry: set-up is tried every 10 s.
    static constexpr int64_t kRecoveryBound = 15000000;

    SerialController(const std::string& linkpath, int channels, SoakReport& report);
    ~SerialController();
    SerialController(const SerialController&)            = delete;
    SerialController& operator=(const SerialController&) = delete;

    bool Plug();
    void Run(const std::atomic<bool>& stop);

    std::atomic<bool> m_chaos{false};
    // Asks the thread for one unplug of outagems now; WaitRecovered then
    // tells when the device writes again.
    void              RequestUnplug(int outagems);
    // The controller stops reading but stays plugged in; true once the
    // line has filled up (its pending bytes stopped growing), so that the
    // daemon's writes wait for room. Call with chaos off.
    bool              StallUntilFull(int64_t timeoutmicros);
    // Latest gives the channel bytes of a frame.
    int64_t           Frames() const;

  private:
    void Unplug(int64_t now, int outagems);
    void ReadFrames();
    void TakeFrames(int64_t now);
    void ScheduleNextUnplug(int64_t now);
    void WatchTheFilling();

    const std::string    m_linkpath;
    const size_t         m_framesize;
    SoakReport&          m_report;
    int                  m_master = -1;
    int                  m_slave  = -1; // held so that the master never sees a hang-up
    std::vector<uint8_t> m_buffer;

    // Thread state.
    bool    m_started     = false; // the daemon has written at all
    bool    m_awaiting    = false; // plugged in, no frame since
    bool    m_boundmissed = false;
    int64_t m_pluggedat   = 0;
    int64_t m_replugat    = 0;
    int64_t m_nextunplug  = 0;
    int     m_pending     = -1; // bytes waiting on the master while stalled
    int64_t m_stillat     = 0;  // since when m_pending has not changed

    std::atomic<int>  m_request{-1}; // outage of a requested unplug, ms
    std::atomic<bool> m_stalled{false};
    std::atomic<bool> m_full{false};
};

#endif
