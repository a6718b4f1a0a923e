#ifndef CORVANE_FLAGMANAGER_H
#define CORVANE_FLAGMANAGER_H

#include <cstdint>
#include <string>
#include <vector>

#include "Util/AtomicFlag.h"

class CCorvane;

// Everything the command line sets; one instance, g_flagmanager, filled by
// main before any other thread runs and read afterwards.
class CFlagManager
{
  public:
    CFlagManager();

    // Applies the "-o" light options to the engine; throws the first
    // refusal as text.
    void ParseCorvaneOptions(CCorvane* engine);
    // Adds gamma=2.2 to the light options when none sets gamma.
    bool SetVideoGamma();

    bool                     m_printhelp;
    bool                     m_printoptions;
    std::string              m_remoteaddress;
    int32_t                  m_remoteport;
    bool                     m_fork;
    bool                     m_sync;
    double                   m_interval; // seconds
    bool                     m_debug;
    bool                     m_picturedump;
    bool                     m_grabinfo;
    int32_t                  m_mode;
    int32_t                  m_brightness;
    int32_t                  m_cluster;
    uint32_t                 m_staticcolor;
    int32_t                  m_3dmode;
    int32_t                  m_delay;
    int32_t                  m_adjust[3];
    int32_t                  m_colorsequence;
    bool                     m_nocleanup;
    bool                     m_remote;
    bool                     m_liveadjust;
    float                    m_speed;
    std::string              m_configfile;
    std::vector<std::string> m_options;
    std::string              m_getoptstring;
};

extern CFlagManager g_flagmanager;

// The process-wide stop request: set by the stop signals' handler and when
// the light options are refused.
extern CAtomicFlag g_stop;

#endif
