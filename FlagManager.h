#ifndef CORVANE_FLAGMANAGER_H
#define CORVANE_FLAGMANAGER_H

#include <cstdint>
#include <string>
#include <vector>

#include "Util/AtomicFlag.h"

class CCorvane;

// Splits text at every character of delimiters; runs of delimiters count as
// one and empty pieces are never returned.
std::vector<std::string> split(std::string text, std::string delimiters);

// A private copy of an argument vector, for getopt to permute at will.
class CArguments
{
  public:
    // A negative count copies nothing; a null entry becomes an empty text.
    CArguments(int argc, char** argv);
    ~CArguments();
    CArguments(const CArguments&)            = delete;
    CArguments& operator=(const CArguments&) = delete;

    int    m_argc;
    char** m_argv; // m_argc separately allocated strings and a null, or none when m_argc is 0
};

// Everything the command line sets; one instance, g_flagmanager, filled by
// main on the main thread before any other thread runs and read afterwards.
// Only the main thread changes the light options and the speed later.
class CFlagManager
{
  public:
    CFlagManager();
    virtual ~CFlagManager();

    // Fills the fields from the command line; throws the first bad option as
    // text (std::string). Fields set before it keep their values. Uses the
    // process-wide getopt and may run more than once.
    void         ParseFlags(int argc, char** argv);
    // Sees the arguments that are no options once the letters are used up;
    // firstarg indexes the first of them in argv, the parser's permuted copy.
    virtual void PostGetopt(int firstarg, int argc, char** argv);
    void         PrintHelpMessage();

    // Applies the "-o" texts to the engine in order; throws the first refusal
    // as text. In remote mode an engine that has not connected yet knows no
    // lights: the texts are then only checked, and are to be applied again
    // once it has learnt the server's lights.
    void ParseCorvaneOptions(CCorvane* engine);
    // Adds gamma=2.2 to the light options when none sets gamma; true then.
    // The added text only names the default in the log: ParseCorvaneOptions
    // never applies it, also when it runs again after a remote connect.
    bool SetVideoGamma();
    bool IsVideoGamma(size_t index) const;
    // The light option table for "-l", from an engine of its own.
    void PrintCorvaneOptions();

    bool                     m_printhelp;
    bool                     m_printoptions;
    std::string              m_remoteaddress;
    int32_t                  m_remoteport; // -1: the engine's default
    bool                     m_fork;
    bool                     m_sync;
    double                   m_interval; // seconds
    bool                     m_debug;
    bool                     m_picturedump;
    bool                     m_grabinfo;
    int32_t                  m_mode;
    int32_t                  m_brightness;
    int32_t                  m_cluster;
    uint32_t                 m_staticcolor; // 0xRRGGBB
    int32_t                  m_3dmode;
    int32_t                  m_delay;
    int32_t                  m_adjust[3];
    int32_t                  m_colorsequence;
    bool                     m_nocleanup;
    bool                     m_remote;
    bool                     m_liveadjust;
    float                    m_speed; // the last "-o" speed
    std::string              m_configfile;
    std::vector<std::string> m_options;    // "-o" texts in command-line order
    int                      m_videogamma; // index of the text SetVideoGamma added; -1: none
    std::string              m_getoptstring;
};

extern CFlagManager g_flagmanager;

// The process-wide stop request: set by the stop signals' handler and when
// the light options are refused.
extern CAtomicFlag g_stop;

#endif
