/*
 * Keeps a light's latest colour and splits it into one brightness for each of its emitter colours.
 * SetRgb stores the colour, Decompose does the split, and GetColorValues caches the result for
 * repeated reads. Separately, each registered device has its own pending one-shot step, which it
 * can read and reset without affecting the others.
 */
#include "server/Light.h"

#include <cfloat>

CLight::CLight()
  : m_time(-1), m_prevtime(-1), m_rgb{0.0f, 0.0f, 0.0f}, m_prevrgb{0.0f, 0.0f, 0.0f}, m_speed(100.0f), m_threshold(0),
    m_interpolation(false), m_use(true), m_hscan{0.0f, 100.0f}, m_vscan{0.0f, 100.0f}, m_cachedrgb{0.0f, 0.0f, 0.0f},
    m_cachedsilent(false)
{
}

// Clamps the caller's array in place as well as storing it.
void CLight::SetRgb(float (&rgb)[3], int64_t time)
{
  for (int k = 0; k < 3; k++)
    rgb[k] = ClampUnit(rgb[k]);

  for (int k = 0; k < 3; k++)
  {
    m_prevrgb[k] = m_rgb[k];
    m_rgb[k]     = rgb[k];
  }
  // The old time moves along with the old colour. m_prevtime thus stays -1 until a second colour
  // arrives, which keeps an interpolating light dark until then.
  m_prevtime = m_time;
  m_time     = time;
}

float CLight::GetColorValue(int color, int64_t)
{
  if (color < 0 || color >= static_cast<int>(m_colors.size()))
    return 0.0f;
  return Decompose(color, nullptr);
}

void CLight::GetColorValues(float* values)
{
  if (m_colors.empty())
    return;

  // Devices merge far more often than colours arrive: reuse the last
  // decomposition while its inputs are unchanged.
  bool silent = m_interpolation && m_prevtime == -1;
  // The silent state is part of the key because a second, identical colour ends the silence
  // without changing m_rgb.
  if (m_cachedvalues.size() != m_colors.size() || m_cachedsilent != silent || m_cachedrgb[0] != m_rgb[0] ||
      m_cachedrgb[1] != m_rgb[1] || m_cachedrgb[2] != m_rgb[2])
  {
    m_cachedvalues.resize(m_colors.size());
    Decompose(static_cast<int>(m_colors.size()) - 1, m_cachedvalues.data());
    m_cachedsilent = silent;
    for (int k = 0; k < 3; k++)
      m_cachedrgb[k] = m_rgb[k];
  }
  for (size_t i = 0; i < m_cachedvalues.size(); i++)
    values[i] = m_cachedvalues[i];
}

float CLight::Decompose(int last, float* values)
{
  // Black has to leave here: with no positive component, FindMultiplier would return FLT_MAX as
  // the scale.
  if ((m_interpolation && m_prevtime == -1) || (m_rgb[0] == 0.0f && m_rgb[1] == 0.0f && m_rgb[2] == 0.0f))
  {
    if (values)
      for (int i = 0; i <= last; i++)
        values[i] = 0.0f;
    return 0.0f;
  }

  float sum[3] = {0.0f, 0.0f, 0.0f};
  for (const CColor& c : m_colors)
    for (int k = 0; k < 3; k++)
      sum[k] += c.m_rgb[k];

  // Normalise so that the largest component is 1.
  float f = FindMultiplier(m_rgb, 1.0f);
  float t[3];
  for (int k = 0; k < 3; k++)
    t[k] = m_rgb[k] * f;

  // Scale up to the brightest that all colours together can give.
  float m = FindMultiplier(t, sum);
  // With red, green, blue and white emitters of full share, sum is (2, 2, 2) and a t of (1, 1,
  // 0.5) becomes (2, 2, 1).
  for (int k = 0; k < 3; k++)
    t[k] *= m;

  // Earlier colours take what they can first.
  float w = 0.0f;
  // Continuing that example with white listed first: white gets w = 1 and leaves (1, 1, 0), then
  // red and green get 1 and blue 0. For a light of (0.5, 0.5, 0.25) f is 2, so the values are 0.5,
  // 0.5, 0.5 and 0.
  for (int i = 0; i <= last; i++)
  {
    const float* share = m_colors[i].m_rgb;
    w                  = FindMultiplier(share, t);
    if (static_cast<double>(w) >= 1.0)
      w = 1.0f;
    else if (static_cast<double>(w) <= 0.0)
      w = 0.0f;

    // w is at most the smallest ratio of t to share, so apart from rounding no component drops
    // below zero.
    for (int k = 0; k < 3; k++)
      t[k] -= w * share[k];
    if (values)
      values[i] = w / f;
  }

  return w / f;
}

void CLight::AddUser(CDevice* device)
{
  // A device already listed keeps its entry, and with it any pending step.
  for (const auto& user : m_users)
    if (user.first == device)
      return;
  m_users.emplace_back(device, 0.0f);
}

void CLight::ClearUser(CDevice* device)
{
  for (auto it = m_users.begin(); it != m_users.end(); ++it)
  {
    if (it->first == device)
    {
      m_users.erase(it);
      // The erase invalidates the iterator, so the loop must not go on.
      return;
    }
  }
}

void CLight::SetSingleChange(float value)
{
  // Only devices registered at this moment get the step; one added later starts at 0.
  float clamped = ClampUnit(value);
  for (auto& user : m_users)
    user.second = clamped;
}

float CLight::GetSingleChange(CDevice* device)
{
  for (const auto& user : m_users)
    if (user.first == device)
      return user.second;
  return 0.0f;
}

void CLight::ResetSingleChange(CDevice* device)
{
  for (auto& user : m_users)
    if (user.first == device)
      user.second = 0.0f;
}

float CLight::FindMultiplier(const float* rgb, float value)
{
  float multiplier = FLT_MAX;
  for (int k = 0; k < 3; k++)
    if (rgb[k] > 0.0f && value / rgb[k] < multiplier)
      multiplier = value / rgb[k];
  return multiplier;
}

float CLight::FindMultiplier(const float* rgb, const float* values)
{
  // Components that are not positive are skipped, which avoids a division by zero; if none is
  // positive the result is FLT_MAX, which Decompose cuts to 1 for an emitter.
  float multiplier = FLT_MAX;
  for (int k = 0; k < 3; k++)
    if (rgb[k] > 0.0f && values[k] / rgb[k] < multiplier)
      multiplier = values[k] / rgb[k];
  return multiplier;
}

void CLight::SetAdjust(float*)
{
  for (CColor& c : m_colors)
    c.SetAdjust(0.96f);
}
