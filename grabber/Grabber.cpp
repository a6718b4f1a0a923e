#include "grabber/Grabber.h"

#include <cmath>

#include "Util/Log.h"
#include "client/Corvane.h"

CGrabber::CGrabber(CGuiSocket& guisocket, CCorvane* corvane, CClient* localclient, CAtomicFlag& stopflag, bool)
  : m_stoprequest(false), m_interval(0.1), m_timer(&stopflag), m_3dmode(1), m_cluster(1), m_delay(0),
    m_vscandepth(0), m_hscandepth(0), m_lightcount(0), m_grabinfo(false), m_debug(false), m_picturedump(false),
    m_blackbarh(false), m_blackbarv(false), m_liveadjust(false), m_corvane(corvane), m_localclient(localclient),
    m_stopflag(stopflag), m_guisocket(&guisocket)
{
}

CGrabber::~CGrabber()
{
}

void CGrabber::SetInterval(double seconds)
{
  CLock lock(m_intervallock);
  m_interval = seconds;
  // Past the range of a microsecond count llround has no defined result.
  if (seconds > 0.0 && seconds < kMaxIntervalSeconds)
    m_timer.SetInterval(llround(seconds * 1000000.0));
}

double CGrabber::GetInterval()
{
  CLock lock(m_intervallock);
  return m_interval;
}

bool CGrabber::Setup()
{
  m_lightcount = static_cast<int>(m_corvane->m_lights.size());
  double interval = GetInterval();
  SetInterval(interval);
  LogInfo("Lights: %d, Cluster leds: %d as one led", m_lightcount, m_cluster.Get());
  LogInfo("Channels: %d", 3 * m_lightcount);
  LogInfo("Interval: %.2f", interval);
  return true;
}

bool CGrabber::SendRGB(int sync, int* used, int cluster)
{
  return m_corvane->SendRGB(sync, used, m_localclient, cluster);
}
