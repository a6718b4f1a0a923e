/*
 * Each colour goes through Show, which queues one pixel, sends it and then blocks, so a full round
 * takes about three seconds.
 */
#include "effects/RGBTest.h"

#include <unistd.h>

#include "Util/Log.h"
#include "client/Corvane.h"
#include "effects/Effects.h"

CRgbTest::CRgbTest(CEffect* effect, CCorvane* corvane) : m_corvane(corvane), m_effect(effect)
{
}

bool CRgbTest::Run()
{
  LogInfo("RGB Test");
  if (m_effect->m_stopflag)
    return false;
  while (m_effect->GetMode() == 3)
  {
    LogInfo("RGB Test: red");
    Show(255, 0, 0);
    LogInfo("RGB Test: green");
    Show(0, 255, 0);
    LogInfo("RGB Test: blue");
    Show(0, 0, 255);
    if (m_effect->m_stopflag)
      return false;
  }
  return false;
}

void CRgbTest::Show(int red, int green, int blue)
{
  int rgb[3] = {red, green, blue};
  m_corvane->AddPixel(-1, rgb);
  // No error string is passed, so a failed send goes unreported and the cycle carries on.
  m_effect->Send();
  sleep(1);
}
