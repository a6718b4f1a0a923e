#ifndef CORVANE_TESTS_LIGHTS_H
#define CORVANE_TESTS_LIGHTS_H

#include <cstdio>
#include <string>
#include <vector>

#include "server/Device.h"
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

// One channel for every colour of lights RGB lights, in order, as a device
// bound to all of them holds them.
inline std::vector<CChannel> RgbChannels(int lights)
{
  std::vector<CChannel> channels(static_cast<size_t>(lights * 3));
  for (size_t i = 0; i < channels.size(); i++)
  {
    channels[i].m_light = static_cast<int>(i / 3);
    channels[i].m_color = static_cast<int>(i % 3);
  }
  return channels;
}

// A light of red, green and blue looking at the given area, in percent.
inline CLight ScanLight(const std::string& name, const char* position, float h0, float h1, float v0, float v1)
{
  CLight light     = MakeRgbLight(name);
  light.m_position = position;
  light.m_hscan[0] = h0;
  light.m_hscan[1] = h1;
  light.m_vscan[0] = v0;
  light.m_vscan[1] = v1;
  return light;
}

// 100 lights around the picture's edges, 10 percent deep and named 000 to
// 099: 30 along the top from the left, 20 down the right, 30 along the
// bottom from the right and 20 up the left.
inline std::vector<CLight> EdgeLights()
{
  std::vector<CLight> lights;
  auto                add = [&](const char* position, float h0, float h1, float v0, float v1)
  {
    char name[16];
    snprintf(name, sizeof(name), "%03d", static_cast<int>(lights.size()));
    lights.push_back(ScanLight(name, position, h0, h1, v0, v1));
  };
  for (int i = 0; i < 30; i++)
    add("top", i * 100.0f / 30, (i + 1) * 100.0f / 30, 0, 10);
  for (int i = 0; i < 20; i++)
    add("right", 90, 100, i * 100.0f / 20, (i + 1) * 100.0f / 20);
  for (int i = 0; i < 30; i++)
    add("bottom", 100 - (i + 1) * 100.0f / 30, 100 - i * 100.0f / 30, 90, 100);
  for (int i = 0; i < 20; i++)
    add("left", 0, 10, 100 - (i + 1) * 100.0f / 20, 100 - i * 100.0f / 20);
  return lights;
}

#endif
