// Arbitrary "-o" texts and option texts, split at 0 bytes, on a local engine
// with a few lights and on a remote one that has not connected: every text is
// applied or refused with a text, and every light's values stay inside their
// limits.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FlagManager.h"
#include "Util/Log.h"
#include "client/Corvane.h"

namespace
{
void Check(bool condition)
{
  if (!condition)
    __builtin_trap();
}

bool Finite(float v)
{
  return std::isfinite(v);
}

void CheckLight(const CLightOption& l)
{
  Check(l.m_speed >= 0.0f && l.m_speed <= 100.0f);
  Check(Finite(l.m_autospeed) && l.m_autospeed >= 0.0f);
  Check(Finite(l.m_saturation) && l.m_saturation >= 0.0f);
  Check(Finite(l.m_value) && l.m_value >= 0.0f);
  Check(l.m_saturationmin >= 0.0f && l.m_saturationmin <= l.m_saturationmax && l.m_saturationmax <= 1.0f);
  Check(l.m_valuemin >= 0.0f && l.m_valuemin <= l.m_valuemax && l.m_valuemax <= 1.0f);
  Check(l.m_threshold >= 0 && l.m_threshold <= 255);
  Check(Finite(l.m_gamma) && l.m_gamma >= 0.0f);
  for (float entry : l.m_gammatable)
    Check(entry >= 0.0f && entry <= 255.0f);
  for (int e = 0; e < 2; e++)
  {
    Check(Finite(l.m_hscan[e]) && l.m_hscan[e] >= -1.0f && l.m_hscan[e] <= 100.0f);
    Check(Finite(l.m_vscan[e]) && l.m_vscan[e] >= -1.0f && l.m_vscan[e] <= 100.0f);
  }
}

struct Engines
{
    Engines()
    {
      logtostderr    = false;
      printlogtofile = false;
      local.m_local  = true;
      for (const char* name : {"001", "002", "abc"})
      {
        CLightOption light;
        light.m_name = name;
        lights.push_back(light);
      }
    }

    CCorvane                  local;
    CCorvane                  remote; // never connected: no lights, no link
    std::vector<CLightOption> lights;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static Engines engines;
  if (size == 0)
    return 0;

  std::vector<std::string> texts(1);
  for (size_t i = 1; i < size; i++)
  {
    if (data[i] == 0)
      texts.emplace_back();
    else
      texts.back() += static_cast<char>(data[i]);
  }

  CCorvane& local = engines.local;
  local.m_lights  = engines.lights;
  uint8_t how     = data[0];

  if (how & 1)
  {
    // One option text after the other on one light or on all of them.
    int light = static_cast<int>((how >> 1) % 5) - 1;
    for (const std::string& text : texts)
    {
      if (!local.SetOption(light, text.c_str()))
        Check(!local.m_error.empty());
      const char* value = nullptr;
      if (local.GetOption(light < 0 ? 0 : light, text.c_str(), &value))
        Check(value != nullptr);
    }
  }
  else
  {
    CFlagManager flags;
    flags.m_remote  = (how & 2) != 0;
    flags.m_options = texts;
    flags.SetVideoGamma();
    CCorvane& engine = flags.m_remote ? engines.remote : local;
    try
    {
      flags.ParseCorvaneOptions(&engine);
      Check(!std::isnan(flags.m_speed));
    }
    catch (const std::string& error)
    {
      Check(!error.empty());
    }
    Check(engines.remote.m_lights.empty());
  }

  for (const CLightOption& light : local.m_lights)
    CheckLight(light);
  return 0;
}
