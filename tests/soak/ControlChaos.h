#ifndef CORVANE_TESTS_SOAK_CONTROLCHAOS_H
#define CORVANE_TESTS_SOAK_CONTROLCHAOS_H

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "soak/SoakDaemon.h"
#include "soak/SoakReport.h"
#include "support/UnixPeer.h"

// The daemon's fixed control socket.
const char kControlPath[] = "/tmp/corvane.sock";

// One message on the control socket as the receiver's user interface sends
// it (connect, one write, close), with the connect and the write bounded.
inline bool SendControlMessage(const std::string& message, int timeoutms = 5000)
{
  return SendControl(kControlPath, message, timeoutms);
}

// The receiver's user interface gone wild: after a warm-up through every
// run mode, modes 0, 2, 1, 3, 4, 5 and 100 ("mode stop") at random
// intervals from 50 ms to 2 s, and between
// them random grabber settings, colours, light options and junk. Options
// that cannot be set back for all lights at once (the scan ranges) are
// only sent with values the engine refuses.
class ControlChaos
{
  public:
    // A hang of the control socket is reported with the daemon's stacks.
    ControlChaos(SoakReport& report, const SoakDaemon& daemon);
    void Run(const std::atomic<bool>& stop);

    // Sets back everything Run may have changed that outlives a run of the
    // grabber or an effect; false when a message could not be sent.
    static bool SetBack(SoakReport& report);

  private:
    bool        Send(const std::string& message);
    void        SwitchMode(const std::string& mode);
    std::string RandomSetting();
    std::string Number(const std::vector<const char*>& choices);
    int         Pick(int from, int to);

    SoakReport&       m_report;
    const SoakDaemon& m_daemon;
    bool              m_stacksshown = false;
    std::mt19937      m_random;
};

#endif
