#ifndef CORVANE_GRABBER_GUISOCKET_H
#define CORVANE_GRABBER_GUISOCKET_H

#include "Util/AtomicFlag.h"
#include "Util/Thread.h"

class CClient;
class CCorvane;
class CGrabber;

// The control channel of the receiver's user interface and the holder of the
// current run mode and live settings. Its thread changes them; the main
// thread reads them without a lock.
class CGuiSocket : public CThread
{
  public:
    explicit CGuiSocket(CCorvane* corvane);
    ~CGuiSocket();

    void Process() override;
    void Close();

    CAtomicInt m_colorsequence;
    CAtomicInt m_staticcolor;
    CAtomicInt m_brightness;
    CAtomicInt m_mode; // 0 server, 1 static, 2 grabber, 3 RGB test, 4 fader, 5 rainbow, 100 idle
    CClient*   m_localclient;
    CGrabber*  m_grabber;
    CCorvane*  m_corvane;
};

#endif
