#ifndef CORVANE_SERVER_DEVICE_H
#define CORVANE_SERVER_DEVICE_H

#include <cstdint>
#include <string>
#include <vector>

#include "Util/Thread.h"

class CMainLoop;

// Cheap approximations of 2^p and log2(x) in single precision, for receivers
// without a floating-point unit. Output values depend on them bit for bit.
float FastPow2(float p);
float FastLog2(float x);

// One output value of a device, bound to one colour of one light. The merge
// fills it under the main-loop lock; GetValue smooths and corrects it. Both
// run on the owning device's thread only.
class CChannel
{
  public:
    CChannel();

    // Keeps the larger of the pending and the new one-shot step.
    void  SetSingleChange(float value);
    float GetValue(int64_t now);

    int     m_color;  // colour index in the light, -1 unbound
    int     m_light;  // light index in the light list, -1 unbound
    bool    m_isused; // an active client supplies the light
    float   m_speed;
    float   m_wantedvalue;
    float   m_fallback; // a value the driver keeps for the channel
    float   m_gamma;
    float   m_adjust;
    float   m_blacklevel;
    float   m_singlechange; // consumed by the next GetValue
    float   m_currentvalue; // the smoothed value
    int64_t m_lastupdate;   // time of the last GetValue, -1 never

  private:
    float m_smoothspeed; // the speed m_smoothlog was computed for
    float m_smoothlog;   // log2 of the part of the distance left per 20 ms
};

// Base of every output device and its thread: sets the device up (retrying
// every 10 s), lets the driver write until a write fails, sets it up again.
// Settings are filled by the configuration builder before the thread starts;
// Sync may be called from any thread and must only wake the device thread.
class CDevice : public CThread
{
  public:
    // The codes SetType takes, one per type word of the configuration.
    enum TypeCode
    {
      kTypeMomo      = 1,
      kTypeAtmo      = 2,
      kTypePopen     = 3,
      kTypeLtbl      = 4,
      kTypeDioder    = 6,
      kTypeKarate    = 7,
      kTypeIbelight  = 8,
      kTypeSedu      = 10,
      kTypeLightpack = 13,
      kTypeAmbioder  = 14,
    };

    explicit CDevice(CMainLoop& mainloop);

    void         Process() override;
    virtual void SetType(int type) { m_type = type; }
    virtual void Sync() {}
    virtual bool SetupDevice() { return false; }
    virtual bool WriteOutput() { return false; }
    virtual void CloseDevice() {}

    std::string           m_name;
    std::string           m_output;
    int                   m_type;
    int                   m_rate;
    int64_t               m_interval;
    bool                  m_allowsync;
    bool                  m_debug;
    int64_t               m_delayafteropen;
    int                   m_threadpriority;
    bool                  m_setpriority;
    std::vector<CChannel> m_channels;

  protected:
    CMainLoop& m_mainloop;
};

#endif
