/*
 * Turns a text configuration into the objects the main loop runs on, in three passes that share
 * the stored lines. LoadConfigFromFile sorts the lines of the file into one global list and one
 * group for each device, colour and light section. CheckConfig then holds those lines against key
 * tables and logs the faults it finds, and BuildConfig reads the same lines again to fill the main
 * loop, the devices and the lights. Lights come last in the build because they refer to colours
 * and devices by name and write into channels that the devices must already have.
 */
#include "Configuration.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sched.h>
#include <type_traits>

#include "Util/Log.h"
#include "Util/Misc.h"
#include "Util/Mutex.h"
#include "server/MainLoop.h"

#include "device/DeviceAmbioder.h"
#include "device/DeviceDioder.h"
#include "device/DeviceIbelight.h"
#include "device/DeviceLTBL.h"
#include "device/DeviceLightpack.h"
#include "device/DevicePopen.h"
#include "device/DeviceRs232.h"
#include "device/DeviceUsb.h"

namespace
{
// The scan conversions the file format names. "%i" and "%lli" hold a number
// beyond their type at its end, and "%x" into 32 bits negates modulo 2^32 and
// gives all bits set beyond them, as the target's conversions do.
bool ScanInt(const std::string& text, int& value)
{
  return ScanInteger(text.c_str(), value, IntBase::kAny, IntOverflow::kSaturate);
}

bool ScanInt64(const std::string& text, int64_t& value)
{
  return ScanInteger(text.c_str(), value, IntBase::kAny, IntOverflow::kSaturate);
}

bool ScanHex(const std::string& text, uint32_t& value)
{
  return ScanInteger(text.c_str(), value, IntBase::kHex, IntOverflow::kSaturate);
}

bool ScanFloat(const std::string& text, float& value)
{
  // sscanf stops at the first character that does not fit, so trailing text is ignored, and it
  // expects the decimal mark of the current locale.
  return sscanf(text.c_str(), "%f", &value) == 1;
}

bool ScanDouble(const std::string& text, double& value)
{
  return sscanf(text.c_str(), "%lf", &value) == 1;
}

// The value word of a key's first line: the first word after the key.
// -1 when no line has the key, or it has no word after it.
int GetKeyWord(const std::string& key, std::vector<CConfigLine>& lines, std::string& word)
{
  std::string rest;
  int         linenr = CConfig::GetLineWithKey(key, lines, rest);
  // Only the first line with the key counts. If that line has no value, a later line with the same
  // key is not tried.
  if (linenr == -1 || !GetWord(rest, word))
    return -1;
  return linenr;
}

// ---- the checks ----

// One line under check: its key, its value word and the words after it.
// Its faults are logged with the tag of the section's check.
struct LineCheck
{
    const char*        signature;
    // The references point at strings of the running check, so a LineCheck must not outlive the
    // loop pass that made it.
    const std::string& file;
    const char*        section;
    int                linenr;
    const std::string& key;
    const std::string& value;
    // Rules that take several words eat them from here with GetWord. The first value word is
    // already gone from it and sits in value.
    std::string        rest;
    // Starts as true and is only ever cleared, so a rule may report several faults on one line.
    bool               valid;

    void Fault(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
      // The message is formatted twice, first to learn its length and then into a string of that
      // size. The first vsnprintf uses up its argument list, hence the copy for the second.
      va_list args, again;
      va_start(args, format);
      va_copy(again, args);
      int         length = vsnprintf(nullptr, 0, format, args);
      // A negative length means a format error and gives an empty text. The size passed to the
      // second call is one larger because vsnprintf also writes the closing zero, which lands on
      // the string's own terminator.
      std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
      vsnprintf(&text[0], text.size() + 1, format, again);
      va_end(again);
      va_end(args);
      LogErrorAs(signature, "%s line %i section [%s]: %s", file.c_str(), linenr, section, text.c_str());
      valid = false;
    }

    void Wrong(const std::string& word) { Fault("wrong value %s for key %s", word.c_str(), key.c_str()); }
};

// The value word read as a number, for the range test.
typedef bool (*Reader)(const std::string& word, double& number);

// Wraps a typed scan so that all readers share one signature and the range test can work on
// doubles alone. A double is exact for integers up to 2^53, and the finite limits in the tables
// lie far below that, so rounding of a huge 64 bit value cannot move it across a limit.
template <typename T, bool (*scan)(const std::string&, T&)>
bool Read(const std::string& word, double& number)
{
  T value;
  if (!scan(word, value))
    return false;
  number = static_cast<double>(value);
  return true;
}

bool ReadBool(const std::string& word, double& number)
{
  bool flag;
  // The range test reads the number after a successful scan, so it needs a value even though a
  // flag has none. Zero lies inside the open range that Accept gives by default.
  number = 0.0;
  return StrToBool(word, flag);
}

// Compares as infinity, so a limit set to it does not restrict finite numbers.
const double kNoLimit   = HUGE_VAL;
// The range test includes its ends. With the smallest positive double as minimum, a value of 0 is
// refused while 0.001 passes.
const double kAboveZero = std::numeric_limits<double>::denorm_min(); // the range starts just above 0

// What the check of a key accepts: any word (no reader), a word that the
// reader takes with a number from min to max, or what a rule with messages
// of its own accepts.
struct KeyCheck
{
    Reader read;
    double min, max;
    // When set, it replaces the reader and the range, and it must report through Fault or Wrong
    // itself.
    void (*rule)(LineCheck& line);

    void Run(LineCheck& line) const
    {
      double number;
      // The range is tested as a negated "inside" rather than as "below or above", because the
      // float scan also reads "nan", which fails every comparison and is refused only in this
      // form.
      if (rule)
        rule(line);
      else if (read && !(read(line.value, number) && number >= min && number <= max))
        line.Wrong(line.value);
    }
};

KeyCheck AnyWord()
{
  return {nullptr, 0.0, 0.0, nullptr};
}

// The default limits are for readers where being readable is all that is asked, as with the flags.
KeyCheck Accept(Reader read, double min = -kNoLimit, double max = kNoLimit)
{
  return {read, min, max, nullptr};
}

KeyCheck Own(void (*rule)(LineCheck& line))
{
  return {nullptr, 0.0, 0.0, rule};
}

// Saturation matters for the range test: "port 99999999999" reads as 2147483647, which is above
// 65535 and refused, instead of wrapping to a number that might fit.
const Reader kInt    = Read<int, ScanInt>;
// Used for most integer device keys. Numbers beyond an int still pass where the table sets no
// upper limit, and a setter that scans into an int then holds them at the end of that type.
const Reader kInt64  = Read<int64_t, ScanInt64>;
const Reader kHex    = Read<uint32_t, ScanHex>;
const Reader kFloat  = Read<float, ScanFloat>;
const Reader kDouble = Read<double, ScanDouble>;

void CheckThreadPriority(LineCheck& line)
{
  // Read in 64 bits so that a number too large for an int is compared as it was written, unless it
  // exceeds 64 bits as well.
  int64_t priority;
  if (!ScanInt64(line.value, priority))
  {
    line.Wrong(line.value);
    return;
  }
  // The limits belong to the system and are asked for at run time, for example 1 to 99 on Linux,
  // which is why this key cannot have a fixed range in the table.
  const int64_t low  = sched_get_priority_min(SCHED_FIFO);
  const int64_t high = sched_get_priority_max(SCHED_FIFO);
  if (priority < low || priority > high)
    line.Fault("threadpriority must be between %i and %i", static_cast<int>(low), static_cast<int>(high));
}

// Every word a byte, each one at fault named on its own.
void CheckBytes(LineCheck& line)
{
  // The first byte was already split off as the value, so the loop starts with it and fetches
  // further words only at its end. For "prefix 41 1FF zz" the word 41 passes, while 1FF and zz
  // each get their own message.
  std::string word = line.value;
  do
  {
    uint32_t byte;
    // Numbers beyond 32 bits read as all bits set and "-1" reads as FFFFFFFF, so both fail the
    // byte limit too.
    if (!ScanHex(word, byte) || byte > 0xFF)
      line.Wrong(word);
  } while (GetWord(line.rest, word));
}

void CheckLightName(LineCheck& line)
{
  // The size counts bytes, so a letter that takes two bytes in UTF-8 counts as two.
  if (line.value.size() != 3)
    line.Fault("name (%s) must be 3 chars", line.value.c_str());
}

void CheckPosition(LineCheck& line)
{
  const std::string& position = line.value;
  if (position != "left" && position != "top" && position != "right" && position != "bottom")
    line.Fault("position (%s) must be [left, top, right or bottom]", position.c_str());
}

void CheckScanRange(LineCheck& line)
{
  std::string to;
  if (!GetWord(line.rest, to))
  {
    line.Fault("not enough values for key %s", line.key.c_str());
    return;
  }
  // Both words are joined again so that one scan reads them and the message shows the whole range.
  std::string range = line.value + " " + to;
  float       scan[2];
  // scan is looked at only after both numbers were read. The comparisons are negated so that "nan"
  // is refused. Equal ends are allowed: "50 50" passes and "60 40" does not.
  if (sscanf(range.c_str(), "%f %f", scan, scan + 1) != 2 || !(scan[0] >= 0.0f && scan[0] <= 100.0f) ||
      !(scan[1] >= 0.0f && scan[1] <= 100.0f) || scan[0] > scan[1])
    line.Wrong(range);
}

// Colour, device and channel; the names are looked up by the build.
void CheckBinding(LineCheck& line)
{
  // In "color red strip 3" the colour "red" is already in line.value, so the device and the
  // channel are the next two words.
  std::string device, channel;
  if (!GetWord(line.rest, device) || !GetWord(line.rest, channel))
  {
    line.Fault("not enough values for key %s", line.key.c_str());
    return;
  }
  int number;
  // Channels count from 1 in the file. The upper limit depends on the device and is tested in
  // BuildLightConfig, where the device is known.
  if (!ScanInt(channel, number) || number < 1)
    line.Wrong(channel);
}

template <typename Key, size_t N>
const Key* FindKey(const Key (&keys)[N], const std::string& key)
{
  // Works for each of the tables because their entries all have a key member, and the array size
  // is deduced so that it cannot disagree with the table. The result points into the table.
  for (const Key& entry : keys)
  {
    if (key == entry.key)
      return &entry;
  }
  return nullptr;
}

// Checks every line of a section against its key table; false after any fault.
template <typename Key, size_t N>
bool CheckLines(const Key (&keys)[N], std::vector<CConfigLine>& lines, const std::string& file, const char* section,
                const char* signature)
{
  // A fault does not end the loop, so one run of the check reports the faults of all lines in the
  // section.
  bool valid = true;
  for (CConfigLine& configline : lines)
  {
    std::string rest = configline.line;
    std::string key, value;
    // The result needs no test, because LoadConfigFromFile stores only lines that have a first
    // word.
    GetWord(rest, key);
    // This comes before the table lookup, so an unknown key that stands alone is reported as
    // lacking a value, not as unknown.
    if (!GetWord(rest, value))
    {
      LogErrorAs(signature, "%s line %i section [%s]: no value for key %s", file.c_str(), configline.linenr, section,
                 key.c_str());
      valid = false;
      continue;
    }

    const Key* entry = FindKey(keys, key);
    if (!entry)
    {
      LogErrorAs(signature, "%s line %i section [%s]: unknown key %s", file.c_str(), configline.linenr, section,
                 key.c_str());
      valid = false;
      continue;
    }

    LineCheck line{signature, file, section, configline.linenr, key, value, rest, true};
    entry->check.Run(line);
    valid = line.valid && valid;
  }
  return valid;
}

// Checks every section of a kind, of which there must be one at least.
template <typename Key, size_t N>
bool CheckGroups(const Key (&keys)[N], std::vector<CConfigGroup>& groups, const std::string& file, const char* section,
                 const char* plural, const char* signature)
{
  if (groups.empty())
  {
    LogErrorAs(signature, "%s no %s defined", file.c_str(), plural);
    return false;
  }
  bool valid = true;
  // CheckLines stands left of the && so that it still runs, and logs, for the groups that follow a
  // faulty one.
  for (CConfigGroup& group : groups)
    valid = CheckLines(keys, group.lines, file, section, signature) && valid;
  return valid;
}

// ---- the section tables ----

// "[global]" lines apply in file order to the main loop: the last one wins.
struct GlobalKey
{
    const char* key;
    KeyCheck    check;
    void (*apply)(CMainLoop& mainloop, const std::string& value);
};

// The entries without captures convert to plain function pointers, so the table needs no
// allocation for them. The port is held to the 16 bit range here, and the build does not test it
// again.
const GlobalKey kGlobalKeys[] = {
  {"interface", AnyWord(), [](CMainLoop& mainloop, const std::string& value) { mainloop.m_address = value; }},
  {"port", Accept(kInt, 0, 65535),
   [](CMainLoop& mainloop, const std::string& value) { ScanInt(value, mainloop.m_port); }},
};

// "[color]" lines apply in file order to their colour: the last one wins.
struct ColorKey
{
    const char* key;
    KeyCheck    check;
    // Takes the value by copy because ApplyFloat changes the text before scanning it.
    void (*apply)(CColor& color, std::string value);
};

template <float CColor::*field>
void ApplyFloat(CColor& color, std::string value)
{
  // ScanFloat follows the locale, so the text goes through the conversion first. If the number
  // still cannot be read, the colour keeps the value it had.
  ConvertFloatLocale(value);
  float number;
  if (ScanFloat(value, number))
    color.*field = number;
}

void ApplyRgb(CColor& color, std::string value)
{
  uint32_t rgb;
  if (!ScanHex(value, rgb))
    return;
  // The highest of the three bytes is red and each is scaled to 0 to 1. For "FF8000" this gives
  // 255/255 = 1.0, then 128/255, about 0.502, then 0.
  color.m_rgb[0] = static_cast<float>((rgb >> 16) & 0xFF) / 255.0f;
  color.m_rgb[1] = static_cast<float>((rgb >> 8) & 0xFF) / 255.0f;
  color.m_rgb[2] = static_cast<float>(rgb & 0xFF) / 255.0f;
}

const ColorKey kColorKeys[] = {
  {"name", AnyWord(), [](CColor& color, std::string value) { color.m_name = value; }},
  {"gamma", Accept(kFloat, 0.0, kNoLimit), ApplyFloat<&CColor::m_gamma>},
  {"adjust", Accept(kFloat, 0.0, 1.0), ApplyFloat<&CColor::m_adjust>},
  {"blacklevel", Accept(kFloat, 0.0, 1.0), ApplyFloat<&CColor::m_blacklevel>},
  {"rgb", Accept(kHex, 0, 0xFFFFFF), ApplyRgb},
};

// "[light]" lines are built by SetLightName, SetLightScanRange and the
// channel bindings of BuildLightConfig.
struct LightKey
{
    const char* key;
    KeyCheck    check;
};

// "color" may occur many times in one section, and each line binds one more channel. For the other
// keys the build uses the first line, unlike the global and colour tables where the last one wins.
const LightKey kLightKeys[] = {
  {"name", Own(CheckLightName)},  {"position", Own(CheckPosition)}, {"hscan", Own(CheckScanRange)},
  {"vscan", Own(CheckScanRange)}, {"color", Own(CheckBinding)},
};

// "[device]" keys: the check, and the setter that a device type's builder
// runs for it. Without a setter: "type", which BuildDeviceConfig reads to
// pick the builder, and "period" and "latency", accepted and without effect.
// The setter's result fails the build only for a type's required keys.
struct DeviceKey
{
    const char* key;
    KeyCheck    check;
    // Must be set for a key that a device type lists, since ReadDeviceKeys asserts it. Setters
    // look up their own line, so no value is passed.
    bool (*apply)(CConfig& config, CDevice* device, int devicenr);
};

// Calls a setter with the device as the class it takes. The types in the
// registry list only keys that their class has.
template <typename Device, typename Result>
bool CallSetter(Result (CConfig::*setter)(Device*, int), CConfig& config, CDevice* device, int devicenr)
{
  // The setters ask for different device classes while the table holds only CDevice pointers. The
  // cast yields null when a type lists a key of a class it does not derive from, which the
  // assertion catches.
  Device* typed = dynamic_cast<Device*>(device);
  CORVANE_ASSERT(typed, __FILE__);
  // A setter without a result counts as success, so listing such a key as required does not make
  // the build fail when its line is missing.
  if constexpr (std::is_void_v<Result>)
  {
    (config.*setter)(typed, devicenr);
    return true;
  }
  else
  {
    return (config.*setter)(typed, devicenr);
  }
}

// A parameter of type Device*& does not match the template above, so SetDevicePrecision needs this
// one. The setter gets a reference to the local pointer, and changing it would not reach the
// caller.
template <typename Device>
bool CallSetter(bool (CConfig::*setter)(Device*&, int), CConfig& config, CDevice* device, int devicenr)
{
  Device* typed = dynamic_cast<Device*>(device);
  CORVANE_ASSERT(typed, __FILE__);
  return (config.*setter)(typed, devicenr);
}

// Turns a member function into a plain function with the signature of DeviceKey::apply, one
// instance for each setter named in the table.
template <auto setter>
bool Set(CConfig& config, CDevice* device, int devicenr)
{
  return CallSetter(setter, config, device, devicenr);
}

// One table serves all device types, so the check does not know which keys a type uses. "bits" in
// a "popen" section passes the check and is then simply not read, because that type does not list
// it. The limits are used a second time by DeviceKeyAccepts during the build.
const DeviceKey kDeviceKeys[] = {
  {"name", AnyWord(), Set<&CConfig::SetDeviceName>},
  {"output", AnyWord(), Set<&CConfig::SetDeviceOutput>},
  {"type", AnyWord(), nullptr},
  {"serial", AnyWord(), Set<&CConfig::SetDeviceSerial>},
  {"rate", Accept(kInt64, 1, kNoLimit), Set<&CConfig::SetDeviceRate>},
  {"channels", Accept(kInt64, 1, CConfig::kMaxChannels), Set<&CConfig::SetDeviceChannels>},
  {"interval", Accept(kInt64, 1, kNoLimit), Set<&CConfig::SetDeviceInterval>},
  {"period", Accept(kInt64, 1, kNoLimit), nullptr},
  {"delayafteropen", Accept(kInt64, 1, kNoLimit), Set<&CConfig::SetDeviceDelayAfterOpen>},
  {"precision", Accept(kInt64, 1, kNoLimit), Set<&CConfig::SetDevicePrecision>},
  {"bits", Accept(kInt64, 1, 32), Set<&CConfig::SetDeviceBits>},
  {"max", Accept(kInt64, 1, 4294967295.0), Set<&CConfig::SetDeviceMax>},
  {"threadpriority", Own(CheckThreadPriority), Set<&CConfig::SetDeviceThreadPriority>},
  {"prefix", Own(CheckBytes), Set<&CConfig::SetDevicePrefix>},
  {"postfix", Own(CheckBytes), Set<&CConfig::SetDevicePostfix>},
  {"latency", Accept(kDouble, kAboveZero, kNoLimit), nullptr},
  {"allowsync", Accept(ReadBool), Set<&CConfig::SetDeviceAllowSync>},
  {"debug", Accept(ReadBool), Set<&CConfig::SetDeviceDebug>},
  {"bus", Accept(kInt, 0, 255), Set<&CConfig::SetDeviceBus>},
  {"address", Accept(kInt, 0, 255), Set<&CConfig::SetDeviceAddress>},
};

// Whether a number lies in what the check accepts for a device key; the
// builders keep to it where a value sizes or shifts something.
bool DeviceKeyAccepts(const char* key, double number)
{
  // Compares the range only. Keys with a rule of their own or with no reader carry 0 to 0 as
  // range, so this is meaningful just for keys made with Accept and explicit limits.
  const DeviceKey* entry = FindKey(kDeviceKeys, key);
  return entry && number >= entry->check.min && number <= entry->check.max;
}

template <typename Device>
CDevice* Make(CMainLoop& mainloop)
{
  // Gives every constructor the same function type for the registry. The caller owns the new
  // device.
  return new Device(mainloop);
}

} // namespace

CConfig::CConfig()
{
}

bool CConfig::LoadConfigFromFile(std::string file)
{
  // Kept beyond loading, because the messages of the check and the build name the file too.
  m_filename = file;
  LogInfo("Opening %s", m_filename.c_str());

  FILE* fp = fopen(m_filename.c_str(), "r");
  if (!fp)
  {
    LogError("%s: %s", m_filename.c_str(), strerror(errno));
    return false;
  }

  enum
  {
    kNone,
    kGlobal,
    kDevice,
    kColor,
    kLight
  } section       = kNone;
  int    linenr   = 0;
  char*  buff     = nullptr;
  size_t buffsize = 0;
  for (;;)
  {
    if (linenr == INT_MAX)
    {
      // The line numbers would overflow; no configuration comes near this.
      LogError("Reading %s line %i: %s", m_filename.c_str(), linenr, strerror(EFBIG));
      break;
    }

    // getline returns -1 both at the end of the file and on an error. errno is cleared before the
    // call and saved right after it, so that the message shows the cause of this call and not of a
    // later one.
    errno          = 0;
    ssize_t length = getline(&buff, &buffsize, fp);
    int     error  = errno;
    linenr++;
    if (length < 0)
    {
      // The second test catches a failure without the stream's error flag, such as a buffer that
      // could not grow. A plain end of file logs nothing.
      if (ferror(fp) || !feof(fp))
        LogError("Reading %s line %i: %s", m_filename.c_str(), linenr, strerror(error));
      break;
    }

    // Built with the length instead of up to a zero byte, so a zero inside the line does not cut
    // it. A successful getline delivers at least one character, so back() is valid.
    std::string line(buff, static_cast<size_t>(length));
    // A last line without line feed counts as it is.
    bool        lastline = line.back() != '\n';
    if (!lastline)
      line.pop_back();

    std::string rest = line;
    std::string word;
    // Blank lines and comments still count in linenr but are not stored. A "#" marks a comment
    // only at the start of the first word; later in the line it belongs to the value.
    if (GetWord(rest, word) && word[0] != '#')
    {
      if (word == "[global]")
      {
        section = kGlobal;
      }
      else if (word == "[device]")
      {
        // Each header opens a new group even if no line follows, and the lines after it go to the
        // last group. Text behind the header on the same line is ignored.
        m_devicelines.emplace_back();
        section = kDevice;
      }
      else if (word == "[color]")
      {
        m_colorlines.emplace_back();
        section = kColor;
      }
      else if (word == "[light]")
      {
        m_lightlines.emplace_back();
        section = kLight;
      }
      else if (section == kGlobal)
      {
        // The global section has a single list, so several "[global]" sections add up. A misspelt
        // header such as "[ligth]" ends up as a line of the current section, where the check
        // reports it for lacking a value. Lines before the first header match no branch and are
        // dropped.
        m_globalconfiglines.emplace_back(linenr, line);
      }
      else if (section == kDevice)
      {
        m_devicelines.back().lines.emplace_back(linenr, line);
      }
      else if (section == kColor)
      {
        m_colorlines.back().lines.emplace_back(linenr, line);
      }
      else if (section == kLight)
      {
        m_lightlines.back().lines.emplace_back(linenr, line);
      }
    }

    if (lastline)
      break;
  }

  // getline allocates and enlarges this one buffer over all calls, so it is released once, after
  // the loop. It may still be null.
  free(buff);
  fclose(fp);
  return true;
}

int CConfig::GetLineWithKey(std::string key, std::vector<CConfigLine>& lines, std::string& line)
{
  for (CConfigLine& configline : lines)
  {
    // The caller's string is also the working copy. On success it holds what follows the key;
    // after -1 it holds the remains of the last line looked at, so callers must test the result
    // before using it.
    line = configline.line;
    std::string word;
    if (GetWord(line, word) && word == key)
      return configline.linenr;
  }
  return -1;
}

void CConfig::TabsToSpaces(std::string& line)
{
  for (char& c : line)
  {
    if (c == '\t')
      c = ' ';
  }
}

void CConfig::PrintConfig()
{
  LogInfo("[global]");
  for (CConfigLine& configline : m_globalconfiglines)
  {
    // A copy is changed, so the stored lines keep their tabs. This matters for "output", whose
    // spacing is passed on as written.
    std::string text = configline.line;
    TabsToSpaces(text);
    LogInfo("%i %s", configline.linenr, text.c_str());
  }

  struct Kind
  {
      std::vector<CConfigGroup>* groups;
      const char*                plural;
      const char*                header;
  };
  // Pairs each list with its words for the log, so the three kinds share the loop below.
  const Kind kinds[] = {
    {&m_devicelines, "devices", "device"}, {&m_colorlines, "colors", "color"}, {&m_lightlines, "lights", "light"}};
  for (const Kind& kind : kinds)
  {
    LogInfo("%zu %s", kind.groups->size(), kind.plural);
    for (size_t i = 0; i < kind.groups->size(); i++)
    {
      LogInfo("[%s] %i", kind.header, static_cast<int>(i));
      for (CConfigLine& configline : (*kind.groups)[i].lines)
      {
        std::string text = configline.line;
        TabsToSpaces(text);
        LogInfo("%i %s", configline.linenr, text.c_str());
      }
    }
  }
}

bool CConfig::CheckConfig()
{
  LogInfo("checking config lines");

  bool valid = CheckLightConfig();
  // Each check stands left of the && so that all four run and log their faults, whatever the
  // earlier ones found.
  valid      = CheckGlobalConfig() && valid;
  valid      = CheckDeviceConfig() && valid;
  valid      = CheckColorConfig() && valid;

  if (valid)
    LogInfo("config lines valid");
  return valid;
}

bool CConfig::CheckGlobalConfig()
{
  // Checked as plain lines and not as groups, so a file without global lines is valid and the
  // defaults of BuildServerConfig apply. The function name is taken here so that messages carry
  // the tag of this check.
  return CheckLines(kGlobalKeys, m_globalconfiglines, m_filename, "global", __PRETTY_FUNCTION__);
}

bool CConfig::CheckDeviceConfig()
{
  return CheckGroups(kDeviceKeys, m_devicelines, m_filename, "device", "devices", __PRETTY_FUNCTION__);
}

bool CConfig::CheckColorConfig()
{
  return CheckGroups(kColorKeys, m_colorlines, m_filename, "color", "colors", __PRETTY_FUNCTION__);
}

bool CConfig::CheckLightConfig()
{
  return CheckGroups(kLightKeys, m_lightlines, m_filename, "light", "lights", __PRETTY_FUNCTION__);
}

bool CConfig::BuildConfig(CMainLoop& mainloop, std::vector<CDevice*>& devices, std::vector<CLight>& lights)
{
  LogInfo("building config");

  BuildServerConfig(mainloop);

  // Needed only during the build. Lights store copies of their colours, so the list may go when
  // this function returns.
  std::vector<CColor> colors;
  // The order matters: the channel bindings look up names in colors and devices and need the
  // channel lists already sized. A failure stops the chain, and devices finished before it remain
  // in the caller's vector.
  if (!BuildColorConfig(colors) || !BuildDeviceConfig(devices, mainloop) || !BuildLightConfig(lights, devices, colors))
    return false;

  LogInfo("built config successfully");
  return true;
}

namespace
{
// Applies the lines of a section whose keys apply in file order; lines
// without a value and keys that the table lacks are passed over.
template <typename Key, size_t N, typename Target>
void ApplyLines(const Key (&keys)[N], std::vector<CConfigLine>& lines, Target& target)
{
  // With "gamma 1.0" followed by "gamma 2.2" both lines are applied in turn and 2.2 remains.
  for (CConfigLine& configline : lines)
  {
    std::string rest = configline.line;
    std::string key, value;
    GetWord(rest, key);
    if (!GetWord(rest, value))
      continue;
    if (const Key* entry = FindKey(keys, key))
      entry->apply(target, value);
  }
}
} // namespace

void CConfig::BuildServerConfig(CMainLoop& mainloop)
{
  // The defaults are written first because the lines below change only what they name. Without a
  // "port" line the port stays 19333.
  mainloop.m_address = "";
  mainloop.m_port    = 19333;
  ApplyLines(kGlobalKeys, m_globalconfiglines, mainloop);
}

bool CConfig::BuildColorConfig(std::vector<CColor>& colors)
{
  for (size_t i = 0; i < m_colorlines.size(); i++)
  {
    CColor color;
    ApplyLines(kColorKeys, m_colorlines[i].lines, color);
    // Tested after all lines are applied, because the name may stand anywhere in the section. The
    // number in the message counts sections from 1.
    if (color.m_name.empty())
    {
      LogError("%s: color %i has no name", m_filename.c_str(), static_cast<int>(i) + 1);
      return false;
    }
    colors.push_back(color);
  }
  return true;
}

bool CConfig::BuildLightConfig(std::vector<CLight>& lights, std::vector<CDevice*>& devices, std::vector<CColor>& colors)
{
  for (size_t i = 0; i < m_lightlines.size(); i++)
  {
    std::vector<CConfigLine>& lines = m_lightlines[i].lines;
    CLight                    light;
    if (!SetLightName(light, lines, static_cast<int>(i)))
      return false;
    SetLightScanRange(light, lines);

    // Walks over all lines instead of using GetLineWithKey, which would find only the first
    // "color" line.
    for (CConfigLine& configline : lines)
    {
      std::string rest = configline.line;
      std::string key;
      GetWord(rest, key);
      if (key != "color")
        continue;

      // Words that are missing stay empty and fail the lookups below.
      std::string colorname, devicename, channelword;
      if (GetWord(rest, colorname) && GetWord(rest, devicename))
        GetWord(rest, channelword);

      CColor* color = nullptr;
      // The first colour with the name is taken if several share it. The device lookup below does
      // the same.
      for (CColor& candidate : colors)
      {
        if (candidate.m_name == colorname)
        {
          color = &candidate;
          break;
        }
      }
      if (!color)
      {
        LogError("%s line %i: no color with name %s", m_filename.c_str(), configline.linenr, colorname.c_str());
        return false;
      }
      // The copy goes in before the device is looked up. If a later step fails, the whole light is
      // dropped with it.
      light.m_colors.push_back(*color);

      // An unreadable channel counts as 0 and is refused below.
      int channel = 0;
      ScanInt(channelword, channel);

      CDevice* device = nullptr;
      for (CDevice* candidate : devices)
      {
        if (candidate->m_name == devicename)
        {
          device = candidate;
          break;
        }
      }
      if (!device)
      {
        LogError("%s line %i: no device with name %s", m_filename.c_str(), configline.linenr, devicename.c_str());
        return false;
      }

      // The size was set by SetDeviceChannels, so a device must be complete before a light can
      // bind to it.
      int nrchannels = static_cast<int>(device->m_channels.size());
      if (channel < 1 || channel > nrchannels)
      {
        LogError("%s line %i: channel %i wanted but device %s has %i channels", m_filename.c_str(), configline.linenr,
                 channel, device->m_name.c_str(), nrchannels);
        return false;
      }

      // The channel records where its light and colour are as indexes from 0. The second "color"
      // line of the third light gives m_light 2 and m_color 1. The light index is its section
      // number, which matches its place in lights only if that vector was empty at the start.
      CChannel bound;
      bound.m_light                                        = static_cast<int>(i);
      bound.m_color                                        = static_cast<int>(light.m_colors.size()) - 1;
      // Channel 1 of the file is element 0. If two lines name the same channel of a device, the
      // later binding replaces the earlier one.
      device->m_channels[static_cast<size_t>(channel - 1)] = bound;
    }

    lights.push_back(light);
  }
  return true;
}

bool CConfig::SetLightName(CLight& light, std::vector<CConfigLine>& lines, int lightnr)
{
  std::string name, position;
  if (GetLineWithKey("name", lines, name) == -1)
  {
    LogError("%s: light %i has no name", m_filename.c_str(), lightnr + 1);
    return false;
  }
  if (GetLineWithKey("position", lines, position) == -1)
  {
    LogError("%s: light %i has no position", m_filename.c_str(), lightnr + 1);
    return false;
  }

  std::string word;
  // Only a missing line is an error here. A line with the key but no value leaves the text empty.
  light.m_name     = GetWord(name, word) ? word : std::string();
  light.m_position = GetWord(position, word) ? word : std::string();
  return true;
}

void CConfig::SetLightScanRange(CLight& light, std::vector<CConfigLine>& lines)
{
  // The two arrays belong together by index, so "hscan" writes into m_hscan and "vscan" into
  // m_vscan of the light itself.
  const char* keys[]   = {"hscan", "vscan"};
  float*      ranges[] = {light.m_hscan, light.m_vscan};
  for (int i = 0; i < 2; i++)
  {
    std::string rest;
    // Receives the scan first, because sscanf may store the first number and then fail on the
    // second. Without a complete pair the light keeps the range it was constructed with.
    float       scan[2];
    // Both numbers or neither: half a range would leave from above to.
    if (GetLineWithKey(keys[i], lines, rest) != -1 && sscanf(rest.c_str(), "%f %f", scan, scan + 1) == 2)
    {
      ranges[i][0] = scan[0];
      ranges[i][1] = scan[1];
    }
  }
}

namespace
{
// The registry's way to the builders that take no type word.
template <bool (CConfig::*Builder)(CDevice*&, int, CMainLoop&)>
bool Build(CConfig& config, CDevice*& device, int devicenr, CMainLoop& mainloop, const CConfig::DeviceType&)
{
  // Fits a member function into the registry's function type. The type entry is dropped because
  // such a builder serves a single type and names it itself.
  return (config.*Builder)(device, devicenr, mainloop);
}

bool BuildSerialFrame(CConfig& config, CDevice*& device, int devicenr, CMainLoop& mainloop,
                      const CConfig::DeviceType& type)
{
  // Four registry names share this builder, so it passes on the name that tells them apart.
  return config.BuildRS232(device, devicenr, mainloop, type.name);
}
} // namespace

std::vector<CConfig::DeviceType>& CConfig::DeviceTypes()
{
  // Created on the first call and shared afterwards. Each entry gives the name, the type code, the
  // constructor, the required keys, the optional keys, the keys set after SetType, and the
  // builder. "name" must lead the required keys, because the messages of the setters after it
  // print the device's name. Entries can be added through the returned reference, but that may
  // move the list and invalidate pointers from FindDeviceType.
  static std::vector<DeviceType> types = {
    {"popen",
     CDevicePopen::kTypePopen,
     Make<CDevicePopen>,
     {"name", "output", "channels", "interval"},
     {"allowsync", "debug", "delayafteropen", "threadpriority"},
     {},
     Build<&CConfig::BuildPopen>},
    {"momo",
     CDeviceRS232::kTypeMomo,
     Make<CDeviceRS232>,
     {"name", "output", "channels", "rate", "interval"},
     {"allowsync", "debug", "delayafteropen", "threadpriority", "bits", "max"},
     {"prefix", "postfix"},
     BuildSerialFrame},
    {"atmo",
     CDeviceRS232::kTypeAtmo,
     Make<CDeviceRS232>,
     {"name", "output", "channels", "rate", "interval"},
     {"allowsync", "debug", "delayafteropen", "threadpriority", "bits", "max"},
     {},
     BuildSerialFrame},
    {"karate",
     CDeviceRS232::kTypeKarate,
     Make<CDeviceRS232>,
     {"name", "output", "channels", "rate", "interval"},
     {"allowsync", "debug", "delayafteropen", "threadpriority", "bits", "max"},
     {},
     BuildSerialFrame},
    {"sedu",
     CDeviceRS232::kTypeSedu,
     Make<CDeviceRS232>,
     {"name", "output", "channels", "rate", "interval"},
     {"allowsync", "debug", "delayafteropen", "threadpriority", "bits", "max"},
     {},
     BuildSerialFrame},
    {"ltbl",
     CDeviceLtbl::kTypeLtbl,
     Make<CDeviceLtbl>,
     {"name", "output", "channels", "rate", "interval"},
     {"allowsync", "debug", "delayafteropen", "threadpriority"},
     {},
     Build<&CConfig::BuildLtbl>},
    {"dioder",
     CDeviceDioder::kTypeDioder,
     Make<CDeviceDioder>,
     {"name", "output", "channels", "rate", "interval"},
     {"allowsync", "debug", "delayafteropen", "threadpriority"},
     {},
     Build<&CConfig::BuildDioder>},
    {"ambioder",
     CDeviceAmbioder::kTypeAmbioder,
     Make<CDeviceAmbioder>,
     {"name", "output", "channels", "rate", "interval", "precision"},
     {"allowsync", "debug", "delayafteropen", "threadpriority"},
     {},
     Build<&CConfig::BuildAmbioder>},
    {"ibelight",
     CDeviceiBeLight::kTypeIbelight,
     Make<CDeviceiBeLight>,
     {"name", "channels", "interval"},
     {"bus", "address", "serial", "allowsync", "debug", "threadpriority"},
     {},
     Build<&CConfig::BuildiBeLight>},
    {"lightpack",
     CDeviceLightpack::kTypeLightpack,
     Make<CDeviceLightpack>,
     {"name", "channels", "interval"},
     {"bus", "address", "serial", "allowsync", "debug", "threadpriority"},
     {},
     Build<&CConfig::BuildLightpack>},
  };
  return types;
}

const CConfig::DeviceType* CConfig::FindDeviceType(const std::string& name)
{
  for (const DeviceType& type : DeviceTypes())
  {
    // The comparison is exact, so upper case letters in the file do not match. The returned
    // pointer refers to the entry inside the registry.
    if (type.name == name)
      return &type;
  }
  return nullptr;
}

bool CConfig::BuildDeviceConfig(std::vector<CDevice*>& devices, CMainLoop& mainloop)
{
  for (size_t i = 0; i < m_devicelines.size(); i++)
  {
    int         devicenr = static_cast<int>(i);
    std::string rest, word;
    int         linenr = GetLineWithKey("type", DeviceLines(devicenr), rest);
    // After -1 the string holds leftovers of another line, so it is read only when the key was
    // found. Otherwise the word stays empty and none of the listed types matches.
    if (linenr != -1)
      GetWord(rest, word);

    const DeviceType* type = FindDeviceType(word);
    if (!type)
    {
      LogError("%s line %i: unknown type %s", m_filename.c_str(), linenr, word.c_str());
      return false;
    }

    // Must start as null: a builder stores the device here as soon as it exists, and the failure
    // branch deletes whatever is in it.
    CDevice* device = nullptr;
    if (!type->build(*this, device, devicenr, mainloop, *type))
    {
      // Releases a device whose keys could not be read. Deleting null is harmless if the builder
      // failed before creating one.
      delete device;
      return false;
    }
    // From here the pointer is held by the caller's vector.
    devices.push_back(device);
  }
  return true;
}

std::vector<CConfigLine>& CConfig::DeviceLines(int devicenr)
{
  // The number counts from 0 and must be below the number of device sections, since the access is
  // not checked.
  return m_devicelines[static_cast<size_t>(devicenr)].lines;
}

bool CConfig::ReadDeviceKeys(const std::vector<std::string>& keys, CDevice* device, int devicenr, bool required)
{
  // The order is that of the type's list, not of the file, so a setter can rely on keys listed
  // before its own.
  for (const std::string& key : keys)
  {
    const DeviceKey* entry = FindKey(kDeviceKeys, key);
    // A type may only name keys that the table checks and knows how to set.
    CORVANE_ASSERT(entry && entry->apply, __FILE__);
    // The setter runs in either case, and only its result is weighed against required. An optional
    // key without a line may therefore return false and leave the device's default in place.
    if (!entry->apply(*this, device, devicenr) && required)
      return false;
  }
  return true;
}

void CConfig::FinishDevice(const DeviceType& type, CDevice* device, int devicenr)
{
  // The keys in aftertype follow SetType, so whatever it does to those fields, the values from the
  // file have the last word.
  device->SetType(type.code);
  ReadDeviceKeys(type.aftertype, device, devicenr, false);
}

bool CConfig::StartDevice(const DeviceType& type, CDevice*& device, int devicenr, CMainLoop& mainloop)
{
  // Stored in the caller's pointer before any key is read, so that BuildDeviceConfig can delete
  // the device if a required key fails.
  device = type.make(mainloop);
  if (!ReadDeviceKeys(type.required, device, devicenr, true))
    return false;
  ReadDeviceKeys(type.optional, device, devicenr, false);
  return true;
}

bool CConfig::BuildDevice(CDevice*& device, int devicenr, CMainLoop& mainloop, const std::string& type)
{
  // The name comes from a builder and not from the file, so a miss means that the registry and the
  // builders disagree.
  const DeviceType* entry = FindDeviceType(type);
  CORVANE_ASSERT(entry, __FILE__);
  if (!StartDevice(*entry, device, devicenr, mainloop))
    return false;
  FinishDevice(*entry, device, devicenr);
  return true;
}

bool CConfig::BuildPopen(CDevice*& device, int devicenr, CMainLoop& mainloop)
{
  return BuildDevice(device, devicenr, mainloop, "popen");
}

bool CConfig::BuildRS232(CDevice*& device, int devicenr, CMainLoop& mainloop, const std::string& type)
{
  const DeviceType* entry = FindDeviceType(type);
  CORVANE_ASSERT(entry, __FILE__);
  // Runs the two halves of BuildDevice separately to fit the test of "bits" against "max" between
  // them.
  if (!StartDevice(*entry, device, devicenr, mainloop))
    return false;

  std::string word;
  // Both keys write m_max, so with both present the result would depend on their order in the
  // type's list. The setters have already run by now, but a failure discards the device, and its
  // name is available for the message. word is only a scratch string here.
  if (GetKeyWord("bits", DeviceLines(devicenr), word) != -1 && GetKeyWord("max", DeviceLines(devicenr), word) != -1)
  {
    LogError("%s: device %s has both bits and max set", m_filename.c_str(), device->m_name.c_str());
    return false;
  }
  FinishDevice(*entry, device, devicenr);
  return true;
}

bool CConfig::BuildLtbl(CDevice*& device, int devicenr, CMainLoop& mainloop)
{
  return BuildDevice(device, devicenr, mainloop, "ltbl");
}

bool CConfig::BuildDioder(CDevice*& device, int devicenr, CMainLoop& mainloop)
{
  return BuildDevice(device, devicenr, mainloop, "dioder");
}

bool CConfig::BuildAmbioder(CDevice*& device, int devicenr, CMainLoop& mainloop)
{
  return BuildDevice(device, devicenr, mainloop, "ambioder");
}

bool CConfig::BuildiBeLight(CDevice*& device, int devicenr, CMainLoop& mainloop)
{
  return BuildDevice(device, devicenr, mainloop, "ibelight");
}

bool CConfig::BuildLightpack(CDevice*& device, int devicenr, CMainLoop& mainloop)
{
  return BuildDevice(device, devicenr, mainloop, "lightpack");
}

bool CConfig::SetDeviceName(CDevice* device, int devicenr)
{
  std::string name;
  if (GetKeyWord("name", DeviceLines(devicenr), name) == -1)
  {
    // The device has no name to print yet, so the message gives its section number, counted from
    // 1.
    LogError("%s: device %i has no name", m_filename.c_str(), devicenr + 1);
    return false;
  }
  device->m_name = name;
  return true;
}

bool CConfig::SetDeviceOutput(CDevice* device, int devicenr)
{
  std::string rest, word;
  // Uses the line search directly because the whole rest of the line is the value, not just its
  // first word.
  if (GetLineWithKey("output", DeviceLines(devicenr), rest) == -1 || !GetWord(rest, word))
  {
    LogError("%s: device %s has no output", m_filename.c_str(), device->m_name.c_str());
    return false;
  }
  // The command keeps its own spacing; only the carriage return of a CR LF
  // line end is no part of it.
  size_t end = rest.find_last_not_of('\r');
  // Without any other character in the rest, find_last_not_of gives npos and everything goes.
  // Otherwise the cut is behind the last character that is no carriage return, so trailing spaces
  // stay.
  rest.erase(end == std::string::npos ? 0 : end + 1);
  // Nothing is put between the two parts, so the blanks between the first word and its arguments
  // have to come from rest.
  device->m_output = word + rest;
  return true;
}

bool CConfig::SetDeviceChannels(CDevice* device, int devicenr)
{
  std::string word;
  if (GetKeyWord("channels", DeviceLines(devicenr), word) == -1)
  {
    LogError("%s: device %s has no channels", m_filename.c_str(), device->m_name.c_str());
    return false;
  }
  // The count sizes an allocation: only what the check lets through.
  int channels;
  if (!ScanInt(word, channels) || !DeviceKeyAccepts("channels", channels))
  {
    LogError("%s: device %s has %s channels, allowed are 1 to %i", m_filename.c_str(), device->m_name.c_str(),
             word.c_str(), kMaxChannels);
    return false;
  }
  // Creates the channels unbound. BuildLightConfig later fills in those that a "color" line names.
  device->m_channels.resize(static_cast<size_t>(channels));
  return true;
}

bool CConfig::SetDeviceRate(CDevice* device, int devicenr)
{
  std::string word;
  if (GetKeyWord("rate", DeviceLines(devicenr), word) == -1)
  {
    LogError("%s: device %s has no rate", m_filename.c_str(), device->m_name.c_str());
    return false;
  }
  // A rate beyond an int passes the check and is held here at the end of the type: 3000000000
  // becomes 2147483647.
  ScanInt(word, device->m_rate);
  return true;
}

bool CConfig::SetDeviceInterval(CDevice* device, int devicenr)
{
  std::string word;
  if (GetKeyWord("interval", DeviceLines(devicenr), word) == -1)
  {
    LogError("%s: device %s has no interval", m_filename.c_str(), device->m_name.c_str());
    return false;
  }
  int interval;
  // An unreadable number leaves the device's own interval and is no failure; only a missing value
  // is.
  if (ScanInt(word, interval))
    device->m_interval = interval;
  return true;
}

bool CConfig::SetDevicePrecision(CDeviceAmbioder*& device, int devicenr)
{
  std::string word;
  if (GetKeyWord("precision", DeviceLines(devicenr), word) == -1)
    return false;
  // An unreadable value goes in as 0, which the device refuses with its message.
  int precision = 0;
  ScanInt(word, precision);
  // The device decides about the range, and since "precision" is a required key of its type, a
  // refusal ends the build.
  return device->SetPrecision(precision);
}

bool CConfig::SetDeviceBits(CDeviceRS232* device, int devicenr)
{
  std::string word;
  if (GetKeyWord("bits", DeviceLines(devicenr), word) == -1)
    return false;
  // m_max becomes the largest number with that many bits: 8 gives 256 - 1 = 255, and 32 gives
  // 4294967295. The 1 is widened to 64 bits before the shift, because the larger results do not
  // fit an int.
  int bits;
  // Only what the check lets through: more would shift out of 64 bits.
  if (ScanInt(word, bits) && DeviceKeyAccepts("bits", bits))
    device->m_max = (static_cast<int64_t>(1) << bits) - 1;
  return true;
}

bool CConfig::SetDeviceMax(CDeviceRS232* device, int devicenr)
{
  std::string word;
  if (GetKeyWord("max", DeviceLines(devicenr), word) == -1)
    return false;
  // Has to be 64 bits wide, since the upper limit 4294967295 is more than an int holds. Values
  // outside the table's range leave m_max as it was.
  int64_t max;
  if (ScanInt64(word, max) && DeviceKeyAccepts("max", static_cast<double>(max)))
    device->m_max = max;
  return true;
}

void CConfig::SetDeviceAllowSync(CDevice* device, int devicenr)
{
  std::string rest;
  if (GetLineWithKey("allowsync", DeviceLines(devicenr), rest) == -1)
    return;
  bool allowsync;
  // The flag is looked at only after StrToBool has succeeded. A line with an unreadable value
  // therefore turns the setting off, while a missing line keeps the device's default.
  device->m_allowsync = StrToBool(rest, allowsync) && allowsync;
}

void CConfig::SetDeviceDebug(CDevice* device, int devicenr)
{
  std::string rest;
  if (GetLineWithKey("debug", DeviceLines(devicenr), rest) == -1)
    return;
  bool debug;
  // Same rule as for "allowsync": unreadable means off, no line means unchanged.
  device->m_debug = StrToBool(rest, debug) && debug;
}

void CConfig::SetDeviceDelayAfterOpen(CDevice* device, int devicenr)
{
  std::string word;
  int         delay;
  // Both steps must succeed before the device is touched, so its default delay survives a missing
  // or unreadable value.
  if (GetKeyWord("delayafteropen", DeviceLines(devicenr), word) != -1 && ScanInt(word, delay))
    device->m_delayafteropen = delay;
}

void CConfig::SetDeviceThreadPriority(CDevice* device, int devicenr)
{
  std::string word;
  int         priority;
  if (GetKeyWord("threadpriority", DeviceLines(devicenr), word) != -1 && ScanInt(word, priority))
  {
    device->m_threadpriority = priority;
    // Records that the file asked for a priority at all, which the number alone cannot show. It
    // stays untouched without a readable value.
    device->m_setpriority    = true;
  }
}

namespace
{
// The bytes of a "prefix" or "postfix" line; false without such a line.
// Words that are no hex number are left out.
bool ReadBytes(const std::string& key, std::vector<CConfigLine>& lines, std::vector<uint8_t>& bytes)
{
  std::string rest, word;
  if (CConfig::GetLineWithKey(key, lines, rest) == -1)
    return false;
  // The key is already removed from rest, so each pass takes one byte. "prefix 10 2A FF" gives 16,
  // 42 and 255 in that order.
  while (GetWord(rest, word))
  {
    uint32_t value;
    // Larger numbers keep their low eight bits, so 1FF would become FF; CheckBytes reports such
    // words beforehand.
    if (ScanHex(word, value))
      bytes.push_back(static_cast<uint8_t>(value & 0xFF));
  }
  return true;
}
} // namespace

void CConfig::SetDevicePrefix(CDeviceRS232* device, int devicenr)
{
  std::vector<uint8_t> bytes;
  // The line replaces the whole prefix, even with nothing if no word was readable. Without a line
  // the device keeps the bytes it has after SetType.
  if (ReadBytes("prefix", DeviceLines(devicenr), bytes))
    device->m_prefix.assign(bytes.begin(), bytes.end());
}

void CConfig::SetDevicePostfix(CDeviceRS232* device, int devicenr)
{
  std::vector<uint8_t> bytes;
  if (ReadBytes("postfix", DeviceLines(devicenr), bytes))
    device->m_postfix.assign(bytes.begin(), bytes.end());
}

void CConfig::SetDeviceBus(CDeviceUsb* device, int devicenr)
{
  std::string word;
  // Without a value the device keeps its own bus number. The range 0 to 255 is tested by the check
  // and not again here.
  if (GetKeyWord("bus", DeviceLines(devicenr), word) != -1)
    ScanInt(word, device->m_bus);
}

void CConfig::SetDeviceAddress(CDeviceUsb* device, int devicenr)
{
  std::string word;
  if (GetKeyWord("address", DeviceLines(devicenr), word) != -1)
    ScanInt(word, device->m_address);
}

void CConfig::SetDeviceSerial(CDeviceUsb* device, int devicenr)
{
  std::string word;
  if (GetKeyWord("serial", DeviceLines(devicenr), word) == -1)
    return;
  // The serial goes into a fixed array inside the device, so a longer word is cut to leave room
  // for the closing zero. sizeof gives the capacity only while m_serial is an array; with a
  // pointer it would be the size of the pointer.
  size_t length = word.size() < sizeof(device->m_serial) - 1 ? word.size() : sizeof(device->m_serial) - 1;
  memcpy(device->m_serial, word.data(), length);
  // memcpy adds no terminator, so it is written here, directly behind the copied characters.
  device->m_serial[length] = '\0';
}
