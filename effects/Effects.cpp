/*
 * Writes a status line, then builds the effect for the current mode on the stack and runs it on
 * the calling thread. The effect calls back into GetMode to learn when to leave, and into Send to
 * pass on the pixels it queued.
 */
#include "effects/Effects.h"

#include <cstdio>

#include "Util/Log.h"
#include "Util/Misc.h"
#include "client/Corvane.h"
#include "effects/Moodlamp.h"
#include "effects/RGBTest.h"
#include "effects/Rainbow.h"
#include "effects/Static.h"
#include "grabber/GuiSocket.h"

CEffect::CEffect(CMainLoop* mainloop, CGuiSocket& guisocket, CCorvane* corvane, CClient* localclient,
                 CAtomicFlag& stopflag)
  : m_mainloop(mainloop), m_stopflag(stopflag), m_corvane(corvane), m_localclient(localclient), m_guisocket(&guisocket)
{
}

int CEffect::GetMode()
{
  return m_guisocket->m_mode.Get();
}

bool CEffect::Run()
{
  char status[64];
  snprintf(status, sizeof(status), "0 fps @ 0x0 @ Mode_%i", GetMode());
  writeInfo(status);

  // Reads the mode afresh, so it can differ from the one just reported. The effects' own results
  // are dropped: true means only that one ran.
  switch (GetMode())
  {
    case 1: CStatic(this, m_corvane).Run(); return true;
    case 3: CRgbTest(this, m_corvane).Run(); return true;
    case 4: CMoodlamp(this, m_corvane).Run(); return true;
    case 5: CRainbow(this, m_corvane).Run(); return true;
    default: return false;
  }
}

bool CEffect::Send(std::string* error)
{
  return m_corvane->SendRGB(1, nullptr, m_localclient, 1, error);
}

void CEffect::SendOrPrint()
{
  std::string error;
  if (!Send(&error))
    PrintError(error);
}
