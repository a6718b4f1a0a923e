#ifndef CORVANE_GRABBER_GRABBER_H
#define CORVANE_GRABBER_GRABBER_H

#include <cstdint>
#include <string>

#include "Util/AtomicFlag.h"
#include "Util/Mutex.h"
#include "Util/Thread.h"
#include "Util/Timer.h"

#include "grabber/BlackbarDetection.h"

class CBitmap;
class CClient;
class CCorvane;
class CGuiSocket;

// The settings of one grabber run. The main thread runs the grab loop; the
// control-socket thread changes the settings at any time, so each is a value
// the loop picks up at its next use. The grab loop belongs to the main
// thread, so Run is an ordinary call and the CThread base's thread is never
// started.
class CGrabber : public CThread
{
  public:
    static constexpr double kMaxIntervalSeconds = 9.2e12; // microseconds fit in 63 bits

    CGrabber(CGuiSocket& guisocket, CCorvane* corvane, CClient* localclient, CAtomicFlag& stopflag, bool unused);
    ~CGrabber();

    // Prepares the timer and logs the settings.
    bool Setup();
    // The grab loop, in passes, until the run mode is no longer 2, the stop
    // request or the stop flag is set; false when a pass could not be set up.
    bool Run();
    // Moves the scan depths by what the black-bar search finds; the bounds
    // passed in are not used.
    void ProcessBlackbars(CBitmap* bitmap, CBlackbarDetection* detection, Bounds bounds);

    // The engine's colours to the local client; false leaves the reason in
    // error when given.
    bool SendRGB(int sync, int* used, int cluster, std::string* error = nullptr);
    // One picture's colours, printing why when they could not be sent.
    void SendOrPrint();
    // A grab pass goes on while the mode is 2 and no stop is asked for.
    bool PassGoesOn() const;

    // The size of one view of a picture of width x height in a 3D mode: half
    // the height top and bottom (2), half the width side by side (3), all of
    // it in mode 1; the scan ranges are set for it. False for other modes,
    // which set no scan range.
    static bool ViewSize(int mode, int& width, int& height);

    // The interval in seconds and the timer's period with it; any thread.
    void   SetInterval(double seconds);
    double GetInterval();

    CAtomicFlag  m_stoprequest;
    double       m_interval; // seconds; 64 bits tear on 32-bit targets, so only through the two calls above
    CTimer       m_timer;
    CAtomicInt   m_3dmode;  // 1 normal, 2 top and bottom, 3 side by side
    CAtomicInt   m_cluster; // neighbouring lights that share one colour
    CAtomicInt   m_delay;   // frame delay in frames
    int          m_vscandepth;
    int          m_hscandepth;
    // The engine's CCorvane::ScanRangeCount that the two depths are in force
    // for: after new scan ranges no depth is.
    uint32_t     m_scanranges;
    int          m_lightcount;
    bool         m_grabinfo;
    bool         m_debug;
    bool         m_picturedump;
    CAtomicFlag  m_blackbarh;
    CAtomicFlag  m_blackbarv;
    bool         m_liveadjust;
    CCorvane*    m_corvane;
    CClient*     m_localclient;
    CAtomicFlag& m_stopflag;
    CGuiSocket*  m_guisocket;

  private:
    void ApplyDepth(int bar, int& depth, void (CCorvane::*shift)(int, int, int), int w, int h);

    CMutex m_intervallock;
};

#endif
