/*
 * Turns wanted channel values into smoothed, corrected output and runs the thread that drives a
 * device. Each channel keeps its last value and time, so a step depends on the time passed and not
 * on how often GetValue is called. The thread alternates between set-up and writing: a failed
 * write closes the device and leads back to set-up, until a stop is requested.
 */
#include "server/Device.h"

#include <cstring>
#include <pthread.h>
#include <sched.h>

#include "Util/Log.h"
#include "Util/TimeUtils.h"
#include "server/Light.h"

namespace
{
uint32_t FloatBits(float f)
{
  uint32_t bits;
  memcpy(&bits, &f, sizeof(bits));
  return bits;
}

float BitsFloat(uint32_t bits)
{
  float f;
  memcpy(&f, &bits, sizeof(f));
  return f;
}
} // namespace

// Computes the bit pattern of the result: s approximates the biased exponent plus the mantissa
// fraction, and multiplying by 2^23 moves it into place. For p = 0, s is about 127, the pattern of
// 1.0.
float FastPow2(float p)
{
  // The cast truncates towards zero, so a negative p leaves a negative remainder; adding 1 makes
  // it positive. For p = -1.5, whole is -1 and z is -0.5 + 1 = 0.5.
  float offset = p < 0.0f ? 1.0f : 0.0f;
  float c      = p < -126.0f ? -126.0f : p;
  // From 2^23 on every float is whole; the cast would overflow there.
  float whole  = c < 8388608.0f ? static_cast<float>(static_cast<int32_t>(c)) : c;
  float z      = (c - whole) + offset;
  float s      = 27.728024f / (4.8425255f - z) + (c + 121.274055f);
  s            = s - 1.4901291f * z;
  float scaled = s * 8388608.0f;
  // 2^128 and beyond is infinity; the conversion would overflow.
  if (!(scaled < 2139095040.0f))
    return BitsFloat(0x7F800000u);
  return BitsFloat(static_cast<uint32_t>(scaled));
}

// Read as an integer and divided by 2^23, the bits give the biased exponent plus the mantissa
// fraction; mx, the mantissa scaled to 0.5..1, corrects the curve. Zero gives about -127, not
// minus infinity.
float FastLog2(float x)
{
  uint32_t bits = FloatBits(x);
  float    y    = static_cast<float>(bits) * 1.1920929e-07f;
  float    mx   = BitsFloat((bits & 0x007FFFFFu) | 0x3F000000u);
  return ((y - 124.22552f) - 1.4980303f * mx) - 1.72588f / (0.35208872f + mx);
}

CChannel::CChannel()
  : m_color(-1), m_light(-1), m_isused(false), m_speed(100.0f), m_wantedvalue(0.0f), m_fallback(0.0f), m_gamma(1.0f),
    m_adjust(1.0f), m_blacklevel(0.0f), m_singlechange(0.0f), m_currentvalue(0.0f), m_lastupdate(-1),
    m_smoothspeed(-1.0f), m_smoothlog(0.0f)
{
}

void CChannel::SetSingleChange(float value)
{
  if (value > m_singlechange)
    m_singlechange = value;
}

float CChannel::GetValue(int64_t now)
{
  // The first call has no earlier time to measure from, so it only starts the clock.
  if (m_lastupdate == -1)
  {
    m_lastupdate = now;
    return m_currentvalue;
  }

  float current;
  if (m_speed == 100.0f)
  {
    current = m_wantedvalue;
  }
  else
  {
    current  = m_currentvalue;
    float d  = m_wantedvalue - current;
    float dt = static_cast<float>(now - m_lastupdate);
    if (m_speed != m_smoothspeed)
    {
      // Depends on the speed alone: kept until the speed changes.
      float p       = static_cast<float>((static_cast<double>(m_speed) - 100.0) / 15.0) * 0.9999976f;
      float k       = FastPow2(p); // fraction of the distance covered per 20 ms
      // Speed 85 gives p of about -1 and k of about 0.5, so half the distance is left after 20 ms
      // and the log is about -1.
      m_smoothlog   = FastLog2(1.0f - k);
      m_smoothspeed = m_speed;
    }
    // At the target a step adds nothing: skip its power.
    if (d != 0.0f)
    {
      // Times are in microseconds. With a log of -1 and 40 ms passed, g is -2: a quarter of the
      // distance is left and three quarters are covered.
      float g = (dt / 20000.0f) * m_smoothlog;
      current = current + d * (1.0f - FastPow2(g));
    }
  }

  if (m_singlechange > 0.0f)
    current = current + m_singlechange * (m_wantedvalue - current);

  current        = ClampUnit(current);
  // Stored before gamma, adjust and black level, so that the corrections do not feed into the next
  // smoothing step.
  m_currentvalue = current;
  m_singlechange = 0.0f;
  m_lastupdate   = now;

  float out = current;
  if (m_gamma != 1.0f)
    out = FastPow2(m_gamma * FastLog2(out));
  if (m_adjust != 1.0f)
    out *= m_adjust;
  // Squeezes the range above the black level: with 0.1, an output of 0 becomes 0.1, 0.5 becomes
  // 0.55 and 1 stays 1.
  double bl = m_blacklevel;
  return static_cast<float>(bl + static_cast<double>(out) * (1.0 - bl));
}

CDevice::CDevice(CMainLoop& mainloop)
  : m_type(0), m_rate(0), m_interval(0), m_allowsync(true), m_debug(false), m_delayafteropen(0), m_threadpriority(-1),
    m_setpriority(false), m_mainloop(mainloop)
{
}

void CDevice::Process()
{
  if (m_output.empty())
    LogInfo("%s: starting", m_name.c_str());
  else
    LogInfo("%s: starting with output \"%s\"", m_name.c_str(), m_output.c_str());

  if (m_setpriority)
  {
    sched_param param    = {};
    param.sched_priority = m_threadpriority;
    // The error comes back as the return value, not in errno. A refusal is only logged and the
    // device runs on at its old priority.
    int result           = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (result == 0)
      LogInfo("%s: successfully set thread priority to %i", m_name.c_str(), m_threadpriority);
    else
      LogError("%s: error setting thread priority to %i: %s", m_name.c_str(), m_threadpriority, strerror(result));
  }

  while (!m_stop)
  {
    // Set up until it works; a stop request ends the tries.
    int64_t setupstart;
    bool    setup;
    for (;;)
    {
      LogInfo("%s: setting up", m_name.c_str());
      setupstart = GetTimeMicros();
      setup      = SetupDevice();
      if (setup)
      {
        LogInfo("%s: setup succeeded", m_name.c_str());
        break;
      }
      // Drivers must accept CloseDevice after a failed set-up, and twice in a row: a stop during
      // the wait reaches the call below as well.
      CloseDevice();
      LogError("%s: setting up failed, retrying in 10 seconds", m_name.c_str());
      USleep(10000000, &m_stop);
      if (m_stop)
        break;
    }

    while (setup && !m_stop)
    {
      // This loop has no pause of its own, so the pace of the output is up to WriteOutput.
      if (!WriteOutput())
      {
        LogInfo("%s: io operation failed, retry to setup", m_name.c_str());
        // Set-ups follow each other at most once a second.
        USleep(setupstart + 1000000 - GetTimeMicros());
        break;
      }
    }
    CloseDevice();
    LogInfo("%s: closed", m_name.c_str());
  }

  LogInfo("%s: stopped", m_name.c_str());
}
