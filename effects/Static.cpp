/*
 * Sends the colour every round, changed or not, and tests for a stop or a new mode before each
 * one.
 */
#include "effects/Static.h"

#include <unistd.h>

#include "Util/Log.h"
#include "client/Corvane.h"
#include "effects/Effects.h"
#include "grabber/GuiSocket.h"

CStatic::CStatic(CEffect* effect, CCorvane* corvane) : m_corvane(corvane), m_effect(effect)
{
}

bool CStatic::Run()
{
  LogInfo("Static color");
  while (!m_effect->m_stopflag && m_effect->GetMode() == 1)
  {
    int color  = m_effect->m_guisocket->m_staticcolor.Get();
    // Red is the high byte: 0xff8000 gives 255, 128, 0.
    int rgb[3] = {(color >> 16) & 0xff, (color >> 8) & 0xff, color & 0xff};
    m_corvane->AddPixel(-1, rgb);
    m_effect->Send();
    usleep(50000);
  }
  return false;
}
