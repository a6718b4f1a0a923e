#include "FlagManager.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <unistd.h>

#include "Util/Log.h"
#include "Util/Misc.h"
#include "Util/Mutex.h"
#include "client/Corvane.h"
#include "grabber/Grabber.h"
#include "server/MainLoop.h"

CFlagManager g_flagmanager;
CAtomicFlag  g_stop;

namespace
{
const char* const kUsage =
  "Usage: corvane [OPTION]\n"
  "Start grabber: corvane -m 2\n"
  "Start server: corvane -m 0\n"
  "\n"
  "  options:\n"
  "\n"
  "  -c  Set the config file, default is /etc/corvane.conf.\n"
  "  -d  Enable debug mode. \n"
  "  -s  Address:[port], start grabber and connect with network daemon.\n"
  "  -f  Fork.\n\n"
  "  -o  Set option, [-o speed=30]\n"
  "  -l  List options\n"
  "\n"
  "  -i  set the interval in mseconds, default is 0.1 (100 milliseconds)\n"
  "  -q  set colorsequence -q 0 is RGB, 1 = BGR, 2 = GBR, 3 = GRB, 4 = BRG, 5 = RBG, [Default 0 (RGB)]\n"
  "  -a  adjust color, Example: -a 255/255/30 [default it wil use 1/1/1]\n"
  "  -u  disable liveadjust for other deamons [Default it is enabled]\n"
  "  -m  mode, 0 = server, 1 = static, 2 = dynamic, 3 = test rgb, 4 = rgb fader, [default 2]\n"
  "  -x  cluster leds, cluster the X leds as one, [default 1]\n"
  "  -w  color for static mode, is in RRGGBB hex notation [default 000000]\n"
  "  -j  fader brightness [default 255]\n"
  "  -t  delay, set a syncdelay. for some tv's with slow hdmi buffering.\n"
  "  -p  picture dump, this option saves a lot of pictures from grabber to /tmp. \n"
  "  -r  3d mode, 1 = normal, 2 = top and bottom, 3 = sidebyside, [default 1] \n"
  "  -k  enable grabinfo (offset,address). \n"
  "\n";

// "%i" and "%x" reads. A number that does not fit is an option given wrong,
// so it is refused rather than held at the end of the range.
bool ScanInt(const std::string& text, int32_t& value)
{
  return ScanInteger(text.c_str(), value, IntBase::kAny, IntOverflow::kRefuse);
}

bool ScanHex(const std::string& text, uint32_t& value)
{
  return ScanInteger(text.c_str(), value, IntBase::kHex, IntOverflow::kRefuse);
}

// Throws a std::string, the type main catches, with the user's own text in the middle: "Wrong
// value 11 for cluster".
[[noreturn]] void Refuse(const char* head, const std::string& argument, const char* tail)
{
  throw std::string(head) + argument + tail;
}

std::string SyntaxError(const std::string& text)
{
  return "wrong option \"" + text + "\", syntax is [light:]option=value";
}

// Returns the index of the first light with that name, or -1. A null name is passed over, since
// comparing a std::string with a null pointer is undefined.
int FindLight(CCorvane* engine, const std::string& name, int lights)
{
  for (int i = 0; i < lights; i++)
  {
    const char* lightname = engine->GetLightName(i);
    if (lightname && name == lightname)
      return i;
  }
  return -1;
}
} // namespace

// Each turn finds the end of one piece, then jumps over the whole run of delimiters behind it.
// "255//30" split at "/" gives two pieces, not three, so "-a" refuses it; an empty text gives
// none.
std::vector<std::string> split(std::string text, std::string delimiters)
{
  std::vector<std::string> pieces;
  size_t                   start = text.find_first_not_of(delimiters);
  while (start != std::string::npos)
  {
    size_t end = text.find_first_of(delimiters, start);
    pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    start = end == std::string::npos ? end : text.find_first_not_of(delimiters, end);
  }
  return pieces;
}

CArguments::CArguments(int argc, char** argv) : m_argc(argc > 0 ? argc : 0), m_argv(nullptr)
{
  if (m_argc == 0)
    return;
  m_argv = new char*[static_cast<size_t>(m_argc) + 1];
  for (int i = 0; i < m_argc; i++)
    m_argv[i] = strdup(argv && argv[i] ? argv[i] : "");
  m_argv[m_argc] = nullptr;
}

CArguments::~CArguments()
{
  if (!m_argv)
    return;
  // strdup allocates with malloc, so the strings go back through free and only the array through
  // delete[].
  for (int i = 0; i < m_argc; i++)
    free(m_argv[i]);
  delete[] m_argv;
}

// In the getopt string one colon demands an argument and two make it optional, taken only when
// attached to the letter. "-d 1" therefore sets debug and leaves "1" as an argument that is no
// option.
CFlagManager::CFlagManager()
  : m_printhelp(false), m_printoptions(false), m_remoteport(-1), m_fork(false), m_sync(true), m_interval(0.1),
    m_debug(false), m_picturedump(false), m_grabinfo(false), m_mode(2), m_brightness(255), m_cluster(1),
    m_staticcolor(0), m_3dmode(1), m_delay(0), m_adjust{0, 0, 0}, m_colorsequence(0), m_nocleanup(true),
    m_remote(false), m_liveadjust(true), m_speed(100.0f), m_configfile("/etc/corvane.conf"), m_videogamma(-1),
    m_getoptstring("lhfy:o:c:s:a:x:i:t:w:r:m:q:j:c:d::b::k::g::p::u::")
{
}

CFlagManager::~CFlagManager()
{
}

void CFlagManager::ParseFlags(int argc, char** argv)
{
  CArguments args(argc, argv);
  opterr = 0;
  // glibc starts afresh at 0, which also forgets a group of letters that an
  // earlier parse left half-read in an argument copy that is gone now.
  optind = 0;
  if (args.m_argc == 0)
  {
    PostGetopt(0, 0, nullptr);
    return;
  }

  int letter;
  while ((letter = getopt(args.m_argc, args.m_argv, m_getoptstring.c_str())) != -1)
  {
    std::string argument = optarg ? optarg : "";
    int32_t     number   = 0;
    switch (letter)
    {
      case 'l': m_printoptions = true; return;
      case 'h': m_printhelp = true; return;
      case 'f': m_fork = true; break;
      case 'y':
        if (!StrToBool(argument, m_sync))
          Refuse("Wrong value ", argument, " for sync mode");
        break;
      case 'o': m_options.push_back(argument); break;
      case 'c': m_configfile = argument; break;
      case 's':
      {
        size_t colon    = argument.find(':');
        m_remoteaddress = argument.substr(0, colon);
        if (colon != std::string::npos)
        {
          if (!ScanInt(argument.substr(colon + 1), number))
            Refuse("Wrong option ", argument, " for argument -s");
          m_remoteport = number;
          if (number < 0 || number > 65535)
            Refuse("Wrong option ", argument, " for argument -s");
        }
        m_remote = true;
        break;
      }
      case 'a':
      {
        std::vector<std::string> pieces = split(argument, "/");
        if (pieces.size() != 3)
          Refuse("Wrong value ", argument, " for adjust");
        for (size_t i = 0; i < 3; i++)
        {
          // Whatever does not read is 0, and every number is held to 0..255.
          int32_t value = 0;
          ScanInteger(pieces[i].c_str(), value, IntBase::kDecimal, IntOverflow::kSaturate);
          m_adjust[i] = CMainLoop::ClampAdjust(value);
        }
        break;
      }
      case 'x':
        if (!ScanInt(argument, number))
          Refuse("Wrong value ", argument, " for cluster");
        m_cluster = number;
        if (number < 1 || number > 10)
          Refuse("Wrong value ", argument, " for cluster");
        break;
      case 'i':
      {
        const char* start = argument.c_str();
        char*       end   = nullptr;
        double      value = strtod(start, &end);
        if (end == start)
          Refuse("Wrong value ", argument, " for interval");
        m_interval = value;
        // Longer ones overflow the grab timer's microseconds; NaN fails both tests.
        if (!(value > 0.0 && value < CGrabber::kMaxIntervalSeconds))
          Refuse("Wrong value ", argument, " for interval");
        break;
      }
      case 't':
        if (!ScanInt(argument, number))
          Refuse("Wrong value ", argument, " for delay");
        m_delay = number;
        if (number < 1)
          Refuse("Wrong value ", argument, " for delay");
        break;
      case 'w':
      {
        uint32_t color = 0;
        if (!ScanHex(argument, color))
          Refuse("wrong value ", argument, " for color");
        m_staticcolor = color;
        if (color > 0xFFFFFF)
          Refuse("wrong value ", argument, " for color");
        break;
      }
      case 'r':
        if (!ScanInt(argument, number))
          Refuse("Wrong value ", argument, " for 3dmode");
        m_3dmode = number;
        if (number < 1)
          Refuse("Wrong value ", argument, " for 3dmode");
        break;
      case 'm':
        if (!ScanInt(argument, number))
          Refuse("Wrong value ", argument, " for mode");
        m_mode = number;
        if (number < 0)
          Refuse("Wrong value ", argument, " for mode");
        break;
      case 'q':
        if (!ScanInt(argument, number))
          Refuse("Wrong value ", argument, " for colorsequence");
        m_colorsequence = number;
        if (number < 0 || number > 5)
          Refuse("Wrong value ", argument, " for colorsequence");
        break;
      case 'j':
        if (!ScanInt(argument, number))
          Refuse("Wrong value ", argument, " for brightness");
        m_brightness = number;
        if (number < 1 || number > 254)
          Refuse("Wrong value ", argument, " for brightness");
        break;
      case 'd': m_debug = true; break;
      case 'b': break;
      case 'k': m_grabinfo = true; break;
      case 'g': m_nocleanup = false; break;
      case 'p': m_picturedump = true; break;
      case 'u': m_liveadjust = false; break;
      default:
      {
        // Unknown letters and missing arguments both come back as '?'.
        std::string name(1, static_cast<char>(optopt));
        if (m_getoptstring.find(name + ":") != std::string::npos)
          throw "-- Option " + name + " requires an argument\n";
        throw "-- Unkown option " + name + "\n";
      }
    }
  }
  PostGetopt(optind, args.m_argc, args.m_argv);
}

void CFlagManager::PostGetopt(int, int, char**)
{
}

void CFlagManager::PrintHelpMessage()
{
  fputs(kUsage, stdout);
  fflush(stdout);
}

// Takes each text apart as [light:]name=value and hands the engine "name value" with the light's
// index: "left:speed=30" becomes "speed 30" for the light called left. Without a light name the
// index stays -1. The first failure throws, and options applied before it are not undone here.
void CFlagManager::ParseCorvaneOptions(CCorvane* engine)
{
  // A remote engine learns its lights when it connects; before that a light
  // name cannot be looked up and nothing can reach a light, but a user still
  // wants a typing error reported at start rather than at the first run.
  bool checkonly = m_remote && engine->m_lights.empty();
  int  lights    = static_cast<int>(engine->m_lights.size());

  for (size_t i = 0; i < m_options.size(); i++)
  {
    if (IsVideoGamma(i))
      continue;
    const std::string& option = m_options[i];
    std::string        text   = option;
    int                target = -1;

    size_t colon = text.find(':');
    if (colon != std::string::npos)
    {
      if (colon + 1 == text.size())
        throw SyntaxError(text);
      std::string lightname = text.substr(0, colon);
      text                  = text.substr(colon + 1);
      if (!checkonly)
      {
        target = FindLight(engine, lightname, lights);
        if (target < 0)
          throw "light \"" + lightname + "\" used in option \"" + option + "\" doesn't exist";
      }
    }

    size_t equals = text.find('=');
    if (equals == std::string::npos || equals + 1 == text.size())
      throw SyntaxError(text);
    std::string name  = text.substr(0, equals);
    std::string value = text.substr(equals + 1);
    text              = name + " " + value;

    // Stored before the text is judged, and in check-only mode too. With several speeds the last
    // one wins, with or without a light name in front.
    if (name == "speed")
      m_speed = strtof(value.c_str(), nullptr);

    if (checkonly)
    {
      // A throwaway option object parses the text for its error message alone; the value it takes
      // and the send flag are dropped.
      CLightOption scratch;
      bool         send  = false;
      std::string  error = scratch.SetOption(text.c_str(), send);
      if (!error.empty())
        throw error;
    }
    else
    {
      // The control-socket thread leaves its reasons in m_error too.
      CLock lock(engine->m_mutex);
      // m_error is copied into the thrown string before unwinding releases the lock, so the other
      // thread cannot change it halfway through the copy.
      if (!engine->SetOption(target, text.c_str()))
        throw std::string(engine->m_error);
    }
  }
}

bool CFlagManager::IsVideoGamma(size_t index) const
{
  return m_videogamma >= 0 && index == static_cast<size_t>(m_videogamma);
}

// A gamma for a single light, such as "left:gamma=1.8", counts as set and keeps the default out. A
// second call finds the text added by the first and returns false, so the list gets it once.
bool CFlagManager::SetVideoGamma()
{
  for (const std::string& option : m_options)
  {
    size_t      colon  = option.find(':');
    std::string rest   = colon == std::string::npos ? option : option.substr(colon + 1);
    size_t      equals = rest.find('=');
    if (equals != std::string::npos && rest.compare(0, equals, "gamma") == 0)
      return false;
  }

  const double       gamma = 2.2;
  std::ostringstream text;
  text << "gamma=" << gamma;
  // Taken before push_back, when the size is the index the new text will get: with two options
  // present it is 2.
  m_videogamma = static_cast<int>(m_options.size());
  m_options.push_back(text.str());
  LogInfo("Gamma not set, using %2.1f since this is default for video", gamma);
  return true;
}

// Uses a temporary engine, because main calls this before it creates its own; unique_ptr deletes
// it on return.
void CFlagManager::PrintCorvaneOptions()
{
  std::unique_ptr<CCorvane> engine(new CCorvane);
  for (int i = 0; i < engine->GetNrOptions(); i++)
  {
    fputs(engine->GetOptionDescription(i), stdout);
    fputc('\n', stdout);
  }
  fflush(stdout);
}
