/*
 * Changes one RGB colour in place, either by reordering its components or by scaling and limiting
 * its saturation and value through HSV. Both functions copy the components first, since they
 * overwrite their input.
 */
#include "client/ColorTransform.h"

namespace
{
float ClampToUnit(float v)
{
  if (v >= 1.0f)
    return 1.0f;
  return v > 0.0f ? v : 0.0f;
}

// below lower becomes lower, at or above upper becomes upper
float Limit(float v, float lower, float upper)
{
  if (v < upper)
    return v > lower ? v : lower;
  return upper;
}
} // namespace

// Any sequence outside 1 to 5 leaves the colour as it is. Sequence 2 turns 0.1, 0.2, 0.3 into 0.2,
// 0.3, 0.1.
void SwapRGB(int sequence, float* rgb)
{
  float r = rgb[0];
  float g = rgb[1];
  float b = rgb[2];
  switch (sequence)
  {
    case 1:
      rgb[0] = b;
      rgb[2] = r;
      break;
    case 2:
      rgb[0] = g;
      rgb[1] = b;
      rgb[2] = r;
      break;
    case 3:
      rgb[0] = g;
      rgb[1] = r;
      break;
    case 4:
      rgb[0] = b;
      rgb[1] = r;
      rgb[2] = g;
      break;
    case 5:
      rgb[1] = b;
      rgb[2] = g;
      break;
    default: break;
  }
}

void ApplyHsvLimits(const HsvLimits& limits, float* rgb)
{
  float r   = rgb[0];
  float g   = rgb[1];
  float b   = rgb[2];
  float max = r > g ? (r > b ? r : b) : (g > b ? g : b);
  float min = r < g ? (r < b ? r : b) : (g < b ? g : b);

  // A grey has no hue and a delta of zero, so the divisions are skipped and a minimum saturation
  // cannot tint it.
  bool  grey = max == min;
  float hue  = 0.0f;
  float s    = 0.0f;
  if (!grey)
  {
    float delta = max - min;
    if (r == max)
    {
      // Adding 360 keeps the hue positive when blue exceeds green.
      hue = 60.0f * (g - b) / delta + 360.0f;
      while (hue >= 360.0f)
        hue -= 360.0f;
    }
    else if (g == max)
      hue = 60.0f * (b - r) / delta + 120.0f;
    else
      hue = 60.0f * (r - g) / delta + 240.0f;
    s = (delta / max) * limits.saturation;
  }

  s       = Limit(s, limits.saturationmin, limits.saturationmax);
  float v = Limit(limits.value * max, limits.valuemin, limits.valuemax);

  if (grey)
  {
    rgb[0] = rgb[1] = rgb[2] = ClampToUnit(v);
    return;
  }

  // The whole part picks one of six hue sectors, the fraction the place inside it. With neutral
  // limits 0.5, 0.25, 0 has hue 30, so i = 0, f = 0.5, t = 0.25 and the colour comes back
  // unchanged.
  float h = hue / 60.0f;
  int   i = static_cast<int>(h);
  float f = h - static_cast<float>(i);
  float p = (1.0f - s) * v;
  float q = (1.0f - f * s) * v;
  float t = (1.0f - (1.0f - f) * s) * v;
  float out[3];
  switch (i % 6)
  {
    case 0:
      out[0] = v;
      out[1] = t;
      out[2] = p;
      break;
    case 1:
      out[0] = q;
      out[1] = v;
      out[2] = p;
      break;
    case 2:
      out[0] = p;
      out[1] = v;
      out[2] = t;
      break;
    case 3:
      out[0] = p;
      out[1] = q;
      out[2] = v;
      break;
    case 4:
      out[0] = t;
      out[1] = p;
      out[2] = v;
      break;
    default:
      out[0] = v;
      out[1] = p;
      out[2] = q;
      break;
  }
  for (int k = 0; k < 3; k++)
    rgb[k] = ClampToUnit(out[k]);
}
