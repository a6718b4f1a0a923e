#ifndef CORVANE_TESTS_LIGHTS_H
#define CORVANE_TESTS_LIGHTS_H

#include <string>

#include "server/Light.h"

// A colour with its share of red, green and blue.
inline CColor MakeColor(const char* name, float r, float g, float b, float adjust = 1.0f)
{
  CColor color;
  color.m_name   = name;
  color.m_rgb[0] = r;
  color.m_rgb[1] = g;
  color.m_rgb[2] = b;
  color.m_adjust = adjust;
  return color;
}

// A light of the three colours red, green and blue, in that order.
inline CLight MakeRgbLight(const std::string& name, float adjust = 1.0f)
{
  CLight light;
  light.m_name   = name;
  light.m_colors = {MakeColor("red", 1, 0, 0, adjust), MakeColor("green", 0, 1, 0, adjust),
                    MakeColor("blue", 0, 0, 1, adjust)};
  return light;
}

#endif
