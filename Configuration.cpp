#include "Configuration.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <typeinfo>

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
bool IsBlank(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

int DigitValue(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return 99;
}

// The integer at the start of text as the scan conversions take it: blanks,
// an optional sign, then "0x" and hex digits, or (not for hex) a leading 0
// and octal digits, or decimal digits. Yields sign and magnitude; overflow
// is set when the digits do not fit 64 bits. Written out rather than left to
// sscanf, where a number beyond the target type is undefined and in fact
// wraps on one platform and saturates on the other.
bool ScanDigits(const char* text, bool hex, bool& negative, uint64_t& magnitude, bool& overflow)
{
  const char* p = text;
  while (IsBlank(*p))
    p++;
  negative = false;
  if (*p == '+' || *p == '-')
    negative = *p++ == '-';

  uint64_t base = hex ? 16 : 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && DigitValue(p[2]) < 16)
  {
    base = 16;
    p += 2;
  }
  else if (!hex && p[0] == '0')
  {
    base = 8;
  }

  magnitude = 0;
  overflow  = false;
  bool digits = false;
  for (int d; static_cast<uint64_t>(d = DigitValue(*p)) < base; p++)
  {
    digits = true;
    if (magnitude > (UINT64_MAX - static_cast<uint64_t>(d)) / base)
      overflow = true;
    else
      magnitude = magnitude * base + static_cast<uint64_t>(d);
  }
  return digits;
}

// "%lli": out-of-range numbers saturate, as the system's conversion does.
bool ScanInt64(const std::string& text, int64_t& value)
{
  bool     negative, overflow;
  uint64_t magnitude;
  if (!ScanDigits(text.c_str(), false, negative, magnitude, overflow))
    return false;
  if (negative)
    value = overflow || magnitude > static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : static_cast<int64_t>(0 - magnitude);
  else
    value = overflow || magnitude > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(magnitude);
  return true;
}

// "%i": saturates to 32 bits, as on the target, whose long is 32 bits.
bool ScanInt(const std::string& text, int& value)
{
  int64_t wide;
  if (!ScanInt64(text, wide))
    return false;
  value = wide < INT_MIN ? INT_MIN : wide > INT_MAX ? INT_MAX : static_cast<int>(wide);
  return true;
}

// "%x" into 32 bits: a minus sign negates modulo 2^32, a magnitude beyond 32
// bits gives all bits set, as the target's 32-bit conversion does.
bool ScanHex(const std::string& text, uint32_t& value)
{
  bool     negative, overflow;
  uint64_t magnitude;
  if (!ScanDigits(text.c_str(), true, negative, magnitude, overflow))
    return false;
  if (overflow || magnitude > UINT32_MAX)
    value = UINT32_MAX;
  else
    value = negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(magnitude)) : static_cast<uint32_t>(magnitude);
  return true;
}

bool ScanFloat(const std::string& text, float& value)
{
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
  int linenr = CConfig::GetLineWithKey(key, lines, rest);
  if (linenr == -1 || !GetWord(rest, word))
    return -1;
  return linenr;
}
} // namespace

CConfig::CConfig()
{
}

bool CConfig::LoadConfigFromFile(std::string file)
{
  m_filename = file;
  LogInfo("Opening %s", m_filename.c_str());

  FILE* fp = fopen(m_filename.c_str(), "r");
  if (!fp)
  {
    LogError("%s: %s", m_filename.c_str(), strerror(errno));
    return false;
  }

  enum { kNone, kGlobal, kDevice, kColor, kLight } section = kNone;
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

    errno = 0;
    ssize_t length = getline(&buff, &buffsize, fp);
    int     error  = errno;
    linenr++;
    if (length < 0)
    {
      if (ferror(fp) || !feof(fp))
        LogError("Reading %s line %i: %s", m_filename.c_str(), linenr, strerror(error));
      break;
    }

    std::string line(buff, static_cast<size_t>(length));
    // A last line without line feed counts as it is.
    bool lastline = line.back() != '\n';
    if (!lastline)
      line.pop_back();

    std::string rest = line;
    std::string word;
    if (GetWord(rest, word) && word[0] != '#')
    {
      if (word == "[global]")
      {
        section = kGlobal;
      }
      else if (word == "[device]")
      {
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

  free(buff);
  fclose(fp);
  return true;
}

int CConfig::GetLineWithKey(std::string key, std::vector<CConfigLine>& lines, std::string& line)
{
  for (CConfigLine& configline : lines)
  {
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
  const Kind kinds[] = {{&m_devicelines, "devices", "device"},
                        {&m_colorlines, "colors", "color"},
                        {&m_lightlines, "lights", "light"}};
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
  valid      = CheckGlobalConfig() && valid;
  valid      = CheckDeviceConfig() && valid;
  valid      = CheckColorConfig() && valid;

  if (valid)
    LogInfo("config lines valid");
  return valid;
}

bool CConfig::CheckGlobalConfig()
{
  bool valid = true;
  for (CConfigLine& configline : m_globalconfiglines)
  {
    std::string rest = configline.line;
    std::string key, value;
    GetWord(rest, key);
    if (!GetWord(rest, value))
    {
      LogError("%s line %i section [global]: no value for key %s", m_filename.c_str(), configline.linenr, key.c_str());
      valid = false;
      continue;
    }

    if (key == "interface")
    {
    }
    else if (key == "port")
    {
      int port;
      if (!ScanInt(value, port) || port < 0 || port > 65535)
      {
        LogError("%s line %i section [global]: wrong value %s for key %s", m_filename.c_str(), configline.linenr,
                 value.c_str(), key.c_str());
        valid = false;
      }
    }
    else
    {
      LogError("%s line %i section [global]: unknown key %s", m_filename.c_str(), configline.linenr, key.c_str());
      valid = false;
    }
  }
  return valid;
}

bool CConfig::CheckDeviceConfig()
{
  if (m_devicelines.empty())
  {
    LogError("%s no devices defined", m_filename.c_str());
    return false;
  }

  const int64_t minpriority = sched_get_priority_min(SCHED_FIFO);
  const int64_t maxpriority = sched_get_priority_max(SCHED_FIFO);

  bool valid = true;
  for (CConfigGroup& group : m_devicelines)
  {
    for (CConfigLine& configline : group.lines)
    {
      std::string rest = configline.line;
      std::string key, value;
      GetWord(rest, key);
      if (!GetWord(rest, value))
      {
        LogError("%s line %i section [device]: no value for key %s", m_filename.c_str(), configline.linenr, key.c_str());
        valid = false;
        continue;
      }

      bool    wrong = false;
      int64_t number;
      if (key == "name" || key == "output" || key == "type" || key == "serial")
      {
      }
      else if (key == "rate" || key == "interval" || key == "period" || key == "delayafteropen" || key == "precision")
      {
        wrong = !ScanInt64(value, number) || number < 1;
      }
      else if (key == "channels")
      {
        wrong = !ScanInt64(value, number) || number < 1 || number > kMaxChannels;
      }
      else if (key == "bits")
      {
        wrong = !ScanInt64(value, number) || number < 1 || number > 32;
      }
      else if (key == "max")
      {
        wrong = !ScanInt64(value, number) || number < 1 || number > 4294967295LL;
      }
      else if (key == "threadpriority")
      {
        if (!ScanInt64(value, number))
        {
          wrong = true;
        }
        else if (number < minpriority || number > maxpriority)
        {
          LogError("%s line %i section [device]: threadpriority must be between %i and %i", m_filename.c_str(),
                   configline.linenr, static_cast<int>(minpriority), static_cast<int>(maxpriority));
          valid = false;
        }
      }
      else if (key == "prefix" || key == "postfix")
      {
        std::string word = value;
        do
        {
          uint32_t byte;
          if (!ScanHex(word, byte) || byte > 0xFF)
          {
            LogError("%s line %i section [device]: wrong value %s for key %s", m_filename.c_str(), configline.linenr,
                     word.c_str(), key.c_str());
            valid = false;
          }
        } while (GetWord(rest, word));
      }
      else if (key == "latency")
      {
        double latency;
        wrong = !ScanDouble(value, latency) || !(latency > 0.0);
      }
      else if (key == "allowsync" || key == "debug")
      {
        bool flag;
        wrong = !StrToBool(value, flag);
      }
      else if (key == "bus" || key == "address")
      {
        int id;
        wrong = !ScanInt(value, id) || id < 0 || id > 255;
      }
      else
      {
        LogError("%s line %i section [device]: unknown key %s", m_filename.c_str(), configline.linenr, key.c_str());
        valid = false;
      }

      if (wrong)
      {
        LogError("%s line %i section [device]: wrong value %s for key %s", m_filename.c_str(), configline.linenr,
                 value.c_str(), key.c_str());
        valid = false;
      }
    }
  }
  return valid;
}

bool CConfig::CheckColorConfig()
{
  if (m_colorlines.empty())
  {
    LogError("%s no colors defined", m_filename.c_str());
    return false;
  }

  bool valid = true;
  for (CConfigGroup& group : m_colorlines)
  {
    for (CConfigLine& configline : group.lines)
    {
      std::string rest = configline.line;
      std::string key, value;
      GetWord(rest, key);
      if (!GetWord(rest, value))
      {
        LogError("%s line %i section [color]: no value for key %s", m_filename.c_str(), configline.linenr, key.c_str());
        valid = false;
        continue;
      }

      bool  wrong = false;
      float number;
      if (key == "name")
      {
      }
      else if (key == "gamma")
      {
        wrong = !ScanFloat(value, number) || !(number >= 0.0f);
      }
      else if (key == "adjust" || key == "blacklevel")
      {
        wrong = !ScanFloat(value, number) || !(number >= 0.0f && number <= 1.0f);
      }
      else if (key == "rgb")
      {
        uint32_t rgb;
        wrong = !ScanHex(value, rgb) || rgb > 0xFFFFFF;
      }
      else
      {
        LogError("%s line %i section [color]: unknown key %s", m_filename.c_str(), configline.linenr, key.c_str());
        valid = false;
      }

      if (wrong)
      {
        LogError("%s line %i section [color]: wrong value %s for key %s", m_filename.c_str(), configline.linenr,
                 value.c_str(), key.c_str());
        valid = false;
      }
    }
  }
  return valid;
}

bool CConfig::CheckLightConfig()
{
  if (m_lightlines.empty())
  {
    LogError("%s no lights defined", m_filename.c_str());
    return false;
  }

  bool valid = true;
  for (CConfigGroup& group : m_lightlines)
  {
    for (CConfigLine& configline : group.lines)
    {
      std::string rest = configline.line;
      std::string key, value;
      GetWord(rest, key);
      if (!GetWord(rest, value))
      {
        LogError("%s line %i section [light]: no value for key %s", m_filename.c_str(), configline.linenr, key.c_str());
        valid = false;
        continue;
      }

      if (key == "name")
      {
        if (value.size() != 3)
        {
          LogError("%s line %i section [light]: name (%s) must be 3 chars", m_filename.c_str(), configline.linenr,
                   value.c_str());
          valid = false;
        }
      }
      else if (key == "position")
      {
        if (value != "left" && value != "top" && value != "right" && value != "bottom")
        {
          LogError("%s line %i section [light]: position (%s) must be [left, top, right or bottom]", m_filename.c_str(),
                   configline.linenr, value.c_str());
          valid = false;
        }
      }
      else if (key == "hscan" || key == "vscan")
      {
        std::string to;
        if (!GetWord(rest, to))
        {
          LogError("%s line %i section [light]: not enough values for key %s", m_filename.c_str(), configline.linenr,
                   key.c_str());
          valid = false;
          continue;
        }
        std::string range = value + " " + to;
        float       scan[2];
        if (sscanf(range.c_str(), "%f %f", scan, scan + 1) != 2 || !(scan[0] >= 0.0f && scan[0] <= 100.0f) ||
            !(scan[1] >= 0.0f && scan[1] <= 100.0f) || scan[0] > scan[1])
        {
          LogError("%s line %i section [light]: wrong value %s for key %s", m_filename.c_str(), configline.linenr,
                   range.c_str(), key.c_str());
          valid = false;
        }
      }
      else if (key == "color")
      {
        std::string device, channel;
        if (!GetWord(rest, device) || !GetWord(rest, channel))
        {
          LogError("%s line %i section [light]: not enough values for key %s", m_filename.c_str(), configline.linenr,
                   key.c_str());
          valid = false;
          continue;
        }
        int number;
        if (!ScanInt(channel, number) || number < 1)
        {
          LogError("%s line %i section [light]: wrong value %s for key %s", m_filename.c_str(), configline.linenr,
                   channel.c_str(), key.c_str());
          valid = false;
        }
      }
      else
      {
        LogError("%s line %i section [light]: unknown key %s", m_filename.c_str(), configline.linenr, key.c_str());
        valid = false;
      }
    }
  }
  return valid;
}

bool CConfig::BuildConfig(CMainLoop& mainloop, std::vector<CDevice*>& devices, std::vector<CLight>& lights)
{
  LogInfo("building config");

  BuildServerConfig(mainloop);

  std::vector<CColor> colors;
  if (!BuildColorConfig(colors) || !BuildDeviceConfig(devices, mainloop) || !BuildLightConfig(lights, devices, colors))
    return false;

  LogInfo("built config successfully");
  return true;
}

void CConfig::BuildServerConfig(CMainLoop& mainloop)
{
  std::string address;
  int         port = 19333;
  for (CConfigLine& configline : m_globalconfiglines)
  {
    std::string rest = configline.line;
    std::string key, value;
    GetWord(rest, key);
    if (!GetWord(rest, value))
      continue;
    if (key == "interface")
      address = value;
    else if (key == "port")
      ScanInt(value, port);
  }
  mainloop.m_address = address;
  mainloop.m_port    = port;
}

bool CConfig::BuildColorConfig(std::vector<CColor>& colors)
{
  for (size_t i = 0; i < m_colorlines.size(); i++)
  {
    CColor color;
    for (CConfigLine& configline : m_colorlines[i].lines)
    {
      std::string rest = configline.line;
      std::string key, value;
      GetWord(rest, key);
      if (!GetWord(rest, value))
        continue;

      if (key == "name")
      {
        color.m_name = value;
      }
      else if (key == "rgb")
      {
        uint32_t rgb;
        if (ScanHex(value, rgb))
        {
          color.m_rgb[0] = static_cast<float>((rgb >> 16) & 0xFF) / 255.0f;
          color.m_rgb[1] = static_cast<float>((rgb >> 8) & 0xFF) / 255.0f;
          color.m_rgb[2] = static_cast<float>(rgb & 0xFF) / 255.0f;
        }
      }
      else if (key == "gamma" || key == "adjust" || key == "blacklevel")
      {
        ConvertFloatLocale(value);
        float number;
        if (ScanFloat(value, number))
        {
          if (key == "gamma")
            color.m_gamma = number;
          else if (key == "adjust")
            color.m_adjust = number;
          else
            color.m_blacklevel = number;
        }
      }
    }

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
    CLight light;
    if (!SetLightName(light, lines, static_cast<int>(i)))
      return false;
    SetLightScanRange(light, lines);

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

      int nrchannels = static_cast<int>(device->m_channels.size());
      if (channel < 1 || channel > nrchannels)
      {
        LogError("%s line %i: channel %i wanted but device %s has %i channels", m_filename.c_str(), configline.linenr,
                 channel, device->m_name.c_str(), nrchannels);
        return false;
      }

      CChannel bound;
      bound.m_light = static_cast<int>(i);
      bound.m_color = static_cast<int>(light.m_colors.size()) - 1;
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
  light.m_name = GetWord(name, word) ? word : std::string();
  light.m_position = GetWord(position, word) ? word : std::string();
  return true;
}

void CConfig::SetLightScanRange(CLight& light, std::vector<CConfigLine>& lines)
{
  const char* keys[]   = {"hscan", "vscan"};
  float*      ranges[] = {light.m_hscan, light.m_vscan};
  for (int i = 0; i < 2; i++)
  {
    std::string rest;
    float       scan[2];
    // Both numbers or neither: half a range would leave from above to.
    if (GetLineWithKey(keys[i], lines, rest) != -1 && sscanf(rest.c_str(), "%f %f", scan, scan + 1) == 2)
    {
      ranges[i][0] = scan[0];
      ranges[i][1] = scan[1];
    }
  }
}

bool CConfig::BuildDeviceConfig(std::vector<CDevice*>& devices, CMainLoop& mainloop)
{
  for (size_t i = 0; i < m_devicelines.size(); i++)
  {
    int         devicenr = static_cast<int>(i);
    std::string rest, type;
    int         linenr = GetLineWithKey("type", m_devicelines[i].lines, rest);
    if (linenr != -1)
      GetWord(rest, type);

    CDevice* device = nullptr;
    bool     built;
    if (type == "popen")
      built = BuildPopen(device, devicenr, mainloop);
    else if (type == "momo" || type == "atmo" || type == "karate" || type == "sedu")
      built = BuildRS232(device, devicenr, mainloop, type);
    else if (type == "ltbl")
      built = BuildLtbl(device, devicenr, mainloop);
    else if (type == "dioder")
      built = BuildDioder(device, devicenr, mainloop);
    else if (type == "ambioder")
      built = BuildAmbioder(device, devicenr, mainloop);
    else if (type == "ibelight")
      built = BuildiBeLight(device, devicenr, mainloop);
    else if (type == "lightpack")
      built = BuildLightpack(device, devicenr, mainloop);
    else
    {
      LogError("%s line %i: unknown type %s", m_filename.c_str(), linenr, type.c_str());
      return false;
    }

    if (!built)
    {
      DeleteDevice(device);
      return false;
    }
    devices.push_back(device);
  }
  return true;
}

namespace
{
template <typename T>
bool DeleteAs(CDevice* device)
{
  if (typeid(*device) != typeid(T))
    return false;
  // The exact class was just checked, so this destroys the whole object.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdelete-non-virtual-dtor"
  delete static_cast<T*>(device);
#pragma GCC diagnostic pop
  return true;
}
} // namespace

void CConfig::DeleteDevice(CDevice* device)
{
  if (!device)
    return;
  bool deleted = DeleteAs<CDevicePopen>(device) || DeleteAs<CDeviceRS232>(device) || DeleteAs<CDeviceLtbl>(device) ||
                 DeleteAs<CDeviceDioder>(device) || DeleteAs<CDeviceAmbioder>(device) ||
                 DeleteAs<CDeviceiBeLight>(device) || DeleteAs<CDeviceLightpack>(device) || DeleteAs<CDevice>(device);
  // Only the builders' classes are ever handed in.
  CORVANE_ASSERT(deleted, __FILE__);
}

bool CConfig::BuildPopen(CDevice*& device, int devicenr, CMainLoop& mainloop)
{
  CDevicePopen* popen = new CDevicePopen(mainloop);
  device              = popen;

  if (!SetDeviceName(popen, devicenr) || !SetDeviceOutput(popen, devicenr) || !SetDeviceChannels(popen, devicenr) ||
      !SetDeviceInterval(popen, devicenr))
    return false;

  SetDeviceAllowSync(popen, devicenr);
  SetDeviceDebug(popen, devicenr);
  SetDeviceDelayAfterOpen(popen, devicenr);
  SetDeviceThreadPriority(popen, devicenr);

  popen->SetType(3);
  return true;
}

bool CConfig::BuildRS232(CDevice*& device, int devicenr, CMainLoop& mainloop, const std::string& type)
{
  CDeviceRS232* rs232 = new CDeviceRS232(mainloop);
  device              = rs232;

  if (!SetDeviceName(rs232, devicenr) || !SetDeviceOutput(rs232, devicenr) || !SetDeviceChannels(rs232, devicenr) ||
      !SetDeviceRate(rs232, devicenr) || !SetDeviceInterval(rs232, devicenr))
    return false;

  SetDeviceAllowSync(rs232, devicenr);
  SetDeviceDebug(rs232, devicenr);
  SetDeviceDelayAfterOpen(rs232, devicenr);
  SetDeviceThreadPriority(rs232, devicenr);

  bool bits = SetDeviceBits(rs232, devicenr);
  bool max  = SetDeviceMax(rs232, devicenr);
  if (bits && max)
  {
    LogError("%s: device %s has both bits and max set", m_filename.c_str(), rs232->m_name.c_str());
    return false;
  }

  if (type == "momo")
  {
    rs232->SetType(1);
    // After SetType, so the configured bytes replace whatever it put there.
    SetDevicePrefix(rs232, devicenr);
    SetDevicePostfix(rs232, devicenr);
  }
  else if (type == "atmo")
  {
    rs232->SetType(2);
  }
  else if (type == "karate")
  {
    rs232->SetType(7);
  }
  else
  {
    rs232->SetType(10);
  }
  return true;
}

bool CConfig::BuildLtbl(CDevice*& device, int devicenr, CMainLoop& mainloop)
{
  CDeviceLtbl* ltbl = new CDeviceLtbl(mainloop);
  device            = ltbl;

  if (!SetDeviceName(ltbl, devicenr) || !SetDeviceOutput(ltbl, devicenr) || !SetDeviceChannels(ltbl, devicenr) ||
      !SetDeviceRate(ltbl, devicenr) || !SetDeviceInterval(ltbl, devicenr))
    return false;

  SetDeviceAllowSync(ltbl, devicenr);
  SetDeviceDebug(ltbl, devicenr);
  SetDeviceDelayAfterOpen(ltbl, devicenr);
  SetDeviceThreadPriority(ltbl, devicenr);

  ltbl->SetType(4);
  return true;
}

bool CConfig::BuildDioder(CDevice*& device, int devicenr, CMainLoop& mainloop)
{
  CDeviceDioder* dioder = new CDeviceDioder(mainloop);
  device                = dioder;

  if (!SetDeviceName(dioder, devicenr) || !SetDeviceOutput(dioder, devicenr) || !SetDeviceChannels(dioder, devicenr) ||
      !SetDeviceRate(dioder, devicenr) || !SetDeviceInterval(dioder, devicenr))
    return false;

  SetDeviceAllowSync(dioder, devicenr);
  SetDeviceDebug(dioder, devicenr);
  SetDeviceDelayAfterOpen(dioder, devicenr);
  SetDeviceThreadPriority(dioder, devicenr);

  dioder->SetType(6);
  return true;
}

bool CConfig::BuildAmbioder(CDevice*& device, int devicenr, CMainLoop& mainloop)
{
  CDeviceAmbioder* ambioder = new CDeviceAmbioder(mainloop);
  device                    = ambioder;

  if (!SetDeviceName(ambioder, devicenr) || !SetDeviceOutput(ambioder, devicenr) ||
      !SetDeviceChannels(ambioder, devicenr) || !SetDeviceRate(ambioder, devicenr) ||
      !SetDeviceInterval(ambioder, devicenr) || !SetDevicePrecision(ambioder, devicenr))
    return false;

  SetDeviceAllowSync(ambioder, devicenr);
  SetDeviceDebug(ambioder, devicenr);
  SetDeviceDelayAfterOpen(ambioder, devicenr);
  SetDeviceThreadPriority(ambioder, devicenr);

  ambioder->SetType(14);
  return true;
}

bool CConfig::BuildiBeLight(CDevice*& device, int devicenr, CMainLoop& mainloop)
{
  CDeviceiBeLight* ibelight = new CDeviceiBeLight(mainloop);
  device                    = ibelight;

  if (!SetDeviceName(ibelight, devicenr) || !SetDeviceChannels(ibelight, devicenr) ||
      !SetDeviceInterval(ibelight, devicenr))
    return false;

  SetDeviceBus(ibelight, devicenr);
  SetDeviceAddress(ibelight, devicenr);
  SetDeviceSerial(ibelight, devicenr);
  SetDeviceAllowSync(ibelight, devicenr);
  SetDeviceDebug(ibelight, devicenr);
  SetDeviceThreadPriority(ibelight, devicenr);

  ibelight->SetType(8);
  return true;
}

bool CConfig::BuildLightpack(CDevice*& device, int devicenr, CMainLoop& mainloop)
{
  CDeviceLightpack* lightpack = new CDeviceLightpack(mainloop);
  device                      = lightpack;

  if (!SetDeviceName(lightpack, devicenr) || !SetDeviceChannels(lightpack, devicenr) ||
      !SetDeviceInterval(lightpack, devicenr))
    return false;

  SetDeviceBus(lightpack, devicenr);
  SetDeviceAddress(lightpack, devicenr);
  SetDeviceSerial(lightpack, devicenr);
  SetDeviceAllowSync(lightpack, devicenr);
  SetDeviceDebug(lightpack, devicenr);
  SetDeviceThreadPriority(lightpack, devicenr);

  lightpack->SetType(13);
  return true;
}

bool CConfig::SetDeviceName(CDevice* device, int devicenr)
{
  std::string name;
  if (GetKeyWord("name", m_devicelines[static_cast<size_t>(devicenr)].lines, name) == -1)
  {
    LogError("%s: device %i has no name", m_filename.c_str(), devicenr + 1);
    return false;
  }
  device->m_name = name;
  return true;
}

bool CConfig::SetDeviceOutput(CDevice* device, int devicenr)
{
  std::string rest, word;
  if (GetLineWithKey("output", m_devicelines[static_cast<size_t>(devicenr)].lines, rest) == -1 || !GetWord(rest, word))
  {
    LogError("%s: device %s has no output", m_filename.c_str(), device->m_name.c_str());
    return false;
  }
  // The command keeps its own spacing; only the carriage return of a CR LF
  // line end is no part of it.
  size_t end = rest.find_last_not_of('\r');
  rest.erase(end == std::string::npos ? 0 : end + 1);
  device->m_output = word + rest;
  return true;
}

bool CConfig::SetDeviceChannels(CDevice* device, int devicenr)
{
  std::string word;
  if (GetKeyWord("channels", m_devicelines[static_cast<size_t>(devicenr)].lines, word) == -1)
  {
    LogError("%s: device %s has no channels", m_filename.c_str(), device->m_name.c_str());
    return false;
  }
  // The count sizes an allocation: only what the check lets through.
  int channels;
  if (!ScanInt(word, channels) || channels < 1 || channels > kMaxChannels)
  {
    LogError("%s: device %s has %s channels, allowed are 1 to %i", m_filename.c_str(), device->m_name.c_str(),
             word.c_str(), kMaxChannels);
    return false;
  }
  device->m_channels.resize(static_cast<size_t>(channels));
  return true;
}

bool CConfig::SetDeviceRate(CDevice* device, int devicenr)
{
  std::string word;
  if (GetKeyWord("rate", m_devicelines[static_cast<size_t>(devicenr)].lines, word) == -1)
  {
    LogError("%s: device %s has no rate", m_filename.c_str(), device->m_name.c_str());
    return false;
  }
  ScanInt(word, device->m_rate);
  return true;
}

bool CConfig::SetDeviceInterval(CDevice* device, int devicenr)
{
  std::string word;
  if (GetKeyWord("interval", m_devicelines[static_cast<size_t>(devicenr)].lines, word) == -1)
  {
    LogError("%s: device %s has no interval", m_filename.c_str(), device->m_name.c_str());
    return false;
  }
  int interval;
  if (ScanInt(word, interval))
    device->m_interval = interval;
  return true;
}

bool CConfig::SetDevicePrecision(CDeviceAmbioder*& device, int devicenr)
{
  std::string word;
  if (GetKeyWord("precision", m_devicelines[static_cast<size_t>(devicenr)].lines, word) == -1)
    return false;
  // An unreadable value goes in as 0, which the device refuses with its message.
  int precision = 0;
  ScanInt(word, precision);
  return device->SetPrecision(precision);
}

bool CConfig::SetDeviceBits(CDeviceRS232* device, int devicenr)
{
  std::string word;
  if (GetKeyWord("bits", m_devicelines[static_cast<size_t>(devicenr)].lines, word) == -1)
    return false;
  int bits;
  if (ScanInt(word, bits) && bits >= 1 && bits <= 32)
    device->m_max = (static_cast<int64_t>(1) << bits) - 1;
  return true;
}

bool CConfig::SetDeviceMax(CDeviceRS232* device, int devicenr)
{
  std::string word;
  if (GetKeyWord("max", m_devicelines[static_cast<size_t>(devicenr)].lines, word) == -1)
    return false;
  int64_t max;
  if (ScanInt64(word, max) && max >= 1 && max <= 4294967295LL)
    device->m_max = max;
  return true;
}

void CConfig::SetDeviceAllowSync(CDevice* device, int devicenr)
{
  std::string rest;
  if (GetLineWithKey("allowsync", m_devicelines[static_cast<size_t>(devicenr)].lines, rest) == -1)
    return;
  bool allowsync;
  device->m_allowsync = StrToBool(rest, allowsync) && allowsync;
}

void CConfig::SetDeviceDebug(CDevice* device, int devicenr)
{
  std::string rest;
  if (GetLineWithKey("debug", m_devicelines[static_cast<size_t>(devicenr)].lines, rest) == -1)
    return;
  bool debug;
  device->m_debug = StrToBool(rest, debug) && debug;
}

void CConfig::SetDeviceDelayAfterOpen(CDevice* device, int devicenr)
{
  std::string word;
  int         delay;
  if (GetKeyWord("delayafteropen", m_devicelines[static_cast<size_t>(devicenr)].lines, word) != -1 &&
      ScanInt(word, delay))
    device->m_delayafteropen = delay;
}

void CConfig::SetDeviceThreadPriority(CDevice* device, int devicenr)
{
  std::string word;
  int         priority;
  if (GetKeyWord("threadpriority", m_devicelines[static_cast<size_t>(devicenr)].lines, word) != -1 &&
      ScanInt(word, priority))
  {
    device->m_threadpriority = priority;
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
  while (GetWord(rest, word))
  {
    uint32_t value;
    if (ScanHex(word, value))
      bytes.push_back(static_cast<uint8_t>(value & 0xFF));
  }
  return true;
}
} // namespace

void CConfig::SetDevicePrefix(CDeviceRS232* device, int devicenr)
{
  std::vector<uint8_t> bytes;
  if (ReadBytes("prefix", m_devicelines[static_cast<size_t>(devicenr)].lines, bytes))
    device->m_prefix.assign(bytes.begin(), bytes.end());
}

void CConfig::SetDevicePostfix(CDeviceRS232* device, int devicenr)
{
  std::vector<uint8_t> bytes;
  if (ReadBytes("postfix", m_devicelines[static_cast<size_t>(devicenr)].lines, bytes))
    device->m_postfix.assign(bytes.begin(), bytes.end());
}

void CConfig::SetDeviceBus(CDeviceUsb* device, int devicenr)
{
  std::string word;
  if (GetKeyWord("bus", m_devicelines[static_cast<size_t>(devicenr)].lines, word) != -1)
    ScanInt(word, device->m_bus);
}

void CConfig::SetDeviceAddress(CDeviceUsb* device, int devicenr)
{
  std::string word;
  if (GetKeyWord("address", m_devicelines[static_cast<size_t>(devicenr)].lines, word) != -1)
    ScanInt(word, device->m_address);
}

void CConfig::SetDeviceSerial(CDeviceUsb* device, int devicenr)
{
  std::string word;
  if (GetKeyWord("serial", m_devicelines[static_cast<size_t>(devicenr)].lines, word) == -1)
    return;
  size_t length = word.size() < sizeof(device->m_serial) - 1 ? word.size() : sizeof(device->m_serial) - 1;
  memcpy(device->m_serial, word.data(), length);
  device->m_serial[length] = '\0';
}
