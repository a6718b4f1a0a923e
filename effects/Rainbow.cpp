/*
 * Queues one palette pixel per light, then makes a single send for the whole round.
 */
#include "effects/Rainbow.h"

#include <unistd.h>

#include "Util/Log.h"
#include "client/Corvane.h"
#include "effects/Effects.h"

const int CRainbow::kPalette[kColors][3] = {
  {255, 0, 0}, {255, 128, 0}, {255, 255, 0}, {0, 255, 0}, {0, 0, 255}, {75, 0, 130}, {238, 130, 238},
};

CRainbow::CRainbow(CEffect* effect, CCorvane* corvane) : m_corvane(corvane), m_effect(effect)
{
}

int CRainbow::LightCount()
{
  // Held only while reading the size; the count is taken again each round.
  CLock lock(m_corvane->m_mutex);
  return static_cast<int>(m_corvane->m_lights.size());
}

bool CRainbow::Run()
{
  LogInfo("Rainbow");
  if (m_effect->m_stopflag)
    return false;
  while (m_effect->GetMode() == 5)
  {
    int lights = LightCount();
    for (int light = 0; light < lights; light++)
    {
      // Slots run the other way round the lights: the last light is red.
      int slot   = lights - 1 - light;
      // With 10 lights, slot 5 gives 7 * 5 / 10 = 3, green. Fewer than seven lights skip colours:
      // three get 0, 2 and 4. With no lights the loop never divides.
      int color  = static_cast<int>(static_cast<long long>(kColors) * slot / lights);
      int rgb[3] = {kPalette[color][0], kPalette[color][1], kPalette[color][2]};
      m_corvane->AddPixel(light, rgb);
    }
    m_effect->SendOrPrint();
    usleep(20000);
    if (m_effect->m_stopflag)
      return false;
  }
  return false;
}
