#ifndef CORVANE_EFFECTS_EFFECTS_H
#define CORVANE_EFFECTS_EFFECTS_H

#include <string>

#include "Util/AtomicFlag.h"

class CClient;
class CCorvane;
class CGuiSocket;
class CMainLoop;

// One effect run: reports the run mode in the status file and runs the effect
// that the control socket's mode names until the mode changes or the program
// stops. Lives for one run on the main thread; holds nothing it owns.
class CEffect
{
  public:
    CEffect(CMainLoop* mainloop, CGuiSocket& guisocket, CCorvane* corvane, CClient* localclient, CAtomicFlag& stopflag);

    int  GetMode();
    // False when the run mode names no effect and it returned at once.
    bool Run();

    // The colours of the pixels handed to the engine since the last send, to
    // the local client with sync. On failure error (when given) takes the
    // engine's reason, read before the control-socket thread can replace it.
    bool Send(std::string* error = nullptr);
    // The same, printing the reason after "ERROR: " on standard error.
    void SendOrPrint();

    CMainLoop*   m_mainloop;
    CAtomicFlag& m_stopflag;
    CCorvane*    m_corvane;
    CClient*     m_localclient;
    CGuiSocket*  m_guisocket;
};

#endif
