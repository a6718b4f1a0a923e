#ifndef CORVANE_TESTS_SOAK_RECEIVERCHAOS_H
#define CORVANE_TESTS_SOAK_RECEIVERCHAOS_H

#include <atomic>
#include <random>

#include "soak/SoakReport.h"
#include "support/SimReceiver.h"

// The simulated receiver changing under the grabber: picture sizes, 3D
// layouts (side by side, top and bottom), black bars, plane addresses that
// are valid and that are not, register values of no picture, the
// picture-ready bit and the resolution files. Every address it writes
// keeps the planes the grabber would map inside the memory file: reading a
// sparse file past its end is a signal no receiver's memory device sends.
// One thread at a time.
class ReceiverChaos
{
  public:
    ReceiverChaos(SimReceiver& receiver, SoakReport& report);
    void Run(const std::atomic<bool>& stop);
    // The closing picture (SoakPicture) at the first picture address.
    bool ShowClosingPicture();

  private:
    void     NewPicture();
    void     InvalidPlanes();
    void     NoPicture();
    int      Pick(int from, int to);
    uint32_t PlaneAddress();

    SimReceiver& m_receiver;
    SoakReport&  m_report;
    std::mt19937 m_random;
    int          m_stride = 1024;
};

#endif
