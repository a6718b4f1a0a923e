/*
 * Fades all lights from one random colour to the next. Run picks a target and Fade walks the
 * current colour to it, with Show sending each step and setting the pace. The current colour
 * carries over between rounds, so each fade starts where the last one ended.
 */
#include "effects/Moodlamp.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <unistd.h>

#include "Util/Log.h"
#include "client/Corvane.h"
#include "effects/Effects.h"
#include "grabber/GuiSocket.h"

namespace
{
bool Same(const int* a, const int* b)
{
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

void SetGrey(int* rgb, int value)
{
  rgb[0] = rgb[1] = rgb[2] = value;
}

// Toward zero, with the limit applied first: a product past the int range
// has no defined conversion.
int LimitChannel(float value)
{
  if (value >= 255.0f)
    return 255;
  if (value <= static_cast<float>(INT_MIN))
    return INT_MIN;
  return static_cast<int>(value);
}
} // namespace

CMoodlamp::CMoodlamp(CEffect* effect, CCorvane* corvane) : m_corvane(corvane), m_effect(effect)
{
}

void CMoodlamp::Target(const int* draw, int brightness, int* target)
{
  // Example: draw 100, 0, 0 has length 54.7; at brightness 100 the scale is 1.83 and red becomes
  // 182. At brightness 200 it would be 365 and is held to 255.
  float length = sqrt(0.299 * draw[0] * draw[0] + 0.578 * draw[1] * draw[1] + 0.114 * draw[2] * draw[2]);
  if (length == 0.0f)
  {
    SetGrey(target, 0);
    return;
  }
  float scale = brightness / length;
  for (int channel = 0; channel < 3; channel++)
    target[channel] = LimitChannel(draw[channel] * scale);
}

bool CMoodlamp::Run()
{
  CGuiSocket* gui        = m_effect->m_guisocket;
  int         brightness = gui->m_brightness.Get();
  LogInfo("Moodlamp");
  LogInfo("Moodlamp, brightness: %d", brightness);
  int logged = brightness;
  int current[3], target[3];
  SetGrey(current, brightness);
  SetGrey(target, brightness);
  if (m_effect->m_stopflag)
    return false;

  while (m_effect->GetMode() == 4)
  {
    int wanted = gui->m_brightness.Get();
    if (wanted != logged)
    {
      LogInfo("Moodlamp, brightness: %d", wanted);
      logged = wanted;
    }
    // Current and target become the same grey, so the next Fade shows it for a single step before
    // a new colour is drawn.
    if (wanted != brightness)
    {
      brightness = wanted;
      SetGrey(current, brightness);
      SetGrey(target, brightness);
    }
    if (!m_effect->m_stopflag)
      Fade(current, target);

    int draw[3];
    draw[0] = rand() % 255;
    draw[1] = rand() % 255;
    draw[2] = rand() % 255;
    // Takes the brightness anew, not the local copy. If it changed during the fade, the next round
    // replaces this target with grey.
    Target(draw, gui->m_brightness.Get(), target);
    if (m_effect->m_stopflag)
      return false;
  }
  return false;
}

void CMoodlamp::Fade(int* current, const int* target)
{
  if (Same(current, target))
  {
    // Nothing to fade (grey after a brightness change, black at brightness
    // 0): show it for one step, or the loop would spin without a pause.
    if (m_effect->GetMode() == 4)
      Show(current);
    return;
  }
  while (m_effect->GetMode() == 4 && !Same(current, target))
  {
    // The two comparisons give +1, -1 or 0, so a channel cannot overshoot. The widest gap sets the
    // length: 100, 100, 100 to 182, 0, 0 takes 100 steps, about ten seconds.
    for (int channel = 0; channel < 3; channel++)
      current[channel] += (current[channel] < target[channel]) - (current[channel] > target[channel]);
    Show(current);
    if (m_effect->m_stopflag)
      break;
  }
}

void CMoodlamp::Show(int* rgb)
{
  m_corvane->AddPixel(-1, rgb);
  m_effect->SendOrPrint();
  usleep(100000);
}
