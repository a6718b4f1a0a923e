#ifndef CORVANE_SERVER_LIGHT_H
#define CORVANE_SERVER_LIGHT_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "server/Color.h"

class CDevice;

// One lamp position around the picture: its current colour, the settings a
// client gives it, its colours and scan area, and the devices that output it.
// A plain value type: the configured list and every client hold copies.
// A listed client's copy is guarded by the main-loop lock.
class CLight
{
  public:
    CLight();

    // Clamps rgb in place to 0..1 (the caller sees the clamped values), then
    // makes it the current colour and the old one the previous colour.
    void  SetRgb(float (&rgb)[3], int64_t time);
    // The amount of colour number color needed to mix the current colour;
    // earlier colours of the list take what they can first.
    float GetColorValue(int color, int64_t time);
    // The values of all colours at once, as GetColorValue gives each.
    // The colours must not change once this has been called.
    void  GetColorValues(float* values);

    void  AddUser(CDevice* device);
    void  ClearUser(CDevice* device);
    void  SetSingleChange(float value);
    float GetSingleChange(CDevice* device);
    void  ResetSingleChange(CDevice* device);

    // The smallest value / rgb[k] (values[k] / rgb[k]) over the rgb[k] > 0;
    // the largest finite float when there is none.
    float FindMultiplier(const float* rgb, float value);
    float FindMultiplier(const float* rgb, const float* values);
    void  SetAdjust(float* adjust);

    std::string                             m_name;     // three characters on the wire
    std::string                             m_position; // "left", "top", "right" or "bottom"
    int64_t                                 m_time;     // time of the latest colour, -1 none
    int64_t                                 m_prevtime; // time of the colour before, -1 none
    float                                   m_rgb[3];
    float                                   m_prevrgb[3];
    float                                   m_speed; // 0..100, 100 jumps at once
    int                                     m_threshold;
    bool                                    m_interpolation;
    bool                                    m_use; // false: the merge skips this copy
    std::vector<CColor>                     m_colors;
    float                                   m_hscan[2]; // percent, from and to
    float                                   m_vscan[2];
    // Devices whose latest merge took a channel from this copy, each with its
    // pending single change. Each device at most once.
    std::vector<std::pair<CDevice*, float>> m_users;

  private:
    float Decompose(int last, float* values);

    // The last result of GetColorValues and its inputs; the colours of a
    // copy never change. Guarded like the rest of the copy.
    std::vector<float> m_cachedvalues;
    float              m_cachedrgb[3];
    bool               m_cachedsilent;
};

// 0 for v <= 0, 1 for v >= 1 and for not-a-number, v otherwise. Inline:
// every channel value of every write goes through it.
inline float ClampUnit(float v)
{
  double d = v;
  if (d < 1.0)
    return d > 0.0 ? v : 0.0f;
  return 1.0f;
}

#endif
