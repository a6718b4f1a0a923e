#include "FlagManager.h"

CFlagManager g_flagmanager;
CAtomicFlag  g_stop;

CFlagManager::CFlagManager()
  : m_printhelp(false), m_printoptions(false), m_remoteport(-1), m_fork(false), m_sync(true), m_interval(0.1),
    m_debug(false), m_picturedump(false), m_grabinfo(false), m_mode(2), m_brightness(255), m_cluster(1),
    m_staticcolor(0), m_3dmode(1), m_delay(0), m_adjust{0, 0, 0}, m_colorsequence(0), m_nocleanup(true),
    m_remote(false), m_liveadjust(true), m_speed(100.0f), m_configfile("/etc/corvane.conf"),
    m_getoptstring("lhfy:o:c:s:a:x:i:t:w:r:m:q:j:c:d::b::k::g::p::u::")
{
}

void CFlagManager::ParseCorvaneOptions(CCorvane*)
{
}

bool CFlagManager::SetVideoGamma()
{
  return false;
}
