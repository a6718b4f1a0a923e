#ifndef CORVANE_TESTS_SOAK_LIGHTCLIENTS_H
#define CORVANE_TESTS_SOAK_LIGHTCLIENTS_H

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "soak/SoakReport.h"
#include "support/Loopback.h"

// Light-server clients of every manner, one kind per thread: each connects,
// does its part and goes, again and again, while the server is there. A
// client's reply that is not the protocol's answer, or no answer where one
// is due, is a problem of the daemon; a connection that the server closes
// is not (every switch away from mode 0 drops the clients).
class LightClients
{
  public:
    enum Kind
    {
      kValid,     // every request of the protocol, with their replies checked
      kRandom,    // random bytes, then a request that must be answered or the connection closed
      kCut,       // requests cut in two at every byte
      kOversized, // more than 100000 bytes without a line feed: must be dropped
      kSilent     // asks for the light list again and again and never reads
    };

    LightClients(int port, SoakReport& report);
    void Run(Kind kind, const std::atomic<bool>& stop);

    static const char* Name(Kind kind);

  private:
    // A connection with bounded connect and sends; -1 when the server refused it.
    int  Connect(int receivebuffer);
    // Reads the reply to request; false when the connection closed first or
    // the reply was wrong (a problem of the daemon).
    bool Expect(LoopbackPeer& peer, const std::string& request, const std::atomic<bool>& stop);
    bool Send(LoopbackPeer& peer, const std::string& text, int lines);

    void Valid(LoopbackPeer& peer, const std::atomic<bool>& stop);
    void Random(LoopbackPeer& peer, const std::atomic<bool>& stop);
    void Cut(LoopbackPeer& peer, const std::atomic<bool>& stop);
    void Oversized(LoopbackPeer& peer);
    void Silent(LoopbackPeer& peer, const std::atomic<bool>& stop);

    std::string RandomLightLine();
    int         Pick(int from, int to);
    bool        Chance(double p);

    const int                        m_port;
    SoakReport&                      m_report;
    static thread_local std::mt19937 t_random;
};

#endif
